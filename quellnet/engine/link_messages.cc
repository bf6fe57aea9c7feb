// A session on an event loop over a connection of whole messages: each message is one frame,
// read into a buffer of its own that grows with what arrives, and decoded where it lies.

#include "quellnet/engine/engine.h"
#include "quellnet/engine/link_loop.h"
#include "quellnet/engine/link_session.h"

namespace quellnet::engine {

using platform::error::Error;

void LinkSession::LoopReadMessage() {
  loopIo_.load(std::memory_order_relaxed)
      ->AsyncReadMessage(ls_->frame, [self = shared_from_this()](Error err) {
        self->LoopMessage(std::move(err));
      });
}

void LinkSession::LoopMessage(Error err) {
  LoopState& ls = *ls_;
  if (err) return LoopReadEnd(std::move(err));
  std::string message = std::move(ls.frame);
  ls.frame = std::string();
  auto p = RecvWsPackageTaking(std::move(message));
  if (!p) return LoopReadEnd(p.error());
  // A full budget holds the next read back until it has room (LoopResume).
  if (!LoopPacket(std::move(*p))) return;
  LoopReadMore();
}

}  // namespace quellnet::engine
