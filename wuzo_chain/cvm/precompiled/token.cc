/*
 * Decides whether a contract is a token by probing it through the caller's runner. CheckErc20
 * sends the ERC-20 views as one batch through multiCallFunc and fills the info from the decoded
 * outputs. CheckErc721 and CheckErc1155 share Check, which asks supportsInterface with a fixed
 * call and fills in just the two addresses. A probe counts when the run was answered and its bytes
 * decode; otherwise the check gives an empty info and false.
 */
#include "wuzo_chain/cvm/precompiled/token.h"

#include "wuzo_chain/cvm/common/bytes.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/token_abi.h"

namespace wuzo_chain::cvm::precompiled {

namespace cu = common::cvmutils;
using abi::AbiValue;

namespace {

// Nobody pays for the probes, so each gets little more than an honest token's view needs; a
// contract whose answers do not fit in it is no token.
constexpr uint64_t kProbeGas = 100'000;

// Used to decode the reply; the call data itself is written out in the constants below.
constexpr std::string_view kInterfaceABI =
    R"abi([{"inputs":[{"internalType":"bytes4","name":"interfaceId","type":"bytes4"}],)abi"
    R"abi("name":"supportsInterface","outputs":[{"internalType":"bool","name":"","type":"bool"}],)abi"
    R"abi("stateMutability":"view","type":"function"}])abi";

// The selector 01ffc9a7 of supportsInterface(bytes4), then the interface id. A bytes4 argument
// sits at the left of its word, so the zeros follow it.
constexpr std::string_view kErc721Call =
    "0x01ffc9a780ac58cd00000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kErc1155Call =
    "0x01ffc9a7d9b67a2600000000000000000000000000000000000000000000000000000000";

bool Supports(VmRun& runner, std::string_view callHex) {
  auto a = abi::JSON(kInterfaceABI);
  if (!a) return false;
  RunOutput out = runner.Probe(common::Hex2Bytes(callHex), kProbeGas);
  if (!out.Answered()) return false;
  auto v = a->Unpack("supportsInterface", out.result.ResultData);
  // The kind is tested before the flag is read, and a decoded false means the same as no answer.
  return v && !v->empty() && (*v)[0].kind() == abi::Kind::kBool && (*v)[0].boolean();
}

std::pair<db::Erc721Info, bool> Check(VmRun& runner, std::string_view callHex,
                                      const AddressCoin& from, const AddressCoin& contractAddr) {
  if (!Supports(runner, callHex)) return {{}, false};
  db::Erc721Info info;
  info.From = from.B58String();
  info.Address = contractAddr.B58String();
  return {info, true};
}

}  // namespace

std::pair<std::vector<std::vector<AbiValue>>, bool> multiCallFunc(
    VmRun& runner, const abi::ABI& a, const std::vector<MethodCall>& calls, bool isAll) {
  // Sized up front so that results[i] belongs to calls[i]. An entry stays empty when its call
  // failed or did not ask to keep its outputs.
  std::vector<std::vector<AbiValue>> results(calls.size());
  bool all = true;
  for (size_t i = 0; i < calls.size(); ++i) {
    const MethodCall& c = calls[i];
    auto data = a.Pack(c.method, c.args);
    RunOutput out = runner.Probe(data ? *data : std::vector<uint8_t>(), c.gas);
    std::vector<AbiValue> values;
    bool ok = out.Answered();
    if (ok) {
      auto v = a.Unpack(c.method, out.result.ResultData);
      ok = v.has_value();
      if (ok) values = std::move(*v);
    }
    if (!ok) {
      // Results gathered so far are dropped, so a caller never gets a partial batch in this mode.
      if (!isAll) return {{}, false};
      all = false;
    }
    if (c.isResult) results[i] = std::move(values);
  }
  return {std::move(results), all};
}

std::pair<db::Erc20Info, bool> CheckErc20(VmRun& runner, common::ChainSettings& settings,
                                          const AddressCoin& from,
                                          const AddressCoin& contractAddr) {
  auto a = abi::JSON(TokenABI);
  if (!a) return {{}, false};
  // The order matters, since the results are read by index below. balanceOf just has to answer
  // with something that decodes; its value is not kept, so results[4] stays empty and the loop
  // below stops at 4.
  const std::vector<MethodCall> calls = {
      {"name", {}, kProbeGas, true},
      {"symbol", {}, kProbeGas, true},
      {"decimals", {}, kProbeGas, true},
      {"totalSupply", {}, kProbeGas, true},
      {"balanceOf",
       {AbiValue::Address(cu::AddressCoinToAddress(settings, from))},
       kProbeGas,
       false}};
  auto [results, ok] = multiCallFunc(runner, *a, calls, false);
  if (!ok) return {{}, false};
  for (size_t i = 0; i < 4; ++i) {
    if (results[i].empty()) return {{}, false};
  }
  db::Erc20Info info;
  info.From = from.B58String();
  info.Address = contractAddr.B58String();
  info.Name = results[0][0].str();
  info.Symbol = results[1][0].str();
  // TokenABI declares decimals as uint8, the width that the info holds.
  info.Decimals = static_cast<uint8_t>(results[2][0].u64());
  info.TotalSupply = results[3][0].big();
  return {info, true};
}

std::pair<db::Erc721Info, bool> CheckErc721(VmRun& runner, const AddressCoin& from,
                                            const AddressCoin& contractAddr) {
  return Check(runner, kErc721Call, from, contractAddr);
}

std::pair<db::Erc1155Info, bool> CheckErc1155(VmRun& runner, const AddressCoin& from,
                                              const AddressCoin& contractAddr) {
  return Check(runner, kErc1155Call, from, contractAddr);
}

}  // namespace wuzo_chain::cvm::precompiled
