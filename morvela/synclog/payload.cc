/*
 * Peels a log entry in two layers, the JSON message and then the envelope in its body's content;
 * only a failure of the first is logged.
 */
#include "morvela/synclog/payload.h"

#include <spdlog/spdlog.h>

#include "quellnet/message_center/message.h"
#include "wuzoim/protos/data.rec.h"

namespace morvela::synclog {

std::optional<std::string> EntryPayload(std::string_view data) {
  auto msg = quellnet::message_center::DecodeMessageJSON(data);
  if (!msg) {
    spdlog::error("PipelineHandlerCommon Unmarshal error {}", msg.error().Text());
    return std::nullopt;
  }
  if (!msg->has_value() || !(*msg)->Body || !(*msg)->Body->Content) return std::nullopt;
  wuzoim::protos::GlobalBusinessReq env;
  if (env.Unmarshal(*(*msg)->Body->Content)) return std::nullopt;
  // An envelope without data still counts as decoded and gives an empty payload.
  return env.Data ? std::move(*env.Data) : std::string();
}

}  // namespace morvela::synclog
