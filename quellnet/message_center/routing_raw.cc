#include <memory>
#include <vector>

#include "quellnet/config/config.h"
#include "quellnet/engine/engine.h"
#include "quellnet/message_center/routing_steps.h"
#include "utils/chan.h"

namespace quellnet::message_center {

using platform::error::Error;

namespace {

Error Hop(const Message& m, uint64_t version, engine::Engine& sessionEngine,
          const std::optional<AddressNet>& targetId, Timeout timeout, const std::string& areaName,
          bool forward) {
  if (!targetId || !m.Head) return config::ERROR_get_node_conn_fail;
  auto [all, found] = sessionEngine.GetSessionAll(areaName, *targetId);
  if (!found) return config::ERROR_get_node_conn_fail;

  auto head = std::make_shared<const std::string>(m.Head->Proto());
  std::shared_ptr<const std::optional<std::string>> body;
  if (forward) {
    body = std::make_shared<const std::optional<std::string>>(m.DataPlus);
  } else if (m.Body) {
    auto bytes = m.Body->Proto();
    if (!bytes) return bytes.error();
    body = std::make_shared<const std::optional<std::string>>(std::move(*bytes));
  } else {
    body = std::make_shared<const std::optional<std::string>>();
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

  // Room for every result, so that the sends that end after the first success never block.
  auto results = std::make_shared<utils::Chan<Error>>(used.size());
  for (const auto& s : used) {
    sessionEngine.tasks().Start([s, version, head, body, timeout, results] {
      std::optional<std::string_view> plus;
      if (*body) plus = **body;
      results->TrySend(s->Send(version, *head, plus, timeout));
    });
  }
  Error last;
  for (size_t i = 0; i < used.size(); i++) {
    auto r = results->Receive();
    if (!r) break;
    if (!*r) return {};
    last = *r;
  }
  return last;
}

}  // namespace

Error sendRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
              const std::optional<AddressNet>& targetId, Timeout timeout,
              const std::string& areaName) {
  return Hop(m, version, sessionEngine, targetId, timeout, areaName, false);
}

Error forwardRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
                 const std::optional<AddressNet>& targetId, Timeout timeout,
                 const std::string& areaName) {
  return Hop(m, version, sessionEngine, targetId, timeout, areaName, true);
}

}  // namespace quellnet::message_center
