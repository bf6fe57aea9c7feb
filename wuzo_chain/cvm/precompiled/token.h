#pragma once

// Token-contract detection on a newly created contract, asked through the caller's runner. The
// calls only read: their writes are undone and the runner's records stay as they were.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"

namespace wuzo_chain::cvm::precompiled {

struct MethodCall {
  std::string method;
  std::vector<abi::AbiValue> args;
  uint64_t gas = 0;
  bool isResult = false;  // keep the decoded outputs
};

// One entry per call. Without isAll the batch stops at the first failure with no results and
// false; with it every call runs and a failure only makes the flag false.
std::pair<std::vector<std::vector<abi::AbiValue>>, bool> multiCallFunc(
    VmRun& runner, const abi::ABI& a, const std::vector<MethodCall>& calls, bool isAll);

// A token answers name, symbol, decimals, totalSupply and balanceOf(from).
std::pair<db::Erc20Info, bool> CheckErc20(VmRun& runner, common::ChainSettings& settings,
                                          const AddressCoin& from, const AddressCoin& contractAddr);
// By the contract's supportsInterface answer for 80ac58cd and d9b67a26.
std::pair<db::Erc721Info, bool> CheckErc721(VmRun& runner, const AddressCoin& from,
                                            const AddressCoin& contractAddr);
std::pair<db::Erc1155Info, bool> CheckErc1155(VmRun& runner, const AddressCoin& from,
                                              const AddressCoin& contractAddr);

}  // namespace wuzo_chain::cvm::precompiled
