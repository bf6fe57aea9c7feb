/*
 * Moves and wipes the password an area holds, and hands the area's multicasts to its message
 * centre, answering with an error while no centre is set.
 */
#include "quellnet/area.h"

#include <openssl/crypto.h>

#include "quellnet/message_center/message_center.h"

namespace quellnet {

Password::Password(Password&& o) noexcept : text_(std::move(o.text_)) { o.Wipe(); }

Password& Password::operator=(Password&& o) noexcept {
  // Without this check a self-move would wipe the password before taking it.
  if (this != &o) {
    Wipe();
    text_ = std::move(o.text_);
    o.Wipe();
  }
  return *this;
}

Password::~Password() { Wipe(); }

void Password::Wipe() {
  // A plain memset just before the clear could be optimised away; this call is not.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

platform::error::Error Area::SendMulticastMsg(uint64_t msgid,
                                              const std::optional<std::string>& content) {
  if (!MessageCenter) return platform::error::Error::New("area has no message centre");
  return MessageCenter->SendMulticastMsg(msgid, content);
}

}  // namespace quellnet
