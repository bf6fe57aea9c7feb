/*
 * Puts type texts and tuple components through NewType and compares the resulting kind, size,
 * value kind, head size and field names with fixed expectations. Many refusals are compared by
 * exact error text, so rewording a message breaks these tests. The nesting test also goes through
 * the JSON reader, to show that the depth bound holds there too. The remaining cases call the name
 * helpers and typeCheck directly.
 */
#include "wuzo_chain/cvm/abi/type.h"

#include <gtest/gtest.h>

#include <set>

#include "wuzo_chain/cvm/abi/abi.h"

namespace wuzo_chain::cvm::abi {
namespace {

// Gives the error text, or an empty string when the type builds, so a text that is wrongly
// accepted shows up as a plain mismatch in the comparison.
std::string Fails(std::string_view t) {
  auto r = NewType(t, "", {});
  return r ? "" : r.error().Text();
}

// The number in a text does not always survive: bool8 has size 0 and bytes0 becomes the dynamic
// bytes type, while bytes64 keeps 64. int24 has no native integer of its width, so its value kind
// is big. String() must still return the text exactly as written, trailing letters included.
TEST(TypeTest, ElementaryTypes) {
  struct Case {
    std::string_view text;
    uint8_t kind;
    int64_t size;
    Kind value;
  } cases[] = {
      {"uint256", UintTy, 256, Kind::kBig},
      {"uint8", UintTy, 8, Kind::kUint8},
      {"int64", IntTy, 64, Kind::kInt64},
      {"int24", IntTy, 24, Kind::kBig},
      {"bytes32", FixedBytesTy, 32, Kind::kFixedBytes},
      {"bytes", BytesTy, 0, Kind::kBytes},
      {"bytes0", BytesTy, 0, Kind::kBytes},
      {"bytes64", FixedBytesTy, 64, Kind::kFixedBytes},
      {"address", AddressTy, 20, Kind::kFixedBytes},
      {"function", FunctionTy, 24, Kind::kFixedBytes},
      {"bool8", BoolTy, 0, Kind::kBool},
      {"uint256abc", UintTy, 256, Kind::kBig},
  };
  for (const Case& c : cases) {
    auto t = NewType(c.text, "", {});
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->T, c.kind) << c.text;
    EXPECT_EQ(t->Size, c.size) << c.text;
    EXPECT_EQ(t->GetType().kind(), c.value) << c.text;
    EXPECT_EQ(t->String(), c.text);
  }
}

TEST(TypeTest, Refusals) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"int", "unsupported arg type: int"},
      {"uint", "unsupported arg type: uint"},
      {"fixed", "unsupported arg type: fixed"},
      {"fixed128x18", "abi: error parsing variable size: parsing \"128x18\": invalid syntax"},
      {"", "invalid type ''"},
      {"uint256[1a2]", "invalid formatting of array type"},
      {"uint256[]]", "invalid arg type in abi"},
      {"uint256[99999999999999999999]",
       "abi: error parsing variable size: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fails(c.text), c.error) << c.text;
}

// Head sizes are counted in bytes: uint256[2][3] is held inline and takes 3 * 2 * 32 = 192,
// whereas string[2] is dynamic and takes a single 32-byte offset word. In the last case 2^62
// elements of 32 bytes already pass the int64 range before the outer factor of 4 is applied.
TEST(TypeTest, ArraysAndHeadSizes) {
  struct Case {
    std::string_view text;
    bool dynamic;
    int64_t head;
  } cases[] = {
      {"address[]", true, 32},
      {"uint256[2][3]", false, 192},
      {"string[2]", true, 32},
      {"uint256[ 3 ]", false, 96},
      {"uint256[a]", true, 32},
      // Absurd sizes saturate instead of wrapping.
      {"uint256[4611686018427387904][4]", false, INT64_MAX},
  };
  for (const Case& c : cases) {
    auto t = NewType(c.text, "", {});
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(isDynamicType(*t), c.dynamic) << c.text;
    EXPECT_EQ(getTypeSize(*t), c.head) << c.text;
    EXPECT_EQ(t->String(), c.text);
  }
  // The last suffix is the outermost level, so [2][3] is three elements of two numbers each.
  auto t = NewType("uint256[2][3]", "", {});
  EXPECT_EQ(t->Size, 3);
  EXPECT_EQ(t->Elem->Size, 2);
}

