#pragma once

// Read-only queries of the reward system contract: community and light nodes. Each runs on its
// own runner without a block, so nothing is stored; any failure gives an empty list.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/common/types.h"
#include "wuzo_chain/cvm/vm_run.h"

namespace wuzo_chain::cvm::precompiled {

using platform::bigint::BigInt;

struct Community {
  common::Address Addr;
  common::Address Wit;
  BigInt Vote;
  std::string Name;
  BigInt Score;
  BigInt BlockHeight;
  uint32_t Ratio = 0;  // not reported by the contract
};

struct Light {
  common::Address Addr;
  common::Address C;
  BigInt Vote;
  BigInt Score;
  std::string Cname;
  BigInt BlockHeight;
  std::string Name;
  uint32_t Ratio = 0;  // not reported by the contract
};

// list must not be empty: its first address sends the query.
std::vector<Light> GetLightList(CvmNode& node, std::span<const AddressCoin> list);
std::vector<Community> GetCommunityListByWit(CvmNode& node, const AddressCoin& addr);
std::vector<Light> GetLightListByC(CvmNode& node, const AddressCoin& addr);

}  // namespace wuzo_chain::cvm::precompiled
