/*
 * Supplies what the transaction classes share: byte layouts for hashing and signing, common
 * checks, conversion to and from the stored record, the JSON view and the wallet's history
 * entries. The hashed bytes contain the inputs with their signatures, while the signed bytes carry
 * only an input index in their place, so signing has to come before hashing. Inputs and outputs
 * cache derived addresses and ownership flags on first use. The layouts write variable fields
 * without lengths, so their order must not change.
 */
#include "wuzo_chain/mining/transaction/tx_base.h"

#include <gmp.h>

#include <unordered_map>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/protos/tx_pay.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

// Writes the least significant byte first whatever the machine's own order, because the bytes are
// cut out by shifts: 258 becomes 02 01 and six zero bytes.
void PutU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// Rounds the bits up to whole bytes: 0 for zero, 1 for 255 (8 bits), 2 for 256 (9 bits, 16 / 8).
size_t NonceSize(const BigInt& n) { return (n.BitLen() + 7) / 8; }

void AppendNonce(std::string& out, const BigInt& n) {
  size_t len = NonceSize(n);
  if (len == 0) return;
  size_t at = out.size();
  out.resize(at + len);
  size_t count = 0;
  // The arguments ask for single bytes, most significant first, so 256 comes out as 01 00. Without
  // leading zeros the magnitude fills exactly the len bytes made ready above. The sign is not
  // written.
  mpz_export(out.data() + at, &count, 1, 1, 1, 0, n.get());
}

// The result only points into b, which must stay alive and unchanged while it is used.
std::string_view View(const std::vector<uint8_t>& b) { return utils::Bytes2string(b); }
AddressCoin AddrOf(const TxEnv& env, std::string_view puk) {
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(puk));
}

// The length of the valid UTF-8 sequence at s[i], or the length of its longest valid beginning
// with a negative sign when the sequence is cut short or malformed (at least one byte).
int Utf8Step(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5 to FF begin no valid sequence. The narrower bounds for the second byte after E0,
  // ED, F0 and F4 keep out overlong forms, surrogates and code points above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int got = 0;
  for (int k = 1; k <= need; k++) {
    if (i + k >= s.size()) break;
    unsigned char b = u(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    got++;
  }
  // For E2 82 at the end of the text, need is 2 and got is 1, so the result is -2 and the caller
  // replaces both bytes as one.
  return got == need ? need + 1 : -(got + 1);
}

}  // namespace

// Makes arbitrary bytes fit for JSON text, as nlohmann::json by default throws when it dumps
// invalid UTF-8. Each malformed piece becomes one U+FFFD: 41 FF 42 turns into A, U+FFFD, B.
// Utf8Step moves at least one byte either way, so the loop ends.
std::string BytesAsText(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    int n = Utf8Step(b, i);
    if (n > 0) {
      out.append(b.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += -n;
    }
  }
  return out;
}

void to_json(nlohmann::json& j, const VinVO& v) {
  j = {{"addr", v.Addr}, {"puk", v.Puk}, {"n", v.Nonce}, {"sign", v.Sign}};
}
void to_json(nlohmann::json& j, const VoutVO& v) {
  j = {{"value", v.Value}, {"address", v.Address}, {"frozen_height", v.FrozenHeight}};
}
void to_json(nlohmann::json& j, const TxBaseVO& v) {
  j = {{"hash", v.Hash},
       {"type", v.Type},
       {"vin_total", v.Vin_total},
       {"vin", nlohmann::json::array()},
       {"vout_total", v.Vout_total},
       {"vout", nlohmann::json::array()},
       {"gas", v.Gas},
       {"lock_height", v.LockHeight},
       {"payload", v.Payload},
       {"blockhash", v.BlockHash},
       {"timestamp", v.Timestamp},
       {"reward", v.Reward},
       {"comment", v.Comment}};
  // Filled after the object exists, so vin and vout are arrays even when there are no entries.
  for (const auto& x : v.Vin) j["vin"].push_back(x);
  for (const auto& x : v.Vout) j["vout"].push_back(x);
}

// ---- Vin

size_t Vin::SerializedSize() const { return Puk.size() + Sign.size() + NonceSize(Nonce); }

// SerializedSize has to name the same three parts. It is used only to reserve space, so a mismatch
// would cost a reallocation, not wrong bytes.
void Vin::AppendSerialized(std::string& out) const {
  out.append(Puk).append(Sign);
  AppendNonce(out, Nonce);
}

