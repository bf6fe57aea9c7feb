#pragma once

// The multi-signature part of the multi-signature types: the paying address with one input per
// member key, the merging of co-signatures stored by earlier requests, and the request
// multicast.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/spawn_task.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

class DefaultMultTx;

// What a multi-signature type adds to TxItr.
class MultSigned {
 public:
  virtual ~MultSigned() = default;
  virtual DefaultMultTx& GetMultTx() = 0;
  // The bytes member i signs; none without such a member.
  virtual std::optional<std::string> GetMultSignSerialize(size_t member) = 0;
};

class DefaultMultTx {
 public:
  virtual ~DefaultMultTx() = default;
  virtual AddressCoin& GetMultAddress() = 0;
  virtual std::vector<Vin>& GetMultVins() = 0;
  // tx holds this part and implements MultSigned.
  virtual Error HandleMultTx(const TxEnv& env, TxItr& tx) = 0;
  // The multicast runs as a task started by start, the node's starter
  // (node::NodeContext::SpawnStarter()); ERROR_params_fail, with nothing done, without one.
  virtual Error RequestMultTx(const TxEnv& env, const TxRef& tx,
                              const utils::TaskStarter& start) = 0;
};

class defaultMultTxImpl : public DefaultMultTx {
 public:
  AddressCoin MultAddress;
  std::vector<Vin> MultVins;

  AddressCoin& GetMultAddress() override { return MultAddress; }
  std::vector<Vin>& GetMultVins() override { return MultVins; }
  Error HandleMultTx(const TxEnv& env, TxItr& tx) override;
  Error RequestMultTx(const TxEnv& env, const TxRef& tx, const utils::TaskStarter& start) override;
};

}  // namespace wuzo_chain::mining
