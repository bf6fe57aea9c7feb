#include <fmt/format.h>

#include "morvela/improto/improto.h"
#include "morvela/synclog/first_msg.h"
#include "morvela/synclog/group_handlers.h"
#include "quellnet/nodeStore/address.h"
#include "wuzoim/bean/parse.h"

namespace morvela::synclog {

using platform::error::Error;

Error SendGroupMsg(const GroupModels& models, std::span<const uint8_t> data, int64_t timestamp) {
  auto msg = wuzoim::bean::ParseUserMessage(data);
  if (!msg) return msg.error();
  std::string atList = msg->Ext ? fmt::format("{}", fmt::join(msg->Ext->GetAtAddrs(), ",")) : "";
  std::string key = quellnet::nodeStore::B58String(msg->To);

  // The mentions live in the document only; the request carries the group and the content.
  improto::GroupChatReq req;
  req.set_groupaddr(key);
  req.set_messagetype(improto::MESSAGE_TYPE_GROUP);
  req.set_content(msg->Content);
  auto content = improto::Marshal(req);
  if (!content) return content.error();

  mongo::GroupMsg doc;
  doc.MsgKey = key;
  doc.FromAddr = quellnet::nodeStore::B58String(msg->From);
  doc.Content.assign(content->begin(), content->end());
  doc.MsgType = static_cast<int8_t>(static_cast<uint8_t>(msg->MsgType & 0xff));
  doc.AtList = std::move(atList);
  doc.IsOld = 1;
  doc.CreateAt = doc.UpdateAt = mongo::Time(std::chrono::milliseconds(timestamp));

  return StoreWithNextId(*models.messageVersions, *models.groupMsg, key, doc);
}

}  // namespace morvela::synclog
