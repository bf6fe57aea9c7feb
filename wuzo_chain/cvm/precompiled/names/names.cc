/*
 * Asks the resolver contract what a domain name stands for and compares the answer with an
 * expected destination. The name is hashed to a node, packed with the coin type, and run against
 * the contract under the sender's address; the returned bytes are taken as text. A failure at any
 * checked step ends in an empty string, so callers can't tell a missing name from a refused run.
 */
#include "wuzo_chain/cvm/precompiled/names/names.h"

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"

namespace wuzo_chain::cvm::precompiled::names {

namespace cu = common::cvmutils;
using abi::AbiValue;
using platform::bigint::BigInt;

const std::string_view ResolverABI =
    R"abi([{"inputs":[{"internalType":"contract ENS","name":"_ens","type":"address"}],)abi"
    R"abi("stateMutability":"nonpayable","type":"constructor"},{"inputs":[{"internalType":)abi"
    R"abi("bytes32","name":"node","type":"bytes32"},{"internalType":"uint256","name":)abi"
    R"abi("coinType","type":"uint256"}],"name":"addr","outputs":[{"internalType":"bytes",)abi"
    R"abi("name":"","type":"bytes"}],"stateMutability":"view","type":"function"}])abi";

namespace {

constexpr uint64_t kQueryGas = 9'000'000;
// The highest coin type CheckDomainResolve still asks about.
constexpr uint64_t kMaxCoinType = 10;

}  // namespace

std::string getDomainResolver(CvmNode& node, std::string_view from, std::string_view name,
                              const BigInt& coinType) {
  const AddressCoin sender = keystore::v2::coin_address::AddressFromB58String(from);
  auto a = abi::JSON(ResolverABI);
  if (!a) return {};
  auto payload = a->Pack("addr", {AbiValue::Hash(cu::NameHash(name)), AbiValue::Big(coinType)});
  if (!payload) return {};
  common::Address resolver;
  // The other 19 bytes stay zero, which makes this machine address 5.
  resolver.b.back() = 0x05;
  const AddressCoin target = cu::AddressToAddressCoin(*node.Env().settings, resolver.b);
  auto r = VmRun::NewVmRun(node, sender, target, {'0', 'x', '1'}, std::nullopt);
  RunOutput out = r->Run(*payload, kQueryGas, 1, 0, false);
  if (!out.Answered()) return {};
  auto v = a->Unpack("addr", out.result.ResultData);
  if (!v || v->empty()) return {};
  const std::vector<uint8_t>& b = (*v)[0].bytes();
  return std::string(b.begin(), b.end());
}

bool CheckDomainResolve(CvmNode& node, std::string_view from, std::string_view name,
                        std::string_view dst, const BigInt& coinType) {
  if (coinType > BigInt(static_cast<int64_t>(kMaxCoinType))) return false;
  const std::string got = getDomainResolver(node, from, name, coinType);
  // The empty test is needed because an unresolved name would otherwise match an empty dst.
  return !got.empty() && got == dst;
}

}  // namespace wuzo_chain::cvm::precompiled::names
