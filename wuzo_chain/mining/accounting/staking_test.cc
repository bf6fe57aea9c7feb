/*
 * Runs the deposit, vote, free-gas and NFT transactions, their builders and the witness backup
 * against a test node made with a manual clock. The helpers build a transaction from one-byte key
 * seeds, fill in the fields of its type and sign it last, so a field changed later no longer
 * matches the signature. A test then plants state in the balance manager or the level databases
 * and compares the text of the returned error, an empty text meaning success. Tables that plant
 * state make a new node for each row, so nothing leaks between rows. The builder and witness
 * backup tests mostly carry one node through a sequence, and there the order of steps matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock/testing/manual_clock.h"
#include "platform/crypto/ed25519.h"
#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_nft.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/mining/transaction/transaction_vote_inout.h"
#include "wuzo_chain/protos/history_item.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;

// Takes two hex digits per byte. The loop needs a full pair, so an odd last digit is dropped:
// "0aff1" gives the bytes 0x0a and 0xff. std::stoi throws on a pair that does not start with a hex
// digit.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The range is half open: Range(1, 27) gives the 26 bytes 1 to 26. The result is empty when from
// is not below to.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s.push_back(static_cast<char>(i));
  return s;
}

// Wraps the bytes as they come, with no key behind them and no length check here, so a test can
// use a one-letter address such as "u" where just a distinct map key is needed.
AddressCoin RawAddr(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// Gives the string form under which these tests key the maps of the balance manager and the
// witness backup, and which they append to database prefixes.
std::string AddrBytes(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

// The key whose seed is the byte repeated, as the test node's key store makes them.
struct Key {
  platform::crypto::Ed25519KeyPair kp;
  explicit Key(uint8_t seed) : kp(testing::KeyFromSeed(seed)) {}
  std::string Puk() const { return std::string(kp.publicKey.begin(), kp.publicKey.end()); }
  // A view into kp, not a copy, so the Key must outlive the span.
  std::span<const uint8_t> Prk() const { return kp.privateKey; }
};

// A frozen height of 0 leaves the value free at once; BalanceItemsAndHistory shows how a height at
// or above the counted block changes where the value goes.
Vout Out(uint64_t value, const AddressCoin& addr, uint64_t frozen = 0) {
  Vout v;
  v.Value = value;
  v.Address = addr;
  v.FrozenHeight = frozen;
  return v;
}

// Builds an unsigned transaction with a single input holding the public key of k. Fields of the
// concrete type T keep their defaults; the caller sets them and then calls Signed. The declared
// totals are stored apart from the lists, which lets a test falsify Vout_total alone.
template <class T>
std::shared_ptr<T> Make(uint64_t cls, const Key& k, uint64_t nonce, std::vector<Vout> outs,
                        uint64_t gas, uint64_t lock) {
  TxBase b;
  b.Type = cls;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = k.Puk();
  in.Nonce = BigInt::FromUint64(nonce);
  // The size has to be read before the next line moves outs away, after which its content is
  // unspecified.
  b.Vout_total = outs.size();
  b.Vout = std::move(outs);
  b.Gas = gas;
  b.LockHeight = lock;
  return std::make_shared<T>(std::move(b));
}

// Signs input 0 in place and returns the same pointer, so the caller's own variable is signed too.
// Clearing the hash first drops the id of an earlier signing, as happens when the golden test
// signs `rev` twice. GetSign's result is dereferenced unchecked, so k must be able to sign.
template <class T>
std::shared_ptr<T> Signed(std::shared_ptr<T> tx, const Key& k) {
  tx->Base().Hash.clear();
  tx->SetSign(0, *tx->GetSign(k.Prk(), 0));
  tx->BuildHash();
  return tx;
}

// The one amount a witness deposit may have: DepositCheck refuses both D - 1 and D + 1.
constexpr uint64_t D = cfg::Mining_deposit;

// Reads pairs of name and hex separated by white space. A file that cannot be opened gives an
// empty map, not an error, so the caller has to check for that. If a name occurs twice, the later
// value wins.
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/staking_txs.golden"));
  std::map<std::string, std::string> g;
  std::string name, hex;
  while (in >> name >> hex) g[name] = Unhex(hex);
  return g;
}

// No error becomes the empty string, so a table row can state success as "" and failure as the
// exact text.
std::string Text(const Error& e) { return e ? e.Text() : std::string(); }

// A node with the keys of seeds 1 (coinbase) to 3, and what the staking tests build on it.
struct Fixture {
  // The node is made from this clock, so it is declared first: members are built in order and
  // destroyed in reverse, and the clock outlasts the node.
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node;
  CacheTxLock locks;

  Fixture() {
    testing::TestNodeOptions o;
    o.seeds = {1, 2, 3};
    node = std::move(*testing::TestNode::Make(clock, clock, o));
  }
  const TxEnv& env() { return node->Env(); }
  BalanceManager& bm() { return *node->LongChain().Balance; }
  WitnessBackup& wb() { return *node->LongChain().WitnessBackup; }
  AddressCoin addr(uint8_t seed) { return node->Keystore().Addr(seed); }
  // Builders taken from one fixture share its locks, so a transaction built earlier still holds
  // its amount when the next one is built. A test that wants no pending transactions makes its own
  // CacheTxLock instead.
  TxBuilder builder() { return TxBuilder{env(), locks, nullptr}; }
  // Stores the witness deposit in the balance manager alone. The level database is not written, so
  // a test of a rule that reads it there has to call SetDepositWitnessAddr as well.
  void deposit(uint8_t seed, uint64_t value) {
    auto d = std::make_shared<DepositInfo>();
    d->SelfAddr = addr(seed);
    d->Value = value;
    bm().depositWitness.Store(AddrBytes(addr(seed)), d);
  }
};

// A signed deposit of key `from` naming the witness key `witness`, its output to the witness's
// address unless `to` says otherwise.
std::shared_ptr<Tx_deposit_in> DepositIn(Fixture& f, uint8_t from, uint8_t witness,
                                         uint64_t value = D, uint16_t rate = 5,
                                         const AddressCoin* to = nullptr) {
  Key k(from);
  auto t = Make<Tx_deposit_in>(cfg::Wallet_tx_type_deposit_in, k, 1,
                               {Out(value, to ? *to : f.addr(witness))}, 1000, 400);
  // The input carries the sender's key, while this field carries the witness's. The output address
  // has to be the one made from this key, which is what the `to` argument breaks on purpose.
  t->Puk = Key(witness).Puk();
  t->Rate = rate;
  t->SetPayload("wit");
  return Signed(t, k);
}

// Signed by the key that holds the deposit, with the value going back to that key's address.
// Passing `to` sends it elsewhere for the mismatch case, and `frozen` sets the height until which
// the value stays locked.
std::shared_ptr<Tx_deposit_out> DepositOut(Fixture& f, uint8_t from, uint64_t value = D,
                                           uint64_t frozen = 0, const AddressCoin* to = nullptr) {
  Key k(from);
  auto t = Make<Tx_deposit_out>(cfg::Wallet_tx_type_deposit_out, k, 1,
                                {Out(value, to ? *to : f.addr(from), frozen)}, 1000, 400);
  return Signed(t, k);
}

// Names the key and address of seed 1 whoever signs, so a `from` other than 1 gives a signer that
// does not match the record. The default rate of 9 is the one the valid records hold.
std::shared_ptr<Tx_revoke_deposit_out> Revoke(Fixture& f, uint8_t from, std::string rid,
                                              uint64_t value = D, uint16_t rate = 9) {
  Key k(from);
  auto t = Make<Tx_revoke_deposit_out>(cfg::Wallet_tx_type_revoke_deposit_out, k, 1,
                                       {Out(value, f.addr(1))}, 1000, 400);
  t->Puk = Key(1).Puk();
  t->Rate = rate;
  t->RevokeId = std::move(rid);
  return Signed(t, k);
}

// Plants the record of a counted withdrawal under its id, which is what a revoke is checked
// against. The ASSERT leaves just this helper when it fails, not the calling test, and it needs
// the void return type.
void StoreRevokeRecord(Fixture& f, const std::string& rid, int32_t type, const AddressCoin& a,
                       uint64_t value, uint32_t rate) {
  protos::RevokeDepositInfo r;
  // The codes used in these tests are 1 for a witness withdrawal, 2 for a community, 3 for a light
  // node and 4 for a vote.
  r.Type = type;
  r.Hash = rid;
  r.Addr = AddrBytes(a);
  r.Value = value;
  r.Rate = rate;
  r.FrozenHeight = 900;
  ASSERT_FALSE(f.node->LevelDB().Set(RevokeInfoKey(rid), *r.Marshal()));
}

// Keys, nonces, gas and lock heights are all fixed, and Ed25519 signatures are deterministic, so
// even the signature can be compared byte for byte with the stored one. Any change in field order
// or encoding shows up here.
TEST(StakingTx, BytesSignatureAndIdMatchTheGenerator) {
  auto g = Golden();
  // Without this check an unreadable file would show as a long list of mismatches, since g[...]
  // below makes an empty entry for a missing name.
  ASSERT_FALSE(g.empty());
  // Two 26-byte addresses with no byte in common, 1 to 26 and 101 to 126, so swapping two address
  // fields changes the encoded bytes.
  const AddressCoin a = RawAddr(Range(1, 27));
  const AddressCoin b = RawAddr(Range(101, 127));
  Key k(0x44);
  auto in = Make<Tx_deposit_in>(cfg::Wallet_tx_type_deposit_in, k, 5, {Out(D, a)}, 1000, 301);
  in->Puk = k.Puk();
  in->Rate = 7;
  in->SetPayload("node-a");
  auto out =
      Make<Tx_deposit_out>(cfg::Wallet_tx_type_deposit_out, k, 6, {Out(D, a, 900)}, 1000, 302);
  auto rev = Make<Tx_revoke_deposit_out>(cfg::Wallet_tx_type_revoke_deposit_out, k, 7, {Out(D, b)},
                                         1000, 303);
  rev->Puk = k.Puk();
  rev->Rate = 9;
  // A 40-byte id: eight bytes for the number 3 and then the 32 bytes 0 to 31. The vote revoke and
  // the NFT below reuse it.
  rev->RevokeId = utils::Uint64ToBytes(3) + Range(0, 32);
  rev->SetPayload("node-a");
  Key kv(0x55);
  auto vin =
      Make<Tx_vote_in>(cfg::Wallet_tx_type_vote_in, kv, 9, {Out(cfg::Mining_vote, a)}, 1000, 304);
  vin->Vote = b;
  vin->VoteType = 1;
  vin->Rate = 20;
  vin->SetPayload("community");
  auto vout =
      Make<Tx_vote_out>(cfg::Wallet_tx_type_vote_out, kv, 10, {Out(600, a, 1200)}, 1000, 305);
  vout->Vote = b;
  vout->VoteType = 2;
  // This type pairs with the class constant that ends in revoke_vote_out; RevokeVoteCheck pairs
  // them the same way.
  auto rvote = Make<Tx_revoke_vote_in>(cfg::Wallet_tx_type_revoke_vote_out, kv, 11, {Out(600, a)},
                                       1000, 306);
  rvote->Vote = b;
  rvote->VoteType = 2;
  rvote->RevokeId = rev->RevokeId;
  rvote->SetPayload("light");
  Key kf(0x66);
  // No outputs here: the amount is held in the Deposit field and not in a Vout, so Vout_total is
  // 0.
  auto fg = Make<Tx_DepositFreeGas>(cfg::Wallet_tx_type_deposit_free_gas, kf, 12, {}, 1000, 307);
  fg->DepositAddress = b;
  fg->Deposit = cfg::FreeGasDeposit;
  Key kn(0x77);
  auto nft = Make<Tx_nft>(cfg::Wallet_tx_type_nft, kn, 13, {}, 700, 308);
  nft->NFT_ID = rev->RevokeId;
  nft->NFT_Owner = b;
  nft->NFT_name = "Cat";
  nft->NFT_symbol = "CAT";
  nft->NFT_resources = "ipfs://c";
  // Signing happens while this list is built, after the last field was set. As Signed works in
  // place, `in`, `rev` and the others are also signed for the JSON checks after the loop.
  for (auto [name, tx] :
       std::vector<std::pair<std::string, TxRef>>{{"deposit_in", Signed(in, k)},
                                                  {"deposit_out", Signed(out, k)},
                                                  {"revoke_deposit_out", Signed(rev, k)},
                                                  {"vote_in", Signed(vin, kv)},
                                                  {"vote_out", Signed(vout, kv)},
                                                  {"revoke_vote_in", Signed(rvote, kv)},
                                                  {"deposit_free_gas", Signed(fg, kf)},
                                                  {"nft", Signed(nft, kn)}}) {
    // Puts the transaction's name into each failure message, since the same expectations run for
    // eight types.
    SCOPED_TRACE(name);
    EXPECT_EQ(utils::Hex(*tx->GetWaitSign(0)), utils::Hex(g[name + ".sign_bytes"]));
    EXPECT_EQ(utils::Hex(tx->GetVin()[0].Sign), utils::Hex(g[name + ".sign"]));
    EXPECT_EQ(utils::Hex(tx->Serialize()), utils::Hex(g[name + ".tx_bytes"]));
    EXPECT_EQ(utils::Hex(tx->GetHash()), utils::Hex(g[name + ".id"]));
    // The record gives back the same transaction, class 48 through the registered maker.
    auto bytes = tx->Proto();
    ASSERT_TRUE(bytes);
    auto parsed = ParseTxBaseProto(tx->Class(), &*bytes);
    ASSERT_TRUE(parsed) << Text(parsed.error());
    (*parsed)->BuildHash();
    // The parsed transaction builds its id from its own fields, so a field that the id covers and
    // the record lost would make the two ids differ.
    EXPECT_EQ(utils::Hex((*parsed)->GetHash()), utils::Hex(tx->GetHash()));
  }
  // Made just for the environment that GetVOJSON needs; the byte comparisons above run without a
  // node.
  Fixture f;
  auto vo = Signed(rev, k)->GetVOJSON(f.env());
  EXPECT_EQ(vo["puk"], utils::Hex(k.Puk()));
  EXPECT_EQ(vo["rid"], utils::Hex(rev->RevokeId));
  EXPECT_EQ(in->GetVOJSON(f.env())["puk"], utils::Hex(k.Puk()));
  auto vvo = rvote->GetVOJSON(f.env());
  EXPECT_EQ(vvo["vote"], b.B58String());
  EXPECT_EQ(vvo["votetype"], 2);
  EXPECT_EQ(vvo["rid"], utils::Hex(rev->RevokeId));
  EXPECT_EQ(vin->GetVOJSON(f.env())["rate"], 20);
  EXPECT_EQ(fg->GetVOJSON(f.env())["deposit"], cfg::FreeGasDeposit);
  EXPECT_EQ(fg->GetVOJSON(f.env())["deposit_address"], b.B58String());
  auto nvo = nft->GetVOJSON(f.env());
  EXPECT_EQ(nvo["NFT_ID"], utils::Hex(nft->NFT_ID));
  EXPECT_EQ(nvo["NFT_resources"], "ipfs://c");
  // With no outputs the spend is the gas alone, 700.
  EXPECT_EQ(nft->GetSpend(), 700u);
}

// Each row departs from a valid deposit of seed 1 for the witness of seed 2, either in the
// transaction or in the node's state. Error texts are compared letter for letter.
TEST(StakingTx, DepositCheck) {
  struct Case {
    std::string name;
    std::function<TxRef(Fixture&)> tx;
    std::function<void(Fixture&)> state;
    std::string want;
  };
  // Changes a deposit that is already signed and does not sign it again. Rows with a cut key, a
  // zero nonce or two declared outputs still expect their own error, so those checks are reported
  // ahead of the signature. The row that sets rate 6, an allowed rate, passes them and ends at
  // "Signature error".
  auto withPuk = [](auto change) {
    return [change](Fixture& f) -> TxRef {
      auto t = DepositIn(f, 1, 2);
      change(*t);
      return t;
    };
  };
  // The limits are tried from both sides: rates 0 and 100 pass, 101 and the largest 16-bit value
  // fail, and the amount may miss D by not even one unit. An amount of 0 has an error of its own,
  // not the one for a wrong deposit.
  std::vector<Case> cases = {
      {"valid", [](Fixture& f) { return DepositIn(f, 1, 2); }, nullptr, ""},
      {"rate 0", [](Fixture& f) { return DepositIn(f, 1, 2, D, 0); }, nullptr, ""},
      {"rate 100", [](Fixture& f) { return DepositIn(f, 1, 2, D, 100); }, nullptr, ""},
      {"rate 101", [](Fixture& f) { return DepositIn(f, 1, 2, D, 101); }, nullptr,
       "reward rate error"},
      {"rate 65535", [](Fixture& f) { return DepositIn(f, 1, 2, D, 65535); }, nullptr,
       "reward rate error"},
      {"one unit below", [](Fixture& f) { return DepositIn(f, 1, 2, D - 1); }, nullptr,
       "deposit shoud be:100000000000000"},
      {"one unit above", [](Fixture& f) { return DepositIn(f, 1, 2, D + 1); }, nullptr,
       "deposit shoud be:100000000000000"},
      {"zero", [](Fixture& f) { return DepositIn(f, 1, 2, 0); }, nullptr,
       "Transfer amount cannot be 0"},
      {"puk not making the output",
       [](Fixture& f) {
         // Needs a name because DepositIn takes a pointer. The address is copied into the output
         // before DepositIn returns, so the local may end with the lambda.
         AddressCoin a3 = f.addr(3);
         return DepositIn(f, 1, 2, D, 5, &a3);
       },
       nullptr, "tx check fail"},
      {"malformed output",
       [](Fixture& f) {
         // A real address cut by its last byte, so that its length is what is wrong.
         auto bytes = f.addr(2).Bytes();
         bytes.pop_back();
         AddressCoin cut(bytes);
         return DepositIn(f, 1, 2, D, 5, &cut);
       },
       nullptr, "tx check fail"},
      {"31-byte puk", withPuk([](Tx_deposit_in& t) { t.Puk.pop_back(); }), nullptr,
       "tx check fail"},
      {"output is a community", [](Fixture& f) { return DepositIn(f, 1, 2); },
       [](Fixture& f) {
         // An empty DepositInfo is enough, since the presence of the address in the map is what
         // makes it a community.
         f.bm().depositCommunity.Store(AddrBytes(f.addr(2)), std::make_shared<DepositInfo>());
       },
       "tx check fail"},
      {"output already a witness", [](Fixture& f) { return DepositIn(f, 1, 2); },
       [](Fixture& f) { f.deposit(2, D); }, "tx check fail"},
      {"sender is a light node", [](Fixture& f) { return DepositIn(f, 1, 2); },
       [](Fixture& f) {
         // This role belongs to the sender, seed 1, not to the output address, and that gives a
         // different error from the two rows above.
         f.bm().depositLight.Store(AddrBytes(f.addr(1)), std::make_shared<DepositInfo>());
       },
       "error role type"},
      {"nonce 0", withPuk([](Tx_deposit_in& t) { t.GetVin()[0].Nonce = BigInt(); }), nullptr,
       "nonce is nil"},
      {"declares two outputs", withPuk([](Tx_deposit_in& t) { t.Base().Vout_total = 2; }), nullptr,
       "vout too much"},
      {"signature", withPuk([](Tx_deposit_in& t) { t.Rate = 6; }), nullptr, "Signature error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // State goes in before the transaction is built and checked, because CheckSign judges against
    // the state at the time of the call.
    if (c.state) c.state(f);
    EXPECT_EQ(Text(c.tx(f)->CheckSign(f.env())), c.want);
  }
}

// The verdict follows from the recorded deposit and the output. With no record, or with an output
// to seed 3 while seed 2 holds the deposit, the deposit counts as missing; with the right address
// but D - 1, the amount is what is refused.
TEST(StakingTx, WithdrawalCheckReadsTheRecordedDepositOnEveryNode) {
  struct Case {
    std::string name;
    bool recorded;
    uint64_t value;
    uint8_t to;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"valid", true, D, 2, ""},
           {"no deposit", false, D, 2, "deposit not exist"},
           {"another output address", true, D, 3, "deposit not exist"},
           {"another value", true, D - 1, 2, "deposit shoud be:100000000000000"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.recorded) f.deposit(2, D);
    AddressCoin to = f.addr(c.to);
    // Seed 2 is this node's own key: the verdict is the same as for any other.
    EXPECT_EQ(Text(DepositOut(f, 2, c.value, 0, &to)->CheckSign(f.env())), c.want);
  }
}

TEST(StakingTx, RevokeCheck) {
  // Forty bytes long, eight for the number and 32 of 'r'. The malformed row cuts the first byte
  // and leaves 39.
  const std::string rid = utils::Uint64ToBytes(3) + std::string(32, 'r');
  struct Case {
    std::string name;
    int32_t type;  // 0: no record
    uint64_t recValue;
    // Wider than the 16-bit rate of the transaction. The value 65536 + 9 is 0x10009, whose low 16
    // bits are 9, so it matches Revoke's default rate and passes.
    uint32_t recRate;
    uint8_t signer;
    std::string rid;
    bool senderHasRole;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"valid", 1, D, 9, 1, rid, false, ""},
           {"rate above 16 bits matches its low bits", 1, D, 65536 + 9, 1, rid, false, ""},
           {"empty rid", 1, D, 9, 1, "", false, "missing rid"},
           {"39-byte rid", 1, D, 9, 1, rid.substr(1), false, "tx check fail"},
           {"no record", 0, D, 9, 1, rid, false, "mismatched revoke"},
           {"vote withdrawal", 4, D, 9, 1, rid, false, "mismatched revoke"},
           {"community withdrawal", 2, D, 9, 1, rid, false, "mismatched revoke"},
           {"amount", 1, D - 1, 9, 1, rid, false, "mismatched amount"},
           {"other signer", 1, D, 9, 2, rid, false, "mismatched vin"},
           {"rate", 1, D, 8, 1, rid, false, "mismatched rate"},
           {"sender has a role", 1, D, 9, 1, rid, true, "error role type"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The record always goes under the full id and names seed 1, whatever id and signer the row
    // uses. A row with a bad id therefore fails on the transaction's side, and signer 2 fails
    // because the record names someone else.
    if (c.type) StoreRevokeRecord(f, rid, c.type, f.addr(1), c.recValue, c.recRate);
    // Revoking a withdrawal makes the key a witness again, so a sender that already holds a
    // deposit is refused.
    if (c.senderHasRole) f.deposit(1, D);
    EXPECT_EQ(Text(Revoke(f, c.signer, c.rid)->CheckSign(f.env())), c.want);
  }
}

// CheckRepeatedTx returns true when the transaction may stand beside the listed ones. The answer
// depends on the list and also on stored state, as the deposit and withdrawal parts show.
TEST(StakingTx, RepeatRules) {
  Fixture f;
  auto d1 = DepositIn(f, 1, 2), d2 = DepositIn(f, 3, 2), d3 = DepositIn(f, 1, 3);
  // The verdict is dropped on purpose; just the repeat rules are under test here.
  for (auto& t : {d1, d2, d3}) (void)t->CheckSign(f.env());
  EXPECT_TRUE(d1->CheckRepeatedTx({}));
  // Seeds 1 and 3 both deposit for the witness of seed 2, so a different sender does not help.
  EXPECT_FALSE(d2->CheckRepeatedTx({d1}));
  // Same sender as d1 but another witness, which is no conflict yet. The same call is made again
  // below with changed state and then fails.
  EXPECT_TRUE(d3->CheckRepeatedTx({d1}));
  // The other deposit's address already holds a deposit.
  ASSERT_FALSE(SetDepositWitnessAddr(f.node->LevelTempDB(), f.addr(2), D));
  EXPECT_FALSE(d3->CheckRepeatedTx({d1}));

  // These lean on the deposit stored above for seed 2. It is what lets w3 pass beside w1, while w1
  // beside w3 fails because nothing is stored for seed 3.
  auto w1 = DepositOut(f, 2), w2 = DepositOut(f, 2, D, 50), w3 = DepositOut(f, 3);
  for (auto& t : {w1, w2, w3}) (void)t->CheckSign(f.env());
  // The two withdrawals differ just in their frozen height, and that does not make them distinct.
  EXPECT_FALSE(w2->CheckRepeatedTx({w1}));
  EXPECT_TRUE(w3->CheckRepeatedTx({w1}));
  // The other withdrawal's sender holds no deposit.
  EXPECT_FALSE(w1->CheckRepeatedTx({w3}));

  auto r1 = Revoke(f, 1, "a"), r2 = Revoke(f, 1, "b");
  for (auto& t : {r1, r2}) (void)t->CheckSign(f.env());
  // Different revoke ids do not separate the two: both would register the key of seed 1.
  EXPECT_FALSE(r2->CheckRepeatedTx({r1}));
}

// AddItems maps an address to amounts by height. Key 0 holds what changes the free balance at
// once, and any other key is the frozen height of the amount stored under it.
TEST(StakingTx, BalanceItemsAndHistory) {
  Fixture f;
  auto sender = AddrBytes(f.addr(1));
  auto d = DepositIn(f, 1, 2);
  // At block 1 a deposit moves nothing, while from a later block such as 5 it takes the value and
  // the gas together.
  EXPECT_TRUE(d->CountTxItemsNew(f.env(), 1).AddItems.empty());
  auto m = d->CountTxItemsNew(f.env(), 5);
  EXPECT_EQ(m.AddItems[sender], (std::map<uint64_t, int64_t>{{0, -int64_t(D + 1000)}}));
  EXPECT_EQ(m.Nonce[sender], BigInt::FromUint64(1));

  auto w2 = AddrBytes(f.addr(2));
  // The deposit comes back and the gas goes out in one free amount, D - 1000.
  m = DepositOut(f, 2, D, 0)->CountTxItemsNew(f.env(), 20);
  EXPECT_EQ(m.AddItems[w2], (std::map<uint64_t, int64_t>{{0, int64_t(D) - 1000}}));
  // Frozen beyond the block: the value returns through its pending record.
  m = DepositOut(f, 2, D, 30)->CountTxItemsNew(f.env(), 20);
  EXPECT_EQ(m.AddItems[w2], (std::map<uint64_t, int64_t>{{0, -1000}}));
  // The boundary case: a frozen height equal to the block is still listed here under its own key,
  // 20, while 30 at block 20 leaves just the gas.
  m = DepositOut(f, 2, D, 20)->CountTxItemsNew(f.env(), 20);
  EXPECT_EQ(m.AddItems[w2], (std::map<uint64_t, int64_t>{{0, -1000}, {20, int64_t(D)}}));

  auto r = Revoke(f, 1, "x");
  EXPECT_TRUE(r->CountTxItemsNew(f.env(), 1).AddItems.empty());
  // Just the gas is charged. The deposit is the value of the withdrawal being revoked, so it is
  // not taken from the free balance again.
  EXPECT_EQ(r->CountTxItemsNew(f.env(), 2).AddItems[sender],
            (std::map<uint64_t, int64_t>{{0, -1000}}));
}

TEST(StakingBuilder, DepositPassesItsCheckIsLockedAndSkipsTakenHeights) {
  Fixture f;
  // Sets the height from which lock heights are counted: the first one tried is 50 + 300 = 350.
  f.node->LongChain().SetCurrentBlock(50, "h");
  const AddressCoin payer = f.addr(1);
  // Exactly one deposit and its gas, so gas of 1000 fits and 1001 fails by a single unit.
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), payer, D + 1000));
  auto b = f.builder();
  EXPECT_EQ(Text(CreateTxDepositIn(b, D - 1, 1000, testing::kTestPassword, "w", 5).error()),
            "deposit shoud be:100000000000000");
  EXPECT_EQ(Text(CreateTxDepositIn(b, D, 1001, testing::kTestPassword, "w", 5).error()),
            "balance is not enough");
  EXPECT_FALSE(CreateTxDepositIn(b, D, 1000, "wrong", "w", 5));

  // The balance covers one deposit and b shares its locks between calls, so success here also
  // shows that the three refused calls above locked nothing.
  auto tx = CreateTxDepositIn(b, D, 1000, testing::kTestPassword, "w", 5);
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ(Text((*tx)->CheckSign(f.env())), "");
  EXPECT_EQ((*tx)->GetLockHeight(), 350u);
  // Value and gas are both held until the transaction is counted, since both leave the free
  // balance.
  EXPECT_EQ(f.locks.FindLockTotalByAddr(payer).first, D + 1000);
  EXPECT_EQ((*tx)->GetVin()[0].Nonce, BigInt::FromUint64(1));

  // The first height's id is stored: the next one is taken.
  std::string key(cfg::DBKEY_Block_tx);
  key.append((*tx)->GetHash());
  ASSERT_FALSE(f.node->LevelDB().Set(key, "x"));
  // With empty locks the first deposit is not pending, so the builder arrives at the same
  // transaction at 350, finds its id stored and moves on to 351.
  CacheTxLock fresh;
  TxBuilder again{f.env(), fresh, nullptr};
  auto second = CreateTxDepositIn(again, D, 1000, testing::kTestPassword, "w", 5);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->GetLockHeight(), 351u);

  // The signed bytes at 351 are a recorded replay: 352.
  ASSERT_FALSE(SaveSignedDigest(f.node->LevelTempDB(), payer, SignedDigestOf(**second), 100000));
  // Empty locks again, so the recorded digest is what rules out 351, not a pending transaction.
  CacheTxLock third;
  TxBuilder once{f.env(), third, nullptr};
  auto t3 = CreateTxDepositIn(once, D, 1000, testing::kTestPassword, "w", 5);
  ASSERT_TRUE(t3 && *t3);
  EXPECT_EQ((*t3)->GetLockHeight(), 352u);

  // The same deposit again beside the first, on the next nonce: the bytes it signs at 350 are
  // held by the pending first one, those at 351 are recorded, so 352.
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), payer, 2 * (D + 1000)));
  // b still holds D + 1000 for the first deposit, which is why the balance was doubled. The
  // pending one also takes nonce 1, so this one gets 2.
  auto t4 = CreateTxDepositIn(b, D, 1000, testing::kTestPassword, "w", 5);
  ASSERT_TRUE(t4 && *t4);
  EXPECT_EQ((*t4)->GetVin()[0].Nonce, BigInt::FromUint64(2));
  EXPECT_EQ((*t4)->GetLockHeight(), 352u);
}

TEST(StakingBuilder, WithdrawalAndRevoke) {
  Fixture f;
  const AddressCoin w = f.addr(1);
  auto b = f.builder();
  // An empty address is given, and at this point the node has no witness deposit to withdraw.
  EXPECT_EQ(Text(CreateTxDepositOut(b, "", 0, 1000, testing::kTestPassword, 90).error()),
            "deposit not exist");
  // Both the node's own witness item and the recorded deposit are set before the builder gets as
  // far as the balance, which is still 0 and cannot pay the gas.
  f.bm().nodeWitness = std::make_shared<TxItem>(TxItem{w, D, "w"});
  f.deposit(1, D);
  EXPECT_EQ(Text(CreateTxDepositOut(b, "", 0, 1000, testing::kTestPassword, 90).error()),
            "balance is not enough");
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), w, 2 * D));
  // The amount of 7 has no effect: a withdrawal takes out the whole deposit, so the output below
  // is D.
  auto out = CreateTxDepositOut(b, w.B58String(), 7, 1000, testing::kTestPassword, 90);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->GetVout()[0].Value, D);
  EXPECT_EQ((*out)->GetVout()[0].FrozenHeight, 90u);
  EXPECT_EQ(Text((*out)->CheckSign(f.env())), "");
  // Just the gas is locked. The value comes out of the deposit, not out of the free balance.
  EXPECT_EQ(f.locks.FindLockTotalByAddr(w).first, 1000u);

  // Counted below its frozen height, the withdrawal leaves a record the revoke names.
  f.bm().depositWitness.Delete(AddrBytes(w));
  // The id of the withdrawal serves as the revoke id. The deposit was deleted first, since a
  // sender that still has a role would be refused by the check.
  StoreRevokeRecord(f, (*out)->GetHash(), 1, w, D, 9);
  auto rev =
      CreateTxRevokeDepositOut(b, D, 1000, (*out)->GetHash(), testing::kTestPassword, "w", 9);
  ASSERT_TRUE(rev && *rev);
  EXPECT_EQ(Text((*rev)->CheckSign(f.env())), "");
  EXPECT_EQ((*rev)->GetVin()[0].Nonce, BigInt::FromUint64(2));
  // The gas of the withdrawal and of the revoke, 1000 each, as both are still pending; that is
  // also why the revoke has nonce 2.
  EXPECT_EQ(f.locks.FindLockTotalByAddr(w).first, 2000u);
}

// One node goes through deposit, repeated deposit, withdrawal and revoke, and each step starts
// from the candidate list the last one left.
TEST(WitnessBackup, CountWitnessOverDepositsAWithdrawalAndARevoke) {
  Fixture f;
  WitnessBackup& wb = f.wb();
  const AddressCoin a = f.addr(2), b = f.addr(3);
  auto name = [&](const AddressCoin& x) {
    auto v = f.node->LevelTempDB().Find(std::string(cfg::WitnessAddr) + AddrBytes(x));
    return v && *v && **v ? ***v : std::string("<none>");
  };
  // Stored before the deposit is counted, because a candidate takes its vote count from this map
  // when it is registered.
  f.bm().witnessVote.Store(AddrBytes(a), 42);

  auto da = DepositIn(f, 1, 2, D, 5);
  auto dB = DepositIn(f, 1, 3, D, 6);
  // Cleared after signing, which does no harm here: CountWitness is expected to count the deposit
  // without judging its signature. An empty payload leaves no stored name, as checked below.
  dB->SetPayload("");
  wb.CountWitness(f.env(), {da, dB});
  ASSERT_EQ(wb.GetBackupWitnessTotal(), 2u);
  EXPECT_EQ(*wb.GetAllWitness()[0]->Addr, a);
  EXPECT_EQ(wb.GetAllWitness()[0]->Score.load(), D);
  EXPECT_EQ(wb.GetAllWitness()[0]->VoteNum.load(), 42u);
  EXPECT_EQ(wb.GetAllWitness()[1]->VoteNum.load(), 0u);
  EXPECT_EQ(name(a), "wit");
  EXPECT_EQ(name(b), "<none>");
  EXPECT_EQ(f.bm().witnessRatio.Load(AddrBytes(a)), 5);
  EXPECT_TRUE(wb.haveWitness(b) && wb.FindWitness(b));

  // A second deposit adds nothing and keeps Score and VoteNum, but renames and re-rates.
  f.bm().witnessVote.Store(AddrBytes(a), 99);
  // The value is D - 5 and the vote map now says 99, so an entry rebuilt from either one would
  // show in Score or VoteNum. The expected values stay at D and 42.
  auto again = DepositIn(f, 1, 2, D - 5, 7);
  again->SetPayload("renamed");
  wb.CountWitness(f.env(), {again});
  EXPECT_EQ(wb.GetBackupWitnessTotal(), 2u);
  EXPECT_EQ(wb.GetAllWitness()[0]->Score.load(), D);
  EXPECT_EQ(wb.GetAllWitness()[0]->VoteNum.load(), 42u);
  EXPECT_EQ(name(a), "renamed");
  EXPECT_EQ(f.bm().witnessRatio.Load(AddrBytes(a)), 7);

  // The withdrawal drops the candidate, its blacklist count and its name.
  wb.Blacklist.Store(AddrBytes(a), 3);
  // Seed 2 withdraws its own deposit, so the candidate is found by the address of the key that
  // signs.
  wb.CountWitness(f.env(), {DepositOut(f, 2, D, 900)});
  EXPECT_EQ(wb.GetBackupWitnessTotal(), 1u);
  EXPECT_FALSE(wb.FindWitness(a) || wb.haveWitness(a));
  EXPECT_FALSE(wb.Blacklist.Load(AddrBytes(a)));
  EXPECT_EQ(name(a), "<none>");
  // One that is no candidate still loses its count and name.
  const AddressCoin c = f.addr(1);
  wb.Blacklist.Store(AddrBytes(c), 1);
  ASSERT_FALSE(f.node->LevelTempDB().Set(std::string(cfg::WitnessAddr) + AddrBytes(c), "n"));
  wb.CountWitness(f.env(), {DepositOut(f, 1)});
  EXPECT_EQ(wb.GetBackupWitnessTotal(), 1u);
  EXPECT_FALSE(wb.Blacklist.Load(AddrBytes(c)));
  EXPECT_EQ(name(c), "<none>");

  // The revoke registers its key again, at the end of the list.
  auto r = Revoke(f, 2, "x");
  // Revoke names seed 1 by default, so the key and the output address are both moved to seed 2.
  // They must agree, as the candidate is expected under address a.
  r->Puk = Key(2).Puk();
  r->GetVout()[0].Address = a;
  wb.CountWitness(f.env(), {r});
  ASSERT_EQ(wb.GetBackupWitnessTotal(), 2u);
  EXPECT_EQ(*wb.GetAllWitness()[1]->Addr, a);
  // The registration is new, so the vote count is read again and the 99 ignored by the repeated
  // deposit now appears.
  EXPECT_EQ(wb.GetAllWitness()[1]->VoteNum.load(), 99u);
  EXPECT_EQ(f.bm().witnessRatio.Load(AddrBytes(a)), 9);

  // Sorting by Less puts the most votes first.
  EXPECT_TRUE(wb.Less(1, 0));
  // Index 1 is a with 99 votes and index 0 is b with 0. After the swap a is at the front.
  wb.Swap(0, 1);
  EXPECT_EQ(*wb.GetAllWitness()[0]->Addr, a);
  EXPECT_EQ(wb.Len(), 2u);
}

// Type 1 lowers a community's backing of a witness, type 2 a voter's votes for a community and
// type 3 a light node's deposit; other types change nothing.
TEST(WitnessBackup, DelVote) {
  struct Case {
    std::string name;
    uint16_t type;
    // The amount taken away, not the amount that remains: a community at 100 lowered by 40 keeps
    // 60.
    uint64_t score;
    // Values expected afterwards. Votes reach the witness through the community: taking 10 from V
    // leaves V 20, C 40 and W 40. When C leaves altogether, W loses the 50 votes C brought and
    // falls to 0, while V keeps its own 30.
    uint64_t communityScores, communityVote, voterScores, witnessVotes, light;
    bool communityKept, voterKept, communityKeyKept;
  };
  // Community C backs witness W with deposit 100 and holds votes 30 (voter V) + 20 (voter U);
  // W's VoteNum is 50; light node L has 10.
  for (const Case& c : std::vector<Case>{
           {"community lowered", 1, 40, 60, 50, 30, 50, 10, true, true, true},
           {"community leaves", 1, 100, 0, 50, 30, 0, 10, false, true, false},
           {"vote lowered", 2, 10, 100, 40, 20, 40, 10, true, true, true},
           {"vote withdrawn", 2, 30, 100, 20, 0, 20, 10, true, false, true},
           {"light lowered", 3, 4, 100, 50, 30, 50, 6, true, true, true},
           {"type 0", 0, 10, 100, 50, 30, 50, 10, true, true, true},
           {"type 4", 4, 10, 100, 50, 30, 50, 10, true, true, true},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WitnessBackup& wb = f.wb();
    const AddressCoin w = f.addr(1), cm = f.addr(2), v = f.addr(3);
    const AddressCoin u = RawAddr("u"), l = RawAddr("l");
    // Has to precede CountWitness, which gives the new candidate its starting count of 50.
    f.bm().witnessVote.Store(AddrBytes(w), 50);
    wb.CountWitness(f.env(), {DepositIn(f, 2, 1)});
    // Witness is the side being backed, so it is W for a community's entry but the community
    // itself for a voter's entry.
    auto entry = [](AddressCoin wit, AddressCoin a, uint64_t s, uint64_t vote) {
      auto e = std::make_shared<VoteScore>();
      e->Witness = std::make_shared<AddressCoin>(wit);
      e->Addr = std::make_shared<AddressCoin>(a);
      e->Scores = s;
      e->Vote = vote;
      return e;
    };
    // The same object goes into the index by community and the list under its witness, so a change
    // made through one is seen through the other. The entry of V is shared in the same way.
    auto community = entry(w, cm, 100, 50);
    wb.VoteCommunityList.Store(AddrBytes(cm), community);
    wb.VoteCommunity.Store(AddrBytes(w), {community});
    auto voter = entry(cm, v, 30, 0);
    wb.VoteList.Store(AddrBytes(v), voter);
    wb.VoteList.Store(AddrBytes(u), entry(cm, u, 20, 0));
    // The list holds V and U, so it has two entries while V stays and one after V leaves.
    wb.Vote.Store(AddrBytes(cm), {voter, entry(cm, u, 20, 0)});
    auto light = entry({}, l, 10, 0);
    wb.LightNode.Store(AddrBytes(l), light);
    ASSERT_FALSE(
        f.node->LevelTempDB().Set(std::string(cfg::DB_community_addr_hash) + AddrBytes(cm), "c"));

    // Type 1 names the witness and the community. Types 0 and 4 get the same arguments as type 2,
    // so their unchanged values show that the type alone decides.
    const AddressCoin& target = c.type == 1 ? w : cm;
    const AddressCoin& who = c.type == 1 ? cm : (c.type == 3 ? l : v);
    wb.DelVote(f.env(), c.type, target, who, c.score);

    EXPECT_EQ(community->Scores.load(), c.communityScores);
    EXPECT_EQ(community->Vote.load(), c.communityVote);
    // Read through the pointer kept by the test, so the score can still be seen after the entry
    // has left the maps.
    EXPECT_EQ(voter->Scores.load(), c.voterScores);
    EXPECT_EQ(wb.GetAllWitness()[0]->VoteNum.load(), c.witnessVotes);
    EXPECT_EQ(light->Scores.load(), c.light);
    EXPECT_EQ(wb.haveCommunityList(cm) != nullptr, c.communityKept);
    // When the community leaves, the witness's list stays in the map and is empty, so
    // dereferencing the result of Load is valid in both cases.
    EXPECT_EQ(wb.VoteCommunity.Load(AddrBytes(w))->size(), c.communityKept ? 1u : 0u);
    EXPECT_EQ(wb.haveVoteList(v) != nullptr, c.voterKept);
    EXPECT_EQ(wb.haveVote(cm)->size(), c.voterKept ? 2u : 1u);
    auto key = f.node->LevelTempDB().Find(std::string(cfg::DB_community_addr_hash) + AddrBytes(cm));
    EXPECT_EQ(key && *key && **key, c.communityKeyKept);
  }
  // A light node brought to 0 leaves.
  Fixture f;
  // Just Scores is set: for a light node the amount is the whole of what decides whether it
  // leaves.
  auto e = std::make_shared<VoteScore>();
  e->Scores = 5;
  f.wb().LightNode.Store("l", e);
  f.wb().DelVote(f.env(), 3, {}, RawAddr("l"), 5);
  EXPECT_EQ(f.wb().haveLight(RawAddr("l")), nullptr);
}

// Roles as the counted state gives them: seed 2 a witness candidate, seed 3 a community under
// it; seed 1 takes the role each case names.
struct VoteFixture : Fixture {
  // Seed 2 becomes a candidate directly, without a deposit transaction. The community role of seed
  // 3 is written to the level database alone, so the balance manager has no entry for it.
  VoteFixture() {
    wb().addWitness(env(), Key(2).Puk(), D);
    (void)SetDepositCommunityAddr(node->LevelTempDB(), addr(3), cfg::Mining_vote);
  }
  // Writes the role to both places that hold it, the level database and the balance manager.
  void light(uint8_t seed) {
    (void)SetDepositLightAddr(node->LevelTempDB(), addr(seed), cfg::Mining_light_min);
    auto d = std::make_shared<DepositInfo>();
    d->Value = cfg::Mining_light_min;
    bm().depositLight.Store(AddrBytes(addr(seed)), d);
  }
  // Records the votes in both places as well. Storing again replaces the earlier entry, and a
  // value of 0 is used below to say that the votes are gone.
  void votes(uint8_t seed, uint8_t community, uint64_t value) {
    auto d = std::make_shared<DepositInfo>();
    d->WitnessAddr = addr(community);
    d->Value = value;
    bm().depositVote.Store(AddrBytes(addr(seed)), d);
    (void)SetDepositLightVoteValue(node->LevelTempDB(), addr(seed), addr(community), value);
  }
  // The community always backs the witness of seed 2.
  void community(uint8_t seed, uint64_t value) {
    auto d = std::make_shared<DepositInfo>();
    d->WitnessAddr = addr(2);
    d->Value = value;
    bm().depositCommunity.Store(AddrBytes(addr(seed)), d);
    (void)SetDepositCommunityAddr(node->LevelTempDB(), addr(seed), value);
  }
};

// Signed by seed 1 for its own address unless `signer` says otherwise.
std::shared_ptr<Tx_vote_in> VoteIn(Fixture& f, uint16_t type, uint64_t value, AddressCoin vote,
                                   uint16_t rate = 0) {
  Key k(1);
  auto t = Make<Tx_vote_in>(cfg::Wallet_tx_type_vote_in, k, 1, {Out(value, f.addr(1))}, 1000, 400);
  t->Vote = std::move(vote);
  t->VoteType = type;
  t->Rate = rate;
  return Signed(t, k);
}

// The output goes to seed 1 whoever signs, so signer 2 gives a withdrawal for an owner whose key
// did not sign it.
std::shared_ptr<Tx_vote_out> VoteOut(Fixture& f, uint16_t type, uint64_t value, AddressCoin vote,
                                     uint8_t signer = 1, uint64_t frozen = 0) {
  Key k(signer);
  auto t = Make<Tx_vote_out>(cfg::Wallet_tx_type_vote_out, k, 1, {Out(value, f.addr(1), frozen)},
                             1000, 400);
  t->Vote = std::move(vote);
  t->VoteType = type;
  return Signed(t, k);
}

// Several rows break two rules at once to fix which error comes first: a community's amount is
// judged before its rate, and a light node's stray target before its amount.
TEST(VoteTx, VoteInCheck) {
  struct Case {
    std::string name;
    std::function<void(VoteFixture&)> state;
    uint16_t type;
    uint64_t value;
    uint8_t target;  // 0: empty
    uint16_t rate;
    std::string want;
  };
  auto light = [](VoteFixture& f) { f.light(1); };
  for (const Case& c : std::vector<Case>{
           {"community", nullptr, 1, cfg::Mining_vote, 2, 100, ""},
           {"community rate 101", nullptr, 1, cfg::Mining_vote, 2, 101, "reward rate error"},
           {"community amount before rate", nullptr, 1, cfg::Mining_vote - 1, 2, 101,
            "tx vote amount error"},
           {"community of a non-witness", nullptr, 1, cfg::Mining_vote, 3, 0, "error role type"},
           {"community limit",
            [](VoteFixture& f) {
              // With 1000 entries present one more community is refused. The keys "0" to "999" are
              // no real addresses; they just make the map reach that size.
              for (int i = 0; i < 1000; i++) {
                f.bm().depositCommunity.Store(std::to_string(i), std::make_shared<DepositInfo>());
              }
            },
            1, cfg::Mining_vote, 2, 0, "community node limit overflow"},
           {"owner already light", light, 1, cfg::Mining_vote, 2, 0, "error role type"},
           {"vote", light, 2, 5, 3, 0, ""},
           {"vote with a rate", light, 2, 5, 3, 1, "reward rate error"},
           {"vote by no light node", nullptr, 2, 5, 3, 0, "error role type"},
           {"vote for a witness", light, 2, 5, 2, 0, "error role type"},
           {"vote again, same community",
            [](VoteFixture& f) {
              f.light(1);
              f.votes(1, 3, 7);
            },
            2, 5, 3, 0, ""},
           {"vote for a second community",
            [](VoteFixture& f) {
              // Seed 1 already votes for seed 2, which is made a community as well, so the vote
              // for seed 3 names a second one.
              f.light(1);
              f.votes(1, 2, 7);
              (void)SetDepositCommunityAddr(f.node->LevelTempDB(), f.addr(2), 1);
            },
            2, 5, 3, 0, "Cannot vote for multiple community nodes"},
           {"light", nullptr, 3, cfg::Mining_light_min, 0, 0, ""},
           {"light with a target, wrong amount", nullptr, 3, 5, 2, 0, "tx vote feild error"},
           {"light twice", light, 3, cfg::Mining_light_min, 0, 0, "error role type"},
           {"vote type 0", nullptr, 0, 5, 0, 0, "vote type error"},
           {"vote type 4", nullptr, 4, 5, 0, 0, "vote type error"},
       }) {
    SCOPED_TRACE(c.name);
    VoteFixture f;
    if (c.state) c.state(f);
    AddressCoin target = c.target ? f.addr(c.target) : AddressCoin();
    EXPECT_EQ(Text(VoteIn(f, c.type, c.value, target, c.rate)->CheckSign(f.env())), c.want);
  }
  // A target with one byte too many fails for its form, not for its role, although its first bytes
  // are those of a real witness.
  VoteFixture f;
  auto bytes = f.addr(2).Bytes();
  bytes.push_back(0);
  EXPECT_EQ(Text(VoteIn(f, 1, cfg::Mining_vote, AddressCoin(bytes))->CheckSign(f.env())),
            "tx check fail");
}

// A community or light-node withdrawal needs the recorded deposit, and a community cannot take out
// part of it. Votes can be withdrawn in part, up to the 100 held: 60 passes and 101 does not.
TEST(VoteTx, VoteOutCheck) {
  struct Case {
    std::string name;
    std::function<void(VoteFixture&)> state;
    uint16_t type;
    uint64_t value;
    uint8_t target;
    uint8_t signer;
    std::string want;
  };
  auto community = [](VoteFixture& f) { f.community(1, cfg::Mining_vote); };
  auto votes = [](VoteFixture& f) {
    f.light(1);
    f.votes(1, 3, 100);
  };
  for (const Case& c : std::vector<Case>{
           {"community", community, 1, cfg::Mining_vote, 2, 1, ""},
           {"community, part of it", community, 1, 5, 2, 1, "tx vote amount error"},
           {"community, no deposit", nullptr, 1, cfg::Mining_vote, 2, 1, "deposit not exist"},
           {"community, too soon",
            [](VoteFixture& f) {
              f.community(1, cfg::Mining_vote);
              f.node->LongChain().SetCurrentBlock(100010, "h");
              // At height 100010 the last operation was 100010 - 11 = 99999 blocks ago, one short
              // of the needed 100000.
              f.bm().lastVoteOp.Store(AddrBytes(f.addr(1)), 11);
            },
            1, cfg::Mining_vote, 2, 1, "cancel vote too often"},
           {"community, interval passed",
            [](VoteFixture& f) {
              f.community(1, cfg::Mining_vote);
              f.node->LongChain().SetCurrentBlock(100010, "h");
              // Now exactly 100000 blocks have passed, which is enough.
              f.bm().lastVoteOp.Store(AddrBytes(f.addr(1)), 10);
            },
            1, cfg::Mining_vote, 2, 1, ""},
           {"vote, part", votes, 2, 60, 3, 1, ""},
           {"vote, more than held", votes, 2, 101, 3, 1, "tx vote amount error"},
           {"vote, none", nullptr, 2, 60, 3, 1, "tx vote amount error"},
           {"light", [](VoteFixture& f) { f.light(1); }, 3, cfg::Mining_light_min, 0, 1, ""},
           {"light with a target", [](VoteFixture& f) { f.light(1); }, 3, cfg::Mining_light_min, 3,
            1, "tx vote feild error"},
           {"light, none", nullptr, 3, cfg::Mining_light_min, 0, 1, "deposit not exist"},
           {"signed by another key", community, 1, cfg::Mining_vote, 2, 2, "Signature error"},
           {"vote type 4", nullptr, 4, 5, 0, 1, "vote type error"},
       }) {
    SCOPED_TRACE(c.name);
    VoteFixture f;
    if (c.state) c.state(f);
    AddressCoin target = c.target ? f.addr(c.target) : AddressCoin();
    EXPECT_EQ(Text(VoteOut(f, c.type, c.value, target, c.signer)->CheckSign(f.env())), c.want);
  }
}

// Covers both halves of a block's bookkeeping for votes: which transactions of one owner may stand
// together, and what each moves in the balance.
TEST(VoteTx, RepeatRulesAndBalanceItems) {
  VoteFixture f;
  auto light1 = VoteIn(f, 3, cfg::Mining_light_min, {});
  auto light2 = VoteIn(f, 3, cfg::Mining_light_min, {});
  auto vote3 = VoteIn(f, 2, 5, f.addr(3));
  for (auto& t : {light1, light2, vote3}) (void)t->CheckSign(f.env());
  EXPECT_TRUE(light1->CheckRepeatedTx({}));
  EXPECT_FALSE(light2->CheckRepeatedTx({light1}));
  // A vote beside a light-node registration of its owner does not conflict.
  EXPECT_TRUE(vote3->CheckRepeatedTx({light1}));
  // The same owner votes for two different targets in one set. That breaks the rule of a single
  // community even though neither vote is stored yet.
  auto vote2 = VoteIn(f, 2, 5, f.addr(2));
  (void)vote2->CheckSign(f.env());
  EXPECT_FALSE(vote2->CheckRepeatedTx({vote3}));
  // A type outside 1 to 3 does not count as a repeat here; VoteInCheck shows that it is CheckSign
  // that refuses it.
  auto odd = VoteIn(f, 4, 5, {});
  (void)odd->CheckSign(f.env());
  EXPECT_TRUE(odd->CheckRepeatedTx({light1}));

  f.light(1);
  f.votes(1, 3, 100);
  // The withdrawals are summed against the 100 votes held: 60 + 50 = 110 is too much, while 60 +
  // 40 = 100 just fits.
  auto o60 = VoteOut(f, 2, 60, f.addr(3)), o50 = VoteOut(f, 2, 50, f.addr(3)),
       o40 = VoteOut(f, 2, 40, f.addr(3));
  for (auto& t : {o60, o50, o40}) (void)t->CheckSign(f.env());
  EXPECT_TRUE(o60->CheckRepeatedTx({}));
  EXPECT_FALSE(o50->CheckRepeatedTx({o60}));
  EXPECT_TRUE(o40->CheckRepeatedTx({o60}));
  // Two withdrawals of one light deposit: the second is a repeat (the votes gone first).
  f.votes(1, 3, 0);
  auto l1 = VoteOut(f, 3, cfg::Mining_light_min, {}), l2 = VoteOut(f, 3, cfg::Mining_light_min, {});
  for (auto& t : {l1, l2}) (void)t->CheckSign(f.env());
  EXPECT_TRUE(l1->CheckRepeatedTx({}));
  EXPECT_FALSE(l2->CheckRepeatedTx({l1}));

  const std::string owner = AddrBytes(f.addr(1));
  // Counted at block 1 already, unlike a witness deposit, which moves nothing there.
  auto m = VoteIn(f, 3, cfg::Mining_light_min, {})->CountTxItemsNew(f.env(), 1);
  EXPECT_EQ(m.AddItems[owner],
            (std::map<uint64_t, int64_t>{{0, -int64_t(cfg::Mining_light_min + 1000)}}));
  m = VoteOut(f, 2, 60, f.addr(3), 1, 20)->CountTxItemsNew(f.env(), 20);
  EXPECT_EQ(m.AddItems[owner], (std::map<uint64_t, int64_t>{{0, -1000}, {20, 60}}));
  // One block further than the case above: frozen at 21 and counted at 20, the 60 is left out and
  // just the gas remains.
  m = VoteOut(f, 2, 60, f.addr(3), 1, 21)->CountTxItemsNew(f.env(), 20);
  EXPECT_EQ(m.AddItems[owner], (std::map<uint64_t, int64_t>{{0, -1000}}));
}

TEST(VoteTx, RevokeVoteCheck) {
  const std::string rid = utils::Uint64ToBytes(8) + std::string(32, 'v');
  struct Case {
    std::string name;
    // The record's code is not the vote type: a community has vote type 1 and code 2, a vote has
    // type 2 and code 4, and code 3 stands for a light node. Both must agree for a revoke to pass.
    int32_t code;  // 0: no record
    uint16_t type;
    // The target kept in the record and the one the revoke names. They differ in the "voter" row
    // alone. A light-node owner may revoke a vote withdrawal but not a community withdrawal.
    uint8_t recTarget, target;
    uint32_t recRate;
    uint16_t rate;
    std::string rid;
    std::function<void(VoteFixture&)> state;
    std::string want;
  };
  auto light = [](VoteFixture& f) { f.light(1); };
  for (const Case& c : std::vector<Case>{
           {"vote, owner still light", 4, 2, 3, 3, 0, 0, rid, light, ""},
           {"community", 2, 1, 2, 2, 7, 7, rid, nullptr, ""},
           {"community, rate", 2, 1, 2, 2, 7, 8, rid, nullptr, "mismatched rate"},
           {"community, owner light again", 2, 1, 2, 2, 7, 7, rid, light, "error role type"},
           {"empty rid", 4, 2, 3, 3, 0, 0, "", light, "missing txid"},
           {"39-byte rid", 4, 2, 3, 3, 0, 0, rid.substr(1), light, "tx check fail"},
           {"no record", 0, 2, 3, 3, 0, 0, rid, light, "mismatched revoke"},
           {"vote naming a light withdrawal", 3, 2, 3, 3, 0, 0, rid, light, "mismatched revoke"},
           {"voter", 4, 2, 2, 3, 0, 0, rid, light, "mismatched voter"},
           {"vote type 4", 4, 4, 3, 3, 0, 0, rid, light, "vote type error"},
       }) {
    SCOPED_TRACE(c.name);
    VoteFixture f;
    if (c.state) c.state(f);
    if (c.code) {
      protos::RevokeDepositInfo r;
      r.Type = c.code;
      r.Hash = rid;
      // DepositAddr is the side that was voted for, and Addr is the owner who gets the value back.
      r.DepositAddr = AddrBytes(f.addr(c.recTarget));
      r.Addr = AddrBytes(f.addr(1));
      r.Value = 600;
      r.Rate = c.recRate;
      ASSERT_FALSE(f.node->LevelDB().Set(RevokeInfoKey(rid), *r.Marshal()));
    }
    Key k(1);
    auto t = Make<Tx_revoke_vote_in>(cfg::Wallet_tx_type_revoke_vote_out, k, 1,
                                     {Out(600, f.addr(1))}, 1000, 400);
    t->Vote = f.addr(c.target);
    t->VoteType = c.type;
    t->Rate = c.rate;
    t->RevokeId = c.rid;
    EXPECT_EQ(Text(Signed(t, k)->CheckSign(f.env())), c.want);
  }
}

// The three builders run in turn on shared locks, so nonces count up from 1 to 3 and each pending
// transaction weighs on the next.
TEST(VoteBuilder, VoteInOutAndRevoke) {
  VoteFixture f;
  const AddressCoin owner = f.addr(1);
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), owner, cfg::Mining_light_min + 5000));
  auto b = f.builder();
  // Needs 4001 + 1000 = 5001 above the light-node minimum where 5000 is there, so it fails by one
  // unit.
  EXPECT_EQ(Text(CreateTxVoteIn(b, 3, 0, {}, owner, cfg::Mining_light_min + 4001, 1000,
                                testing::kTestPassword, "l")
                     .error()),
            "balance is not enough");
  // No owner: the key store's first address.
  auto in =
      CreateTxVoteIn(b, 3, 0, {}, {}, cfg::Mining_light_min, 1000, testing::kTestPassword, "l");
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->GetVout()[0].Address, owner);
  EXPECT_EQ(Text((*in)->CheckSign(f.env())), "");
  EXPECT_EQ(f.locks.FindLockTotalByAddr(owner).first, cfg::Mining_light_min + 1000);

  f.light(1);
  f.votes(1, 3, 100);
  // The light deposit stays tied up while its owner still has votes out, here the 100 for seed 3.
  EXPECT_EQ(Text(CreateTxVoteOut(b, 3, owner, 0, 1000, testing::kTestPassword, 0, "").error()),
            "light node must be no votes");
  EXPECT_EQ(Text(CreateTxVoteOut(b, 1, owner, 0, 1000, testing::kTestPassword, 0, "").error()),
            "You can't vote for yourself");
  EXPECT_EQ(Text(CreateTxVoteOut(b, 5, owner, 0, 1000, testing::kTestPassword, 0, "").error()),
            "Transaction not found");
  // Asks for 500 where 100 are held, and the builder lowers the amount to 100. It also takes the
  // target from the recorded vote, since no target is passed in.
  auto out = CreateTxVoteOut(b, 2, owner, 500, 1000, testing::kTestPassword, 77, "");
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->GetVout()[0].Value, 100u);
  EXPECT_EQ((*out)->GetVout()[0].FrozenHeight, 77u);
  EXPECT_EQ((*out)->Vote, f.addr(3));
  EXPECT_EQ(Text((*out)->CheckSign(f.env())), "");

  const std::string rid = (*out)->GetHash();
  // The withdrawal is built but not counted, so no record exists under its id and there is nothing
  // to revoke.
  EXPECT_EQ(Text(CreateRevokeTxVoteOut(b, 2, 0, f.addr(3), owner, 0, 1000, rid,
                                       testing::kTestPassword, "")
                     .error()),
            "invalid revoke tx");
  protos::RevokeDepositInfo r;
  r.Type = 4;
  r.DepositAddr = AddrBytes(f.addr(3));
  r.Addr = AddrBytes(owner);
  r.Value = 100;
  r.Name = "light";
  ASSERT_FALSE(f.node->LevelDB().Set(RevokeInfoKey(rid), *r.Marshal()));
  // The record now exists with code 4, a vote, so a revoke as a light node, type 3, does not fit
  // it.
  EXPECT_EQ(Text(CreateRevokeTxVoteOut(b, 3, 0, {}, owner, 0, 1000, rid, testing::kTestPassword, "")
                     .error()),
            "error rid");
  // The amount of 1 and the payload "x" give way to the record's 100 and "light", so the revoke
  // restores exactly what was withdrawn.
  auto rev =
      CreateRevokeTxVoteOut(b, 2, 9, f.addr(3), owner, 1, 1000, rid, testing::kTestPassword, "x");
  ASSERT_TRUE(rev && *rev);
  EXPECT_EQ((*rev)->GetVout()[0].Value, 100u);
  EXPECT_EQ((*rev)->GetPayload(), "light");
  EXPECT_EQ(Text((*rev)->CheckSign(f.env())), "");
  EXPECT_EQ((*rev)->GetVin()[0].Nonce, BigInt::FromUint64(3));
}

// The signer pays, and the owner is the address the deposit is placed for; they may differ. A
// deposit of 0 asks for the owner's entry to be cancelled.
std::shared_ptr<Tx_DepositFreeGas> FreeGas(Fixture& f, uint8_t signer, uint8_t owner,
                                           uint64_t deposit, std::vector<Vout> outs = {}) {
  Key k(signer);
  auto t = Make<Tx_DepositFreeGas>(cfg::Wallet_tx_type_deposit_free_gas, k, 1, std::move(outs),
                                   1000, 400);
  t->DepositAddress = f.addr(owner);
  t->Deposit = deposit;
  return Signed(t, k);
}

TEST(FreeGasTx, ChecksRepeatsAndSpend) {
  constexpr uint64_t G = cfg::FreeGasDeposit;
  constexpr uint64_t placed = 1000;
  struct Case {
    std::string name;
    // Says whether seed 2 already has an entry, placed at block 1000. A second placement needs
    // there to be none, and a cancellation needs one.
    bool entry;
    uint64_t height;
    uint8_t signer, owner;
    uint64_t deposit;
    std::string want;
  };
  // Anyone may place a deposit for another owner, but just the owner may cancel it, and not before
  // the interval has passed: the block at placed plus the interval is the first that works.
  for (const Case& c : std::vector<Case>{
           {"place for another owner", false, 0, 1, 2, G, ""},
           {"place again", true, 0, 1, 2, G, "repeated deposit"},
           {"one unit above", false, 0, 1, 2, G + 1, "tx check fail"},
           {"one unit below", false, 0, 1, 2, G - 1, "tx check fail"},
           {"cancel without an entry", false, 0, 2, 2, 0, "tx check fail"},
           {"cancel by another sender", true, placed + cfg::CancelDepositFreeGasInterval, 1, 2, 0,
            "tx check fail"},
           {"cancel one block early", true, placed + cfg::CancelDepositFreeGasInterval - 1, 2, 2, 0,
            "cancel deposit too often"},
           {"cancel on time", true, placed + cfg::CancelDepositFreeGasInterval, 2, 2, 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.entry) {
      f.bm().freeGasAddrSet.Store(AddrBytes(f.addr(2)),
                                  std::make_shared<DepositFreeGasItem>(f.addr(2), G, placed, 5));
    }
    f.node->LongChain().SetCurrentBlock(c.height, "h");
    EXPECT_EQ(Text(FreeGas(f, c.signer, c.owner, c.deposit)->CheckSign(f.env())), c.want);
  }

  Fixture f;
  // The conflict follows the owner, not the signer: seeds 1 and 3 both paying for seed 2 clash,
  // while seed 1 may pay for seeds 2 and 3.
  auto a = FreeGas(f, 1, 2, G), b = FreeGas(f, 3, 2, G), other = FreeGas(f, 1, 3, G);
  EXPECT_FALSE(b->CheckRepeatedTx({a}));
  EXPECT_TRUE(other->CheckRepeatedTx({a}));
  // The deposit is spent with the gas and the outputs, at height 1 too.
  auto withOut = FreeGas(f, 1, 2, G, {Out(7, f.addr(1))});
  EXPECT_EQ(withOut->GetSpend(), G + 1000 + 7);
  // The output of 7 goes back to the sender, so the spend of G + 1007 and the 7 received net to G
  // + 1000.
  EXPECT_EQ(withOut->CountTxItemsNew(f.env(), 1).AddItems[AddrBytes(f.addr(1))],
            (std::map<uint64_t, int64_t>{{0, -int64_t(G + 1000)}}));
  // A malformed owner.
  auto bad = FreeGas(f, 1, 2, G);
  auto bytes = f.addr(2).Bytes();
  bytes.pop_back();
  bad->DepositAddress = AddressCoin(bytes);
  // Signed again after the change, so the failure comes from the short address and not from the
  // signature.
  EXPECT_EQ(Text(Signed(bad, Key(1))->CheckSign(f.env())), "tx check fail");
}

TEST(NftTx, ChecksRepeatsAndDecoding) {
  Fixture f;
  const std::string id = utils::Uint64ToBytes(17) + std::string(32, 't');
  // An empty id mints and a 40-byte id transfers. Vout_total is set before signing and with no
  // output behind it, so the declared number alone is what the check refuses.
  auto nft = [&](std::string nftId, uint64_t voutTotal = 0) {
    Key k(1);
    auto t = Make<Tx_nft>(cfg::Wallet_tx_type_nft, k, 1, {}, 700, 400);
    t->Base().Vout_total = voutTotal;
    t->NFT_ID = std::move(nftId);
    t->NFT_Owner = f.addr(2);
    t->NFT_resources = "r";
    return Signed(t, k);
  };
  struct Case {
    std::string name;
    std::shared_ptr<Tx_nft> tx;
    std::string want;
  };
  auto unsignedResources = nft(id);
  // Changed after signing and not signed again, which shows that the signature covers the
  // resources.
  unsignedResources->NFT_resources = "s";
  auto shortOwner = nft("");
  auto bytes = f.addr(2).Bytes();
  bytes.pop_back();
  // Also changed after signing, but the table signs it again, so its row reports the malformed
  // owner.
  shortOwner->NFT_Owner = AddressCoin(bytes);
  for (const Case& c : std::vector<Case>{
           {"mint", nft(""), ""},
           {"transfer", nft(id), ""},
           {"vout total 1", nft(id, 1), "vout too much"},
           {"39-byte id", nft(id.substr(1)), "tx check fail"},
           {"malformed owner", Signed(shortOwner, Key(1)), "tx check fail"},
           {"resources not signed", unsignedResources, "Signature error"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.tx->CheckSign(f.env())), c.want);
  }
  // Two transfers of one NFT clash, while two mints have no id in common and may stand together.
  EXPECT_FALSE(nft(id)->CheckRepeatedTx({nft(id)}));
  EXPECT_TRUE(nft("")->CheckRepeatedTx({nft("")}));
  auto destroy = std::make_shared<Tx_nft_destroy>();
  destroy->NFT_ID = id;
  // The clash goes by id across transaction types, so a transfer cannot stand beside the
  // destruction of the same NFT.
  EXPECT_FALSE(nft(id)->CheckRepeatedTx({destroy}));
  auto m = nft(id)->CountTxItemsNew(f.env(), 3);
  EXPECT_EQ(m.AddItems[AddrBytes(f.addr(1))], (std::map<uint64_t, int64_t>{{0, -700}}));

  // Exchange and destroy stay layouts: their records are refused.
  for (uint64_t cls : {cfg::Wallet_tx_type_nft_exchange, cfg::Wallet_tx_type_nft_destroy}) {
    // A valid transfer given another class, so that writing the record works and it is the parser
    // that has to refuse it.
    auto t = nft(id);
    t->SetClass(cls);
    auto bytes = t->Proto();
    ASSERT_TRUE(bytes);
    auto parsed = ParseTxBaseProto(cls, &*bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(Text(parsed.error()), "Unknown transaction type");
  }
}

}  // namespace
}  // namespace wuzo_chain::mining
