#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>

#include "platform/net/loop.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/tcp/stream.h"
#include "quellnet/engine/tcp/tcp.h"

namespace quellnet::engine::tcp {

using platform::error::Error;
using platform::error::Is;
namespace net = platform::net;

namespace {

std::atomic<int> loopsRunning{0};

// One listener of an engine and the one accept loop that may run on it.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(Engine& engine, std::shared_ptr<net::Listener> lis)
      : engine_(engine), lis_(std::move(lis)) {}
  // A loop that stopped with the engine's loops, its last accept never heard.
  ~AcceptLoop() {
    if (running_) loopsRunning--;
  }

  // Makes the caller the loop's runner; false when the loop runs already or the listener is
  // closed, so that Recovery never starts a second loop nor one on a closed listener.
  bool Claim() {
    std::lock_guard l(mu_);
    if (closed_ || running_) return false;
    running_ = true;
    loopsRunning++;
    return true;
  }

  // After a successful Claim.
  void Run() {
    for (;;) {
      Guarded([&] { Accept(); });
      std::lock_guard l(mu_);
      // A Recovery that came while the loop was ending found it running and left it to go on.
      if (closed_ || engine_.IsSuspend()) {
        running_ = false;
        break;
      }
    }
    loopsRunning--;
  }

  void Start() {
    if (!Claim()) return;
    auto self = shared_from_this();
    // A listener on a loop accepts there; one made elsewhere has a task of its own.
    if (const auto& loop = lis_->loop()) {
      loop->Post([self] { self->AcceptNext(true); });
      return;
    }
    engine_.tasks().Start([self] { self->Run(); });
  }

  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    changed_.notify_all();
    lis_->Close();
  }

  std::shared_ptr<ListenerHandle> Handle() {
    auto self = shared_from_this();
    auto h = std::make_shared<ListenerHandle>();
    h->close = [self] { self->Close(); };
    h->restart = [self] { self->Start(); };
    return h;
  }

 private:
  // The accept loop on the listener's loop. Suspension is looked at when the loop starts and
  // after each accept, never between accepts: a suspension that came while the loop was on its
  // way back to accept would end it with nobody to close the next connection, which would then
  // wait in the listener's backlog for ever.
  void AcceptNext(bool starting = false) {
    if (starting && engine_.IsSuspend()) return LoopEnded();
    lis_->AsyncAccept(
        engine_.loops().Next(),
        [self = shared_from_this()](platform::error::Result<std::unique_ptr<net::Conn>> c) {
          self->Accepted(std::move(c));
        });
  }

  void Accepted(platform::error::Result<std::unique_ptr<net::Conn>> c) {
    if (!c) {
      if (Is(c.error(), net::ErrClosed)) {
        {
          std::lock_guard l(mu_);
          closed_ = true;
        }
        return LoopEnded();
      }
      // Anything else (a full descriptor table) is paced so that it does not spin.
      if (!pause_) pause_ = std::make_unique<boost::asio::steady_timer>(lis_->loop()->context());
      pause_->expires_after(backoff_.Next());
      pause_->async_wait([self = shared_from_this()](const boost::system::error_code&) {
        bool closed;
        {
          std::lock_guard l(self->mu_);
          closed = self->closed_;
        }
        if (closed) return self->LoopEnded();
        self->AcceptNext();
      });
      return;
    }
    backoff_.Reset();
    if (engine_.IsSuspend()) {
      (*c)->Close();
      return LoopEnded();
    }
    AcceptOnLoop(engine_, std::make_shared<TcpStream>(std::move(*c)));
    AcceptNext();
  }

  // As Run's end.
  void LoopEnded() {
    {
      std::lock_guard l(mu_);
      // A Recovery that came while the loop was ending found it running and left it to go on.
      if (closed_ || engine_.IsSuspend()) {
        running_ = false;
        loopsRunning--;
        return;
      }
    }
    AcceptNext();
  }

  // As AcceptNext, on a task of its own.
  void Accept() {
    Backoff backoff;
    if (engine_.IsSuspend()) return;
    for (;;) {
      auto c = lis_->Accept();
      if (!c) {
        // A closed listener ends the loop; anything else (a full descriptor table) is paced so
        // that it does not spin.
        if (Is(c.error(), net::ErrClosed) || Pause(backoff.Next())) {
          std::lock_guard l(mu_);
          closed_ = true;
          return;
        }
        continue;
      }
      backoff.Reset();
      if (engine_.IsSuspend()) {
        (*c)->Close();
        return;
      }
      auto stream = std::make_shared<TcpStream>(std::move(*c));
      Engine& e = engine_;
      engine_.tasks().Start([&e, stream] { newConnect(e, stream); });
    }
  }

  // True when the listener was closed during the pause.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, d, [&] { return closed_; });
  }

  Engine& engine_;
  const std::shared_ptr<net::Listener> lis_;
  // The loop's accept pacing; after lis_, which holds the loop.
  Backoff backoff_;
  std::unique_ptr<boost::asio::steady_timer> pause_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;   // guarded by mu_
  bool running_ = false;  // guarded by mu_
};

Error Serve(Engine& engine, std::shared_ptr<net::Listener> lis, bool async) {
  auto loop = std::make_shared<AcceptLoop>(engine, std::move(lis));
  engine.SetListeners(loop->Handle(), nullptr, nullptr);
  if (async) {
    loop->Start();
  } else if (loop->Claim()) {
    loop->Run();
  }
  return {};
}

}  // namespace

std::chrono::milliseconds Backoff::Next() {
  const auto d = next_;
  next_ = std::min(next_ * 2, kMax);
  return d;
}

int AcceptLoopsRunning() { return loopsRunning.load(); }

Error Listen(Engine& engine, const std::string& ip, uint32_t port, bool async) {
  if (port > 65535) {
    Error err = Error::New(fmt::format("address {}:{}: invalid port", ip, port));
    if (LeveledLogger* l = Log()) l->Error("%s", err.Text());
    return err;
  }
  auto lis = net::Listener::Listen(ip, static_cast<uint16_t>(port), engine.loops().Next());
  if (!lis) {
    if (LeveledLogger* l = Log()) l->Error("%s", lis.error().Text());
    return lis.error();
  }
  std::shared_ptr<net::Listener> shared = std::move(*lis);
  engine.SetTcpHost(ip, shared->Port());
  return Serve(engine, std::move(shared), async);
}

Error ListenByListener(Engine& engine, std::shared_ptr<net::Listener> listener, bool async) {
  return Serve(engine, std::move(listener), async);
}

}  // namespace quellnet::engine::tcp
