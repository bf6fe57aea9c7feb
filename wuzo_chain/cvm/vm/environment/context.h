#pragma once

// The environment of one run: the block, the contract and its code, the transaction, the
// message that started the frame, and the host's parameters.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"
#include "wuzo_chain/cvm/vm/environment/call_data.h"
#include "wuzo_chain/cvm/vm/environment/code.h"

namespace wuzo_chain::cvm::vm::environment {

using common::cvmutils::Int;
using keystore::v2::coin_address::AddressCoin;
using platform::error::Error;
using platform::error::Result;

extern const Error ErrJumpOutOfBounds;
extern const Error ErrInvalidJumpDest;
extern const Error ErrJumpToNoneOpCode;

struct Block {
  AddressCoin Coinbase;
  Int Timestamp, Number, Difficulty, GasLimit, Hash;
};

struct Contract {
  AddressCoin Address;
  SharedCode Code;
  Int Hash;

  // Whether dest is a JUMPDEST that is not push data. The code's push-data map is built on
  // first use and kept with the code, for every frame that runs it.
  Result<bool> IsValidJump(uint64_t dest) const;
};

struct Transaction {
  std::vector<uint8_t> TxHash;
  AddressCoin Origin;
  Int GasPrice, GasLimit;
};

struct Message {
  AddressCoin Caller;
  Int Value;
  CallData Data;

  size_t DataSize() const { return Data.size(); }
};

struct Cfg {
  int32_t AddrType = 0;
};

using Parameters = std::unordered_map<std::string, std::vector<uint8_t>>;

// A child frame's context is written field by field (CVM::getClosureDefaultCVM): a field added
// here is set there too.
struct Context {
  environment::Block Block;
  environment::Contract Contract;
  environment::Transaction Transaction;
  environment::Message Message;
  // Shared between a frame and its children; a top-level machine makes it when absent.
  std::shared_ptr<environment::Parameters> Parameters;
  environment::Cfg Cfg;
};

}  // namespace wuzo_chain::cvm::vm::environment
