#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::error {

// A cheap error value: empty on success, otherwise a shared, immutable text with an optional
// cause. Values made by New have their own identity, so fixed errors can be compared with Is
// even after they were wrapped with context.
class Error {
 public:
  Error() = default;

  static Error New(std::string text);
  // An error whose full text is given by the caller, keeping `cause` reachable for Is.
  static Error WithCause(std::string text, Error cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The whole text, "" on success.
  const std::string& Text() const;
  // The wrapped cause, empty when there is none.
  const Error& Cause() const;

  // Identity comparison: two errors are equal when they are the same value (or both empty).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "context: cause", with the cause kept reachable. Wrapping success gives success.
Error Wrap(std::string_view context, const Error& cause);

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// True when the text of err contains needle (for drivers that report errors only as text).
bool Contains(const Error& err, std::string_view needle);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}

}  // namespace platform::error
