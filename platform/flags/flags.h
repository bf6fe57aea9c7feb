#pragma once

// A small typed flag registry. Packages register their flags with a default and a usage text at
// start-up; a host that parses a command line sets values by name. Values are read by name.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace platform::flags {

enum class Type { Bool, Int, String };

using Value = std::variant<bool, int64_t, std::string>;

struct Flag {
  std::string name;
  Type type = Type::String;
  Value defaultValue;
  std::string usage;
  Value value;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag with its default; a name registered twice is refused.
  error::Error Bool(std::string name, bool def, std::string usage);
  error::Error Int(std::string name, int64_t def, std::string usage);
  error::Error String(std::string name, std::string def, std::string usage);

  // Sets a flag from its command-line text ("true"/"false"/"1"/"0" for booleans, a decimal
  // number for integers).
  error::Error Set(std::string_view name, std::string_view text);

  // The current values; an unknown name, or one of another type, gives an empty optional.
  std::optional<bool> GetBool(std::string_view name) const;
  std::optional<int64_t> GetInt(std::string_view name) const;
  std::optional<std::string> GetString(std::string_view name) const;

  std::optional<Flag> Lookup(std::string_view name) const;
  // The registered flags in name order.
  std::vector<Flag> All() const;

 private:
  error::Error Add(std::string name, Type type, Value def, std::string usage);

  mutable std::mutex mu_;
  std::map<std::string, Flag, std::less<>> flags_;
};

// The process-wide flag set of the program's command line.
FlagSet& CommandLine();

}  // namespace platform::flags
