#include <memory>
#include <vector>

#include "quellnet/config/config.h"
#include "quellnet/engine/engine.h"
#include "quellnet/message_center/routing_steps.h"

namespace quellnet::message_center {

using platform::error::Error;

namespace {

Error Hop(const Message& m, uint64_t version, engine::Engine& sessionEngine,
          const std::optional<AddressNet>& targetId, Timeout timeout, const std::string& areaName,
          bool forward, bool wait) {
  if (!targetId || !m.Head) return config::ERROR_get_node_conn_fail;
  auto [all, found] = sessionEngine.GetSessionAll(areaName, *targetId);
  if (!found) return config::ERROR_get_node_conn_fail;

  const std::string head = m.Head->Proto();
  std::optional<std::string> encoded;
  const std::optional<std::string>* body = &m.DataPlus;
  if (!forward) {
    if (m.Body) {
      auto bytes = m.Body->Proto();
      if (!bytes) return bytes.error();
      encoded = std::move(*bytes);
    }
    body = &encoded;
  }

  // An exact delivery to the receiver itself goes only to the machine it names.
  const MessageHead& h = *m.Head;
  const bool byMachine = h.Accurate && !h.RecvMachineID.empty() && h.RecvId == *targetId;
  std::vector<engine::SessionPtr> used;
  for (const auto& s : all) {
    if (!byMachine || s->GetMachineID() == h.RecvMachineID) used.push_back(s);
  }
  // Nothing sent is not a success.
  if (used.empty()) return config::ERROR_get_node_conn_fail;

  // Every session of the target gets the frame in its queue at once, and the hop is done at the
  // first one written; the others' frames stay in their sessions' order.
  std::optional<std::string_view> plus;
  if (*body) plus = **body;
  auto waiter = wait ? std::make_shared<engine::SendWaiter>() : nullptr;
  for (const auto& s : used) s->SendQueued(version, head, plus, timeout, waiter);
  return waiter ? waiter->Wait() : Error();
}

}  // namespace

Error sendRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
              const std::optional<AddressNet>& targetId, Timeout timeout,
              const std::string& areaName) {
  return Hop(m, version, sessionEngine, targetId, timeout, areaName, false, true);
}

Error forwardRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
                 const std::optional<AddressNet>& targetId, Timeout timeout,
                 const std::string& areaName) {
  return Hop(m, version, sessionEngine, targetId, timeout, areaName, true, true);
}

Error queueRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
               const AddressNet& targetId, Timeout timeout, const std::string& areaName,
               bool forward) {
  return Hop(m, version, sessionEngine, targetId, timeout, areaName, forward, false);
}

}  // namespace quellnet::message_center
