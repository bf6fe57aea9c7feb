/*
 * Keeps the pending records that let a withdrawal be taken back while its value is frozen. Two
 * kinds of entry work together in the main store: one record per withdrawal, keyed by its id, and
 * one list of ids per height. The two save functions write them separately, so a caller needs both
 * for a withdrawal to be found by id and by height. RemoveRevokeDepositFrozen clears both.
 */
#include "wuzo_chain/mining/transaction/transaction_vote.h"

#include <algorithm>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/protos/tx_depos.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

std::string AddrBytesVote(const AddressCoin& a) {
  return std::string(utils::Bytes2string(a.Bytes()));
}

// Separates a failed read, which is an error, from a missing or empty value, which is an empty
// optional.
Result<std::optional<std::string>> Read(const LevelDB& db, const std::string& key) {
  auto v = db.Get(key);
  if (!v) return platform::error::Fail(v.error());
  if (!v->has_value() || (*v)->empty()) return std::optional<std::string>();
  return *v;
}

// Takes seven bits per byte, lowest group first, until a byte without the high bit: ac 02 gives 44
// + (2 << 7) = 300. It fails after ten bytes or at the end of input, with *pos already moved.
bool ReadVarint(std::string_view b, size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && *pos < b.size(); shift += 7) {
    auto c = static_cast<uint8_t>(b[(*pos)++]);
    v |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

// The ids of field 1 up to the first malformed byte.
std::vector<std::string> DecodedPrefix(std::string_view b) {
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t tag = 0, n = 0;
    if (!ReadVarint(b, &pos, &tag)) break;
    // A tag holds the wire type in its low three bits and the field number above them: 0a is field
    // 1 with wire type 2, a length-prefixed string.
    int wire = static_cast<int>(tag & 7);
    if (wire == 0) {
      if (!ReadVarint(b, &pos, &n)) break;
    } else if (wire == 1 || wire == 5) {
      size_t w = wire == 1 ? 8 : 4;
      if (b.size() - pos < w) break;
      pos += w;
    } else if (wire == 2) {
      // The length is compared with what remains rather than added to pos, so a huge n cannot
      // overflow.
      if (!ReadVarint(b, &pos, &n) || n > b.size() - pos) break;
      if (tag >> 3 == 1) ids.emplace_back(b.substr(pos, n));
      pos += n;
    } else {
      break;
    }
  }
  return ids;
}

void SaveList(LevelDB& main, const std::string& key, const std::vector<std::string>& ids) {
  protos::RevokeRIds rec;
  rec.Rids = ids;
  auto bytes = rec.Marshal();
  if (bytes) (void)main.Set(key, *bytes);
}

// The key is taken by value so that the one-element span has a string to point to.
void DelKey(LevelDB& main, std::string key) { (void)main.Del(std::span(&key, 1)); }

}  // namespace

std::string RevokeInfoKey(std::string_view txid) {
  std::string k(cfg::DBKEY_revoke_deposit_frozen_info);
  k.append(txid);
  return k;
}

std::string RevokeHashsKey(uint64_t height) {
  std::string k(cfg::DBKEY_revoke_deposit_frozen_hashs);
  k.append(utils::Uint64ToBytes(height));
  return k;
}

// A withdrawal and its revoke share one code, which is what lets the revoke be matched with the
// stored record. Vote types 1, 2 and 3 map to 2, 4 and 3, not in order; the codes are stored, so
// changing them would orphan existing records. 0 means no match.
int32_t RevokeTypeOf(uint64_t cls, uint16_t voteType) {
  if (cls == cfg::Wallet_tx_type_deposit_out || cls == cfg::Wallet_tx_type_revoke_deposit_out) {
    return 1;
  }
  if (cls == cfg::Wallet_tx_type_vote_out || cls == cfg::Wallet_tx_type_revoke_vote_out) {
    switch (voteType) {
      case 1:
        return 2;
      case 2:
        return 4;
      case 3:
        return 3;
      default:
        return 0;
    }
  }
  return 0;
}

