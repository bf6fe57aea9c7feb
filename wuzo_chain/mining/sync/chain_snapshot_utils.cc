/*
 * Converts live chain objects into plain snapshot records and builds new objects from such
 * records, with a writer and a matching reader for most kinds. The small converters for addresses,
 * vote scores, deposits and amounts feed the larger ones for witnesses, groups, the candidate set
 * and, at the top, the balance manager. Addresses and amounts travel as raw bytes in strings, not
 * as readable text. Some rebuilt objects link to each other by raw pointer, and the owners of
 * those targets go back to the caller through placeholder, keep or ownBackup. The caller must hold
 * these owners for as long as the raw pointers are in use.
 */
#include "wuzo_chain/mining/sync/chain_snapshot_utils.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <latch>
#include <nlohmann/json.hpp>
#include <vector>

#include "wuzo_chain/mining/state/tx_item.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"

namespace wuzo_chain::mining::snapconv {

namespace {

using platform::bigint::BigInt;

// Carries the address bytes unchanged, zero bytes included, because the string is built from a
// range and not from a C string. It relies on both Bytes() calls viewing the same storage. Addr is
// the inverse.
std::string Str(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }
AddressCoin Addr(const std::string& s) {
  return AddressCoin(std::vector<uint8_t>(s.begin(), s.end()));
}
// Keeps absent and empty apart: a missing string gives a null pointer, while a present string of
// length zero gives an address object built from no bytes.
std::shared_ptr<AddressCoin> AddrRef(const std::optional<std::string>& s) {
  return s ? std::make_shared<AddressCoin>(Addr(*s)) : nullptr;
}

// The position of a character is its 6-bit value: Base64 indexes this table, and Unbase64 searches
// its first 64 characters, which leaves out the terminating zero.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into a 24-bit number and emits it as four 6-bit digits, filling a short last
// group with '='. The single byte 0x4D gives n = 0x4D0000, whose first two digits are 19 and 16,
// so the result is "TQ==". Empty input gives an empty string.
std::string Base64(const std::vector<uint8_t>& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[n & 63] : '=';
  }
  return out;
}

// Strict inverse of Base64: a length that is no multiple of 4, a character outside the table or a
// misplaced '=' gives nullopt. An empty string is valid and decodes to no bytes, so callers must
// test the optional and not the length.
std::optional<std::string> Unbase64(const std::string& in) {
  if (in.size() % 4) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      uint32_t v = 0;
      // Padding counts only as the third or fourth character of the last group. It still shifts
      // six zero bits into n, so that the real digits end up at the same bit positions as in a
      // full group.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
      } else if (pad) {
        // Once a '=' was seen, a normal character may not follow, which rejects a group such as
        // "TQ=A".
        return std::nullopt;
      } else {
        const char* p = std::char_traits<char>::find(kB64, 64, c);
        if (!p) return std::nullopt;
        v = static_cast<uint32_t>(p - kB64);
      }
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    // The number of '=' tells how many bytes are real: none means three, one means two, two means
    // one. "TQ==" has pad 2, so just the byte 0x4D comes out.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Missing addresses stay absent in the record. Scores and Vote are loaded one after the other, so
// a change made in between can show in one and not in the other.
protos::VoteScore toSnapshotVoteScore(const VoteScore& v) {
  protos::VoteScore r;
  if (v.Witness) r.Witness = Str(*v.Witness);
  if (v.Addr) r.Addr = Str(*v.Addr);
  r.Scores = v.Scores.load();
  r.Vote = v.Vote.load();
  return r;
}

VoteScoreRef toVoteScore(const protos::VoteScore& r) {
  auto v = std::make_shared<VoteScore>();
  v->Witness = AddrRef(r.Witness);
  v->Addr = AddrRef(r.Addr);
  v->Scores = r.Scores;
  v->Vote = r.Vote;
  return v;
}

// A null entry becomes a default record instead of being dropped, which keeps the length and the
// positions of the list. On the way back toVoteScore makes an object from it, so the null itself
// does not return.
std::vector<protos::VoteScore> toSnapshotVoteScores(const std::vector<VoteScoreRef>& l) {
  std::vector<protos::VoteScore> out;
  for (const auto& v : l) out.push_back(v ? toSnapshotVoteScore(*v) : protos::VoteScore());
  return out;
}

std::vector<VoteScoreRef> toVoteScores(const std::vector<protos::VoteScore>& l) {
  std::vector<VoteScoreRef> out;
  for (const auto& v : l) out.push_back(toVoteScore(v));
  return out;
}

protos::BackupWitness toSnapshotBackupWitness(const BackupWitness& b) {
  protos::BackupWitness r;
  if (b.Addr) r.Addr = Str(*b.Addr);
  r.Puk = b.Puk;
  r.Score = b.Score.load();
  r.VoteNum = b.VoteNum.load();
  return r;
}

BackupWitnessRef toBackupWitness(const protos::BackupWitness& r) {
  auto b = std::make_shared<BackupWitness>();
  b->Addr = AddrRef(r.Addr);
  b->Puk = r.GetPuk();
  b->Score = r.Score;
  b->VoteNum = r.VoteNum;
  return b;
}

// Null blocks are skipped, so a position in the record may differ from the one in g.Blocks. The
// blocks are plain pointers and must stay alive during the call.
protos::SnapshotGroup toSnapshotGroup(const Group& g) {
  protos::SnapshotGroup r;
  r.Height = g.Height;
  for (const Block* b : g.Blocks)
    if (b) r.Blocks.push_back(toSnapshotBlock(*b));
  return r;
}

// Stores each amount as the byte string that BigInt gives; the overload below hands the same bytes
// to FromBytes.
std::map<std::string, std::string> Amounts(const SyncMap<std::string, BigInt>& m) {
  std::map<std::string, std::string> out;
  m.Range([&](const std::string& k, const BigInt& v) {
    // Held in a local so that begin and end belong to one vector.
    std::vector<uint8_t> b = v.Bytes();
    out.emplace(k, std::string(b.begin(), b.end()));
    return true;
  });
  return out;
}

void Amounts(const std::map<std::string, std::string>& m, SyncMap<std::string, BigInt>& out) {
  for (const auto& [k, v] : m)
    out.Store(k,
              BigInt::FromBytes(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size())));
}

