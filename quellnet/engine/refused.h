#pragma once

#include "quellnet/engine/conn.h"
#include "quellnet/engine/engine.h"
#include "quellnet/engine/log.h"

namespace quellnet::engine {

// Ends an accepted connection whose admission failed; a peer that went away is no news, any
// other end is logged.
template <class Conn>
void RefuseAccepted(Engine& engine, Conn& conn, const platform::error::Error& err) {
  using platform::error::Is;
  if (!Is(err, ErrEndOfStream) && !Is(err, ErrResetByPeer)) {
    if (LeveledLogger* l = Log()) {
      l->Warn("Accept connection error:%s engineName:%s", err.Text(), engine.name());
    }
  }
  conn.Close();
}

}  // namespace quellnet::engine
