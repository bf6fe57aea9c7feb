#include "quellnet/message_center/message.h"

namespace quellnet::message_center {

bool MessageHead::Check() const {
  return RecvId.has_value() && RecvSuperId.has_value() && Sender.has_value() &&
         SenderSuperId.has_value();
}

}  // namespace quellnet::message_center