// A null deposit is kept as an empty box, so its key survives the round trip; the reader below
// turns an empty box back into a stored null pointer.
std::map<std::string, record::runtime::Box<protos::DepositInfo>> Deposits(
    const SyncMap<std::string, DepositInfoRef>& m) {
  std::map<std::string, record::runtime::Box<protos::DepositInfo>> out;
  m.Range([&](const std::string& k, const DepositInfoRef& d) {
    record::runtime::Box<protos::DepositInfo> box;
    if (d) {
      box.emplace();
      box->WitnessAddr = Str(d->WitnessAddr);
      box->SelfAddr = Str(d->SelfAddr);
      box->Value = d->Value.load();
      box->Name = d->Name;
      box->Height = d->Height;
    }
    out.emplace(k, std::move(box));
    return true;
  });
  return out;
}

void Deposits(const std::map<std::string, record::runtime::Box<protos::DepositInfo>>& m,
              SyncMap<std::string, DepositInfoRef>& out) {
  for (const auto& [k, box] : m) {
    // The key is stored even without a deposit, so whoever loads from this map has to check the
    // pointer as well as the presence of the key, as toBalanceManager does.
    if (!box) {
      out.Store(k, nullptr);
      continue;
    }
    auto d = std::make_shared<DepositInfo>();
    d->WitnessAddr = Addr(box->GetWitnessAddr());
    d->SelfAddr = Addr(box->GetSelfAddr());
    d->Value = box->Value;
    d->Name = box->Name;
    d->Height = box->Height;
    out.Store(k, std::move(d));
  }
}

// Unlike Deposits, this pair drops entries without an item in both directions, so a key with a
// null item disappears from the snapshot.
std::map<std::string, record::runtime::Box<protos::DepositFreeGas>> FreeGas(
    const SyncMap<std::string, std::shared_ptr<DepositFreeGasItem>>& m) {
  std::map<std::string, record::runtime::Box<protos::DepositFreeGas>> out;
  m.Range([&](const std::string& k, const std::shared_ptr<DepositFreeGasItem>& it) {
    // Returning true goes on to the next entry, so this works as a continue inside Range.
    if (!it) return true;
    record::runtime::Box<protos::DepositFreeGas> box;
    box.emplace();
    box->Owner = Str(it->Owner);
    box->Deposit = it->Deposit;
    box->DepositHeight = it->DepositHeight;
    box->LimitCount = it->LimitCount.load();
    out.emplace(k, std::move(box));
    return true;
  });
  return out;
}

