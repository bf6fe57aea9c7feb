// Reads the cases of gen_cases.py from standard input: decodes each encoding, compares the
// values with the generator's, and encodes them again to the same bytes. Exit status 1 on the
// first difference.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/abi/test_util.h"

namespace {

using namespace wuzo_chain::cvm::abi;
using json = nlohmann::json;

// Puts a decoded value into the JSON shape of the generator's values, so that main can compare the
// two with one inequality. Containers recurse, so a list of records becomes an array of arrays.
json Canonical(const AbiValue& v) {
  switch (v.kind()) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kBig:
      return v.Print();
    case Kind::kBool:
      return v.boolean();
    case Kind::kString:
      // Hex keeps arbitrary string bytes printable: dump() throws on text that is not valid UTF-8,
      // and main dumps the values when they differ.
      return testing::Hex(std::vector<uint8_t>(v.str().begin(), v.str().end()));
    case Kind::kBytes:
    case Kind::kFixedBytes:
      return testing::Hex(v.bytes());
    case Kind::kList:
    case Kind::kArray: {
      json a = json::array();
      for (const AbiValue& e : v.elems()) a.push_back(Canonical(e));
      return a;
    }
    case Kind::kRecord: {
      json a = json::array();
      // Field names are dropped, so records are compared by position.
      for (const AbiField& f : v.fields()) a.push_back(Canonical(f.value));
      return a;
    }
    default:
      return nullptr;
  }
}

}  // namespace

int main() {
  Init();
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    json c = json::parse(line);
    // The case's argument list is wrapped as the outputs of a one-function ABI, so the ordinary
    // JSON reader builds the types under test.
    json entry = json::array({{{"type", "function"}, {"name", "f"}, {"outputs", c["args"]}}});
    auto abi = JSON(entry.dump());
    if (!abi) {
      std::fprintf(stderr, "case %d: %s\n", n, abi.error().Text().c_str());
      return 1;
    }
    const Arguments& args = abi->Methods.at("f").Outputs;
    auto data = testing::FromHex(c["data"].get<std::string>());
    auto values = args.Unpack(data);
    if (!values) {
      std::fprintf(stderr, "case %d: decode: %s\n", n, values.error().Text().c_str());
      return 1;
    }
    json got = json::array();
    for (const AbiValue& v : *values) got.push_back(Canonical(v));
    if (got != c["values"]) {
      std::fprintf(stderr, "case %d: values differ\n got  %s\n want %s\n", n, got.dump().c_str(),
                   c["values"].dump().c_str());
      return 1;
    }
    // Equal values are not enough here: comparing the bytes also covers the offsets and padding
    // that decoding does not hand back.
    auto again = args.Pack(*values);
    if (!again || *again != data) {
      std::fprintf(stderr, "case %d: re-encoding differs: %s\n", n,
                   again ? testing::Hex(*again).c_str() : again.error().Text().c_str());
      return 1;
    }
  }
  std::printf("%d cases agree\n", n);
  // Empty input counts as a failure, so a generator that printed nothing cannot pass for
  // agreement.
  return n > 0 ? 0 : 1;
}
