#include <fmt/format.h>

#include <optional>

#include "morvela/improto/improto.h"
#include "morvela/synclog/decoded.h"
#include "morvela/synclog/first_msg.h"
#include "morvela/synclog/group_handlers.h"
#include "record/runtime/record.h"

namespace morvela::synclog {

using platform::error::Error;

Error SendGroupMsg(const GroupModels& models, std::span<const uint8_t> data, int64_t timestamp) {
  // Usually the replay driver's decode, made to find the parties' clusters.
  std::optional<DecodedUserMessage> own;
  auto found = OfferedOrDecoded(data, own);
  if (!found) return found.error();
  const DecodedUserMessage* decoded = *found;
  const wuzoim::bean::UserMessage* msg = &decoded->msg;
  std::string atList = msg->Ext ? fmt::format("{}", fmt::join(msg->Ext->GetAtAddrs(), ",")) : "";
  const std::string& key = decoded->toText;

  // The mentions live in the document only; the request carries the group and the content.
  // One request per thread, as for single chats.
  thread_local improto::GroupChatReq req;
  req.Clear();
  req.set_groupaddr(key);
  req.set_messagetype(improto::MESSAGE_TYPE_GROUP);
  req.set_content(msg->Content);
  auto content = improto::Marshal(req);
  if (!content) return content.error();

  mongo::GroupMsg doc;
  doc.MsgKey = key;
  doc.FromAddr = decoded->fromText;
  auto bytes = record::runtime::AsBytes(*content);
  doc.Content.assign(bytes.begin(), bytes.end());
  doc.MsgType = static_cast<int8_t>(static_cast<uint8_t>(msg->MsgType & 0xff));
  doc.AtList = std::move(atList);
  doc.IsOld = 1;
  doc.CreateAt = doc.UpdateAt = mongo::Time(std::chrono::milliseconds(timestamp));

  return StoreWithNextId(*models.messageVersions, *models.groupMsg, key, doc);
}

}  // namespace morvela::synclog
