/*
 * Turns the JSON description of a contract's interface into lookup tables and uses them to encode
 * calls and decode results, events and reverts. UnmarshalJSON reads the text into Entry records;
 * NewMethod, NewEvent and NewError then compute signatures and Keccak-256 hashes, and the results
 * are filed by name. Pack and the Unpack family start from a name, MethodById and EventByID from
 * hash bytes found in the data. The tables must be filled before a lookup, and returned pointers
 * lead into them, so they hold only while the ABI lives and is not parsed into again.
 */
#include "wuzo_chain/cvm/abi/abi.h"

#include <fmt/format.h>

#include "platform/crypto/keccak.h"
#include "wuzo_chain/cvm/abi/json_read.h"

namespace wuzo_chain::cvm::abi {

// Has to hold the four selector bytes before UnpackRevert runs, which compares the start of its
// data with this and then skips four bytes.
std::vector<uint8_t> revertSelector;
BigInt MaxUint256;
BigInt MaxInt256;

namespace {

using platform::error::Fail;
using json = nlohmann::json;

// A base of FirstValue, so that the document exists before the builder that refers to it.
struct Document {
  json value;
};

// Builds the document of the first JSON value only; the parser stops behind it. The library's
// own builder, called without virtual dispatch, keeping the parser's error text.
class FirstValue : public Document, public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  std::string error;

  // With exceptions off, the base notes the error and returns false, so sax_parse reports failure
  // by its result instead of throwing.
  FirstValue() : json_sax_dom_parser(value, /*allow_exceptions_=*/false) {}

  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    // The base does not keep the message, so it is saved here before the call is passed on.
    error = ex.what();
    return json_sax_dom_parser::parse_error(pos, token, ex);
  }
};

// One element of the JSON array before it is sorted by Type. Keys that are missing or null leave
// the defaults given here.
struct Entry {
  std::string Type, Name, StateMutability;
  bool Constant = false, Payable = false, Anonymous = false;
  Arguments Inputs, Outputs;
};

// A JSON null counts as success and leaves the target as it was; another type than a string is an
// error that names the key.
Err ReadText(const json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongJsonType(v, key, "string");
  *out = v.get_ref<const std::string&>();
  return {};
}

Err ReadFlag(const json& v, std::string_view key, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return WrongJsonType(v, key, "bool");
  *out = v.get<bool>();
  return {};
}

