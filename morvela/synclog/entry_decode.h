#pragma once

// The decoding steps between a stored record and a handler's payload.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace morvela::synclog {

// The fields of a log entry that the replay reads. Data views the decoded buffer.
struct LogEntry {
  uint64_t MsgID = 0;
  std::string_view Data;
  int64_t AppendedAt = 0;
};

platform::error::Result<LogEntry> DecodeLogEntry(std::string_view payload);

// The handler payload: `data` of the business envelope found in a message body's content.
platform::error::Result<std::string> EnvelopeData(std::string_view content);

// The sender and receiver addresses (raw bytes) of an encoded user message.
struct Parties {
  std::string From;
  std::string To;
};
platform::error::Result<Parties> UserMessageParties(std::string_view data);

// Base58 text (Bitcoin alphabet) of an address, one '1' per leading zero byte.
std::string B58String(std::string_view addr);

}  // namespace morvela::synclog
