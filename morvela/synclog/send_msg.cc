#include "morvela/synclog/send_msg.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "morvela/improto/improto.h"
#include "morvela/synclog/decoded.h"
#include "morvela/synclog/first_msg.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/handlers.h"
#include "morvela/synclog/installed_stores.h"
#include "morvela/synclog/replay.h"
#include "morvela/tools/tools.h"
#include "record/runtime/record.h"

namespace morvela::synclog {

using platform::error::Error;

void SetSendMsgModels(SendMsgModels models) {
  InstalledStores<SendMsgModels>::Set(std::move(models));
}

std::string GetCombinedKey(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a).append("_").append(b);
  return key;
}

bool IsContinueMsg(std::string_view fromText, std::string_view toText) {
  return fromText == toText;
}

Error SendMsg(const SendMsgModels& models, std::span<const uint8_t> data, int64_t timestamp) {
  // Usually the replay driver's decode, made to find the parties' clusters.
  std::optional<DecodedUserMessage> own;
  auto found = OfferedOrDecoded(data, own);
  if (!found) return found.error();
  const DecodedUserMessage* decoded = *found;
  const wuzoim::bean::UserMessage* msg = &decoded->msg;
  const std::string& fromText = decoded->fromText;
  const std::string& toText = decoded->toText;
  if (IsContinueMsg(fromText, toText)) return {};

  // Chat text stays out of the log: only who, what kind and how much.
  spdlog::info("SendMsgHandler user message from: {} to: {} cmd: {} msg_type: {} content: {} bytes",
               fromText, toText, msg->Cmd, msg->MsgType, msg->Content.size());
  singleMsgHandler.fetch_add(1);
  std::string key = GetCombinedKey(fromText, toText);
  singleMsgAddHandler.fetch_add(1);

  if (msg->Cmd == "50") {
    // Clearing a conversation deletes its documents; its id counter goes on.
    auto cleared = models.singleMsg->ClearMsgByKey(key);
    if (!cleared) return cleared.error();
  }

  // One request per thread, cleared for each message: its texts keep their buffers, where a
  // request per message allocated and freed each of them.
  thread_local improto::SingleChatReq req;
  req.Clear();
  req.set_receiveraddr(toText);
  req.set_senderpuk(tools::LowerHex(msg->CurPuk));
  req.set_messagetype(improto::MESSAGE_TYPE_NORMAL);
  req.set_content(msg->Content);
  auto content = improto::Marshal(req);
  if (!content) return content.error();

  mongo::SingleMsg doc;
  doc.MsgKey = key;
  doc.FromAddr = fromText;
  doc.ToAddr = toText;
  // Copied as bytes: from the text's own characters the copy is a loop over each of them.
  auto bytes = record::runtime::AsBytes(*content);
  doc.Content.assign(bytes.begin(), bytes.end());
  doc.MsgType = static_cast<int8_t>(static_cast<uint8_t>(msg->MsgType & 0xff));
  doc.IsOld = 1;
  doc.CreateAt = doc.UpdateAt = mongo::Time(std::chrono::milliseconds(timestamp));

  return StoreWithNextId(*models.messageVersions, *models.singleMsg, key, doc);
}

Error SendMsgHandler(int64_t, std::span<const uint8_t> data, int64_t appendedAt) {
  const SendMsgModels& models = InstalledStores<SendMsgModels>::ThreadCopy();
  if (!models.singleMsg || !models.messageVersions) {
    return Error::New("SendMsgHandler: message stores are not set up");
  }
  return SendMsg(models, data, appendedAt);
}

}  // namespace morvela::synclog
