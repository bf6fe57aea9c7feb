#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "wuzoim/bean/message.h"

namespace morvela::synclog {

// A user message with the base58 texts of its From and To.
struct DecodedUserMessage {
  wuzoim::bean::UserMessage msg;
  std::string fromText, toText;
};

// Decodes data (a UserMessage record) with ParseUserMessage and writes its addresses as text.
platform::error::Result<DecodedUserMessage> DecodeUserMessage(std::span<const uint8_t> data);

// The replay driver decodes every single-chat entry to find its parties' clusters; while an
// offer is in scope, the handlers that this thread calls for the same bytes take that decode
// instead of decoding them again. Offers nest; each ends with its scope.
class OfferedDecode {
 public:
  OfferedDecode(std::span<const uint8_t> data, const DecodedUserMessage& decoded);
  ~OfferedDecode();
  OfferedDecode(const OfferedDecode&) = delete;
  OfferedDecode& operator=(const OfferedDecode&) = delete;

  // The decode offered on this thread for data: the very bytes offered (not equal bytes in
  // another buffer, which may have been changed since), or nullptr.
  static const DecodedUserMessage* For(std::span<const uint8_t> data);

 private:
  std::span<const uint8_t> data_;
  const DecodedUserMessage& decoded_;
  const OfferedDecode* outer_;
};

// The decode of data offered on this thread, or else a decode of its own, made in own.
platform::error::Result<const DecodedUserMessage*> OfferedOrDecoded(
    std::span<const uint8_t> data, std::optional<DecodedUserMessage>& own);

// The base58 text of raw address bytes, as B58String gives it, from a bounded memo of this
// thread: a replay task meets the same few addresses over and over, and the process-wide memo
// takes a lock that every task shares.
std::string AddressTextOf(std::string_view raw);

}  // namespace morvela::synclog