TEST(TypeTest, Tuples) {
  std::vector<ArgumentMarshaling> comps = {{"a", "uint256", "", {}, false},
                                           {"b", "address", "", {}, false}};
  auto t = NewType("tuple", "struct Pool.Info", comps);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(), "(uint256,address)");
  EXPECT_EQ(t->TupleRawName, "PoolInfo");
  EXPECT_EQ(getTypeSize(*t), 64);
  auto arr = NewType("tuple[2]", "struct Info[2]", comps);
  EXPECT_EQ(getTypeSize(*arr), 128);
  EXPECT_EQ(arr->Elem->TupleRawName, "Info");

  // All three names turn into Value; the first keeps it, and the later ones take the first free
  // number in component order. The raw names stay as written.
  auto named = NewType("tuple", "",
                       {{"value", "uint8", "", {}, false},
                        {"_value", "uint8", "", {}, false},
                        {"value", "uint8", "", {}, false}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->TupleType[0].Name, "Value");
  EXPECT_EQ(named->TupleType[1].Name, "Value0");
  EXPECT_EQ(named->TupleType[2].Name, "Value1");
  EXPECT_EQ(named->TupleRawNames[1], "_value");
  EXPECT_EQ(NewType("tuple", "", {}).value().String(), "()");

  // Camel-casing leaves nothing of these names, so there is no field name to use.
  for (std::string_view bad : {"_", ""}) {
    auto r = NewType("tuple", "", {{std::string(bad), "uint8", "", {}, false}});
    EXPECT_EQ(r.error().Text(), "abi: purely anonymous or underscored field is not supported");
  }
  auto r = NewType("tuple", "", {{"1x", "uint8", "", {}, false}});
  EXPECT_EQ(r.error().Text(), "field 0 has invalid name");
}

// Components that nest tuples `levels` deep around one uint8.
std::vector<ArgumentMarshaling> Nested(int levels) {
  std::vector<ArgumentMarshaling> comps = {{"x", "uint8", "", {}, false}};
  // Each pass wraps the list so far in one more tuple. The caller's own tuple is not counted, so
  // Nested(63) inside a tuple type is 64 levels deep.
  for (int i = 0; i < levels; ++i) comps = {{"x", "tuple", "", std::move(comps), false}};
  return comps;
}

