#pragma once

// Helpers of the ledger tests: hex, addresses, outputs and signed transactions of the ledger
// types built over the mining stand-ins.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/testing/standins_testing.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining::testing {

inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

using utils::Hex;

inline std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s.push_back(static_cast<char>(i));
  return s;
}

inline AddressCoin Addr(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

inline std::string AddrBytes(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

inline Vout Out(uint64_t value, const AddressCoin& addr, uint64_t frozen = 0,
                std::string domain = {}, uint64_t domainType = 0) {
  Vout v;
  v.Value = value;
  v.Address = addr;
  v.FrozenHeight = frozen;
  v.Domain = std::move(domain);
  v.DomainType = domainType;
  return v;
}

// A transaction of type T with one input of key k and the given outputs, not yet signed.
template <class T>
std::shared_ptr<T> Make(uint64_t cls, const Key& k, uint64_t nonce, std::vector<Vout> outs,
                        uint64_t gas = 500, uint64_t lock = 1300) {
  TxBase b;
  b.Type = cls;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = k.Puk();
  in.Nonce = BigInt::FromUint64(nonce);
  b.Vout_total = outs.size();
  b.Vout = std::move(outs);
  b.Gas = gas;
  b.LockHeight = lock;
  return std::make_shared<T>(std::move(b));
}

// Signs input 0 with k and builds the id.
template <class T>
std::shared_ptr<T> Signed(std::shared_ptr<T> tx, const Key& k) {
  auto sig = tx->GetSign(k.Prk(), 0);
  tx->SetSign(0, *sig);
  tx->BuildHash();
  return tx;
}

}  // namespace wuzo_chain::mining::testing