std::string Vin::SerializeVin() const {
  std::string out;
  out.reserve(SerializedSize());
  AppendSerialized(out);
  return out;
}

// Derived once and then kept, so a Puk changed after the first call still gives the old address.
// The reference points into this input and must not outlive it.
const AddressCoin& Vin::GetPukToAddr(const TxEnv& env) {
  if (PukToAddr.empty()) PukToAddr = AddrOf(env, Puk);
  return PukToAddr;
}

// PukIsSelf has three states: 0 not looked up, 1 foreign, 2 own. A missing key store is remembered
// as foreign, and a key added later does not change a remembered answer.
bool Vin::CheckIsSelf(const TxEnv& env) {
  if (PukIsSelf == 0) {
    auto* ks = env.Keystore();
    PukIsSelf = ks && ks->FindPuk(utils::String2bytes(Puk)).second ? 2 : 1;
  }
  return PukIsSelf != 1;
}

// Searches by address where CheckIsSelf searches by public key, and looks it up afresh on each
// call.
std::pair<AddressCoin, bool> Vin::ValidateAddr(const TxEnv& env) const {
  AddressCoin addr = AddrOf(env, Puk);
  auto* ks = env.Keystore();
  bool found = ks && ks->FindAddress(addr).second;
  return {std::move(addr), found};
}

VinVO Vin::ConversionVO(const TxEnv& env) const {
  return {AddrOf(env, Puk).B58String(), utils::Hex(Puk), Nonce.Text(10), utils::Hex(Sign)};
}

// ---- Vout

size_t Vout::SerializedSize() const { return 24 + Address.Bytes().size() + Domain.size(); }

// The three 8-byte integers are the 24 in SerializedSize; address and domain go in as raw bytes
// between and after them.
void Vout::AppendSerialized(std::string& out) const {
  PutU64(out, Value);
  out.append(View(Address.Bytes()));
  PutU64(out, FrozenHeight);
  PutU64(out, DomainType);
  out.append(Domain);
}

std::string Vout::Serialize() const {
  std::string out;
  out.reserve(SerializedSize());
  AppendSerialized(out);
  return out;
}

const std::string& Vout::GetAddrStr() {
  if (AddrStr.empty()) AddrStr = Address.B58String();
  return AddrStr;
}

bool Vout::CheckIsSelf(const TxEnv& env) {
  if (AddrIsSelf == 0) {
    auto* ks = env.Keystore();
    AddrIsSelf = ks && ks->FindAddress(Address).second ? 2 : 1;
  }
  return AddrIsSelf != 1;
}

VoutVO Vout::ConversionVO() const { return {Value, Address.B58String(), FrozenHeight}; }

// ---- TxBase

std::string TxBase::Serialize() const {
  // The five integers are type, input total, output total, gas and lock height.
  size_t n = 8 * 5 + Payload.size() + Comment.size();
  for (const auto& v : Vin) n += v.SerializedSize();
  for (const auto& v : Vout) n += v.SerializedSize();
  std::string out;
  out.reserve(n);
  PutU64(out, Type);
  PutU64(out, Vin_total);
  for (const auto& v : Vin) v.AppendSerialized(out);
  PutU64(out, Vout_total);
  for (const auto& v : Vout) v.AppendSerialized(out);
  PutU64(out, Gas);
  PutU64(out, LockHeight);
  out.append(Payload).append(Comment);
  return out;
}

// The inputs' own bytes stay out, since a signature cannot cover itself; index says which input
// the message is for. lead, when given, goes in front of everything else. The sixth integer in the
// size is that index.
std::optional<std::string> TxBase::GetSignSerialize(std::optional<std::string_view> lead,
                                                    uint64_t index) const {
  if (index > Vin.size()) return std::nullopt;
  size_t n = (lead ? lead->size() : 0) + 8 * 6 + Payload.size() + Comment.size();
  for (const auto& v : Vout) n += v.SerializedSize();
  std::string out;
  out.reserve(n);
  if (lead) out.append(*lead);
  PutU64(out, Type);
  PutU64(out, Vin_total);
  PutU64(out, index);
  PutU64(out, Vout_total);
  for (const auto& v : Vout) v.AppendSerialized(out);
  PutU64(out, Gas);
  PutU64(out, LockHeight);
  out.append(Payload).append(Comment);
  return out;
}

