#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morvela/model/models.h"
#include "morvela/mongo/single_msg_model.h"
#include "platform/error/error.h"

namespace morvela::synclog {

// The stores the single-chat import writes to.
struct SendMsgModels {
  std::shared_ptr<mongo::SingleMsgModel> singleMsg;
  std::shared_ptr<model::MessageVersionsModel> messageVersions;
};

// Sets the stores of SendMsgHandler; called once at start-up, before any replay.
void SetSendMsgModels(SendMsgModels models);

// The conversation key of two address texts: the byte-wise smaller, "_", the larger.
std::string GetCombinedKey(std::string_view a, std::string_view b);

// True for a message to oneself (also when both addresses are empty): it is not imported.
bool IsContinueMsg(std::string_view fromText, std::string_view toText);

// Imports one single-chat user message (`data`) with the log entry's time (milliseconds since
// the epoch) as its creation time: one document with the conversation's next message id.
platform::error::Error SendMsg(const SendMsgModels& models, std::span<const uint8_t> data,
                               int64_t timestamp);

}  // namespace morvela::synclog
