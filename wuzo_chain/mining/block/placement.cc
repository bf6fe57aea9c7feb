#include "wuzo_chain/mining/block/placement.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/pay_signs.h"
#include "wuzo_chain/mining/block/round_reward.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/token_controllers.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_address_transfer.h"

namespace wuzo_chain::mining {

const Error ErrSetWitnessBlock = Error::New("Setting witness block failed");

// Named, since the packing filter's state holds what the checks keep.
namespace placement_checks {

namespace cfg = wuzo_chain::config;

constexpr uint64_t kMaxBlockBytes = 0x200000;
constexpr uint64_t kMaxBlockGas = 10'000'000'000ULL;
constexpr int kHistoryBlocks = 300;
// The notes' room is that of a full block of transactions this small at most: a block of more
// still checks, its notes only rehash.
constexpr uint64_t kMinTxBytes = 64;

std::string Hex(std::string_view b) { return utils::Hex(b); }
std::string AddrKeyPlacement(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

// The group of height h, walking from the current group.
WitnessSmallGroup* GroupAt(WitnessChain& wc, uint64_t h) {
  WitnessSmallGroup* g = wc.WitnessGroup.get();
  while (g && g->Height < h) g = g->NextGroup;
  while (g && g->Height > h) g = g->PreGroup.get();
  return g && g->Height == h ? g : nullptr;
}

Witness* SlotOf(WitnessSmallGroup& g, const AddressCoin& a) {
  for (auto& w : g.Witness) {
    if (w->Addr && *w->Addr == a) return w.get();
  }
  return nullptr;
}

// An input that carries no nonce: rewards, swap orders and the storage-proxy contract calls.
bool HasNonce(TxItr& tx) {
  uint64_t cls = tx.Class();
  if (cls == cfg::Wallet_tx_type_mining || cls == cfg::Wallet_tx_type_token_swap_order)
    return false;
  if (cls == cfg::Wallet_tx_type_contract) {
    if (auto* ct = dynamic_cast<Tx_Contract*>(&tx)) {
      return ct->ContractClass != cfg::CLOUD_STORAGE_PROXY_CONTRACT;
    }
  }
  return true;
}

// A sender's address bytes and a signed digest of its.
struct SenderDigestHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    size_t a = std::hash<std::string>()(p.first), b = std::hash<std::string>()(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// What the block's transactions so far, with the pending blocks before it, have used of each
// sender: ids, nonces, replay digests and spends. Hashed: a full block notes some ten thousand.
struct Earlier {
  explicit Earlier(const TxEnv& env) : tokens(env) {}

  // Room for n transactions, so that noting a block's never rehashes.
  void Reserve(size_t n) {
    ids.reserve(n);
    nonce.reserve(n);
    digests.reserve(n);
    spend.reserve(n);
    list.reserve(n);
  }

  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, BigInt> nonce;
  std::unordered_set<std::pair<std::string, std::string>, SenderDigestHash> digests;
  std::unordered_map<std::string, uint64_t> spend;
  std::vector<TxRef> list;  // for the repeat checks, in order
  // Token id → the owner the earlier NFT transactions leave it with.
  std::unordered_map<std::string, AddressCoin> nftOwner;
  TokenBlockFunds tokens;
  // The swap keys carried so far along the chain: each match is counted once.
  std::unordered_set<std::string> swapKeys;
};

const TxTokenSwapOrder* AsSwapOrder(const TxRef& tx) {
  if (tx->Class() != cfg::Wallet_tx_type_token_swap_order) return nullptr;
  return dynamic_cast<const TxTokenSwapOrder*>(tx.get());
}

// A token minted by an NFT transaction takes the transaction's id.
std::string NftIdOf(Tx_nft& t) { return t.NFT_ID.empty() ? t.GetHash() : t.NFT_ID; }

// A transfer must come from the token's owner after the earlier transactions; a mint passes.
std::string CheckNftOwner(const TxEnv& env, TxItr& tx, const Earlier& e) {
  auto* t = dynamic_cast<Tx_nft*>(&tx);
  if (!t || t->NFT_ID.empty() || tx.GetVin().empty()) return {};
  AddressCoin owner;
  if (auto it = e.nftOwner.find(t->NFT_ID); it != e.nftOwner.end()) {
    owner = it->second;
  } else {
    auto stored = FindNFTOwner(*env.LevelTempDB, t->NFT_ID);
    if (!stored) return "nft owner: " + stored.error().Text();
    owner = *stored;
  }
  if (owner != tx.GetVin()[0].GetPukToAddr(env)) return cfg::ERROR_tx_nft_not_our_own.Text();
  return {};
}

// The address a transaction's spend is charged to.
AddressCoin Payer(const TxEnv& env, TxItr& tx) {
  if (tx.Class() == cfg::Wallet_tx_type_address_transfer) {
    if (auto* t = dynamic_cast<TxAddressTransfer*>(&tx)) return t->PayAddress;
  }
  return tx.GetVin().empty() ? AddressCoin() : tx.GetVin()[0].GetPukToAddr(env);
}

uint64_t SpendOf(TxItr& tx) {
  if (tx.Class() == cfg::Wallet_tx_type_mining) return 0;
  if (tx.Class() == cfg::Wallet_tx_type_address_transfer) {
    uint64_t s = 0;
    for (auto& o : tx.GetVout()) s += o.Value;  // bounded by the transaction's own check
    return s + tx.GetGas();
  }
  return tx.GetSpend();
}

uint64_t SaturatedAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
uint64_t Saturated(const BigInt& v) { return v.BitLen() > 63 ? UINT64_MAX : v.Uint64(); }

// Every base-coin amount the transaction takes from an address. A swap step takes from both
// sides: the receiver its gas and a base-coin deal, the promoter the base coin it gives. A new
// order takes the base coin it locks: a pay of it would leave the order's matches unpaid.
TxSpends Spends(const TxEnv& env, TxItr& tx) {
  TxSpends out;
  auto add = [&](const AddressCoin& a, uint64_t v) {
    if (!v) return;
    auto& [addr, sum] = out[AddrKeyPlacement(a)];
    addr = a;
    sum = SaturatedAdd(sum, v);
  };
  auto* s = tx.Class() == cfg::Wallet_tx_type_swap ? dynamic_cast<TxSwap*>(&tx) : nullptr;
  if (!s) {
    add(Payer(env, tx), SpendOf(tx));
    auto* o = tx.Class() == cfg::Wallet_tx_type_token_new_order
                  ? dynamic_cast<TxTokenNewOrder*>(&tx)
                  : nullptr;
    if (o) {
      if (AddrToken lock = OrderLock(env, *o); lock.TokenId.empty()) {
        add(lock.Addr, Saturated(lock.Value));
      }
    }
    return out;
  }
  AddressCoin receiver = s->ReceiverAddr(env);
  add(receiver, s->GetGas());
  if (s->TokenTxidIn.empty()) add(receiver, Saturated(s->AmountDeal.value_or(BigInt())));
  if (s->TokenTxidOut.empty() && !s->TokenVoutRecv.empty()) {
    add(s->PromoterAddr(env), s->TokenVoutRecv[0].Value);
  }
  return out;
}

// Takes tx as one of the earlier transactions; its token amounts too when taken is false (a
// transaction of an uncounted block before, whose check took none here). digest is tx's signed
// digest when its check made it already, spends its spends when made already.
void Note(const TxEnv& env, Earlier& e, const TxRef& tx, bool taken = false,
          std::optional<std::string>* digest = nullptr, const TxSpends* spends = nullptr) {
  e.ids.insert(tx->GetHash());
  if (!tx->GetVin().empty()) {
    std::string k = AddrKeyPlacement(tx->GetVin()[0].GetPukToAddr(env));
    if (HasNonce(*tx)) {
      auto& n = e.nonce[k];
      if (tx->GetVin()[0].Nonce > n) n = tx->GetVin()[0].Nonce;
      e.digests.emplace(std::move(k),
                        digest && *digest ? std::move(**digest) : SignedDigestOf(*tx));
    }
  }
  TxSpends own;
  if (!spends) own = Spends(env, *tx);
  for (const auto& [k, spend] : spends ? *spends : own) {
    auto& sum = e.spend[k];
    sum = SaturatedAdd(sum, spend.second);
  }
  if (!taken) e.tokens.TakeChecked(*tx);
  if (const TxTokenSwapOrder* s = AsSwapOrder(tx)) e.swapKeys.insert(s->BuildSwapTxKey());
  if (tx->Class() == cfg::Wallet_tx_type_nft) {
    if (auto* t = dynamic_cast<Tx_nft*>(tx.get())) e.nftOwner[NftIdOf(*t)] = t->NFT_Owner;
  }
  e.list.push_back(tx);
}

bool CountedTx(const LevelDB& temp, const std::string& id) {
  auto at = db::GetTxToBlockHash(temp, id);
  return at && *at && !(*at)->empty();
}

std::optional<BigInt> CountedNonce(const LevelDB& temp, const AddressCoin& a) {
  auto n = GetAddrNonce(temp, a);
  if (!n) return std::nullopt;
  return std::move(*n);
}

bool AnyValueBig(const TxEnv& env, TxItr& tx) {
  for (auto& in : tx.GetVin()) {
    if (GetAddrValueBig(*env.LevelTempDB, in.GetPukToAddr(env))) return true;
  }
  return false;
}

// The payer's coin less what its open orders lock, which stays for their matches.
uint64_t Spendable(ChainCore& c, const AddressCoin& payer) {
  const TxEnv& env = c.env;
  uint64_t have = GetNotspendByAddrOther(&c.chain, *env.LevelTempDB, payer).NotSpend;
  if (env.LevelDB) {
    uint64_t locked = Saturated(GetTokenLockedBalance(*env.LevelDB, "", payer));
    have = have > locked ? have - locked : 0;
  }
  return have;
}

// Why the transaction may not follow the earlier ones at height, or empty; sign is its signature
// check when made already, ahead what it reads of the store when read already (its strings are
// moved out). digest, when given, takes the signed digest the check made, if any.
std::string CheckOne(ChainCore& c, const TxRef& tx, Earlier& e, uint64_t height,
                     const std::optional<Error>& sign, std::optional<std::string>* digest = nullptr,
                     StoreReads* ahead = nullptr) {
  const TxEnv& env = c.env;
  if (auto err = tx->CheckLockHeight(height)) return "lock height: " + err.Text();
  if (auto err = sign ? *sign : tx->CheckSign(env)) return "signature: " + err.Text();
  const std::string& id = tx->GetHash();
  if (e.ids.contains(id)) return "repeated in the block's chain";
  if (const TxTokenSwapOrder* s = AsSwapOrder(tx); s && e.swapKeys.contains(s->BuildSwapTxKey())) {
    return ErrSwapTxRepeated.Text();
  }
  if (env.LevelTempDB && (ahead ? ahead->counted : CountedTx(*env.LevelTempDB, id))) {
    return "already counted";
  }
  if (!tx->CheckRepeatedTx(e.list)) return "Transaction verification failed";
  if (!tx->GetVin().empty() && HasNonce(*tx)) {
    const AddressCoin& from = tx->GetVin()[0].GetPukToAddr(env);
    std::string k = AddrKeyPlacement(from);
    const BigInt& n = tx->GetVin()[0].Nonce;
    auto counted = ahead ? std::move(ahead->nonce) : CountedNonce(*env.LevelTempDB, from);
    if (counted && !(n > *counted)) return "nonce not above the counted nonce";
    if (auto it = e.nonce.find(k); it != e.nonce.end() && !(n > it->second)) {
      return "nonce not above an earlier nonce";
    }
    // Made once: the stored replays, the block's own and the note of the transaction read it.
    std::string signedDigest = ahead ? std::move(ahead->digest) : SignedDigestOf(*tx);
    if (env.LevelTempDB) {
      auto lock =
          ahead ? ahead->replayLock : SignedDigestLock(*env.LevelTempDB, from, signedDigest);
      if (lock && *lock >= height) return "replayed signature";
    }
    std::pair<std::string, std::string> mine{std::move(k), std::move(signedDigest)};
    if (e.digests.contains(mine)) return "replayed in the block";
    if (digest) *digest = std::move(mine.second);
  }
  if (ahead ? ahead->valueBig : AnyValueBig(env, *tx)) return cfg::ERROR_addr_value_big.Text();
  TxSpends own;
  if (!ahead) own = Spends(env, *tx);
  size_t j = 0;
  for (const auto& [k, spend] : ahead ? ahead->spends : own) {
    const auto& [payer, s] = spend;
    uint64_t before = 0;
    if (auto it = e.spend.find(k); it != e.spend.end()) before = it->second;
    uint64_t have = ahead ? ahead->have[j++] : Spendable(c, payer);
    if (before + s < before || have < before + s) {
      LogInfo("余额不足:%s %s %d<%d+%d", Hex(id), payer.B58String(), have, before, s);
      return cfg::ERROR_not_enough.Text();
    }
  }
  if (auto err = tx->CheckAddressBind()) return "address bind: " + err.Text();
  if (ahead ? ahead->frozen : tx->CheckAddressFrozen(env)) return "address frozen";
  if (tx->Class() == cfg::Wallet_tx_type_nft) {
    if (std::string why = CheckNftOwner(env, *tx, e); !why.empty()) return why;
  }
  if (!tx->CheckDomain(env)) return "Transaction check domain failed";
  // Last, since it takes the transaction's token amounts when it passes.
  if (Error err = e.tokens.Take(*tx)) return err.Text();
  return {};
}

// Frees the notes on a task when it goes: a full block's are some ten thousand entries of each
// kind, which the import's thread would otherwise free before it counts. Fewer than
// kNotesFreedOnTask it frees itself, cheaper than a task, as it does with no core to spare.
constexpr size_t kNotesFreedOnTask = 1024;
class FreedOnTask {
 public:
  FreedOnTask(platform::clock::TaskStarter& tasks, const TxEnv& env, bool spare)
      : tasks_(tasks), spare_(spare), e_(std::make_shared<Earlier>(env)) {}
  ~FreedOnTask() {
    if (!spare_ || e_->list.size() < kNotesFreedOnTask) return;
    (void)tasks_.Start([e = std::move(e_)](std::stop_token) mutable { e.reset(); });
  }
  FreedOnTask(const FreedOnTask&) = delete;
  FreedOnTask& operator=(const FreedOnTask&) = delete;
  Earlier& get() { return *e_; }

 private:
  platform::clock::TaskStarter& tasks_;
  bool spare_;
  std::shared_ptr<Earlier> e_;
};

// Notes the transactions of the uncounted blocks before, in chain order; those of kept, when it
// is one of them, as its checks left them.
Error NotePending(ChainCore& c, Earlier& e, const std::vector<Block>& pending,
                  const PlacedTxs* kept = nullptr) {
  for (const Block& b : pending) {
    if (b.isCount.load() || b.Height == 1) continue;
    if (kept && kept->id == b.Id) {
      for (size_t i = 0; i < kept->txs.size(); ++i) {
        std::optional<std::string> digest = kept->digests[i];
        const auto& spends = kept->spends[i];
        Note(c.env, e, kept->txs[i], false, &digest, spends ? &*spends : nullptr);
      }
      continue;
    }
    auto loaded = BlockLoadTxs(c.env, c.state, b);
    if (!loaded) return loaded.error();
    for (auto& tx : loaded->second) Note(c.env, e, tx);
  }
  return Error();
}

}  // namespace placement_checks

using namespace placement_checks;

std::optional<StoreReads> ReadStore(ChainCore& c, TxItr& tx, const std::string& id) {
  const TxEnv& env = c.env;
  if (!env.LevelTempDB) return std::nullopt;
  const LevelDB& temp = *env.LevelTempDB;
  StoreReads r;
  r.counted = CountedTx(temp, id);
  if (!tx.GetVin().empty() && HasNonce(tx)) {
    const AddressCoin& from = tx.GetVin()[0].GetPukToAddr(env);
    r.nonce = CountedNonce(temp, from);
    r.digest = SignedDigestOf(tx);
    r.replayLock = SignedDigestLock(temp, from, r.digest);
  }
  r.valueBig = AnyValueBig(env, tx);
  r.frozen = tx.CheckAddressFrozen(env);
  r.spends = Spends(env, tx);
  r.have.reserve(r.spends.size());
  for (const auto& [k, spend] : r.spends) r.have.push_back(Spendable(c, spend.first));
  r.bytes = tx.Serialize().size();
  return r;
}

struct BlockTxFilter::State {
  State(ChainCore& c, uint64_t height) : earlier(c.env), steps(c.env, c.state, height) {}
  Earlier earlier;
  Error loadError;
  SwapStepChecks steps;  // the offers' totals after the steps taken
};

BlockTxFilter::BlockTxFilter(ChainCore& c, uint64_t height, const std::vector<Block>& pending)
    : c_(c), height_(height), s_(std::make_unique<State>(c, height)) {
  s_->loadError = NotePending(c, s_->earlier, pending);
}

BlockTxFilter::~BlockTxFilter() = default;

const std::unordered_set<std::string>& BlockTxFilter::CarriedSwapKeys() const {
  return s_->earlier.swapKeys;
}

void BlockTxFilter::Ahead(const TxRef& tx) {
  if (tx) Note(c_.env, s_->earlier, tx);
}

std::string BlockTxFilter::Admit(const TxRef& tx) {
  if (!tx) return "no transaction";
  if (s_->loadError) return "not find transaction " + s_->loadError.Text();
  auto* step = tx->Class() == cfg::Wallet_tx_type_swap ? dynamic_cast<TxSwap*>(tx.get()) : nullptr;
  if (step) {
    if (Error err = s_->steps.Check(*step)) return err.Text();
  }
  std::string why = CheckOne(c_, tx, s_->earlier, height_, Error());
  if (!why.empty()) return why;
  Note(c_.env, s_->earlier, tx, true);
  if (step) s_->steps.Note(*step);
  return {};
}

std::pair<Witness*, bool> FindWitnessForBlockOnly(WitnessChain& wc, const BlockHeadVO& bhvo) {
  const BlockHead& h = *bhvo.BH;
  WitnessSmallGroup* g = wc.WitnessGroup.get();
  if (!g) return {nullptr, true};
  while (g->Height < h.GroupHeight) {
    if (!g->NextGroup) {
      LogInfo("跳过的组高度太多，则不能在备用见证人组中查找到");
      return {nullptr, true};
    }
    g = g->NextGroup;
  }
  while (g->Height > h.GroupHeight) {
    WitnessSmallGroup* p = g->PreGroup.get();
    if (!p || p->BlockGroup) {
      LogInfo("组高度不同 %d %d", g->Height, h.GroupHeight);
      return {nullptr, false};
    }
    g = p;
  }
  if (Witness* w = SlotOf(*g, h.Witness)) return {w, false};
  LogInfo("跳过的组高度太多，则不能在备用见证人组中查找到");
  return {nullptr, false};
}

Witness* FindWitnessForBlock(ChainCore& c, const BlockHeadVO& bhvo) {
  const BlockHead& h = *bhvo.BH;
  int64_t now = c.clock.UnixSeconds();
  for (WitnessSmallGroup* g = c.wc.WitnessGroup.get(); g; g = g->NextGroup) {
    bool last = g->NextGroup == nullptr;
    if (!(g->Height >= h.GroupHeight || (last && h.Time <= now))) continue;
    if (g->Height > h.GroupHeight && !(last && h.Time <= now)) return nullptr;
    Witness* w = SlotOf(*g, h.Witness);
    if (w && w->CreateBlockTime > now + c.wc.BlockTimeSeconds()) {
      LogWarn("是未来的一个时间，直接退出 预约%d 出块%d 当前%d", w->CreateBlockTime, h.Time, now);
      w = nullptr;
    }
    if (w) return w;
  }
  return nullptr;
}

Witness* FindPreWitnessForBlock(WitnessChain& wc, const std::string& h) {
  WitnessSmallGroup* g = wc.WitnessGroup.get();
  while (g && !g->BlockGroup) g = g->PreGroup.get();
  if (!g) {
    LogInfo("find the group:%d", uint64_t{0});
    return nullptr;
  }
  for (; g; g = g->NextGroup) {
    for (auto& w : g->Witness) {
      if (!w->Block || w->Block->Id != h) continue;
      WitnessSmallGroup* wg = w->Group;
      if (wg && wg->BlockGroup && !wg->BlockGroup->Blocks.empty()) {
        const auto& blocks = wg->BlockGroup->Blocks;
        bool counted = std::any_of(blocks.begin(), blocks.end(),
                                   [](const Block* b) { return b->isCount.load(); });
        if (counted) {
          const Block* top = blocks.front();
          for (const Block* b : blocks) {
            if (b->Height > top->Height) top = b;
          }
          return top == w->Block.get() ? w.get() : nullptr;
        }
      }
      return w.get();
    }
  }
  return nullptr;
}

bool FindBlockInCurrent(WitnessChain& wc, const BlockHead& head) {
  WitnessSmallGroup* g = GroupAt(wc, head.GroupHeight);
  if (!g || !g->BlockGroup) return false;
  for (auto& w : g->Witness) {
    if (w->Block && w->Block->Id == head.Hash) return true;
  }
  return false;
}

bool CheckRepeatImportBlock(WitnessChain& wc, const BlockHeadVO& bhvo) {
  WitnessSmallGroup* g = GroupAt(wc, bhvo.BH->GroupHeight);
  if (!g) return false;
  if (g->BlockGroup) {
    LogInfo("this group is build: %d", g->Height);
    return true;
  }
  Witness* w = SlotOf(*g, bhvo.BH->Witness);
  return w && w->Block;
}

Witness* FindWitnessByAddr(WitnessChain& wc, const AddressCoin& a) {
  if (!wc.WitnessGroup || wc.WitnessGroup->Witness.empty()) return nullptr;
  for (Witness* w = wc.WitnessGroup->Witness.front()->NextWitness; w && w->Group;
       w = w->NextWitness) {
    if (w->Addr && *w->Addr == a) return w;
  }
  return nullptr;
}

bool FindWitness(WitnessChain& wc, const AddressCoin& a) { return FindWitnessByAddr(wc, a); }

Witness* GetCurrGroupLastWitness(WitnessChain& wc) {
  if (!wc.WitnessGroup || wc.WitnessGroup->Witness.empty()) return nullptr;
  Witness* w = wc.WitnessGroup->Witness.back().get();
  while (w && !w->WitnessBigGroup) w = w->PreWitness;
  return w;
}

namespace {

bool SameIds(const BlockHeadVO& bhvo) {
  const std::vector<std::string>& ids = bhvo.BH->Tx;
  if (ids.size() != bhvo.Txs.size()) return false;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!bhvo.Txs[i] || bhvo.Txs[i]->GetHash() != ids[i]) return false;
  }
  return true;
}

Error CheckOrSetWitnessBlock(ChainCore& c, BlockHeadVO& bhvo, bool place, PaySigns* begun) {
  const BlockHead& h = *bhvo.BH;
  Witness* slot = FindWitnessForBlock(c, bhvo);
  if (!slot) {
    LogWarn("No witness found");
    return ErrSetWitnessBlock;
  }
  if (slot->Block) {
    LogWarn("You don't need to set it again if it's already set");
    return ErrSetWitnessBlock;
  }
  if (!h.CheckBlockHead(slot->Puk)) {
    LogWarn("Block verification failed, block is illegal group:%d block:%d", h.GroupHeight,
            h.Height);
    return ErrSetWitnessBlock;
  }
  std::vector<Vout> labelled;
  bool rewardChecked = false;
  // What the checking tasks made for the save, taken before the tasks' state is freed.
  std::vector<SaveAhead> saving;
  std::shared_ptr<PlacedTxs> kept;
  bool spare = false;  // cores to spare for other work
  if (h.Height != 1) {
    auto [prev, pending] = slot->CheckUnconfirmedBlock(h.Previousblockhash);
    if (!prev || h.Height != prev->Height + 1) {
      LogWarn("block height not continuity height:%d inport height:%d", prev ? prev->Height : 0,
              h.Height);
      return ErrSetWitnessBlock;
    }
    // Begun before the earlier blocks are read, so that the tasks check while this thread reads.
    std::optional<PaySigns> own;
    PaySigns& signs = begun ? *begun : own.emplace(c, bhvo.Txs);
    // The uncounted blocks before this one, in chain order.
    spare = signs.Parallel();
    FreedOnTask notes(c.count.tasks, c.env, spare);
    Earlier& e = notes.get();
    // This block and, mostly, one uncounted before; the count is the sender's until the size
    // check after the loop, so the room is bounded.
    e.Reserve(2 * std::min<size_t>(bhvo.Txs.size(), kMaxBlockBytes / kMinTxBytes));
    std::shared_ptr<const PlacedTxs> before = place ? c.placed.Get() : nullptr;
    if (Error err = NotePending(c, e, pending, before.get())) {
      LogWarn("not find transaction %s", err.Text());
      return ErrSetWitnessBlock;
    }
    std::unique_ptr<cvm::VmRun> runner;
    uint64_t size = 0, gas = 0, rewards = 0;
    const TxRef* reward = nullptr;
    // A contract's pre-execution may write to the store: reads made ahead of it are stale.
    bool ran = false;
    if (place) {
      saving.resize(bhvo.Txs.size());
      // While the tasks check signatures: the save after the checks then reads nothing.
      ReadStoredAhead(c.env, bhvo, saving);
      // Kept only when the block's transactions are those its head names, as a load of the
      // stored block gives them.
      if (SameIds(bhvo)) {
        kept = std::make_shared<PlacedTxs>();
        kept->id = h.Hash;
        kept->txs = bhvo.Txs;
        kept->digests.resize(bhvo.Txs.size());
        kept->spends.resize(bhvo.Txs.size());
      }
    }
    for (size_t i = 0; i < bhvo.Txs.size(); ++i) {
      auto& tx = bhvo.Txs[i];
      std::optional<std::string> digest;
      std::optional<Error> sign = signs.Get(i);
      StoreReads* ahead = ran ? nullptr : signs.Reads(i);
      std::string why = CheckOne(c, tx, e, h.Height, sign, &digest, ahead);
      if (why.empty() && tx->Class() == cfg::Wallet_tx_type_contract) {
        ran = true;
        auto* ct = dynamic_cast<Tx_Contract*>(tx.get());
        auto [in, out] = ct ? ct->GetContractInfo() : std::pair<Vin*, Vout*>{nullptr, nullptr};
        if (!in || !out || !c.count.cvm) {
          why = "contract without caller, contract or machine";
        } else {
          AddressCoin from = in->GetPukToAddr(c.env);
          std::vector<uint8_t> hash(tx->GetHash().begin(), tx->GetHash().end());
          if (!runner) {
            runner = cvm::VmRun::NewVmRun(*c.count.cvm, from, out->Address, hash, std::nullopt);
            AddressCoin empty;
            runner->SetStorage(std::span<const AddressCoin>(&empty, 1));
          }
          runner->SetTxContext(from, out->Address, hash, h.Time, h.Height, 0, 0);
          if (auto err = ct->PreExecV1(*runner)) {
            LogError("Contract Transaction preExec failed %s %s", Hex(tx->GetHash()), err.Text());
            why = "contract pre-execution: " + err.Text();
          }
        }
      }
      if (!why.empty()) {
        LogError("Illegal transaction %s %s", Hex(tx->GetHash()), why);
        return IllegalTxError(Hex(tx->GetHash()) + " " + why);
      }
      gas += tx->GetGasUsed();
      if (tx->Class() == cfg::Wallet_tx_type_mining) {
        ++rewards;
        reward = &tx;
      } else {
        size += ahead ? ahead->bytes : tx->Serialize().size();
      }
      // A contract's pre-execution ran after its check: its digest is made again.
      bool contract = tx->Class() == cfg::Wallet_tx_type_contract;
      // A pay is as the notes of a load of it would find it; the others are noted afresh.
      bool pay = kept && tx->Class() == cfg::Wallet_tx_type_pay;
      if (pay) kept->digests[i] = digest;
      Note(c.env, e, tx, true, contract ? nullptr : &digest, ahead ? &ahead->spends : nullptr);
      if (pay && ahead) kept->spends[i] = std::move(ahead->spends);
      if (place && ahead && ahead->record) saving[i].record = std::move(*ahead->record);
    }
    // The store as read before a contract's pre-execution is not the one the save finds.
    if (ran) {
      for (SaveAhead& a : saving) a.stored.reset();
    }
    if (size > kMaxBlockBytes) {
      LogError("此包大小 %d 交易总量 %d", size, bhvo.Txs.size());
      LogWarn("Transaction over size %d", size);
      return ErrSetWitnessBlock;
    }
    if (gas > kMaxBlockGas) {
      LogWarn("Transaction over gas total%d", gas);
      return ErrSetWitnessBlock;
    }
    WitnessBigGroup* prevRound = prev->Witness ? prev->Witness->WitnessBigGroup.get() : nullptr;
    if (slot->WitnessBigGroup.get() == prevRound) {
      if (rewards) {
        LogWarn("每组不能有多个区块奖励交易");
        return ErrSetWitnessBlock;
      }
    } else {
      if (rewards > 1) {
        LogWarn("Illegal if there are multiple reward transactions in a block");
        return ErrSetWitnessBlock;
      }
      if (!reward) {
        LogWarn("If there is no block reward, the block is illegal");
        return ErrSetWitnessBlock;
      }
      if (!prevRound) return ErrSetWitnessBlock;
      std::map<std::string, uint64_t> paid;
      for (auto& o : (*reward)->GetVout()) {
        paid[AddrKeyPlacement(o.Address) + std::to_string(o.FrozenHeight)] = o.Value;
      }
      auto total = CalculateBlockRewardAndWitnesses(c, *prevRound, *prev);
      if (!total) return ErrSetWitnessBlock;
      auto [outs, copy] = BuildRewardVoutsV3(c, *prevRound, *total, h.Previousblockhash);
      auto merged = MergeVouts(outs);
      if (!merged) return ErrSetWitnessBlock;
      for (auto& o : *merged) {
        auto it = paid.find(AddrKeyPlacement(o.Address) + std::to_string(o.FrozenHeight));
        if (it == paid.end()) {
          LogWarn("Without this person's reward, the verification fails %s", o.Address.B58String());
          return ErrSetWitnessBlock;
        }
        if (it->second != o.Value) {
          LogWarn("If the reward amount is incorrect, the verification fails %s %d want:%d",
                  o.Address.B58String(), it->second, o.Value);
          return ErrSetWitnessBlock;
        }
      }
      labelled = std::move(copy);
      rewardChecked = true;
    }
  }
  if (!place) return Error();
  // A placed block that the store lacks would be missing at the next start and from every
  // snapshot built on it; after the checks, so a refused block is never stored.
  if (auto saved = SaveBlockHead(c.env, c.state, bhvo, saving); !saved) {
    LogError("save block error %s", saved.error().Text());
    return ErrSetWitnessBlock;
  }
  if (kept) {
    std::shared_ptr<const PlacedTxs> old = c.placed.Set(std::move(kept));
    // A full block's spends are some ten thousand maps, freed off the import's way to the count.
    if (spare && old && old->txs.size() >= kNotesFreedOnTask) {
      (void)c.count.tasks.Start([o = std::move(old)](std::stop_token) mutable { o.reset(); });
    }
  }
  // Only a block that is placed leaves its expected rewards behind.
  if (rewardChecked && c.state.witAndRoleRewardSet) {
    c.state.witAndRoleRewardSet->Store(h.Hash, std::move(labelled));
  }
  if (slot->StopMining) slot->StopMining->Offer();
  auto b = std::make_shared<Block>();
  b->Id = h.Hash;
  b->Height = h.Height;
  b->PreBlockID = h.Previousblockhash;
  b->Witness = slot;
  slot->Block = b;
  if (slot->Group) slot->Group->SelectionChainOld();
  if (h.Height == 1) slot->CreateBlockTime = h.Time;
  c.chain.SetPulledStates(h.Height);
  return Error();
}

}  // namespace

Error SetWitnessBlock(ChainCore& c, BlockHeadVO& bhvo, PaySigns* signs) {
  return CheckOrSetWitnessBlock(c, bhvo, true, signs);
}

Error CheckWitnessBlock(ChainCore& c, BlockHeadVO& bhvo) {
  return CheckOrSetWitnessBlock(c, bhvo, false, nullptr);
}

void BuildBlockGroup(ChainCore& c, const BlockHeadVO& bhvo, Witness* prev) {
  if (bhvo.BH->GroupHeight == 1) {
    if (!c.wc.WitnessGroup) return;
    c.wc.WitnessGroup->BuildGroup(nullptr);
    c.wc.BuildWitnessGroup(false, false);
    if (c.wc.WitnessGroup->NextGroup) c.wc.SetWitnessGroup(c.wc.Ref(c.wc.WitnessGroup->NextGroup));
    c.wc.BuildWitnessGroup(false, false);
    return;
  }
  if (!prev) return;
  Witness* slot = FindWitnessForBlock(c, bhvo);
  if (!slot || !slot->Group) return;
  bool same = prev->Group && bhvo.BH->GroupHeight == prev->Group->Height;
  if (!same && bhvo.BH->GroupHeight != 2) c.wc.SetWitnessGroup(c.wc.Ref(slot->Group));
  c.wc.BuildWitnessGroup(false, false);
}

namespace {

// Cuts the schedule before the group of the slot holding b.
void CutAt(WitnessChain& wc, Block* b) {
  if (!b || !b->Witness || !b->Witness->Group) return;
  wc.CutHistoryBefore(b->Witness->Group);
}

}  // namespace

void GCWitnessV2(WitnessChain& wc) {
  WitnessSmallGroup* g = wc.WitnessGroup.get();
  if (!g) return;
  while (g->NextGroup) g = g->NextGroup;
  while (g && !g->BlockGroup) g = g->PreGroup.get();
  if (!g || g->BlockGroup->Blocks.empty()) return;
  Block* b = g->BlockGroup->Blocks.back();
  for (int i = 0; i < kHistoryBlocks; ++i) {
    if (!b->PreBlock) return;
    b = b->PreBlock;
  }
  CutAt(wc, b);
}

void GCWitness(WitnessChain& wc) { GCWitnessV2(wc); }

void GCWitnessOld(WitnessChain& wc) {
  if (!wc.WitnessGroup) return;
  int n = 0;
  for (WitnessSmallGroup* g = wc.WitnessGroup->PreGroup.get(); g; g = g->PreGroup.get()) {
    for (auto& w : g->Witness) {
      if (w->Block) ++n;
    }
    if (n >= kHistoryBlocks) {
      wc.CutHistoryBefore(g);
      return;
    }
  }
}

}  // namespace wuzo_chain::mining