// The leading index makes two equal outputs yield different bytes. An index past the last output
// gives none.
std::optional<std::string> TxBase::GetVoutSignSerialize(uint64_t index) const {
  if (index >= Vout.size()) return std::nullopt;
  std::string out;
  out.reserve(8 + Vout[index].SerializedSize());
  PutU64(out, index);
  Vout[index].AppendSerialized(out);
  return out;
}

// The result has 40 bytes: 8 for the type, then the 32 of SHA3-256, so the class can be read from
// the hash alone. A hash already set is kept, whatever bytes are passed.
void TxBase::BuildHashFrom(std::string_view serialized) {
  if (!Hash.empty()) return;
  std::string h;
  h.reserve(40);
  PutU64(h, Type);
  h.append(utils::Hash_SHA3_256(serialized));
  Hash = std::move(h);
}

// An empty key, a missing message and a failed signature all come back as none. The input is left
// untouched; storing the signature is the job of SetSign.
std::optional<std::string> TxBase::GetSign(std::span<const uint8_t> prk, uint64_t index) const {
  if (prk.empty()) return std::nullopt;
  auto msg = GetWaitSign(index);
  if (!msg) return std::nullopt;
  auto sig = keystore::adapter::crypto::Sign(prk, utils::String2bytes(*msg));
  if (sig.empty()) return std::nullopt;
  return std::string(View(sig));
}

bool TxBase::SetSign(uint64_t index, std::string_view sign) {
  if (index >= Vin.size()) return false;
  Vin[index].Sign = std::string(sign);
  return true;
}

Error TxBase::CheckBase(const TxEnv& env) const {
  if (Vin.size() > 1) return cfg::ERROR_pay_vin_too_much;
  for (size_t i = 1; i < Vout.size(); i++) {
    if (Vout[i].Value == 0) return cfg::ERROR_amount_zero;
  }
  // No balance holds more than the coin total, so a sum above it is no sound spend; summing
  // under that bound cannot wrap.
  uint64_t spend = Gas;
  if (spend > cfg::Mining_coin_total) return cfg::ERROR_params_fail;
  for (const auto& v : Vout) {
    // Compares by subtraction, which cannot wrap because spend never exceeds the total here. With
    // a total of 100 and 70 spent, an output of 30 passes and 31 fails.
    if (v.Value > cfg::Mining_coin_total - spend) return cfg::ERROR_params_fail;
    spend += v.Value;
  }
  if (Error e = CheckVoutFrozenHeight(Vout)) return e;
  if (Vin.size() == 1) {
    auto msg = GetSignSerialize(std::nullopt, 0);
    if (env.PrintSerializeHex()) {
      if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(*msg));
    }
    std::string verdict;
    if (env.Verdicts) {
      // Key, message and signature all go into the verdict's key. Only passes are remembered, so a
      // failed signature is verified again next time. A remembered pass returns at once, so a new
      // check has to stand above this block to be reached.
      verdict = SignVerdicts::KeyOf(Vin[0].Puk, *msg, Vin[0].Sign);
      if (env.Verdicts->Passed(verdict)) return Error();
    }
    if (!platform::crypto::Ed25519Verify(utils::String2bytes(Vin[0].Puk), utils::String2bytes(*msg),
                                         utils::String2bytes(Vin[0].Sign))) {
      return cfg::ERROR_sign_fail;
    }
    if (env.Verdicts) env.Verdicts->Add(std::move(verdict));
  }
  return Error();
}

const Error ErrFrozenHeightOutOfRange = Error::New("frozen height out of range");

// The bound itself is already out of range, and a single output that reaches it refuses the whole
// list.
Error CheckVoutFrozenHeight(const std::vector<mining::Vout>& vouts) {
  for (const auto& v : vouts) {
    if (v.FrozenHeight >= cfg::Wallet_frozen_time_min) return ErrFrozenHeightOutOfRange;
  }
  return Error();
}

// A lock height of 100 is still in time at height 100 and too late at 101. Height 0 switches the
// test off.
Error TxBase::CheckLockHeight(uint64_t height) const {
  if (height == 0 || LockHeight >= height) return Error();
  return cfg::ERROR_tx_lockheight;
}

// Only a successful lookup that finds the hash gives true; a missing store or a failed lookup
// reads as not found.
bool TxBase::CheckHashExist(const TxEnv& env) const {
  if (!env.LevelDB) return false;
  std::string key(cfg::DBKEY_Block_tx);
  key.append(Hash);
  auto found = env.LevelDB->CheckHashExist(key);
  return found && *found;
}