void FreeGas(const std::map<std::string, record::runtime::Box<protos::DepositFreeGas>>& m,
             SyncMap<std::string, std::shared_ptr<DepositFreeGasItem>>& out) {
  for (const auto& [k, box] : m) {
    if (!box) continue;
    auto it = std::make_shared<DepositFreeGasItem>();
    it->Owner = Addr(box->GetOwner());
    it->Deposit = box->Deposit;
    it->DepositHeight = box->DepositHeight;
    it->LimitCount = box->LimitCount;
    out.Store(k, std::move(it));
  }
}

// An empty list still gets a box, so its key is written. The reader likewise stores an empty list
// for an empty box, and no key is lost either way.
std::map<std::string, record::runtime::Box<protos::Addresses>> AddrLists(
    const SyncMap<std::string, std::vector<AddressCoin>>& m) {
  std::map<std::string, record::runtime::Box<protos::Addresses>> out;
  m.Range([&](const std::string& k, const std::vector<AddressCoin>& l) {
    record::runtime::Box<protos::Addresses> box;
    box.emplace();
    for (const auto& a : l) box->Addresses_.push_back(Str(a));
    out.emplace(k, std::move(box));
    return true;
  });
  return out;
}

void AddrLists(const std::map<std::string, record::runtime::Box<protos::Addresses>>& m,
               SyncMap<std::string, std::vector<AddressCoin>>& out) {
  for (const auto& [k, box] : m) {
    std::vector<AddressCoin> l;
    if (box)
      for (const auto& a : box->Addresses_) l.push_back(Addr(a));
    out.Store(k, std::move(l));
  }
}

}  // namespace

