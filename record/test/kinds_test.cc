/*
 * Checks generated record code against exact wire bytes, error values and text forms. Bytes spells
 * out inputs and expected output, while Encode marshals a record and checks its Size on the way.
 * The tests go from single fields to repeated decoding, malformed input, nesting limits, copies
 * and text. The last test registers the schema's types and file in process-wide state, where
 * registering the file a second time ends the process.
 */
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "record/runtime/registry.h"
#include "record/runtime/wire.h"
#include "record/test/kinds.rec.h"
#include "record/test/wire_case.h"

namespace record::test {
namespace {

using platform::error::Error;

// Ints let the cases list bytes above 127, each narrowed to one char. Zero bytes are kept, since
// nothing here stops at a terminator.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string Encode(const Kinds& m) {
  auto r = m.Marshal();
  EXPECT_TRUE(r.has_value());
  // Size has to match the marshalled length exactly, so each record encoded through this helper
  // checks that rule too.
  EXPECT_EQ(static_cast<int64_t>(r->size()), m.Size());
  return *r;
}

TEST(KindsTest, ScalarEncodings) {
  struct Case {
    const char* name;
    void (*set)(Kinds&);
    std::string wire;
  };
  // A key is the field number times 8 plus the wire type: 24 is field 3 as a varint, 82 is field
  // 10 with a length. Negative zero gives no bytes because it equals 0. In a map entry, an empty
  // byte string or null record leaves out the value, while zero numbers and empty text are
  // written.
  const std::vector<Case> cases = {
      {"int32 -1", [](Kinds& k) { k.I32 = -1; },
       Bytes({24, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1})},
      {"enum -1", [](Kinds& k) { k.Color = static_cast<Color>(-1); },
       Bytes({48, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1})},
      {"int64 -1", [](Kinds& k) { k.I64 = -1; },
       Bytes({8, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1})},
      {"uint32 max", [](Kinds& k) { k.U32 = 0xffffffff; }, Bytes({32, 255, 255, 255, 255, 15})},
      {"double 1", [](Kinds& k) { k.Real = 1; }, Bytes({57, 0, 0, 0, 0, 0, 0, 240, 63})},
      {"negative zero", [](Kinds& k) { k.Real = -0.0; }, ""},
      {"empty inner", [](Kinds& k) { k.Inner.emplace(); }, Bytes({82, 0})},
      {"empty list elements",
       [](Kinds& k) {
         // An empty element still takes a key and a length of 0; without them the list would come
         // back shorter.
         k.Blobs = {"", "x"};
       },
       Bytes({106, 0, 106, 1, 'x'})},
      {"packed",
       [](Kinds& k) {
         // 300 is 2 * 128 + 44, so its bytes are 44 with the continuation bit, 172, and then 2.
         // With the byte for 1, the block is 3 long.
         k.I64S = {1, 300};
       },
       Bytes({114, 3, 1, 172, 2})},
      {"two-byte key", [](Kinds& k) { k.FarField = 1; }, Bytes({0xe0, 0x12, 1})},
      {"map entry of zeros", [](Kinds& k) { k.StrU64[""] = 0; }, Bytes({154, 1, 4, 10, 0, 16, 0})},
      {"map empty bytes value", [](Kinds& k) { k.StrBytes["a"] = ""; },
       Bytes({138, 1, 3, 10, 1, 'a'})},
      {"map empty text value", [](Kinds& k) { k.IntStr[0] = ""; }, Bytes({146, 1, 4, 8, 0, 18, 0})},
      {"map absent record", [](Kinds& k) { k.StrInner["a"] = nullptr; },
       Bytes({170, 1, 3, 10, 1, 'a'})},
      {"map keys ascending",
       [](Kinds& k) {
         // Given as 2, -1 but written in signed key order. The entry for -1 is 13 long: 1 + 10
         // bytes for the key field and 2 for the value field.
         k.IntBool = {{2, true}, {-1, false}};
       },
       Bytes({162, 1, 13, 8, 255, 255, 255, 255, 255, 255, 255, 255,
              255, 1, 16, 0, 162, 1,   4,   8,   2,   16,  1})},
  };
  for (const Case& c : cases) {
    Kinds k;
    c.set(k);
    std::string wire = Encode(k);
    EXPECT_EQ(wire, c.wire) << c.name;
    Kinds back;
    // An Error tests true when it holds a failure, so ASSERT_FALSE here demands a successful
    // decode.
    ASSERT_FALSE(back.Unmarshal(wire)) << c.name;
    EXPECT_EQ(Encode(back), c.wire) << c.name;
  }
  Kinds nan;
  // NaN does not equal 0, so the field is written: 1 byte of key and 8 of value.
  nan.Real = std::nan("");
  EXPECT_EQ(nan.Size(), 9);
}

TEST(KindsTest, DecodingMergesListsMapsAndUnknowns) {
  Kinds k;
  k.I64S = {1};
  k.Inners.emplace_back().Name = "a";
  k.StrBytes["k"] = "v";
  k.Text = "t";
  k.unrecognized = Bytes({0xe8, 0x12, 5});  // field 301
  std::string wire = Encode(k);
  Kinds twice;
  ASSERT_FALSE(twice.Unmarshal(wire));
  // Unmarshal adds to what the record already holds: lists and unknown bytes grow, while an equal
  // map key or a single text field is overwritten.
  ASSERT_FALSE(twice.Unmarshal(wire));
  EXPECT_EQ(twice.I64S, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(twice.Inners.size(), 2u);
  EXPECT_EQ(twice.StrBytes.size(), 1u);
  EXPECT_EQ(twice.Text, "t");
  EXPECT_EQ(*twice.unrecognized, Bytes({0xe8, 0x12, 5, 0xe8, 0x12, 5}));

  // Packed and unpacked occurrences append in arrival order.
  Kinds mixed;
  // 112 is field 14 as a lone varint; 114 is the same field as a packed block, here 2 bytes long.
  ASSERT_FALSE(mixed.Unmarshal(Bytes({112, 7, 114, 2, 1, 2, 112, 9})));
  EXPECT_EQ(mixed.I64S, (std::vector<int64_t>{7, 1, 2, 9}));

  // Entries: no value, repeated key (later wins), a key after the value, unknown fields dropped.
  Kinds maps;
  // Key b arrives first with x, then with y in an entry that puts the value first and carries an
  // undeclared field 3 (24, 1).
  ASSERT_FALSE(
      maps.Unmarshal(Bytes({138, 1,  3, 10,  1,  'a', 138, 1, 6,   10,  1, 'b', 18, 1, 'x', 138, 1,
                            8,   18, 1, 'y', 24, 1,   10,  1, 'b', 170, 1, 3,   10, 1, 'r'})));
  EXPECT_EQ(maps.StrBytes.at("a"), "");
  EXPECT_EQ(maps.StrBytes.at("b"), "y");
  ASSERT_TRUE(maps.StrInner.contains("r"));
  EXPECT_FALSE(maps.StrInner.at("r"));
  // Field 3 and the replaced x are gone, and a and r are again written without a value.
  EXPECT_EQ(Encode(maps), Bytes({138, 1,  3, 10,  1,   'a', 138, 1,  6, 10, 1,
                                 'b', 18, 1, 'y', 170, 1,   3,   10, 1, 'r'}));
  // An entry without its key field gives the empty key.
  Kinds nokey;
  ASSERT_FALSE(nokey.Unmarshal(Bytes({154, 1, 2, 16, 5})));
  EXPECT_EQ(nokey.StrU64.at(""), 5u);
}

TEST(KindsTest, DecodeErrorsInsideEntriesAndPackedBlocks) {
  struct Case {
    const char* name;
    std::string in;
    const Error* want;
  };
  // Reads inside an entry or packed block stop at its own end, even when the outer input goes on:
  // in the first case the key claims 5 bytes that do follow, but the entry is only 2 long. For the
  // length of 2^63, nine continuation bytes supply 63 zero bits and the final 1 lands on bit 63,
  // just past the signed range.
  const std::vector<Case> cases = {
      {"key past entry end", Bytes({138, 1, 2, 10, 5, 'a', 'b', 'c', 'd', 'e'}),
       &runtime::ErrUnexpectedEOF},
      {"value varint past entry end", Bytes({154, 1, 1, 16, 5}), &runtime::ErrUnexpectedEOF},
      {"end of group in entry", Bytes({138, 1, 1, 28}), &ErrUnexpectedEndOfGroupKinds},
      {"skipped field past entry end", Bytes({138, 1, 2, 26, 3, 1, 2, 3}),
       &runtime::ErrUnexpectedEOF},
      {"packed element past block end", Bytes({114, 1, 128, 1}), &runtime::ErrUnexpectedEOF},
      {"varint of eleven bytes", Bytes({8, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 1}),
       &ErrIntOverflowKinds},
      {"length of 2^63", Bytes({66, 128, 128, 128, 128, 128, 128, 128, 128, 128, 1}),
       &ErrInvalidLengthKinds},
      {"double cut off", Bytes({57, 1, 2}), &runtime::ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    Kinds k;
    // The second decode runs only when the check fails, to put the actual error in the message.
    EXPECT_TRUE(k.Unmarshal(c.in) == *c.want) << c.name << ": " << k.Unmarshal(c.in).Text();
  }
  Kinds k;
  EXPECT_EQ(k.Unmarshal(Bytes({18, 0})).Text(), "proto: wrong wireType = 2 for field U64");
  // Inner's content is 1 byte in both inputs: 16 is a key with no value after it, and 12 is an
  // end-group key. A record reports the latter under its own name, whereas a map entry gives the
  // file's shared error.
  EXPECT_EQ(k.Unmarshal(Bytes({82, 1, 16})).Text(), "unexpected EOF");
  EXPECT_EQ(k.Unmarshal(Bytes({82, 1, 12})).Text(),
            "proto: Inner: wiretype end group for non-group");
}

TEST(KindsTest, NestingDepthIsLimited) {
  // Wraps a record in depth outer ones, so the result holds depth + 1 records and the outermost is
  // not counted as nested.
  auto nest = [](int depth) {
    Kinds k;
    k.I64 = 1;
    for (int i = 0; i < depth; ++i) {
      Kinds outer;
      outer.Self = runtime::Box<Kinds>(std::move(k));
      k = std::move(outer);
    }
    return Encode(k);
  };
  Kinds ok;
  // 100 nested records still decode; one more fails.
  EXPECT_FALSE(ok.Unmarshal(nest(runtime::kMaxDepth)));
  Kinds deep;
  EXPECT_TRUE(deep.Unmarshal(nest(runtime::kMaxDepth + 1)) == runtime::ErrNestingTooDeep);
}

// A renamed data member keeps its camel-case name in its getter and its error text.
TEST(KindsTest, RenamedMembersKeepTheirNameOutside) {
  Named n;
  n.Named_ = {"", "a"};
  n.Size_ = 3;
  EXPECT_EQ(n.GetNamed().size(), 2u);
  EXPECT_EQ(n.GetSize(), 3u);
  EXPECT_EQ(Hex(*n.Marshal()), "0A 00 0A 01 61 10 03");
  EXPECT_EQ(Named().Unmarshal(Unhex("08 00")).Text(), "proto: wrong wireType = 0 for field Named");
  EXPECT_EQ(Named().Unmarshal(Unhex("12 00")).Text(), "proto: wrong wireType = 2 for field Size");
}

TEST(KindsTest, NewMapKindsAndEmptyRecord) {
  Kinds k;
  k.IntBytes[-1] = "";
  // The explicit length is needed because the literal begins with a zero byte.
  k.IntBytes[2] = std::string("\x00\xff", 2);
  // Keys sort by unsigned byte value, so FF 00 comes after "a" (61) in the expected bytes.
  k.StrBool[std::string("\xff\x00", 2)] = false;
  k.StrBool["a"] = true;
  const std::string wire = Encode(k);
  EXPECT_EQ(Hex(wire), "BA 01 0B 08 " NEG1
                       " BA 01 06 08 02 12 02 00 FF C2 01 05 0A 01 61 10 01 C2 01 06 0A "
                       "02 FF 00 10 00");
  Kinds back;
  ASSERT_FALSE(back.Unmarshal(wire));
  EXPECT_EQ(back.IntBytes, k.IntBytes);
  EXPECT_EQ(back.StrBool, k.StrBool);

  Nothing none;
  EXPECT_EQ(none.Size(), 0);
  // Nothing keeps both fields as unrecognised bytes, which is why they are written back unchanged.
  ASSERT_FALSE(none.Unmarshal(Unhex("08 01 12 00")));
  EXPECT_EQ(Hex(*none.Marshal()), "08 01 12 00");
  EXPECT_EQ(Nothing().Unmarshal(Unhex("00")).Text(), "proto: Nothing: illegal tag 0 (wire type 0)");
}

// Ping holds Pongs, each Pong a Ping: three levels come back whole, and input nested past the
// limit fails without exhausting the stack.
TEST(KindsTest, RecordsThatHoldEachOther) {
  Ping top;
  top.N = 1;
  auto& pong = top.Pongs.emplace_back();
  pong.Tag = "x";
  auto& mid = pong.Ping.emplace();
  mid.N = 2;
  mid.Pongs.emplace_back().Tag = "y";
  top.Pongs.emplace_back();
  const std::string wire = *top.Marshal();
  // Lengths count from the inside out: the inner Ping takes 7 bytes (0A 03 12 01 79 10 02), and
  // its Pong takes 2 + 7 + 3 = 12, or 0C. The empty second Pong is 0A 00.
  EXPECT_EQ(Hex(wire), "0A 0C 0A 07 0A 03 12 01 79 10 02 12 01 78 0A 00 10 01");
  Ping back;
  ASSERT_FALSE(back.Unmarshal(wire));
  EXPECT_EQ(back.GetPongs().at(0).GetPing().GetPongs().at(0).GetTag(), "y");
  EXPECT_EQ(*back.Marshal(), wire);

  // Each level is "0A <len> 0A <len> ...": a Ping holding a Pong holding a Ping, 200 records deep.
  std::string deep;
  for (int i = 0; i < 200; ++i) {
    std::string len;
    // Writes the length as a varint, with at least one byte so that the innermost level gets 0.
    // From 128 bytes on it takes two: 80 01.
    for (uint64_t v = deep.size();; v >>= 7) {
      len.push_back(static_cast<char>(v < 0x80 ? v : (v & 0x7f) | 0x80));
      if (v < 0x80) break;
    }
    deep = "\x0a" + len + deep;
  }
  Ping p;
  // The 200 levels are 100 Pongs and 100 Pings, so the limit is passed only because both types
  // share one depth count.
  EXPECT_TRUE(p.Unmarshal(deep) == runtime::ErrNestingTooDeep);
  EXPECT_EQ(runtime::ErrNestingTooDeep.Text(), "proto: records nested too deeply");
}

TEST(KindsTest, CopiesAreDeepAndResetClears) {
  Kinds a;
  a.Inner.emplace().Name = "x";
  a.StrInner["k"] = runtime::Box<Inner>(Inner());
  Kinds b = a;
  // Changing b must not reach a, so the copy has to own its nested record.
  b.Inner->Name = "y";
  EXPECT_EQ(a.GetInner().GetName(), "x");
  b.Reset();
  EXPECT_EQ(b.Size(), 0);
  EXPECT_FALSE(b.Inner);
  EXPECT_EQ(a.StrInner.size(), 1u);
}

TEST(KindsTest, TextForm) {
  Kinds k;
  k.I64 = -5;
  k.Color = Color_COLOR_BLUE;
  k.Texts = {"a", ""};
  k.I32S = {1, 2};
  k.StrInner["b"] = runtime::Box<Inner>(Inner());
  // Entries print in key order, a before b. A null record shows only its key, while an empty one
  // shows value:<>.
  k.StrInner["a"] = nullptr;
  k.IntBool[3] = false;
  EXPECT_EQ(k.String(),
            "i64:-5 color:COLOR_BLUE texts:\"a\" texts:\"\" i32s:1 i32s:2 int_bool:<key:3 "
            "value:false > str_inner:<key:\"a\" > str_inner:<key:\"b\" value:<> > ");
  k.Reset();
  // 7 has no name in the enum, so the number is printed instead.
  k.Color = static_cast<Color>(7);
  EXPECT_EQ(k.String(), "color:7 ");
  EXPECT_EQ(String(static_cast<Color>(-3)), "-3");
  EXPECT_EQ(String(Color_COLOR_RED), "COLOR_RED");
  EXPECT_EQ(Color_value.at("COLOR_BLUE"), 2);
}

}  // namespace
}  // namespace record::test

namespace record::test {
namespace {

TEST(KindsRegistryTest, EnumsThenRecordsEachWithItsSortedMapEntriesThenTheFile) {
  RegisterTypesKinds();
  RegisterFileKinds();
  // Map entries are sorted by name within their record, but records are not: Nothing follows Pong.
  std::vector<std::string> want = {
      "recordtest.Color",
      "recordtest.Inner",
      "recordtest.Kinds",
      "recordtest.Kinds.IntBoolEntry",
      "recordtest.Kinds.IntBytesEntry",
      "recordtest.Kinds.IntStrEntry",
      "recordtest.Kinds.StrBoolEntry",
      "recordtest.Kinds.StrBytesEntry",
      "recordtest.Kinds.StrInnerEntry",
      "recordtest.Kinds.StrU64Entry",
      "recordtest.Named",
      "recordtest.Ping",
      "recordtest.Pong",
      "recordtest.Nothing",
      "kinds.proto",
  };
  // The whole order is compared, so any other registration in this process beforehand would break
  // the match.
  EXPECT_EQ(runtime::RegistrationOrder(), want);
  EXPECT_EQ(runtime::FindEnum("recordtest.Color")->names->at(2), "COLOR_BLUE");
  // A map entry's name is registered, but no record can be created from it.
  EXPECT_EQ(runtime::NewRecord("recordtest.Kinds.IntBoolEntry"), nullptr);
  // The path holds the index within the file: Kinds is the second record, after Inner.
  EXPECT_EQ(Kinds().Descriptor().second, std::vector<int>{1});
  EXPECT_EQ(EnumDescriptor(Color_COLOR_RED).second, std::vector<int>{0});
  // The death test runs the call in a child process, so the checks below still execute.
  EXPECT_DEATH(RegisterFileKinds(), "kinds.proto registered twice");

  // The service has no code but stays in the descriptor.
  auto raw = runtime::Gunzip(FileDescriptorKinds());
  ASSERT_TRUE(raw.has_value());
  google::protobuf::FileDescriptorProto fd;
  ASSERT_TRUE(fd.ParseFromString(*raw));
  ASSERT_EQ(fd.service_size(), 1);
  EXPECT_EQ(fd.service(0).name(), "Echo");
  EXPECT_EQ(fd.service(0).method(0).name(), "Say");
  EXPECT_TRUE(fd.service(0).method(0).server_streaming());
  EXPECT_FALSE(fd.service(0).method(0).client_streaming());
}

}  // namespace
}  // namespace record::test