bool TxBase::CheckDomain(const TxEnv& env) {
  bool any = false;
  // This scan comes first so that a transaction naming no domain passes even without a sender or
  // env.Cvm.
  for (const auto& v : Vout) any = any || !v.Domain.empty();
  if (!any) return true;
  // The domain is resolved on behalf of the sender, so without one nothing resolves.
  if (Vin.empty() || !env.Cvm) return false;
  std::string from = Vin[0].GetPukToAddr(env).B58String();
  for (auto& v : Vout) {
    if (v.Domain.empty()) continue;
    const std::string& addrStr = v.GetAddrStr();
    BigInt coin = BigInt::FromUint64(v.DomainType);
    if (env.LevelDB) {
      db::Erc20Info info = db::GetErc20Info(*env.LevelDB, addrStr);
      if (!info.Address.empty()) {
        auto [to, amount] = env.Cvm->UnpackErc20Payload(Payload);
        if (!to.empty()) {
          return env.Cvm->CheckDomainResolve(from, v.Domain, to.B58String(), coin);
        }
      }
    }
    if (!env.Cvm->CheckDomainResolve(from, v.Domain, addrStr, coin)) return false;
  }
  return true;
}

// Judges the sender, not the receivers. Without an input or a temporary store the answer is not
// frozen.
bool TxBase::CheckAddressFrozen(const TxEnv& env) {
  if (Vin.empty() || !env.LevelTempDB) return false;
  return db::CheckAddressFrozenStatus(*env.LevelTempDB, Vin[0].GetPukToAddr(env));
}

// The hash is passed in, so a record can carry another one than the Hash field. Nonces take the
// same bytes as in the hashed layout, which leaves a zero nonce empty.
void TxBase::ToRecord(protos::TxBase& rec, std::string_view hash) const {
  rec.Hash = hash;
  rec.Type = Type;
  rec.VinTotal = Vin_total;
  rec.Vin.reserve(Vin.size());
  for (const auto& v : Vin) {
    protos::Vin& r = rec.Vin.emplace_back();
    r.Puk = v.Puk;
    r.Sign = v.Sign;
    std::string n;
    AppendNonce(n, v.Nonce);
    r.Nonce = std::move(n);
  }
  rec.VoutTotal = Vout_total;
  rec.Vout.reserve(Vout.size());
  for (const auto& v : Vout) {
    protos::Vout& r = rec.Vout.emplace_back();
    r.Value = v.Value;
    r.Address = std::string(View(v.Address.Bytes()));
    r.FrozenHeight = v.FrozenHeight;
    r.Domain = v.Domain;
    r.DomainType = v.DomainType;
  }
  rec.Gas = Gas;
  rec.LockHeight = LockHeight;
  rec.Payload = Payload;
  rec.BlockHash = BlockHash;
  rec.GasUsed = GasUsed;
  rec.Comment = Comment;
}

// With readNonce false the nonces keep their default. Cached addresses and ownership flags are not
// part of the record and are worked out again on first use. Both totals are copied from the
// record, not counted from the lists.
TxBase TxBase::FromRecord(const protos::TxBase& rec, bool readNonce) {
  TxBase t;
  t.Hash = rec.GetHash();
  t.Type = rec.Type;
  t.Vin_total = rec.VinTotal;
  t.Vin.reserve(rec.Vin.size());
  for (const auto& r : rec.Vin) {
    mining::Vin& v = t.Vin.emplace_back();
    v.Puk = r.GetPuk();
    v.Sign = r.GetSign();
    if (readNonce) v.Nonce = BigInt::FromBytes(utils::String2bytes(r.GetNonce()));
  }
  t.Vout_total = rec.VoutTotal;
  t.Vout.reserve(rec.Vout.size());
  for (const auto& r : rec.Vout) {
    mining::Vout& v = t.Vout.emplace_back();
    v.Value = r.Value;
    const std::string& a = r.GetAddress();
    v.Address = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
    v.FrozenHeight = r.FrozenHeight;
    v.Domain = r.GetDomain();
    v.DomainType = r.DomainType;
  }
  t.Gas = rec.Gas;
  t.LockHeight = rec.LockHeight;
  t.Payload = rec.GetPayload();
  t.BlockHash = rec.GetBlockHash();
  t.GasUsed = rec.GasUsed;
  t.Comment = rec.GetComment();
  return t;
}

