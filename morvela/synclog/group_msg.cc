#include <fmt/format.h>

#include "morvela/improto/improto.h"
#include "morvela/synclog/first_msg.h"
#include "morvela/synclog/group_handlers.h"
#include "quellnet/nodeStore/address.h"
#include "record/runtime/record.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {

using platform::error::Error;

Error SendGroupMsg(const GroupModels& models, std::span<const uint8_t> data, int64_t timestamp) {
  wuzoim::protos::UserMessage msg;
  if (Error err = record::runtime::Unmarshal(data, msg)) return err;
  std::string atList = fmt::format("{}", fmt::join(msg.GetExt().GetAtAddrs(), ","));
  std::string key = quellnet::nodeStore::B58String(msg.GetTo());

  // The mentions live in the document only; the request carries the group and the content.
  improto::GroupChatReq req;
  req.set_groupaddr(key);
  req.set_messagetype(improto::MESSAGE_TYPE_GROUP);
  req.set_content(msg.GetContent());
  auto content = improto::Marshal(req);
  if (!content) return content.error();

  mongo::GroupMsg doc;
  doc.MsgKey = key;
  doc.FromAddr = quellnet::nodeStore::B58String(msg.GetFrom());
  doc.Content.assign(content->begin(), content->end());
  doc.MsgType = static_cast<int8_t>(static_cast<uint8_t>(msg.MsgType & 0xff));
  doc.AtList = std::move(atList);
  doc.IsOld = 1;
  doc.CreateAt = doc.UpdateAt = mongo::Time(std::chrono::milliseconds(timestamp));

  return StoreWithNextId(*models.messageVersions, *models.groupMsg, key, doc);
}

}  // namespace morvela::synclog
