/*
 * Asks the reward contract for its light nodes and communities and turns the answers into Light
 * and Community values. The public functions convert chain addresses to machine addresses and pass
 * them to Query, which packs the call, runs it and hands back the records of the first output.
 * Fields then checks the shape of a record before its components are read by position. A record
 * with a zero address is left out, while one with the wrong number of components empties the whole
 * list.
 */
#include "wuzo_chain/cvm/precompiled/reward_query.h"

#include <algorithm>
#include <optional>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward_abi.h"

namespace wuzo_chain::cvm::precompiled {

namespace cu = common::cvmutils;
using abi::AbiValue;

namespace {

constexpr uint64_t kQueryGas = 9'000'000;

// The records of the query's one output, or none when the call or the decoding failed.
std::optional<std::vector<AbiValue>> Query(CvmNode& node, const AddressCoin& sender,
                                           std::string_view method,
                                           const std::vector<AbiValue>& args) {
  auto a = abi::JSON(RewardABI);
  if (!a) return std::nullopt;
  auto payload = a->Pack(method, args);
  if (!payload) return std::nullopt;
  const AddressCoin target =
      keystore::v2::coin_address::AddressFromB58String(node.RewardContract());
  // The id 0x1 stands in for a transaction hash, and the absent block is what keeps the run from
  // storing records under it.
  auto r = VmRun::NewVmRun(node, sender, target, {'0', 'x', '1'}, std::nullopt);
  RunOutput out = r->Run(*payload, kQueryGas, 1, 0, false);
  if (!out.Answered()) return std::nullopt;
  auto values = a->Unpack(method, out.result.ResultData);
  if (!values || values->empty() || !(*values)[0].IsListLike()) return std::nullopt;
  return (*values)[0].elems();
}

common::Address Addr(const AbiValue& v) {
  common::Address a;
  // Bytes of another length leave the address zero, so a record whose first component is malformed
  // is later skipped like an empty one.
  if (v.bytes().size() == a.b.size()) std::copy(v.bytes().begin(), v.bytes().end(), a.b.begin());
  return a;
}

// The tuple's components in order; none when the record has another shape.
std::optional<std::vector<const AbiValue*>> Fields(const AbiValue& rec, size_t n) {
  if (rec.fields().size() != n) return std::nullopt;
  std::vector<const AbiValue*> out;
  // The pointers lead into rec, so the decoded records must outlive the returned vector.
  for (const abi::AbiField& f : rec.fields()) out.push_back(&f.value);
  return out;
}

std::vector<Light> Lights(const std::optional<std::vector<AbiValue>>& recs) {
  std::vector<Light> out;
  if (!recs) return out;
  for (const AbiValue& rec : *recs) {
    auto f = Fields(rec, 7);
    if (!f) return {};
    // The components are read by position and must follow the order of both the ABI tuple and the
    // members of Light. Ratio comes last in the struct and keeps its 0.
    Light l{Addr(*(*f)[0]), Addr(*(*f)[1]), (*f)[2]->big(), (*f)[3]->big(),
            (*f)[4]->str(), (*f)[5]->big(), (*f)[6]->str()};
    if (l.Addr == common::Address{}) continue;
    out.push_back(std::move(l));
  }
  return out;
}

AbiValue NodeMachine(CvmNode& node, const AddressCoin& a) {
  return AbiValue::Address(cu::AddressCoinToAddress(*node.Env().settings, a));
}

}  // namespace

std::vector<Light> GetLightList(CvmNode& node, std::span<const AddressCoin> list) {
  // The first address is the sender below, so an empty list must return before list[0] is read.
  if (list.empty()) return {};
  std::vector<AbiValue> addrs;
  for (const AddressCoin& a : list) addrs.push_back(NodeMachine(node, a));
  return Lights(Query(node, list[0], "getLightList",
                      {AbiValue::List(AbiValue::Address(common::Address{}), std::move(addrs))}));
}

std::vector<Light> GetLightListByC(CvmNode& node, const AddressCoin& addr) {
  return Lights(Query(node, addr, "getLightListByC", {NodeMachine(node, addr)}));
}

std::vector<Community> GetCommunityListByWit(CvmNode& node, const AddressCoin& addr) {
  std::vector<Community> out;
  auto recs = Query(node, addr, "getCommunityListByWit", {NodeMachine(node, addr)});
  if (!recs) return out;
  for (const AbiValue& rec : *recs) {
    auto f = Fields(rec, 6);
    if (!f) return {};
    Community c{Addr(*(*f)[0]), Addr(*(*f)[1]), (*f)[2]->big(),
                (*f)[3]->str(), (*f)[4]->big(), (*f)[5]->big()};
    if (c.Addr == common::Address{}) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace wuzo_chain::cvm::precompiled
