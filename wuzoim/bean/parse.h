#pragma once

// Decoding of the user message and of the nested address-data records. An absent byte string
// (std::nullopt) is refused; an empty one decodes like any other.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/error/error.h"
#include "wuzoim/bean/message.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace wuzoim::bean {

using Bytes = std::optional<std::span<const uint8_t>>;

// A decoding error is also written to the engine log.
platform::error::Result<UserMessage> ParseUserMessage(Bytes bs);

platform::error::Result<protos::NewAddressData> ParseNewAddrData(Bytes bs);

platform::error::Result<protos::NewUserMessageListBase> ParseNewUserMessageListBase(Bytes bs);

// On a decoding error the partly decoded record comes back beside the error; absent input gives
// no record.
std::pair<std::optional<protos::NewUserMessageBase>, platform::error::Error>
ParseNewUserMessageBase(Bytes bs);

}  // namespace wuzoim::bean
