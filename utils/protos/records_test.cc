/*
 * Checks the byte encoding, decode errors and registration of the ERROR and NetResult records.
 * Hand-written byte strings pin down the encoder and the error texts; randomly filled records are
 * then marshalled, written to a temporary directory as hex lines and parsed by a Python script
 * that knows the records only through their registered descriptors. Tests that need the registry
 * go through RegisterOnce first, so they can run alone or in any order. Hex serves both as the
 * failure output and as the exchange format with the script.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "record/runtime/registry.h"
#include "utils/protos/error.rec.h"
#include "utils/protos/net_result.rec.h"
#include "utils/protos/register.h"

namespace utils::protos {
namespace {

// The registry refuses a second registration, so every test shares one.
void RegisterOnce() {
  // The comma expression turns the void call into an initialiser, and a function-local static is
  // initialised on the first call only.
  static bool done = (RegisterRecords(), true);
  (void)done;
}

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned char because a negative char would make b >> 4 a negative
  // index into kHex.
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

TEST(ErrorRecords, Encodings) {
  ERROR e;
  // proto3 leaves out fields that hold their zero value, so a fresh record encodes to no bytes.
  EXPECT_EQ(*e.Marshal(), "");
  e.Code = 1;
  e.Msg = "x";
  // 08 01 is field 1 as a varint with value 1; 12 01 78 is field 2, length 1, then "x".
  EXPECT_EQ(Hex(*e.Marshal()), "0801120178");

  NetResult r;
  // Tag 0x22 is field 4 with wire type 2, followed by length 0. The explicit size 2 keeps the
  // trailing zero byte, which a plain literal would lose.
  ASSERT_TRUE(r.Unmarshal(std::string_view("\x22\x00", 2)).ok());
  ASSERT_TRUE(r.Data.has_value());  // present, and empty
  EXPECT_EQ(*r.Data, "");
  EXPECT_EQ(Hex(*r.Marshal()), "");  // proto3: an empty Data is not written
  EXPECT_EQ(NetResult{}.GetData(), "");
}

TEST(ErrorRecords, DecodeTexts) {
  // A tag byte is field number * 8 + wire type: 0x0c is field 1 with type 4 (end group), 0x10 is
  // field 2 with type 0. Inputs with a zero byte give their length, as the string would otherwise
  // end there. "\x12\x05x" announces five bytes and holds one; the overflow input is an 11-byte
  // varint, where 64 bits need at most ten.
  const struct {
    bool net;
    std::string in;
    std::string want;
  } cases[] = {
      {false, "\x0c", "proto: ERROR: wiretype end group for non-group"},
      {false, std::string("\x00", 1), "proto: ERROR: illegal tag 0 (wire type 0)"},
      {false, std::string("\x0a\x00", 2), "proto: wrong wireType = 2 for field Code"},
      {false, std::string("\x10\x00", 2), "proto: wrong wireType = 0 for field Msg"},
      {false, "\x12\x05x", "unexpected EOF"},
      {false, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "proto: integer overflow"},
      {true, "\x0c", "proto: NetResult: wiretype end group for non-group"},
      {true, std::string("\x00", 1), "proto: NetResult: illegal tag 0 (wire type 0)"},
      {true, std::string("\x0a\x00", 2), "proto: wrong wireType = 2 for field Version"},
      {true, std::string("\x12\x00", 2), "proto: wrong wireType = 2 for field Code"},
      {true, std::string("\x18\x00", 2), "proto: wrong wireType = 0 for field Msg"},
      {true, std::string("\x20\x00", 2), "proto: wrong wireType = 0 for field Data"},
  };
  for (const auto& c : cases) {
    platform::error::Error err;
    if (c.net) {
      NetResult r;
      err = r.Unmarshal(c.in);
    } else {
      ERROR e;
      err = e.Unmarshal(c.in);
    }
    // The input is added in hex, so a failure shows which row of the table it came from.
    EXPECT_EQ(err.Text(), c.want) << Hex(c.in);
  }
  ERROR e;
  // Compares with the error value itself, which the text comparison in the table does not cover.
  EXPECT_EQ(e.Unmarshal(std::string_view("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")),
            ErrIntOverflowError);
}

TEST(ErrorRecords, RegistrationOrderAndDescriptors) {
  RegisterOnce();
  const auto order = record::runtime::RegistrationOrder();
  const std::vector<std::string> want = {"protos.ERROR", "error.proto", "protos.NetResult",
                                         "net_result.proto"};
  // Looks for the four names as one unbroken run, so other registrations may come before or after
  // them but not in between.
  auto at = std::search(order.begin(), order.end(), want.begin(), want.end());
  EXPECT_NE(at, order.end());
  // The index path {0} means that the record is the first message of its own .proto file.
  EXPECT_EQ(ERROR{}.Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(NetResult{}.Descriptor().second, std::vector<int>{0});
  auto made = record::runtime::NewRecord("protos.NetResult");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->TypeName(), "protos.NetResult");
}

std::string Shell(const std::string& cmd) {
  // Only standard output is read. A command that cannot be started yields an empty string, which
  // then fails the caller's comparison.
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

// Our encodings, read back by python3-protobuf from the registered descriptors.
TEST(ErrorRecords, PythonProtobufReadsOurBytes) {
  RegisterOnce();
  const std::string dir = testing::TempDir();
  for (const char* file : {"error.proto", "net_result.proto"}) {
    // The registry keeps the descriptors gzipped, while the script parses the plain
    // FileDescriptorProto bytes.
    auto raw = record::runtime::Gunzip(record::runtime::FindFile(file)->descriptor);
    ASSERT_TRUE(raw);
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(dir + "/" + file + ".desc", std::ios::binary) << *raw;
  }
  // The fixed seed lets a failing run be repeated.
  std::mt19937_64 rng(7);
  auto text = [&rng] {
    // The pieces are whole UTF-8 sequences, so a joined text stays valid, as proto3 demands of
    // string fields.
    const char* pieces[] = {"a", "<", "中", "\xe2\x80\xa8", "&", "z", "\n"};
    std::string s;
    for (int i = static_cast<int>(rng() % 5); i > 0; i--) s += pieces[rng() % 7];
    return s;
  };
  std::ostringstream lines, want;
  for (int i = 0; i < 20; i++) {
    ERROR e;
    // Every third Code is 0, the value that is not written. The shift by 0 to 63 bits varies the
    // varint's length: a shift of 60 leaves at most 15, which fits one byte.
    e.Code = i % 3 == 0 ? 0 : rng() >> (rng() % 64);
    e.Msg = text();
    lines << "protos.ERROR:" << Hex(*e.Marshal()) << "\n";
    // Texts are compared in hex, since a raw "\n" in Msg would split the line. An empty Msg leaves
    // a trailing space here, just as Python's print does.
    want << e.Code << " " << Hex(e.Msg) << "\n";
    NetResult r;
    r.Version = rng() % 4;
    r.Code = rng();
    r.Msg = text();
    // Odd rounds leave Data unset and even ones give it 0 to 3 bytes, so unset, empty and filled
    // all occur. The first two read back alike, as empty.
    if (i % 2 == 0) r.Data = std::string(rng() % 4, static_cast<char>(rng()));
    lines << "protos.NetResult:" << Hex(*r.Marshal()) << "\n";
    want << r.Version << " " << r.Code << " " << Hex(r.Msg) << " " << Hex(r.GetData()) << "\n";
  }
  std::ofstream(dir + "/records.txt") << lines.str();
  // The script prints in the same layout as want. It falls back to MessageFactory for protobuf
  // releases that lack GetMessageClass.
  const std::string script = R"PY(
import sys
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
d = sys.argv[1]
pool = descriptor_pool.DescriptorPool()
for f in ("error.proto", "net_result.proto"):
    fd = descriptor_pb2.FileDescriptorProto()
    fd.ParseFromString(open(d + "/" + f + ".desc", "rb").read())
    pool.Add(fd)
def cls(name):
    desc = pool.FindMessageTypeByName(name)
    get = getattr(message_factory, "GetMessageClass", None)
    return get(desc) if get else message_factory.MessageFactory(pool).GetPrototype(desc)
for line in open(d + "/records.txt"):
    name, hx = line.strip().split(":")
    m = cls(name)()
    m.ParseFromString(bytes.fromhex(hx))
    if name == "protos.ERROR":
        print(m.Code, m.Msg.encode().hex())
    else:
        print(m.Version, m.Code, m.Msg.encode().hex(), m.Data.hex())
)PY";
  std::ofstream(dir + "/read_records.py") << script;
  EXPECT_EQ(Shell("/usr/bin/python3 " + dir + "/read_records.py " + dir), want.str());
}

}  // namespace
}  // namespace utils::protos
