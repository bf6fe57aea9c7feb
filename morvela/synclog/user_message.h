#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace morvela::synclog {

// The fields of a user message that the single-chat import reads; addresses are the raw bytes
// the record holds.
struct UserMsg {
  std::string From;     // 1
  std::string To;       // 2
  std::string CurPuk;   // 4
  std::string Content;  // 7
  int64_t MsgType = 0;  // 11
  std::string Cmd;      // 21
};

// Decodes a user message record; unknown fields are skipped, malformed input is an error.
platform::error::Result<UserMsg> DecodeUserMsg(std::span<const uint8_t> data);

}  // namespace morvela::synclog
