/*
 * Turns a head into one byte string, hashes and signs that string, and converts heads and bundles
 * to and from their records. SerializeHead feeds both the block hash and the signatures, so the
 * transaction ids, the merkle root and the other covered fields must be final before
 * BuildBlockHash or BuildSign runs. Blocks leave through ToRecord and Marshal. They come back
 * through Unmarshal and FromRecord, and a bundle then has its head hash and transaction ids
 * recomputed before it is handed out.
 */
#include "wuzo_chain/mining/block/block_head.h"

#include <algorithm>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "record/runtime/record.h"
#include "utils/bytes.h"
#include "utils/merkle.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/protos/blockhead.rec.h"
#include "wuzo_chain/protos/blockheadandtxs.rec.h"
#include "wuzo_chain/protos/blockheadandtxs_repeated.rec.h"

namespace wuzo_chain::mining {

const Error ErrBlockNoHead = Error::New("block without head");
const Error ErrBlockTxCount = Error::New("block transaction count differs from its head");
const Error ErrBlockTxIdShort = Error::New("block transaction id too short");
const Error ErrBlockHashMismatch = Error::New("block hash differs from its head");
const Error ErrBlockTxIdMismatch = Error::New("block transaction differs from its id");

namespace {

// Reads the bytes as unsigned char, so a byte above 127 still gives indexes from 0 to 15: 0xAF
// becomes "af".
std::string HexText(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Joins the covered fields in a fixed order; moving one would change the hash and signatures of
// existing heads. Hash, Sign and Nextblockhash stay out, so signing a head or linking its
// successor later leaves its hash valid. Without withExtSign the co-signatures are left out too,
// because a co-signature cannot cover a list that grows with it.
std::string SerializeHead(const BlockHead& h, bool withExtSign) {
  const auto& witness = h.Witness.Bytes();
  // The 32 stands for Height, GroupHeight, NTx and Time at 8 bytes each. With no growth, two
  // 32-byte hashes, a 20-byte witness and two 40-byte ids, n is 32 + 0 + 64 + 20 + 80 = 196.
  size_t n = 32 + (h.GroupHeightGrowth != 0 ? 8 : 0) + h.Previousblockhash.size() +
             h.MerkleRoot.size() + witness.size();
  for (const auto& id : h.Tx) n += id.size();
  if (withExtSign) {
    for (const auto& s : h.ExtSign) n += s.size();
  }
  std::string out;
  out.reserve(n);
  out += utils::Uint64ToBytes(h.Height);
  out += utils::Uint64ToBytes(h.GroupHeight);
  // A growth of 0 adds no bytes at all, not eight zero bytes, and the size above follows the same
  // rule.
  if (h.GroupHeightGrowth != 0) out += utils::Uint64ToBytes(h.GroupHeightGrowth);
  out += h.Previousblockhash;
  out += utils::Uint64ToBytes(h.NTx);
  out += h.MerkleRoot;
  for (const auto& id : h.Tx) out += id;
  out += utils::Uint64ToBytes(static_cast<uint64_t>(h.Time));
  out.append(witness.begin(), witness.end());
  if (withExtSign) {
    for (const auto& s : h.ExtSign) out += s;
  }
  return out;
}

bool VerifySign(std::string_view puk, std::string_view msg, std::string_view sign) {
  return platform::crypto::Ed25519Verify(utils::String2bytes(puk), utils::String2bytes(msg),
                                         utils::String2bytes(sign));
}

// Empty bytes stay absent, as proto3 writes them.
std::optional<std::string> Opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string BlockHead::Serialize() const { return SerializeHead(*this, true); }

void BlockHead::BuildBlockHash() {
  // A head changed after hashing keeps its old hash here; clear Hash first to get a new one.
  if (!Hash.empty()) return;
  Hash = utils::Hash_SHA3_256(Serialize());
}

Error BlockHead::BuildSign(const AddressCoin& address,
                           keystore::adapter::KeystoreInterface& keystore,
                           std::string_view password) {
  // These bytes include the co-signatures held now, so adding one afterwards makes Sign fail in
  // CheckBlockHead. Hash and Sign are not among them, so it does not matter whether the head is
  // hashed or signed first.
  std::string bytes = Serialize();
  auto [unused, prk, puk, err] = keystore.GetKeyByAddr(address, password);
  if (err) return err;
  auto sign = keystore::adapter::crypto::Sign(prk, utils::String2bytes(bytes));
  Sign.assign(sign.begin(), sign.end());
  return Error();
}

bool BlockHead::CheckBlockHead(std::string_view puk) const {
  // The signature and the digest are checked over the same bytes, and a head without a hash fails
  // even when its signature verifies.
  std::string bytes = Serialize();
  if (!VerifySign(puk, bytes, Sign)) return false;
  return !Hash.empty() && Hash == utils::Hash_SHA3_256(bytes);
}

Result<bool> BlockHead::CheckHashExist(const db::leveldb::LevelDB& main) const {
  // The key is the prefix and the raw hash, so BuildBlockHash must have run before this lookup.
  std::string key(config::DBKEY_BlockHead);
  key += Hash;
  return main.CheckHashExist(key);
}

// The root depends on the order of Tx and is itself among the head bytes, so build it after the
// last id is added and before hashing or signing. NTx is not updated here.
void BlockHead::BuildMerkleRoot() { MerkleRoot = utils::BuildMerkleRoot(Tx); }

// Expects a fresh record: an empty Witness is skipped, so a reused record would keep the witness
// it had.
void BlockHead::ToRecord(protos::BlockHead& rec) const {
  rec.Hash = Opt(Hash);
  rec.Height = Height;
  rec.GroupHeight = GroupHeight;
  rec.GroupHeightGrowth = GroupHeightGrowth;
  rec.Previousblockhash = Opt(Previousblockhash);
  rec.Nextblockhash = Opt(Nextblockhash);
  rec.NTx = NTx;
  rec.MerkleRoot = Opt(MerkleRoot);
  rec.Tx = Tx;
  rec.Time = Time;
  const auto& w = Witness.Bytes();
  if (!w.empty()) rec.Witness = std::string(w.begin(), w.end());
  rec.Sign = Opt(Sign);
  rec.ExtSign = ExtSign;
}

// Copies the fields without checking them; comparing the received hash with the bytes is left to
// the caller, as FromBundleRecord does.
BlockHead BlockHead::FromRecord(const protos::BlockHead& rec) {
  BlockHead h;
  h.Hash = rec.GetHash();
  h.Height = rec.Height;
  h.GroupHeight = rec.GroupHeight;
  h.GroupHeightGrowth = rec.GroupHeightGrowth;
  h.Previousblockhash = rec.GetPreviousblockhash();
  h.Nextblockhash = rec.GetNextblockhash();
  h.NTx = rec.NTx;
  h.MerkleRoot = rec.GetMerkleRoot();
  h.Tx = rec.Tx;
  h.Time = rec.Time;
  const std::string& w = rec.GetWitness();
  if (!w.empty()) h.Witness = AddressCoin(std::vector<uint8_t>(w.begin(), w.end()));
  h.Sign = rec.GetSign();
  h.ExtSign = rec.ExtSign;
  return h;
}

Result<std::string> BlockHead::Proto() const {
  protos::BlockHead rec;
  ToRecord(rec);
  return rec.Marshal();
}

bool BlockHead::IsExistSign(std::string_view sign) const {
  return std::find(ExtSign.begin(), ExtSign.end(), sign) != ExtSign.end();
}

bool BlockHead::SetExtSign(std::string_view sign) {
  if (IsExistSign(sign)) return false;
  ExtSign.emplace_back(sign);
  return true;
}

// Walks the elected list once while p points at the next unmatched signature, so one list entry
// can match at most one signature. Take A (the producer), B, C and D with signatures from B and D:
// A is skipped, B matches, C does not, D matches, and k = 2 reaches the need of 2. The same
// signatures stored as D, B would stop at k = 1.
bool BlockHead::CheckExtSign(std::span<const WitnessKey> witnesses) const {
  const uint64_t n = witnesses.size();
  const uint64_t m = ExtSign.size();
  // Co-signatures are checked over the bytes without the list, so the ones added before or after
  // do not affect them.
  const std::string bytes = SerializeHead(*this, false);
  uint64_t p = 0, k = 0;
  for (const auto& w : witnesses) {
    if (p >= m) break;
    // The producer's own signature is Sign; as a co-signature it would count it twice.
    if (!Witness.empty() && w.Addr == Witness) continue;
    if (VerifySign(w.Puk, bytes, ExtSign[p])) {
      k++;
      p++;
    }
  }
  // Integer division rounds down: n = 4 gives 2, n = 7 gives 4, and n = 1 gives 0, where the
  // producer alone is enough. The 1 added to k below stands for the producer's signature, which is
  // counted but not verified here; CheckBlockHead verifies it.
  const uint64_t need = 2 * n / 3;
  if (k + 1 >= need + 1) return true;
  if (auto* l = quellnet::engine::Log()) {
    l->Info("导入区块签名个数量错误：签名总个数:%d 成功:%d 最少:%d", m, k, need);
  }
  return false;
}

bool BlockHead::CheckExtSignOne(std::string_view puk, std::string_view sign) const {
  // Serialize includes the co-signatures already held, so these are the bytes CheckExtSign uses
  // only while ExtSign is empty.
  return VerifySign(puk, Serialize(), sign);
}

Result<std::string> BlockHeadVO::Proto() const {
  if (!BH) return platform::error::Fail(ErrBlockNoHead);
  protos::BlockHeadAndTxs rec;
  rec.StaretBlockHash = Opt(StaretBlockHash);
  // The record's head is created empty in place, which gives ToRecord the fresh record it needs.
  BH->ToRecord(rec.Bh.emplace());
  rec.TxBs.reserve(Txs.size());
  for (const auto& tx : Txs) {
    auto b = tx->Proto();
    // One transaction that cannot be encoded fails the whole bundle.
    if (!b) return platform::error::Fail(b.error());
    rec.TxBs.push_back(std::move(*b));
  }
  return rec.Marshal();
}

bool BlockHeadVO::Verify(std::string_view configuredStart,
                         const std::string* startBlockHash) const {
  auto* l = quellnet::engine::Log();
  // Refusing five bytes or fewer also ensures that the log line below has its six bytes to print.
  if (!startBlockHash || startBlockHash->size() <= 5) {
    if (l) l->Info("Illegal block start block hash");
    return false;
  }
  if (*startBlockHash != configuredStart) {
    if (l) l->Info("Illegal block start block hash %s", HexText(startBlockHash->substr(0, 6)));
    return false;
  }
  // The size test keeps BH->Tx[i] within range in the loop below.
  if (!BH || Txs.size() > BH->Tx.size()) {
    if (l) l->Info("Illegal block");
    return false;
  }
  for (size_t i = 0; i < Txs.size(); i++) {
    Txs[i]->BuildHash();
    if (Txs[i]->GetHash() != BH->Tx[i]) {
      if (l) l->Info("Illegal block");
      return false;
    }
  }
  return true;
}

Result<BlockHeadRef> ParseBlockHeadProto(const std::string* bytes) {
  // A null pointer is a success holding a null head, so callers test the result and then the
  // pointer. An empty string is not null and goes on to be decoded.
  if (!bytes) return BlockHeadRef();
  protos::BlockHead rec;
  if (Error err = record::runtime::Unmarshal(*bytes, rec)) return platform::error::Fail(err);
  return std::make_shared<BlockHead>(BlockHead::FromRecord(rec));
}

namespace {

// Checks the count, then the head hash, then each transaction. The head hash covers the id list,
// so once it matches, an id that matches its content ties that transaction to the head. The first
// failure ends the work and no partial bundle is returned.
Result<BlockHeadVORef> FromBundleRecord(const protos::BlockHeadAndTxs& rec,
                                        const TxCtrlRegistry* registry) {
  if (!rec.Bh) return platform::error::Fail(ErrBlockNoHead);
  const protos::BlockHead& bh = *rec.Bh;
  // Equal counts make bh.Tx[i] valid for every index of the loop below.
  if (rec.TxBs.size() != bh.Tx.size()) return platform::error::Fail(ErrBlockTxCount);
  auto vo = std::make_shared<BlockHeadVO>();
  vo->StaretBlockHash = rec.GetStaretBlockHash();
  vo->BH = std::make_shared<BlockHead>(BlockHead::FromRecord(bh));
  // A received hash is believed only when the head bytes give it.
  if (vo->BH->Hash.empty() || vo->BH->Hash != utils::Hash_SHA3_256(vo->BH->Serialize())) {
    return platform::error::Fail(ErrBlockHashMismatch);
  }
  vo->Txs.reserve(rec.TxBs.size());
  for (size_t i = 0; i < rec.TxBs.size(); i++) {
    const std::string& id = bh.Tx[i];
    // The class is read from the id as a 64-bit number, which takes eight bytes; an id of seven is
    // refused before the read.
    if (id.size() < 8) return platform::error::Fail(ErrBlockTxIdShort);
    auto tx = ParseTxBaseProto(utils::BytesToUint64(id), &rec.TxBs[i], registry);
    if (!tx) return platform::error::Fail(tx.error());
    if (!*tx) return platform::error::Fail(ErrBlockTxIdMismatch);
    // The id names the content: a stored or pending id must not carry other content.
    (*tx)->GetHash().clear();
    (*tx)->BuildHash();
    if ((*tx)->GetHash() != id) return platform::error::Fail(ErrBlockTxIdMismatch);
    vo->Txs.push_back(std::move(*tx));
  }
  return vo;
}

}  // namespace

Result<BlockHeadVORef> ParseBlockHeadVOProto(const std::string* bytes,
                                             const TxCtrlRegistry* registry) {
  if (!bytes) return BlockHeadVORef();
  protos::BlockHeadAndTxs rec;
  if (Error err = record::runtime::Unmarshal(*bytes, rec)) return platform::error::Fail(err);
  return FromBundleRecord(rec, registry);
}

Result<std::vector<BlockHeadVORef>> ParseBlockHeadVOProtoMore(const std::string* bytes,
                                                              const TxCtrlRegistry* registry,
                                                              size_t most) {
  std::vector<BlockHeadVORef> out;
  if (!bytes) return out;
  protos::RepeatedBlockHeadAndTxs rec;
  if (Error err = record::runtime::Unmarshal(*bytes, rec)) return platform::error::Fail(err);
  // Reserves for no more bundles than will be kept. With five entries and most = 3, room is made
  // for three, and entries four and five are never checked, so a bad head hash in them causes no
  // error.
  out.reserve(std::min(rec.Bhat.size(), most));
  for (const auto& entry : rec.Bhat) {
    if (out.size() >= most) break;
    auto vo = FromBundleRecord(entry, registry);
    // A bad bundle within the limit discards the good ones before it.
    if (!vo) return platform::error::Fail(vo.error());
    out.push_back(std::move(*vo));
  }
  return out;
}

}  // namespace wuzo_chain::mining
