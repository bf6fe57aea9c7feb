/*
 * Turns a JSON request into an unsigned description of a transaction, with one parameter type for
 * each kind of request. OfflineTxMakers maps a request name to a maker of an empty parameter
 * object. ResolveAndCheck then fills that object through the field table its Fields returns, tests
 * the table's rules and ends with the type's own After check. BuildTx copies the members into a
 * new OfflineTx, so it should run only after ResolveAndCheck has returned no error.
 */
#include "wuzo_chain/mining/transaction/tx_offline.h"

#include <nlohmann/json.hpp>

#include "quellnet/engine/log.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/precompiled/erc20_payload.h"
#include "wuzo_chain/cvm/precompiled/value.h"
#include "wuzo_chain/mining/block/node_state.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

// These two serve as causes as well as texts: validateStruct wraps them with WithCause, so the
// message can name the field while the error keeps its fixed cause.
const Error ErrStruct = Error::New("must be struct");
const Error ErrReuqired = Error::New("must be required");

namespace {

using Json = nlohmann::json;

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char
    // before bytes of 0x80 and above reach it.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value under the field's key, or failing that under a key that differs only in letter case.
const Json* Lookup(const Json& obj, std::string_view key) {
  // The exact key wins, so with both "Gas" and "gas" present the field keyed "gas" takes the
  // latter whatever their order.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameLetters(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error KindError(const OfflineField& f, const Json& v) {
  return Error::New("cannot decode " + v.dump() + " into the field " + f.Name);
}

Error Assign(const OfflineField& f, const Json& v) {
  // A JSON null counts as an absent key: the member keeps the value it had, and the rules judge
  // that value later.
  if (v.is_null()) return Error();
  // The casts of Ptr below rely on kind alone, so a table entry whose kind does not match the
  // member's real type would write through a wrong pointer type.
  if (f.kind == OfflineField::Text) {
    if (!v.is_string()) return KindError(f, v);
    *static_cast<std::string*>(f.Ptr) = v.get<std::string>();
    return Error();
  }
  // The parser marks only non-negative integers that fit 64 bits as unsigned, so -1, 1.5, 1.0 and
  // the quoted "5" are all refused here.
  if (!v.is_number_unsigned()) return KindError(f, v);
  uint64_t n = v.get<uint64_t>();
  switch (f.kind) {
    case OfflineField::U64:
      *static_cast<uint64_t*>(f.Ptr) = n;
      break;
    case OfflineField::U16:
      // The range is tested before the narrowing cast: 65536 would otherwise be stored as 0 and
      // could pass a rule such as le:100.
      if (n > UINT16_MAX) return KindError(f, v);
      *static_cast<uint16_t*>(f.Ptr) = static_cast<uint16_t>(n);
      break;
    case OfflineField::U8:
      if (n > UINT8_MAX) return KindError(f, v);
      *static_cast<uint8_t*>(f.Ptr) = static_cast<uint8_t>(n);
      break;
    case OfflineField::Text:
      break;
  }
  return Error();
}

// Widens a numeric member to 64 bits so that one comparison serves all widths; a text field yields
// 0.
uint64_t Number(const OfflineField& f) {
  switch (f.kind) {
    case OfflineField::U64:
      return *static_cast<uint64_t*>(f.Ptr);
    case OfflineField::U16:
      return *static_cast<uint16_t*>(f.Ptr);
    case OfflineField::U8:
      return *static_cast<uint8_t*>(f.Ptr);
    case OfflineField::Text:
      break;
  }
  return 0;
}

std::shared_ptr<OfflineTx> Described(std::string src, uint64_t gas, uint64_t gasPrice) {
  auto t = std::make_shared<OfflineTx>();
  t->SrcAddress = std::move(src);
  t->Gas = gas;
  t->GasPrice = gasPrice;
  return t;
}

// Common to the vote-like requests, which differ in tag and type: "votein" adds and "voteout"
// cancels, with type 1 for community, 2 for a vote on a community and 3 for light.
std::shared_ptr<OfflineTx> Vote(std::string src, uint64_t gas, uint64_t gasPrice,
                                std::string address, uint64_t amount, std::string tag,
                                uint16_t voteType) {
  auto t = Described(std::move(src), gas, gasPrice);
  t->Address = std::move(address);
  t->Amount = amount;
  t->Tag = std::move(tag);
  t->VoteType = voteType;
  return t;
}

// Two lower-case digits per byte, high half first and without a prefix: 0xa9 becomes "a9" and 0x05
// becomes "05".
std::string HexOffline(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

constexpr auto T = OfflineField::Text;
constexpr auto N = OfflineField::U64;

}  // namespace

// Tests the fields in table order and reports the first failure only. A rule is "required", an
// operator and bound such as "gt:0", or empty for no test.
Error validateStruct(OfflineParams* value) {
  if (!value) return Error::WithCause("param " + ErrStruct.Text(), ErrStruct);
  for (const OfflineField& f : value->Fields()) {
    std::string_view rule = f.Rule;
    if (rule == "required") {
      // Only text can fail "required"; a number under this rule passes, as 0 cannot be told from
      // an absent key.
      if (f.kind == OfflineField::Text && static_cast<std::string*>(f.Ptr)->empty()) {
        return Error::WithCause(std::string(f.Name) + " " + ErrReuqired.Text(), ErrReuqired);
      }
      continue;
    }
    size_t colon = rule.find(':');
    if (colon == std::string_view::npos) continue;
    std::string op(rule.substr(0, colon));
    uint64_t bound = 0;
    try {
      size_t used = 0;
      std::string digits(rule.substr(colon + 1));
      bound = std::stoull(digits, &used);
      // stoull stops at the first non-digit, so the count it used is compared with the length:
      // "10x" uses 2 of 3 characters and the bound falls back to 0.
      if (used != digits.size()) bound = 0;
    } catch (...) {
      bound = 0;
    }
    uint64_t v = Number(f);
    // An operator other than these three leaves ok false, so a misspelt one rejects every value.
    // With "le:100", a Rate of 100 passes and 101 gives "Rate must be le 100".
    bool ok = (op == "eq" && v == bound) || (op == "gt" && v > bound) || (op == "le" && v <= bound);
    if (!ok) {
      return Error::New(std::string(f.Name) + " must be " + op + " " + std::to_string(bound));
    }
  }
  return Error();
}

// Members are written as the fields are read, so after an error the object may be partly filled
// and should be dropped. Keys outside the table are ignored.
Error OfflineParams::ResolveAndCheck(const std::string& json) {
  Json obj;
  try {
    obj = Json::parse(json);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  // Lookup calls key() on its iterators, which throws for anything but an object, so arrays and
  // plain values must be turned away first.
  if (!obj.is_object()) return Error::New("cannot decode " + obj.dump() + " into a record");
  for (const OfflineField& f : Fields()) {
    if (const Json* v = Lookup(obj, f.Key)) {
      if (Error e = Assign(f, *v)) return e;
    }
  }
  // The rules run before After, so After may rely on them and may also fill in defaults that the
  // rules would not see.
  if (Error e = validateStruct(this)) return e;
  return After();
}

// The entries hold pointers into this object, so the table must not outlive it. The key
// "srcaddress" also accepts "srcAddress" through the case-blind lookup.
std::vector<OfflineField> TransferTxParams::Fields() {
  return {{"SrcAddress", "srcaddress", T, "required", &SrcAddress},
          {"Address", "address", T, "required", &Address},
          {"Amount", "amount", N, "gt:0", &Amount},
          {"Gas", "gas", N, "", &Gas},
          {"GasPrice", "gasPrice", N, "", &GasPrice},
          {"Comment", "comment", T, "", &Comment}};
}
Error TransferTxParams::After() {
  // The gas price has no rule in this table, so an omitted or zero price gets this far and becomes
  // 1.
  if (GasPrice == 0) GasPrice = 1;
  return Error();
}
std::shared_ptr<OfflineTx> TransferTxParams::BuildTx() {
  auto t = Described(SrcAddress, Gas, GasPrice);
  t->Address = Address;
  t->Amount = Amount;
  t->Comment = Comment;
  return t;
}

std::vector<OfflineField> AddCommunityTxParams::Fields() {
  return {{"SrcAddress", "srcAddress", T, "required", &SrcAddress},
          {"WitnessAddress", "witnessAddress", T, "required", &WitnessAddress},
          {"Amount", "amount", N, "gt:0", &Amount},
          {"Gas", "gas", N, "gt:0", &Gas},
          {"GasPrice", "gasPrice", N, "gt:0", &GasPrice},
          {"Name", "name", T, "", &Name},
          {"Rate", "rate", OfflineField::U16, "le:100", &Rate},
          {"Tag", "Tag", T, "", &Tag}};
}
Error AddCommunityTxParams::After() {
  // The deposit must match exactly, more is refused as well as less. The message shows it divided
  // by 100000000, in whole units.
  if (Amount != cfg::Mining_vote) {
    return Error::New("Community node deposit is " + std::to_string(cfg::Mining_vote / 100000000));
  }
  return Error();
}
std::shared_ptr<OfflineTx> AddCommunityTxParams::BuildTx() {
  auto t = Vote(SrcAddress, Gas, GasPrice, WitnessAddress, Amount, "votein", 1);
  // The node's name travels in the comment of the built transaction.
  t->Comment = Name;
  t->Rate = Rate;
  return t;
}

std::vector<OfflineField> CancelCommunityTxParams::Fields() {
  return {{"SrcAddress", "srcAddress", T, "required", &SrcAddress},
          {"Amount", "amount", N, "gt:0", &Amount},
          {"Gas", "gas", N, "gt:0", &Gas},
          {"GasPrice", "gasPrice", N, "gt:0", &GasPrice}};
}
std::shared_ptr<OfflineTx> CancelCommunityTxParams::BuildTx() {
  return Vote(SrcAddress, Gas, GasPrice, "", Amount, "voteout", 1);
}
// Differs from cancelling a community only in the vote type; both leave the address empty.
std::shared_ptr<OfflineTx> CancelLightTxParams::BuildTx() {
  return Vote(SrcAddress, Gas, GasPrice, "", Amount, "voteout", 3);
}

std::vector<OfflineField> AddLightTxParams::Fields() {
  return {{"SrcAddress", "srcAddress", T, "required", &SrcAddress},
          {"Amount", "amount", N, "gt:0", &Amount},
          {"Gas", "gas", N, "gt:0", &Gas},
          {"GasPrice", "gasPrice", N, "gt:0", &GasPrice},
          {"Name", "name", T, "", &Name},
          {"Tag", "Tag", T, "", &Tag}};
}
Error AddLightTxParams::After() {
  // Like the community deposit, this one is an exact amount and not a minimum, despite the
  // constant's name.
  if (Amount != cfg::Mining_light_min) {
    return Error::New("Light node deposit is " + std::to_string(cfg::Mining_light_min / 100000000));
  }
  return Error();
}
std::shared_ptr<OfflineTx> AddLightTxParams::BuildTx() {
  auto t = Vote(SrcAddress, Gas, GasPrice, "", Amount, "votein", 3);
  t->Comment = Name;
  return t;
}

std::vector<OfflineField> AddVoteTxParams::Fields() {
  return {{"SrcAddress", "srcAddress", T, "required", &SrcAddress},
          {"CommunityAddress", "communityAddress", T, "required", &CommunityAddress},
          {"Amount", "amount", N, "gt:0", &Amount},
          {"Gas", "gas", N, "gt:0", &Gas},
          {"GasPrice", "gasPrice", N, "gt:0", &GasPrice},
          {"Tag", "Tag", T, "", &Tag}};
}
std::shared_ptr<OfflineTx> AddVoteTxParams::BuildTx() {
  return Vote(SrcAddress, Gas, GasPrice, CommunityAddress, Amount, "votein", 2);
}

std::vector<OfflineField> CancelVoteTxParams::Fields() {
  return {{"SrcAddress", "srcAddress", T, "required", &SrcAddress},
          {"CommunityAddress", "communityAddress", T, "required", &CommunityAddress},
          {"Amount", "amount", N, "gt:0", &Amount},
          {"Gas", "gas", N, "gt:0", &Gas},
          {"GasPrice", "gasPrice", N, "gt:0", &GasPrice}};
}
std::shared_ptr<OfflineTx> CancelVoteTxParams::BuildTx() {
  return Vote(SrcAddress, Gas, GasPrice, CommunityAddress, Amount, "voteout", 2);
}

// Amount is text here, unlike in the other tables, because BuildTx scales it by Decimal into a big
// integer that may exceed 64 bits.
std::vector<OfflineField> TransferErc20TxParams::Fields() {
  return {{"SrcAddress", "srcAddress", T, "required", &SrcAddress},
          {"ContractAddress", "contractAddress", T, "required", &ContractAddress},
          {"ToAddress", "toAddress", T, "required", &ToAddress},
          {"Amount", "amount", T, "required", &Amount},
          {"Gas", "gas", N, "gt:0", &Gas},
          {"GasPrice", "gasPrice", N, "gt:0", &GasPrice},
          {"Decimal", "decimal", OfflineField::U8, "", &Decimal}};
}
std::shared_ptr<OfflineTx> TransferErc20TxParams::BuildTx() {
  platform::bigint::BigInt amount = cvm::precompiled::StringToValue(Amount, Decimal);
  // A zero amount passes the "required" rule, since the text "0" is not empty, and is caught only
  // here. The caller gets a null pointer and must test for it.
  if (amount.Sign() == 0) {
    if (auto* l = quellnet::engine::Log()) l->Error("amount cannot be zero");
    return nullptr;
  }
  auto input = cvm::precompiled::BuildErc20TransferBigInput(*settings_, ToAddress, amount);
  auto t = Described(SrcAddress, Gas, GasPrice);
  t->isContract = true;
  // The transaction goes to the contract; the recipient and the token amount exist only inside the
  // call input, carried as hex in the comment.
  t->Address = ContractAddress;
  t->Comment = HexOffline(input);
  return t;
}

std::vector<OfflineField> RewardWithdrawTxParams::Fields() {
  return {{"SrcAddress", "srcAddress", T, "required", &SrcAddress},
          {"Gas", "gas", N, "gt:0", &Gas},
          {"GasPrice", "gasPrice", N, "gt:0", &GasPrice}};
}
std::shared_ptr<OfflineTx> RewardWithdrawTxParams::BuildTx() {
  auto t = Described(SrcAddress, Gas, GasPrice);
  t->Tag = "reward";
  return t;
}

std::unordered_map<std::string, OfflineTxMaker> OfflineTxMakers(
    cvm::common::ChainSettings& settings) {
  // The argument carries only a type, so no parameter object is built until the maker runs. Each
  // call then returns a fresh one, and no values leak from one request into the next.
  auto make = [](auto tag) -> OfflineTxMaker {
    using R = typename decltype(tag)::type;
    return [] { return std::make_shared<R>(); };
  };
  // The transferErc20 maker keeps this pointer and hands it to its objects, so the settings must
  // outlive both the map and the objects made from it.
  auto* s = &settings;
  return {
      {"transfer", make(std::type_identity<TransferTxParams>())},
      {"addCommunity", make(std::type_identity<AddCommunityTxParams>())},
      {"cancelCommunity", make(std::type_identity<CancelCommunityTxParams>())},
      {"addLight", make(std::type_identity<AddLightTxParams>())},
      {"cancelLight", make(std::type_identity<CancelLightTxParams>())},
      {"addVote", make(std::type_identity<AddVoteTxParams>())},
      {"cancelVote", make(std::type_identity<CancelVoteTxParams>())},
      {"transferErc20", [s] { return std::make_shared<TransferErc20TxParams>(s); }},
      {"rewardWithdraw", make(std::type_identity<RewardWithdrawTxParams>())},
  };
}

// Replaces the whole table held by the state, and ties the state's use of it to the lifetime of
// settings.
void InitOfflineTxHandler(NodeState& state, cvm::common::ChainSettings& settings) {
  state.offlineTxHandler = OfflineTxMakers(settings);
}

}  // namespace wuzo_chain::mining
