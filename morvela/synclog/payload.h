#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvela::synclog {

// The handler payload of a log entry's Data: `data` of the business envelope that the overlay
// message carries as its body's content. nullopt when the entry is to be passed over; Data that
// is not the JSON form of a message is logged.
std::optional<std::string> EntryPayload(std::string_view data);

}  // namespace morvela::synclog