// The buffer is ample: with 64-bit pointers the longest text is two characters of prefix, sixteen
// digits and the terminating zero, 19 in all.
std::string PtrAddr(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// Without an address the part before the underscore is empty, so a CreateBlockTime of 1700 gives
// "_1700". Witnesses that share both address and time share the key.
std::string witnessKey(const Witness& w) {
  return (w.Addr ? w.Addr->B58String() : std::string()) + "_" + std::to_string(w.CreateBlockTime);
}

protos::SnapshotBlock toSnapshotBlock(const Block& b) {
  protos::SnapshotBlock r;
  r.Id = b.Id;
  r.PreBlockID = b.PreBlockID;
  r.Height = b.Height;
  r.IsCount = b.isCount.load();
  return r;
}

// The record's PreBlockID is not carried over, so the result says nothing about its predecessor.
std::shared_ptr<Block> toBlock(const protos::SnapshotBlock& r) {
  auto b = std::make_shared<Block>();
  b->Id = r.GetId();
  b->Height = r.Height;
  b->isCount = r.IsCount;
  return b;
}

// Flattens the links of the witness: the block is copied in as a record, and of the small group
// just the height remains. The big group is not included; toSnapshotWitnessBigGroupV2 writes that
// one.
protos::SnapshotWitness toSnapshotWitness(const Witness& w) {
  protos::SnapshotWitness r;
  if (w.Addr) r.Addr = Str(*w.Addr);
  r.Puk = w.Puk;
  if (w.Block) r.Block.emplace() = (toSnapshotBlock(*w.Block));
  r.Score = w.Score;
  r.CommunityVotes = toSnapshotVoteScores(w.CommunityVotes);
  r.Votes = toSnapshotVoteScores(w.Votes);
  r.VoteNum = w.VoteNum;
  r.BlockHeight = w.BlockHeight;
  r.CreateBlockTime = w.CreateBlockTime;
  r.CheckIsMining = w.CheckIsMining;
  r.SignExist = w.SignExist;
  // The cast cuts off fractions of a second: a createTime of 1999 ms is recorded as 1 and comes
  // back as exactly one second.
  r.CreateTime = std::chrono::duration_cast<std::chrono::seconds>(w.createTime).count();
  r.SleepTime = w.sleepTime;
  // Height 0 also stands for a witness with no small group, so the record alone cannot tell the
  // two cases apart.
  r.SmallGroupHeight = w.Group ? w.Group->Height : 0;
  // The identity is the address of the object passed in, so callers must hand over the live
  // witness and not a copy.
  r.PtrAddr = PtrAddr(&w);
  return r;
}

// The result refers to its small group by raw pointer, and ownership of that group leaves through
// placeholder, which must not be null. The caller has to keep it until w->Group is pointed
// elsewhere or the witness is gone.
WitnessRef toWitness(const protos::SnapshotWitness& r, SmallGroupRef* placeholder) {
  auto w = std::make_shared<Witness>();
  w->Addr = AddrRef(r.Addr);
  w->Puk = r.GetPuk();
  if (r.Block) w->Block = toBlock(*r.Block);
  w->Score = r.Score;
  w->CommunityVotes = toVoteScores(r.CommunityVotes);
  w->Votes = toVoteScores(r.Votes);
  w->VoteNum = r.VoteNum;
  w->BlockHeight = r.BlockHeight;
  w->CreateBlockTime = r.CreateBlockTime;
  w->CheckIsMining = r.CheckIsMining;
  w->SignExist = r.SignExist;
  w->createTime = std::chrono::seconds(r.CreateTime);
  w->sleepTime = r.SleepTime;
  // Each call makes a group of its own, so two witnesses from one small group do not share a
  // placeholder, even when the heights are equal.
  auto g = std::make_shared<WitnessSmallGroup>();
  g->Height = r.SmallGroupHeight;
  // Taken before g is moved out, since g is null afterwards; the move leaves the group at the same
  // address, so the pointer stays valid.
  w->Group = g.get();
  *placeholder = std::move(g);
  return w;
}

// Empty slots are skipped, so the record lists the present witnesses in order but not the slot
// numbers they had. The block group is written only if there is one, which lets the reader leave
// it null.
protos::SnapshotWitnessSmallGroup toSnapshotWitnessSmallGroup(const WitnessSmallGroup& g) {
  protos::SnapshotWitnessSmallGroup r;
  r.Task = g.Task.load();
  r.Height = g.Height;
  for (const auto& w : g.Witness)
    if (w) r.Witness.push_back(toSnapshotWitness(*w));
  if (g.BlockGroup) r.BlockGroup.emplace() = (toSnapshotGroup(*g.BlockGroup));
  r.IsBuildGroup = g.IsBuildGroup;
  r.Tag = g.tag;
  r.IsCount = g.IsCount.load();
  return r;
}

// Appends to keep one placeholder group for each slot and one block for each entry of the block
// group: three slots and two blocks add five. The Group pointer of a rebuilt slot refers to its
// own placeholder and not to the group returned here.
SmallGroupRef toWitnessSmallGroup(const protos::SnapshotWitnessSmallGroup& r,
                                  std::vector<std::shared_ptr<void>>& keep) {
  auto g = std::make_shared<WitnessSmallGroup>();
  g->Height = r.Height;
  for (const auto& wr : r.Witness) {
    SmallGroupRef ph;
    g->Witness.push_back(toWitness(wr, &ph));
    keep.push_back(std::move(ph));
  }
  if (r.BlockGroup) {
    auto bg = std::make_shared<Group>();
    bg->Height = r.BlockGroup->Height;
    for (const auto& br : r.BlockGroup->Blocks) {
      auto b = toBlock(br);
      // A Group holds its blocks by raw pointer, so keep becomes the sole owner of b. The pointer
      // has to be read before the move on the next step empties b.
      bg->Blocks.push_back(b.get());
      keep.push_back(std::move(b));
    }
    g->BlockGroup = std::move(bg);
  }
  g->IsBuildGroup = r.IsBuildGroup;
  g->tag = r.Tag;
  g->IsCount = r.IsCount;
  return g;
}

// Fills the member records field by field instead of calling toSnapshotWitness, so Block,
// SleepTime and SmallGroupHeight keep their defaults. With no big group the record holds nothing
// but the key of w.
protos::SnapshotWitnessBigGroup toSnapshotWitnessBigGroupV2(const Witness& w) {
  protos::SnapshotWitnessBigGroup r;
  if (w.WitnessBigGroup) {
    for (const auto& m : w.WitnessBigGroup->Witnesses) {
      if (!m) continue;
      protos::SnapshotWitness s;
      if (m->Addr) s.Addr = Str(*m->Addr);
      s.Puk = m->Puk;
      s.Score = m->Score;
      s.CommunityVotes = toSnapshotVoteScores(m->CommunityVotes);
      s.Votes = toSnapshotVoteScores(m->Votes);
      s.VoteNum = m->VoteNum;
      s.BlockHeight = m->BlockHeight;
      s.CreateBlockTime = m->CreateBlockTime;
      s.CheckIsMining = m->CheckIsMining;
      s.SignExist = m->SignExist;
      s.CreateTime = std::chrono::duration_cast<std::chrono::seconds>(m->createTime).count();
      // The same witness written by toSnapshotWitness gets the same text, so records of one object
      // can be matched within a snapshot.
      s.PtrAddr = PtrAddr(m.get());
      r.Witnesses.push_back(std::move(s));
    }
    // Backups are reduced to their address and creation time, with SleepTime set to a fixed 1 and
    // not read from b. They get no PtrAddr, so they can be matched by address and time but not by
    // identity.
    for (const auto& b : w.WitnessBigGroup->WitnessBackup) {
      if (!b) continue;
      protos::SnapshotWitness s;
      if (b->Addr) s.Addr = Str(*b->Addr);
      s.CreateBlockTime = b->CreateBlockTime;
      s.SleepTime = 1;
      r.WitnessBackup.push_back(std::move(s));
    }
  }
  // Done even when w has no big group, so Keys is not empty in a record made here.
  r.Keys.push_back(witnessKey(w));
  return r;
}

// Members and backups both pass through toWitness, so each of them brings a placeholder group into
// keep: four members and two backups add six. The record's Keys are not read here; linking
// witnesses to the group is up to the caller.
std::shared_ptr<WitnessBigGroup> toWitnessBigGroup(const protos::SnapshotWitnessBigGroup& r,
                                                   std::vector<std::shared_ptr<void>>& keep) {
  auto bg = std::make_shared<WitnessBigGroup>();
  for (const auto& m : r.Witnesses) {
    SmallGroupRef ph;
    bg->Witnesses.push_back(toWitness(m, &ph));
    keep.push_back(std::move(ph));
  }
  for (const auto& b : r.WitnessBackup) {
    SmallGroupRef ph;
    bg->WitnessBackup.push_back(toWitness(b, &ph));
    keep.push_back(std::move(ph));
  }
  return bg;
}

// The candidate list and the candidate map are written independently, so a candidate found in both
// appears as two records, and toWitnessBackup makes two separate objects from them.
protos::SnapshotWitnessBackup toSnapshotWitnessBackup(const WitnessBackup& b) {
  protos::SnapshotWitnessBackup r;
  for (const auto& w : b.witnesses)
    if (w) r.Witnesses.push_back(toSnapshotBackupWitness(*w));
  b.witnessesMap.Range([&](const std::string& k, const BackupWitnessRef& w) {
    if (w) r.WitnessesMap[k].emplace() = (toSnapshotBackupWitness(*w));
    return true;
  });
  // Converts maps of vote lists. A key with an empty list is kept, and null votes inside a list
  // become default records, as in toSnapshotVoteScores.
  auto arr = [](const SyncMap<std::string, std::vector<VoteScoreRef>>& m,
                std::map<std::string, record::runtime::Box<protos::VoteScoreArr>>& out) {
    m.Range([&](const std::string& k, const std::vector<VoteScoreRef>& l) {
      out[k].emplace().VoteScoreArr_ = toSnapshotVoteScores(l);
      return true;
    });
  };
  // Converts maps of single votes. Here a null vote drops its key, unlike in arr.
  auto one = [](const SyncMap<std::string, VoteScoreRef>& m,
                std::map<std::string, record::runtime::Box<protos::VoteScore>>& out) {
    m.Range([&](const std::string& k, const VoteScoreRef& v) {
      if (v) out[k].emplace() = (toSnapshotVoteScore(*v));
      return true;
    });
  };
  arr(b.VoteCommunity, r.VoteCommunity);
  one(b.VoteCommunityList, r.VoteCommunityList);
  arr(b.Vote, r.Vote);
  one(b.VoteList, r.VoteList);
  one(b.LightNode, r.LightNode);
  // The value type of the map selects the overload of syncmap2mapStringUint.
  r.Blacklist = syncmap2mapStringUint(b.Blacklist);
  return r;
}

// The new set is bound to chain by its constructor. The helpers arr and one mirror those of the
// writer, but take the empty boxes a record may hold: arr stores an empty list for them and one
// stores a null pointer.
std::unique_ptr<WitnessBackup> toWitnessBackup(const protos::SnapshotWitnessBackup& r,
                                               Chain* chain) {
  auto b = std::make_unique<WitnessBackup>(chain);
  for (const auto& w : r.Witnesses) b->witnesses.push_back(toBackupWitness(w));
  // Empty boxes are skipped here, so the candidate map gets no null entries from a record.
  for (const auto& [k, w] : r.WitnessesMap)
    if (w) b->witnessesMap.Store(k, toBackupWitness(*w));
  auto arr = [](const std::map<std::string, record::runtime::Box<protos::VoteScoreArr>>& m,
                SyncMap<std::string, std::vector<VoteScoreRef>>& out) {
    for (const auto& [k, l] : m)
      out.Store(k, l ? toVoteScores(l->VoteScoreArr_) : std::vector<VoteScoreRef>{});
  };
  auto one = [](const std::map<std::string, record::runtime::Box<protos::VoteScore>>& m,
                SyncMap<std::string, VoteScoreRef>& out) {
    for (const auto& [k, v] : m) out.Store(k, v ? toVoteScore(*v) : nullptr);
  };
  arr(r.VoteCommunity, b->VoteCommunity);
  one(r.VoteCommunityList, b->VoteCommunityList);
  arr(r.Vote, b->Vote);
  one(r.VoteList, b->VoteList);
  one(r.LightNode, b->LightNode);
  mapStringUint2syncmap(r.Blacklist, b->Blacklist);
  return b;
}

std::map<std::string, uint64_t> syncmap2mapStringUint(const SyncMap<std::string, uint64_t>& m) {
  std::map<std::string, uint64_t> out;
  m.Range([&](const std::string& k, uint64_t v) {
    out.emplace(k, v);
    return true;
  });
  return out;
}

// Widens 16-bit counts to 64 bits, so both kinds of map share one record type; the value itself
// does not change.
std::map<std::string, uint64_t> syncmap2mapStringUint(const SyncMap<std::string, uint16_t>& m) {
  std::map<std::string, uint64_t> out;
  m.Range([&](const std::string& k, uint16_t v) {
    out.emplace(k, v);
    return true;
  });
  return out;
}

// Adds to out or overwrites in it without clearing it first, so an exact copy of m needs an empty
// target.
void mapStringUint2syncmap(const std::map<std::string, uint64_t>& m,
                           SyncMap<std::string, uint64_t>& out) {
  for (const auto& [k, v] : m) out.Store(k, v);
}

void mapStringUint2syncmap(const std::map<std::string, uint64_t>& m,
                           SyncMap<std::string, uint16_t>& out) {
  // The narrowing wraps modulo 65536: 65535 is kept, 65537 becomes 1. Values written by the 16-bit
  // overload above always fit.
  for (const auto& [k, v] : m) out.Store(k, static_cast<uint16_t>(v));
}

// Writes one JSON object per class, mapping each item's key to its fields. The class number is
// cast to a signed key and cast back by toOtherDepositSyncMap; the largest unsigned value becomes
// -1 and returns unchanged.
std::map<int64_t, std::string> toSnapshotOtherDeposit(const OtherDeposit& d) {
  std::map<int64_t, std::string> out;
  d.byClass.Range([&](const uint64_t& cls, const std::shared_ptr<OtherDeposit::Items>& items) {
    if (!items) return true;
    // Sorting by key and writing into an ordered_json, which keeps insertion order, makes the text
    // independent of the order in which Range visits the items. Equal contents thus give equal
    // text.
    std::map<std::string, std::shared_ptr<TxItem>> sorted;
    items->Range([&](const std::string& k, const std::shared_ptr<TxItem>& it) {
      sorted.emplace(k, it);
      return true;
    });
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [k, it] : sorted) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      // Address bytes need not be valid UTF-8, so they are encoded. A missing item or empty
      // address is written as null, which makes the reader fall back to the entry's name as key.
      if (it && !it->Addr.empty())
        e["Addr"] = Base64(it->Addr.Bytes());
      else
        e["Addr"] = nullptr;
      e["Value"] = it ? it->Value : 0;
      e["Name"] = it ? it->Name : std::string();
      e["VoteType"] = it ? it->VoteType : 0;
      e["LockupHeight"] = it ? it->LockupHeight : 0;
      obj[k] = std::move(e);
    }
    try {
      // Names that are no UTF-8 (raw address bytes) are replaced; the entry's Addr keys it back.
      out.emplace(static_cast<int64_t>(cls),
                  obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (const std::exception&) {
    }
    return true;
  });
  return out;
}

// Accepts or drops each class as a whole: its items are collected in a new map, which is stored in
// out only when every entry was read. One malformed entry therefore discards its class but not the
// others.
void toOtherDepositSyncMap(const std::map<int64_t, std::string>& m, OtherDeposit& out) {
  for (const auto& [cls, text] : m) {
    // The last argument turns exceptions off, so bad text yields a discarded value that the next
    // check catches.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto items = std::make_shared<OtherDeposit::Items>();
    bool ok = true;
    for (const auto& [name, e] : j.items()) {
      if (!e.is_object()) {
        ok = false;
        break;
      }
      auto it = std::make_shared<TxItem>();
      std::string key = name;
      try {
        // A null or missing Addr is no string, so the item's address stays at its default and the
        // key stays the name.
        if (auto a = e.find("Addr"); a != e.end() && a->is_string()) {
          auto raw = Unbase64(a->get<std::string>());
          if (!raw) {
            ok = false;
            // Leaves the loop over the entries, not just the try block; with ok false nothing of
            // this class is stored.
            break;
          }
          it->Addr = Addr(*raw);
          // The decoded bytes replace the name as key, because the writer may have altered a name
          // that was not UTF-8.
          key = *raw;
        }
        // A missing field keeps the default of TxItem, while one of the wrong type, such as a
        // string for Value, throws and drops the class.
        if (auto v = e.find("Value"); v != e.end()) it->Value = v->get<uint64_t>();
        if (auto v = e.find("Name"); v != e.end()) it->Name = v->get<std::string>();
        if (auto v = e.find("VoteType"); v != e.end()) it->VoteType = v->get<uint16_t>();
        if (auto v = e.find("LockupHeight"); v != e.end()) it->LockupHeight = v->get<uint64_t>();
      } catch (const std::exception&) {
        ok = false;
        break;
      }
      items->Store(key, std::move(it));
    }
    if (ok) out.byClass.Store(static_cast<uint64_t>(cls), std::move(items));
  }
}

// Copies the small fields and a few maps directly, then the other maps as separate jobs that may
// run in parallel. Nothing here holds m still between fields, so a record of one single moment
// needs m to stay unchanged for the whole call.
protos::SnapshotBalanceManager toSnapshotBalanceManager(const BalanceManager& m,
                                                        const BalanceContext& ctx) {
  protos::SnapshotBalanceManager r;
  r.CountTotal = m.countTotal.load();
  if (m.nodeWitness) {
    auto& n = r.NodeWitness.emplace();
    n.Addr = Str(m.nodeWitness->Addr);
    n.Value = m.nodeWitness->Value;
    n.VoteType = m.nodeWitness->VoteType;
    n.Name = m.nodeWitness->Name;
    n.LockupHeight = m.nodeWitness->LockupHeight;
  }
  if (m.witnessBackup) r.WitnessBackup.emplace() = (toSnapshotWitnessBackup(*m.witnessBackup));
  r.OtherDeposit = toSnapshotOtherDeposit(m.otherDeposit);
  r.AddBlockNum = syncmap2mapStringUint(m.addBlockNum);
  r.AddBlockReward = syncmap2mapStringUint(m.addBlockReward);
  r.BlockIndex = syncmap2mapStringUint(m.blockIndex);
  r.LastDistributeHeight = m.lastDistributeHeight.load();
  {
    auto& g = r.TxAveGas.emplace();
    // Locking changes the mutex, which a const manager does not allow, hence the cast; the gas
    // values themselves are only read.
    auto& ring = const_cast<TxAveGas&>(m.txAveGas);
    // Keeps AllGas and Index from the same moment. The enclosing block releases the lock before
    // the jobs start.
    std::shared_lock lock(ring.mux);
    g.AllGas.assign(ring.AllGas.begin(), ring.AllGas.end());
    g.Index = ring.Index;
  }
  // Each task fills a field of its own.
  std::vector<std::function<void()>> jobs = {
      [&] { r.DepositWitness = Deposits(m.depositWitness); },
      [&] { r.DepositCommunity = Deposits(m.depositCommunity); },
      [&] { r.DepositLight = Deposits(m.depositLight); },
      [&] { r.DepositVote = Deposits(m.depositVote); },
      [&] { r.CommunityVote = syncmap2mapStringUint(m.communityVote); },
      [&] { r.LastVoteOp = syncmap2mapStringUint(m.lastVoteOp); },
      [&] { r.AddrReward = Amounts(m.addrReward); },
      [&] { r.DepositFreeGas = FreeGas(m.freeGasAddrSet); },
      [&] { r.WitnessRatio = syncmap2mapStringUint(m.witnessRatio); },
      [&] { r.WitnessVote = syncmap2mapStringUint(m.witnessVote); },
      [&] { r.WitnessRewardPool = Amounts(m.witnessRewardPool); },
      [&] { r.CommunityRewardPool = Amounts(m.communityRewardPool); },
      [&] { r.NameNetRewardPool = Amounts(m.nameNetRewardPool); },
      [&] { r.WitnessMapCommunitys = AddrLists(m.witnessMapCommunitys); },
      [&] { r.CommunityMapLights = AddrLists(m.communityMapLights); },
  };
  if (!ctx.Tasks) {
    for (auto& j : jobs) j();
    return r;
  }
  // Counts down once per job. The jobs refer to r, m and the job list by reference, so the
  // function may not return before all have finished. ctx.Tasks must therefore run every job
  // handed to it, or wait() would block forever.
  std::latch done(static_cast<std::ptrdiff_t>(jobs.size()));
  for (auto& j : jobs)
    ctx.Tasks([&j, &done] {
      j();
      done.count_down();
    });
  done.wait();
  return r;
}

// A null r is treated as an empty record, which still gives a usable manager with its own
// candidate set. The order matters twice: the candidate set comes before the manager, and the
// deposits come before the node's own witness entry.
std::unique_ptr<BalanceManager> toBalanceManager(const protos::SnapshotBalanceManager* r,
                                                 Chain* chain,
                                                 std::unique_ptr<WitnessBackup>& ownBackup,
                                                 services::TransactionManager* txManager,
                                                 event::EventBus* eventBus,
                                                 const BalanceContext& ctx) {
  static const protos::SnapshotBalanceManager kEmpty;
  const protos::SnapshotBalanceManager& rec = r ? *r : kEmpty;
  // Built first because the manager gets a plain pointer to it; ownBackup must stay alive as long
  // as the manager uses that pointer.
  ownBackup = toWitnessBackup(rec.GetWitnessBackup(), chain);
  auto m =
      std::make_unique<BalanceManager>(chain, ownBackup.get(), txManager, eventBus, rec.CountTotal);
  Deposits(rec.DepositWitness, m->depositWitness);
  Deposits(rec.DepositCommunity, m->depositCommunity);
  Deposits(rec.DepositLight, m->depositLight);
  Deposits(rec.DepositVote, m->depositVote);
  mapStringUint2syncmap(rec.WitnessVote, m->witnessVote);
  mapStringUint2syncmap(rec.CommunityVote, m->communityVote);
  mapStringUint2syncmap(rec.AddBlockNum, m->addBlockNum);
  mapStringUint2syncmap(rec.AddBlockReward, m->addBlockReward);
  mapStringUint2syncmap(rec.BlockIndex, m->blockIndex);
  mapStringUint2syncmap(rec.WitnessRatio, m->witnessRatio);
  mapStringUint2syncmap(rec.LastVoteOp, m->lastVoteOp);
  m->lastDistributeHeight = rec.LastDistributeHeight;
  Amounts(rec.WitnessRewardPool, m->witnessRewardPool);
  Amounts(rec.CommunityRewardPool, m->communityRewardPool);
  Amounts(rec.NameNetRewardPool, m->nameNetRewardPool);
  Amounts(rec.AddrReward, m->addrReward);
  AddrLists(rec.WitnessMapCommunitys, m->witnessMapCommunitys);
  AddrLists(rec.CommunityMapLights, m->communityMapLights);
  toOtherDepositSyncMap(rec.OtherDeposit, m->otherDeposit);
  FreeGas(rec.DepositFreeGas, m->freeGasAddrSet);
  if (rec.TxAveGas) {
    const auto& all = rec.TxAveGas->AllGas;
    // Stops at the shorter of the two: a record with 3 values sets the first 3 and leaves the
    // others as constructed, and surplus recorded values are ignored.
    for (size_t i = 0; i < all.size() && i < m->txAveGas.AllGas.size(); ++i)
      m->txAveGas.AllGas[i] = all[i];
    m->txAveGas.Index = rec.TxAveGas->Index;
  }
  // The node's own entry is derived from the restored depositWitness map under the coinbase
  // address, so it needs that map filled. Of the recorded NodeWitness only VoteType and
  // LockupHeight are used. Without a coinbase or a matching deposit, nodeWitness is not set here.
  std::optional<std::string> coinbase = ctx.Coinbase ? ctx.Coinbase() : std::nullopt;
  if (coinbase) {
    // Both checks are needed: the first for a missing key, the second for a key that Deposits
    // stored with a null pointer.
    if (auto d = m->depositWitness.Load(*coinbase); d && *d) {
      auto item = std::make_shared<TxItem>();
      const auto& nw = rec.GetNodeWitness();
      item->Addr = (*d)->SelfAddr;
      item->Value = (*d)->Value.load();
      item->Name = (*d)->Name;
      item->VoteType = static_cast<uint16_t>(nw.VoteType);
      item->LockupHeight = nw.LockupHeight;
      m->nodeWitness = std::move(item);
    }
  }
  return m;
}

}  // namespace wuzo_chain::mining::snapconv