void SaveRevokeDepositFrozenInfo(LevelDB& main, TxItr& tx, std::string_view name, uint16_t rate) {
  protos::RevokeDepositInfo rec;
  if (dynamic_cast<Tx_deposit_out*>(&tx)) {
    rec.Type = RevokeTypeOf(tx.Class(), 0) == 1 ? 1 : 0;
  } else if (auto* vo = dynamic_cast<Tx_vote_out*>(&tx)) {
    rec.Type = RevokeTypeOf(tx.Class(), vo->VoteType);
    rec.DepositAddr = AddrBytesVote(vo->Vote);
  } else {
    // Any other kind of transaction stores nothing, nor does one without outputs. The first output
    // supplies address, value and frozen height.
    return;
  }
  if (tx.GetVout().empty()) return;
  const Vout& out = tx.GetVout()[0];
  rec.Hash = tx.GetHash();
  rec.Addr = AddrBytesVote(out.Address);
  rec.Value = out.Value;
  rec.Rate = rate;
  rec.FrozenHeight = out.FrozenHeight;
  rec.Name = std::string(name);
  auto bytes = rec.Marshal();
  if (!bytes) return;
  (void)main.Set(RevokeInfoKey(tx.GetHash()), *bytes);
}

std::optional<protos::RevokeDepositInfo> GetRevokeDepositFrozenInfo(const LevelDB& main,
                                                                    std::string_view txid) {
  auto v = Read(main, RevokeInfoKey(txid));
  if (!v || !*v) return std::nullopt;
  protos::RevokeDepositInfo rec;
  // A record that does not decode counts as absent, so a revoke of it is refused.
  if (rec.Unmarshal(**v)) return std::nullopt;
  return rec;
}

void SaveRevokeDepositFrozenHashs(LevelDB& main, uint64_t height, std::string_view txid) {
  std::string key = RevokeHashsKey(height);
  std::vector<std::string> ids;
  auto v = Read(main, key);
  if (v && *v) {
    protos::RevokeRIds rec;
    if (Error e = rec.Unmarshal(**v)) {
      // A damaged list is not thrown away: the ids readable before the first bad byte are kept and
      // the new one is added to them.
      ids = DecodedPrefix(**v);
      if (auto* l = quellnet::engine::Log()) {
        l->Error("revoke list of height %d does not decode, %d ids kept: %s", height, ids.size(),
                 e.Text());
      }
    } else {
      ids = std::move(rec.Rids);
    }
  }
  ids.emplace_back(txid);
  SaveList(main, key, ids);
}

std::optional<std::vector<std::string>> GetRevokeDepositFrozenHashs(const LevelDB& main,
                                                                    uint64_t height) {
  auto v = Read(main, RevokeHashsKey(height));
  if (!v || !*v) return std::nullopt;
  protos::RevokeRIds rec;
  // Stricter than the save path: a list that does not decode is reported as missing, without
  // salvaging its ids.
  if (rec.Unmarshal(**v)) return std::nullopt;
  return std::move(rec.Rids);
}

void RemoveRevokeDepositFrozen(LevelDB& main, uint64_t height,
                               const std::vector<std::string>& ids) {
  std::vector<std::string> listed =
      GetRevokeDepositFrozenHashs(main, height).value_or(std::vector<std::string>());
  std::string key = RevokeHashsKey(height);
  // An empty ids means the whole height, so a caller with nothing to remove must not call this.
  if (ids.empty()) {
    for (const auto& id : listed) DelKey(main, RevokeInfoKey(id));
    DelKey(main, key);
    return;
  }
  for (const auto& id : ids) DelKey(main, RevokeInfoKey(id));
  // With a, b and c listed and b given, the list is rewritten as a and c; repeated entries of b
  // all go.
  std::erase_if(listed, [&](const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  });
  if (listed.empty()) {
    DelKey(main, key);
  } else {
    SaveList(main, key, listed);
  }
}

}  // namespace wuzo_chain::mining