// Fills an Entry key by key and stops at the first bad value. Unknown keys are skipped. A null
// element succeeds with an empty Type, which UnmarshalJSON then refuses as unrecognized.
Err ReadEntry(const json& j, Entry* e) {
  if (j.is_null()) return {};
  if (!j.is_object()) return WrongJsonType(j, "entry", "object");
  for (const auto& [key, v] : j.items()) {
    Err err;
    if (KeyIs(key, "type")) {
      err = ReadText(v, "type", &e->Type);
    } else if (KeyIs(key, "name")) {
      err = ReadText(v, "name", &e->Name);
    } else if (KeyIs(key, "stateMutability")) {
      err = ReadText(v, "stateMutability", &e->StateMutability);
    } else if (KeyIs(key, "constant")) {
      err = ReadFlag(v, "constant", &e->Constant);
    } else if (KeyIs(key, "payable")) {
      err = ReadFlag(v, "payable", &e->Payable);
    } else if (KeyIs(key, "anonymous")) {
      err = ReadFlag(v, "anonymous", &e->Anonymous);
    } else if (KeyIs(key, "inputs")) {
      err = ReadArguments(v, &e->Inputs);
    } else if (KeyIs(key, "outputs")) {
      err = ReadArguments(v, &e->Outputs);
    }
    if (err) return err;
  }
  return {};
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

std::string HexLower(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High half first: 0x4f gives 4 and then 15, written "4f".
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Names unnamed inputs arg0, arg1, ... and gives the display parts and signature types.
void NameInputs(Arguments& inputs, std::vector<std::string>* display,
                std::vector<std::string>* types) {
  for (size_t i = 0; i < inputs.list.size(); ++i) {
    Argument& a = inputs.list[i];
    // The number is the position among all inputs, not among the unnamed ones: with only the
    // middle of three named, the others become arg0 and arg2.
    if (a.Name.empty()) a.Name = fmt::format("arg{}", i);
    display->push_back(a.Indexed ? a.Type.String() + " indexed " + a.Name
                                 : a.Type.String() + " " + a.Name);
    // Names and the indexed mark stay out of the types, because the signature that is hashed may
    // contain types only.
    types->push_back(a.Type.String());
  }
}

common::Hash KeccakHash(std::string_view s) {
  common::Hash h;
  h.b = platform::crypto::Keccak256(s);
  return h;
}

}  // namespace

// Accepts both ways an interface can say this, the stateMutability text and the separate constant
// flag; either is enough.
bool Method::IsConstant() const {
  return StateMutability == "view" || StateMutability == "pure" || Constant;
}

bool Method::IsPayable() const { return StateMutability == "payable" || Payable; }

// Builds the display text, the signature and the selector, then moves the parts into the result.
// Signature and text use rawName, so an overload filed under a changed name keeps the selector
// that the contract knows.
Method NewMethod(std::string name, std::string rawName, FunctionType funType,
                 std::string mutability, bool isConst, bool isPayable, Arguments inputs,
                 Arguments outputs) {
  std::vector<std::string> inputNames, types, outputNames;
  for (const Argument& a : inputs.list) {
    inputNames.push_back(a.Type.String() + " " + a.Name);
    types.push_back(a.Type.String());
  }
  for (const Argument& a : outputs.list) {
    outputNames.push_back(a.Name.empty() ? a.Type.String() : a.Type.String() + " " + a.Name);
  }
  Method m;
  // The other kinds are not called by selector, so their Sig and ID stay empty.
  if (funType == Function) {
    m.Sig = fmt::format("{}({})", rawName, Join(types, ","));
    auto h = platform::crypto::Keccak256(m.Sig);
    // The selector is the first four bytes of the hash: transfer(address,uint256) gives a9059cbb.
    m.ID.assign(h.begin(), h.begin() + 4);
  }
  std::string state;
  // The space belongs to the word, so that leaving it out leaves no gap: "function f(uint256 a)
  // view returns(bool)" against "function f(uint256 a) returns(bool)".
  if (!mutability.empty() && mutability != "nonpayable") state = mutability + " ";
  std::string identity;
  switch (funType) {
    case Function:
      identity = "function " + rawName;
      break;
    case Fallback:
      identity = "fallback";
      break;
    case Receive:
      identity = "receive";
      break;
    default:
      identity = "constructor";
      break;
  }
  // Must come before the moves below, which empty rawName, mutability and the argument lists.
  m.str = fmt::format("{}({}) {}returns({})", identity, Join(inputNames, ", "), state,
                      Join(outputNames, ", "));
  m.Name = std::move(name);
  m.RawName = std::move(rawName);
  m.Type = funType;
  m.StateMutability = std::move(mutability);
  m.Constant = isConst;
  m.Payable = isPayable;
  m.Inputs = std::move(inputs);
  m.Outputs = std::move(outputs);
  return m;
}

// Works like NewMethod, but the ID is the whole 32-byte hash, which EventByID compares with a log
// topic. NameInputs changes the list itself, so the stored inputs carry the argN names too.
Event NewEvent(std::string name, std::string rawName, bool anonymous, Arguments inputs) {
  Event e;
  std::vector<std::string> display, types;
  NameInputs(inputs, &display, &types);
  e.str = fmt::format("event {}({})", rawName, Join(display, ", "));
  e.Sig = fmt::format("{}({})", rawName, Join(types, ","));
  e.ID = KeccakHash(e.Sig);
  e.Name = std::move(name);
  e.RawName = std::move(rawName);
  e.Anonymous = anonymous;
  e.Inputs = std::move(inputs);
  return e;
}

// Keeps the full hash as ID, although the data of an error starts with only its first four bytes,
// which is what Error::Unpack compares.
Error NewError(std::string name, Arguments inputs) {
  Error e;
  std::vector<std::string> display, types;
  NameInputs(inputs, &display, &types);
  e.str = fmt::format("error {}({})", name, Join(display, ", "));
  e.Sig = fmt::format("{}({})", name, Join(types, ","));
  e.ID = KeccakHash(e.Sig);
  e.Name = std::move(name);
  e.Inputs = std::move(inputs);
  return e;
}

Result<std::vector<AbiValue>> Error::Unpack(std::span<const uint8_t> data) const {
  // The length test has to come first, since the comparison reads four bytes.
  if (data.size() < 4 || !std::equal(data.begin(), data.begin() + 4, ID.b.begin())) {
    return Fail("invalid data for unpacking");
  }
  return Inputs.Unpack(data.subspan(4));
}

// Works in two passes: it first reads every element into an Entry, then files them by type in
// document order.
Err ABI::UnmarshalJSON(std::string_view text) {
  FirstValue doc;
  // Parsing is not strict, so text behind the first complete JSON value is not looked at.
  if (!json::sax_parse(text, &doc, json::input_format_t::json, /*strict=*/false)) {
    return Err::New(doc.error.empty() ? "unexpected end of JSON input" : doc.error);
  }
  const json& root = doc.value;
  std::vector<Entry> entries;
  // A JSON null yields no entries and so an empty interface, not an error.
  if (!root.is_null()) {
    if (!root.is_array()) return WrongJsonType(root, "abi", "array");
    entries.resize(root.size());
    for (size_t i = 0; i < root.size(); ++i) {
      if (Err e = ReadEntry(root[i], &entries[i]); e) return e;
    }
  }
  // Clearing waits until all entries are read, so malformed JSON or a wrongly typed field leaves
  // the old tables in place. An error in the loop below leaves the entries filed up to then.
  Methods.clear();
  Events.clear();
  Errors.clear();
  size_t filed = 0;
  for (Entry& f : entries) {
    if (f.Type == "constructor") {
      // The qualified name is needed because the member Constructor hides the enumerator here. If
      // several constructors are listed, the last one stands.
      Constructor = NewMethod("", "", abi::Constructor, f.StateMutability, f.Constant, f.Payable,
                              std::move(f.Inputs), Arguments());
    } else if (f.Type == "function") {
      // Overloads share a name but the table needs unique keys, so a later one gets a changed key
      // while RawName keeps the original.
      std::string name = ResolveNameConflict(f.Name, [&](std::string_view n) {
        return Methods.find(std::string(n)) != Methods.end();
      });
      Method m = NewMethod(name, f.Name, Function, f.StateMutability, f.Constant, f.Payable,
                           std::move(f.Inputs), std::move(f.Outputs));
      // Numbers the functions in document order, which the table's own order does not preserve;
      // MethodById decides ties by it. It must be set before the move.
      m.filedAt_ = filed++;
      Methods.emplace(std::move(name), std::move(m));
    } else if (f.Type == "fallback") {
      if (HasFallback()) return Err::New("only single fallback is allowed");
      Fallback = NewMethod("", "", abi::Fallback, f.StateMutability, f.Constant, f.Payable,
                           Arguments(), Arguments());
    } else if (f.Type == "receive") {
      if (HasReceive()) return Err::New("only single receive is allowed");
      // The text must say "payable"; the payable flag alone does not satisfy this.
      if (f.StateMutability != "payable") {
        return Err::New("the statemutability of receive can only be payable");
      }
      Receive = NewMethod("", "", abi::Receive, f.StateMutability, f.Constant, f.Payable,
                          Arguments(), Arguments());
    } else if (f.Type == "event") {
      std::string name = ResolveNameConflict(
          f.Name, [&](std::string_view n) { return Events.find(std::string(n)) != Events.end(); });
      Events.insert_or_assign(name, NewEvent(name, f.Name, f.Anonymous, std::move(f.Inputs)));
    } else if (f.Type == "error") {
      // Errors are filed under their plain name, so a later one with the same name replaces the
      // earlier.
      Errors.insert_or_assign(f.Name, NewError(f.Name, std::move(f.Inputs)));
    } else {
      // An entry without a type also ends here, with an empty type in the message.
      return Err::New(fmt::format("abi: could not recognize type {} of field {}", f.Type, f.Name));
    }
  }
  return {};
}

Result<ABI> JSON(std::string_view text) {
  ABI abi;
  if (Err e = abi.UnmarshalJSON(text); e) return Fail(e);
  return abi;
}

Result<std::vector<uint8_t>> ABI::Pack(std::string_view name,
                                       const std::vector<AbiValue>& args) const {
  // An empty name stands for the constructor, whose arguments are encoded without a selector in
  // front.
  if (name.empty()) return Constructor.Inputs.Pack(args);
  auto it = Methods.find(std::string(name));
  if (it == Methods.end()) return Fail(fmt::format("method '{}' not found", name));
  auto enc = it->second.Inputs.Pack(args);
  if (!enc) return enc;
  std::vector<uint8_t> out = it->second.ID;
  // Selector first, then the arguments: for transfer(address,uint256) that is 4 + 2 * 32 = 68
  // bytes.
  out.insert(out.end(), enc->begin(), enc->end());
  return out;
}

Result<std::vector<uint8_t>> ABI::PackV0(std::string_view name,
                                         const std::vector<AbiValue>& args) const {
  if (name.empty()) return Constructor.Inputs.Pack(args);
  auto it = Methods.find(std::string(name));
  if (it == Methods.end()) return Fail(fmt::format("method '{}' not found", name));
  // The only step that differs from Pack; lookup and selector are the same.
  auto enc = it->second.Inputs.PackV0(args);
  if (!enc) return enc;
  std::vector<uint8_t> out = it->second.ID;
  out.insert(out.end(), enc->begin(), enc->end());
  return out;
}

// Chooses the argument list that describes the data: outputs for a method, inputs for an event. If
// both bear the name, the event's list is used.
Result<const Arguments*> ABI::getArguments(std::string_view name,
                                           std::span<const uint8_t> data) const {
  const Arguments* args = nullptr;
  std::string key(name);
  if (auto it = Methods.find(key); it != Methods.end()) {
    // Return data consists of 32-byte words. 68 bytes, a selector and two words, leave a remainder
    // of 4 and are refused; empty data passes this test. Event data is not measured here.
    if (data.size() % 32 != 0) {
      return Fail(fmt::format("abi: improperly formatted output: {} - Bytes: [[{}]]",
                              std::string(data.begin(), data.end()), fmt::join(data, " ")));
    }
    args = &it->second.Outputs;
  }
  if (auto it = Events.find(key); it != Events.end()) args = &it->second.Inputs;
  if (args == nullptr || args->absent) {
    return Fail(fmt::format("abi: could not locate named method or event: {}", name));
  }
  return args;
}

Result<std::vector<AbiValue>> ABI::Unpack(std::string_view name,
                                          std::span<const uint8_t> data) const {
  auto args = getArguments(name, data);
  if (!args) return Fail(args.error());
  return (*args)->Unpack(data);
}

// Decodes everything before the copy, so dst is untouched when the lookup or the decoding fails.
Err ABI::UnpackIntoInterface(const AbiValue& dst, std::string_view name,
                             std::span<const uint8_t> data) const {
  auto args = getArguments(name, data);
  if (!args) return args.error();
  auto values = (*args)->Unpack(data);
  if (!values) return values.error();
  return (*args)->Copy(dst, *values);
}

Err ABI::UnpackIntoMap(std::map<std::string, AbiValue>* v, std::string_view name,
                       std::span<const uint8_t> data) const {
  auto args = getArguments(name, data);
  if (!args) return args.error();
  return (*args)->UnpackIntoMap(v, data);
}

Result<const Method*> ABI::MethodById(std::span<const uint8_t> sigdata) const {
  if (sigdata.size() < 4) {
    return Fail(fmt::format("data too short ({} bytes) for abi method lookup", sigdata.size()));
  }
  const Method* found = nullptr;
  for (const auto& [name, m] : Methods) {
    // Only the first four bytes of sigdata count, so whole call data may be passed. If several
    // methods match, the one listed first wins: of filedAt_ 3 and 1, the latter.
    if (m.ID.size() == 4 && std::equal(m.ID.begin(), m.ID.end(), sigdata.begin()) &&
        (found == nullptr || m.filedAt_ < found->filedAt_)) {
      found = &m;
    }
  }
  if (found == nullptr) {
    return Fail(fmt::format("no method with id: 0x{}", HexLower(sigdata.first(4))));
  }
  return found;
}

Result<const Event*> ABI::EventByID(const common::Hash& topic) const {
  // Events with the same signature share an ID; the first in table order is returned.
  for (const auto& [name, e] : Events) {
    if (e.ID == topic) return &e;
  }
  return Fail(fmt::format("no event with id: 0x{}", HexLower(topic.b)));
}

Result<std::string> UnpackRevert(std::span<const uint8_t> data) {
  if (data.size() < 4) return Fail("invalid data for unpacking");
  // Data that does not begin with the selector is not an error: all of it comes back as hex, so
  // the bytes de ad be ef give "deadbeef".
  if (!std::equal(revertSelector.begin(), revertSelector.end(), data.begin())) {
    return HexLower(data);
  }
  // Built once, on the first call that gets here, and then shared; C++ makes this initialisation
  // thread-safe.
  static const Arguments kString = [] {
    Argument a;
    a.Type = *NewType("string", "", {});
    return Arguments::Of({a});
  }();
  auto values = kString.Unpack(data.subspan(4));
  if (!values) return Fail(values.error());
  return (*values)[0].str();
}

}  // namespace wuzo_chain::cvm::abi
