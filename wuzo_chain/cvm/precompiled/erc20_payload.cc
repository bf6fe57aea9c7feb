/*
 * Recognises token transfers in contract call data and builds call data for them. Reading matches
 * the four-byte method id first and then lets the parsed token ABI unpack the bytes after it.
 * Building packs through the same ABI text, so both directions share one definition of the
 * arguments. The ABI is parsed again on each call that gets that far, and nothing is kept between
 * calls.
 */
#include "wuzo_chain/cvm/precompiled/erc20_payload.h"

#include <algorithm>
#include <string>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/token_abi.h"

namespace wuzo_chain::cvm::precompiled {

namespace cu = common::cvmutils;
using abi::AbiValue;
using platform::bigint::BigInt;

namespace {

constexpr uint8_t kTransfer[4] = {0xa9, 0x05, 0x9c, 0xbb};
constexpr uint8_t kTransferFrom[4] = {0x23, 0xb8, 0x72, 0xdd};

bool Starts(std::span<const uint8_t> p, const uint8_t (&id)[4]) {
  return p.size() >= 4 && std::equal(id, id + 4, p.begin());
}

// The reduction has to come before the decimal text is read back, because stoull throws on a value
// above 64 bits. 2^64 + 7 becomes 7.
uint64_t Low64(const BigInt& v) {
  return static_cast<uint64_t>(std::stoull(BigInt::ModPow2(v, 64).Text(10)));
}

}  // namespace

bool IsErc20Transfer(std::span<const uint8_t> payload) {
  return payload.size() >= 8 && (Starts(payload, kTransfer) || Starts(payload, kTransferFrom));
}

Erc20Transfer UnpackErc20Payload(common::ChainSettings& settings,
                                 std::span<const uint8_t> payload) {
  if (payload.size() < 8) return {};
  const bool from = Starts(payload, kTransferFrom);
  if (!from && !Starts(payload, kTransfer)) return {};
  auto a = abi::JSON(TokenABI);
  if (!a) return {};
  auto args = a->Methods.at(from ? "transferFrom" : "transfer").Inputs.Unpack(payload.subspan(4));
  // transferFrom carries (from, to, amount), so the recipient is argument 1 of 3; transfer carries
  // (to, amount), so it is argument 0 of 2. The amount follows the recipient in both.
  const size_t toAt = from ? 1 : 0;
  if (!args || args->size() != toAt + 2 || (*args)[toAt].bytes().size() != cu::AddressLength) {
    return {};
  }
  return {static_cast<uint64_t>(config::Wallet_tx_type_contract),
          cu::AddressToAddressCoin(settings, (*args)[toAt].bytes()),
          Low64((*args)[toAt + 1].big())};
}

std::vector<uint8_t> BuildErc20TransferBigInput(common::ChainSettings& settings,
                                                std::string_view to, const BigInt& amount) {
  auto a = abi::JSON(TokenABI);
  if (!a) return {};
  const auto addr = keystore::v2::coin_address::AddressFromB58String(to);
  auto out = a->Pack("transfer", {AbiValue::Address(cu::AddressCoinToAddress(settings, addr)),
                                  AbiValue::Big(amount)});
  if (!out) return {};
  return std::move(*out);
}

}  // namespace wuzo_chain::cvm::precompiled
