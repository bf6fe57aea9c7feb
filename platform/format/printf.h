#pragma once

// printf-style texts checked against their arguments at compile time. A PrintfFormat<A...> can
// only be made from a literal whose conversions fit the argument types A..., one conversion per
// argument, so a text that would fail to format at run time does not compile. Functions take
// PrintfFormat<A...> beside const A&..., as std::format takes std::format_string.
//
// What each conversion takes:
//   %d %i %u %o %x %X %c   an integer (not a bool)
//   %f %F %e %E %g %G %a %A a floating-point number
//   %s                     a text (string, string_view, character array or pointer) or a bool
//   %p                     a pointer
//   %%                     no argument
// Flags (-+ #0), a width and a precision (digits or *, which takes an integer argument) and the
// length modifiers hh h l ll j z L are accepted. Anything else, Go's %v, %w, %q and %t among
// them, and positional arguments (%1$s) are refused.

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::format {

namespace printf_detail {

enum class Kind { kInteger, kBool, kFloat, kText, kPointer, kOther };

template <class T>
consteval Kind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_integral_v<U>) {
    return Kind::kInteger;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::kFloat;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Kind::kText;
  } else if constexpr (std::is_pointer_v<std::decay_t<U>> || std::is_null_pointer_v<U>) {
    return Kind::kPointer;
  } else {
    return Kind::kOther;
  }
}

// Not constexpr: reaching one of these while a format is checked is the compile error, and its
// name is what the compiler reports.
void ConversionDoesNotFitItsArgument();
void UnknownConversion();
void MoreConversionsThanArguments();
void MoreArgumentsThanConversions();
void IncompleteConversion();
void WidthOrPrecisionTooLarge();

consteval bool Fits(char conversion, Kind k) {
  switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'c':
      return k == Kind::kInteger;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      return k == Kind::kFloat;
    case 's':
      return k == Kind::kText || k == Kind::kBool;
    case 'p':
      return k == Kind::kPointer;
  }
  UnknownConversion();
  return false;
}

consteval bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Walks a text's conversions against the argument kinds, in order.
struct Checker {
  std::string_view f;
  const Kind* kinds;
  size_t count;
  size_t arg = 0;
  size_t i = 0;

  consteval void Take(char conversion) {
    if (arg == count) MoreConversionsThanArguments();
    if (!Fits(conversion, kinds[arg])) ConversionDoesNotFitItsArgument();
    ++arg;
  }
  // A width or a precision: digits that fit an int (the formatter refuses more), or *.
  consteval void Number() {
    if (i < f.size() && f[i] == '*') {
      Take('d');
      ++i;
      return;
    }
    long long v = 0;
    for (; i < f.size() && IsDigit(f[i]); ++i) {
      v = v * 10 + (f[i] - '0');
      if (v > 0x7fffffff) WidthOrPrecisionTooLarge();
    }
  }
  consteval void Skip(std::string_view set) {
    while (i < f.size() && set.find(f[i]) != std::string_view::npos) ++i;
  }
  consteval void Run() {
    for (; i < f.size(); ++i) {
      if (f[i] != '%') continue;
      if (++i == f.size()) IncompleteConversion();
      if (f[i] == '%') continue;
      Skip("-+ #0");
      Number();
      if (i < f.size() && f[i] == '.') {
        ++i;
        Number();
      }
      Skip("hljzL");
      if (i == f.size()) IncompleteConversion();
      Take(f[i]);
    }
    if (arg != count) MoreArgumentsThanConversions();
  }
};

template <class... A>
consteval void CheckArgs(std::string_view f) {
  if constexpr (sizeof...(A) == 0) {
    Checker{f, nullptr, 0}.Run();
  } else {
    constexpr Kind kinds[] = {KindOf<A>()...};
    Checker{f, kinds, sizeof...(A)}.Run();
  }
}

template <class T>
void AppendRaw(std::string& out, const T& v) {
  out += ' ';
  if constexpr (KindOf<T>() == Kind::kText) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (v == nullptr) {
        out += "(null)";
        return;
      }
    }
    out += std::string_view(v);
  } else if constexpr (KindOf<T>() == Kind::kPointer) {
    out += fmt::format("{}", fmt::ptr(v));
  } else {
    out += fmt::format("{}", v);
  }
}

}  // namespace printf_detail

template <class... A>
struct BasicPrintfFormat {
  // Implicit from a literal only, so outside text can never become a format.
  template <size_t N>
  consteval BasicPrintfFormat(const char (&f)[N],
                              std::source_location l = std::source_location::current())
      : text(f, N - 1), loc(l) {
    printf_detail::CheckArgs<A...>(text);
  }
  std::string_view text;
  std::source_location loc;  // where the text was written
};

// The format of a call whose arguments are A...; A is deduced from the arguments only.
template <class... A>
using PrintfFormat = BasicPrintfFormat<std::type_identity_t<A>...>;

// The formatted text. Never throws a formatting error: should the text still fail to format (a
// width argument beyond an int, say), the raw text and its arguments come back instead.
template <class... A>
std::string Sprintf(PrintfFormat<A...> f, const A&... a) {
  try {
    return fmt::sprintf(fmt::string_view(f.text.data(), f.text.size()), a...);
  } catch (const fmt::format_error&) {
    std::string args;
    try {
      (printf_detail::AppendRaw(args, a), ...);
    } catch (const fmt::format_error&) {
    }
    return std::string(f.text) + " [unformatted:" + args + "]";
  }
}

}  // namespace platform::format
