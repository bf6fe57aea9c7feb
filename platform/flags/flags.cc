/*
 * Keeps typed flags in a map guarded by one mutex. Registration stores a default that is also the
 * first value, Set parses text according to the registered type, and the getters read through
 * Lookup, which copies the flag out under the lock. A flag's value always holds the variant
 * alternative of its type, and the getters rely on this.
 */
#include "platform/flags/flags.h"

#include <charconv>

namespace platform::flags {

error::Error FlagSet::Add(std::string name, Type type, Value def, std::string usage) {
  std::lock_guard lock(mu_);
  if (flags_.contains(name)) return error::Error::New("flag redefined: " + name);
  // name is copied here because it is still needed as the map key below; def fills both the
  // default and the current value.
  Flag f{name, type, def, std::move(usage), def};
  flags_.emplace(std::move(name), std::move(f));
  return {};
}

error::Error FlagSet::Bool(std::string name, bool def, std::string usage) {
  return Add(std::move(name), Type::Bool, def, std::move(usage));
}

error::Error FlagSet::Int(std::string name, int64_t def, std::string usage) {
  return Add(std::move(name), Type::Int, def, std::move(usage));
}

error::Error FlagSet::String(std::string name, std::string def, std::string usage) {
  return Add(std::move(name), Type::String, std::move(def), std::move(usage));
}

error::Error FlagSet::Set(std::string_view name, std::string_view text) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    return error::Error::New("flag provided but not defined: -" + std::string(name));
  }
  Flag& f = it->second;
  auto bad = [&] {
    return error::Error::New("invalid value \"" + std::string(text) + "\" for flag -" +
                             std::string(name));
  };
  switch (f.type) {
    case Type::Bool:
      if (text == "true" || text == "1") {
        f.value = true;
      } else if (text == "false" || text == "0") {
        f.value = false;
      } else {
        return bad();
      }
      break;
    case Type::Int: {
      // Parsed into a local so that a rejected text leaves the old value in place.
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed: "8x" stops at the x and is refused, as are an empty text
      // and a number outside int64_t.
      if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return bad();
      f.value = v;
      break;
    }
    case Type::String:
      f.value = std::string(text);
      break;
  }
  return {};
}

// Returns a copy, so the caller holds no reference into the map once the lock is released, and
// later Set calls don't show in it.
std::optional<Flag> FlagSet::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> FlagSet::GetBool(std::string_view name) const {
  auto f = Lookup(name);
  // The type check comes first because std::get throws when the variant holds another alternative.
  if (!f || f->type != Type::Bool) return std::nullopt;
  return std::get<bool>(f->value);
}

std::optional<int64_t> FlagSet::GetInt(std::string_view name) const {
  auto f = Lookup(name);
  if (!f || f->type != Type::Int) return std::nullopt;
  return std::get<int64_t>(f->value);
}

std::optional<std::string> FlagSet::GetString(std::string_view name) const {
  auto f = Lookup(name);
  if (!f || f->type != Type::String) return std::nullopt;
  return std::get<std::string>(f->value);
}

// The map is ordered by name, which gives the result its order; the copies form one consistent
// snapshot.
std::vector<Flag> FlagSet::All() const {
  std::lock_guard lock(mu_);
  std::vector<Flag> out;
  out.reserve(flags_.size());
  for (const auto& [_, f] : flags_) out.push_back(f);
  return out;
}

FlagSet& CommandLine() {
  static FlagSet* set = new FlagSet;  // never destroyed: read until the process ends
  return *set;
}

}  // namespace platform::flags