TEST(TypeTest, NestingIsBounded) {
  std::string brackets = "uint256";
  for (int i = 0; i < kMaxTypeDepth; ++i) brackets += "[]";
  auto deepest = NewType(brackets, "", {});
  ASSERT_TRUE(deepest) << deepest.error().Text();
  EXPECT_EQ(deepest->String(), brackets);
  int depth = 0;
  for (const Type* t = &*deepest; t->Elem; t = t->Elem.get()) ++depth;
  EXPECT_EQ(depth, kMaxTypeDepth);
  EXPECT_EQ(NewType(brackets + "[]", "", {}).error(), ErrTypeTooDeep);
  std::string many = "uint256";
  for (int i = 0; i < 10'000; ++i) many += "[]";
  EXPECT_EQ(NewType(many, "", {}).error(), ErrTypeTooDeep);

  // Tuples and array suffixes count alike: the outer tuple is a level of its own.
  EXPECT_TRUE(NewType("tuple", "", Nested(kMaxTypeDepth - 1)));
  EXPECT_EQ(NewType("tuple", "", Nested(kMaxTypeDepth)).error(), ErrTypeTooDeep);
  // The suffix and the outer tuple take one level each, so 62 nested tuples reach the limit of 64
  // and 63 pass it.
  EXPECT_TRUE(NewType("tuple[]", "", Nested(kMaxTypeDepth - 2)));
  EXPECT_EQ(NewType("tuple[]", "", Nested(kMaxTypeDepth - 1)).error(), ErrTypeTooDeep);

  // An ABI text whose components nest 20,000 deep is refused while it is read.
  std::string comps = R"({"name":"x","type":"uint8"})";
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += R"({"name":"x","type":"tuple","components":[)";
  text += comps;
  for (int i = 0; i < 20'000; ++i) text += "]}";
  auto abi = JSON(R"([{"type":"function","name":"f","inputs":[)" + text + "]}]");
  ASSERT_FALSE(abi);
  // Searched for rather than compared, as the reader may add its own context around the message.
  EXPECT_NE(abi.error().Text().find(ErrTypeTooDeep.Text()), std::string::npos)
      << abi.error().Text();
}

TEST(TypeTest, NamesAndCamelCase) {
  EXPECT_EQ(ToCamelCase("my_value"), "MyValue");
  EXPECT_EQ(ToCamelCase("_x"), "X");
  EXPECT_EQ(ToCamelCase("blockHeight"), "BlockHeight");
  EXPECT_EQ(ToCamelCase("__"), "");
  // Only the first byte is upper-cased: 0xC3 alone is not valid UTF-8, so it becomes U+FFFD and
  // the 0xA9 after it stays.
  EXPECT_EQ(ToCamelCase("\xC3\xA9t\xC3\xA9"), "\xEF\xBF\xBD\xA9t\xC3\xA9");
  EXPECT_TRUE(isValidFieldName("Value1"));
  EXPECT_TRUE(isValidFieldName("\xC3\x89t\xC3\xA9"));  // Été
  EXPECT_TRUE(isValidFieldName("X\xD9\xA3"));          // an Arabic-Indic digit
  EXPECT_FALSE(isValidFieldName("1x"));
  EXPECT_FALSE(isValidFieldName("\xEF\xBF\xBD"));
  EXPECT_FALSE(isValidFieldName("A-b"));
  EXPECT_TRUE(isLetter(U'_'));
  EXPECT_FALSE(isLetter(U'1'));
  std::set<std::string> taken = {"addr", "addr0"};
  EXPECT_EQ(ResolveNameConflict("addr",
                                [&](std::string_view n) { return taken.contains(std::string(n)); }),
            "addr1");
}

TEST(TypeTest, TypeCheck) {
  auto u64 = NewType("uint64", "", {}).value();
  EXPECT_EQ(typeCheck(u64, AbiValue::Int64(1)).Text(),
            "abi: cannot use int64 as type uint64 as argument");
  auto b32 = NewType("bytes32", "", {}).value();
  EXPECT_EQ(typeCheck(b32, AbiValue::FixedBytes(std::vector<uint8_t>(31))).Text(),
            "abi: cannot use [31]uint8 as type [32]uint8 as argument");
  auto arr = NewType("uint256[3]", "", {}).value();
  EXPECT_EQ(typeCheck(arr, AbiValue::ListOf({AbiValue::Big(1), AbiValue::Big(2)})).Text(),
            "abi: cannot use [2]ptr as type [3]ptr as argument");
  auto list = NewType("uint256[]", "", {}).value();
  EXPECT_EQ(typeCheck(list, AbiValue::Big(1)).Text(),
            "abi: cannot use bigint as type [0]slice as argument");
  // An empty error converts to false, so this means the value is accepted: int24 is held as a big
  // number.
  EXPECT_FALSE(typeCheck(NewType("int24", "", {}).value(), AbiValue::Big(-5)));
}

}  // namespace
}  // namespace wuzo_chain::cvm::abi