Result<std::string> TxBase::ProtoAs(std::string_view hash) const {
  protos::TxPay pay;
  ToRecord(pay.TxBase.emplace(), hash);
  return pay.Marshal();
}

// Hashes become hex, while payload and comment pass through BytesAsText because they may hold any
// bytes. Timestamp and Reward are not filled here.
TxBaseVO TxBase::ConversionVO(const TxEnv& env) const {
  TxBaseVO vo;
  vo.Hash = utils::Hex(Hash);
  vo.Type = Type;
  vo.Vin_total = Vin_total;
  for (const auto& v : Vin) vo.Vin.push_back(v.ConversionVO(env));
  vo.Vout_total = Vout_total;
  for (const auto& v : Vout) vo.Vout.push_back(v.ConversionVO());
  vo.Gas = Gas;
  vo.LockHeight = LockHeight;
  vo.Payload = BytesAsText(Payload);
  vo.BlockHash = utils::Hex(BlockHash);
  vo.Comment = BytesAsText(Comment);
  return vo;
}

// Joins outputs that share address and frozen height, in order of first appearance, and drops
// those of zero value. At one height, A 5, B 3, A 2 become A 7, B 3.
Result<std::vector<Vout>> MergeVouts(const std::vector<Vout>& vouts) {
  std::vector<Vout> out;
  std::unordered_map<std::string, size_t> group;
  for (const auto& v : vouts) {
    if (v.Value == 0) continue;
    std::string key(View(v.Address.Bytes()));
    key.append(utils::Uint64ToBytes(v.FrozenHeight));
    // out.size() is the place a new group is about to take; for a known key try_emplace leaves the
    // earlier place untouched.
    auto [it, fresh] = group.try_emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(v);
      continue;
    }
    Vout& g = out[it->second];
    // Tested before adding, because an unsigned sum would wrap silently to a small amount. One
    // such group fails the whole merge.
    if (v.Value > UINT64_MAX - g.Value) return platform::error::Fail(cfg::ERROR_params_fail);
    g.Value += v.Value;
  }
  return out;
}

// A failed merge leaves the outputs as they were. The total is part of the hashed and signed
// bytes, so it must follow the list, and merging belongs before signing.
Error TxBase::MergeVout() {
  auto merged = MergeVouts(Vout);
  if (!merged) return merged.error();
  Vout = std::move(*merged);
  Vout_total = Vout.size();
  return Error();
}

void TxBase::CleanZeroVout() {
  std::erase_if(Vout, [](const mining::Vout& v) { return v.Value == 0; });
  Vout_total = Vout.size();
}

// Prepares an entry for the wallet as sender and one for it as receiver, but stores at most one.
// Sending wins, so a payment between own addresses appears only as outgoing.
void TxBase::CountTxHistory(const TxEnv& env, uint64_t height) {
  auto* ks = env.Keystore();
  if (!ks) return;
  services::HistoryItem out, in;
  for (auto* h : {&out, &in}) {
    h->Type = Type;
    h->Txid = Hash;
    h->Height = height;
    if (Type == cfg::Wallet_tx_type_pay) h->Payload = Payload;
  }
  in.IsIn = true;
  auto contains = [](const std::vector<AddressCoin>& l, const AddressCoin& a) {
    return std::find(l.begin(), l.end(), a) != l.end();
  };
  // The incoming entry lists one address per input, empty where the key store gives no
  // information; the outgoing one lists own senders only, each once.
  for (const auto& v : Vin) {
    auto [info, found] = ks->FindPuk(utils::String2bytes(v.Puk));
    AddressCoin addr = info ? info->Addr : AddressCoin();
    in.InAddr.push_back(addr);
    if (found && !contains(out.InAddr, addr)) out.InAddr.push_back(addr);
  }
  // With 30 to an own address and 70 elsewhere, the outgoing value is 100 and the incoming one 30.
  for (const auto& v : Vout) {
    out.OutAddr.push_back(v.Address);
    out.Value += v.Value;
    if (ks->FindAddress(v.Address).second) {
      in.Value += v.Value;
      if (!contains(in.OutAddr, v.Address)) in.OutAddr.push_back(v.Address);
    }
  }
  if (!env.History) return;
  if (!out.InAddr.empty()) {
    (void)env.History->Add(out);
  } else if (!in.OutAddr.empty()) {
    (void)env.History->Add(in);
  }
}

}  // namespace wuzo_chain::mining
