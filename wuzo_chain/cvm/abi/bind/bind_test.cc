/*
 * Checks how ABI types are turned into the C++ type names of generated bindings. Plain types need
 * no table, while tuples must first be entered in a StructTable by bindStructTypeNative so that
 * bindTypeNative can find them.
 */
#include "wuzo_chain/cvm/abi/bind/bind.h"

#include <gtest/gtest.h>

namespace wuzo_chain::cvm::abi::bind {
namespace {

abi::Type T(std::string_view t, std::vector<ArgumentMarshaling> c = {}) {
  return NewType(t, "", c).value();
}

TEST(BindTest, BasicAndTopicTypes) {
  StructTable none;
  struct Case {
    std::string_view type, want;
  } cases[] = {
      {"uint64", "uint64_t"},
      {"uint24", kBigInt},
      {"uint256", kBigInt},
      {"int8", "int8_t"},
      {"bytes32", "std::array<uint8_t, 32>"},
      {"bytes", kByteList},
      {"bool", "bool"},
      {"string", "string"},
      {"address[2][]", "std::vector<std::array<wuzo_chain::cvm::common::Address, 2>>"},
  };
  // Only widths with a native integer type keep one, so uint24 becomes a BigInt. Array suffixes
  // nest from left to right: address[2][] is a vector of two-element arrays.
  for (const Case& c : cases) EXPECT_EQ(bindTypeNative(T(c.type), none), c.want) << c.type;
  // An indexed string or bytes value is stored in a topic as its hash, so the content itself
  // cannot be bound.
  EXPECT_EQ(bindTopicTypeNative(T("string"), none), kHash);
  EXPECT_EQ(bindTopicTypeNative(T("bytes"), none), kHash);
  EXPECT_EQ(bindTopicTypeNative(T("uint256"), none), kBigInt);
}

TEST(BindTest, Structs) {
  StructTable table;
  auto a = T("tuple", {{"a_b", "uint8", "", {}, false}, {"aB", "uint256", "", {}, false}});
  auto b = T("tuple", {{"a_b", "uint8", "", {}, false}, {"aB", "uint256", "", {}, false}});
  EXPECT_EQ(bindStructTypeNative(a, table), "Struct0");
  // An equal tuple finds the existing entry, so the table does not grow.
  EXPECT_EQ(bindStructTypeNative(b, table), "Struct0");
  ASSERT_EQ(table.size(), 1u);
  const auto& st = table.begin()->second;
  EXPECT_EQ(st->Fields[0]->Name, "AB");
  // a_b and aB both become AB, so the second gets a number.
  EXPECT_EQ(st->Fields[1]->Name, "AB0");
  EXPECT_EQ(st->Fields[1]->Type, kBigInt);
  EXPECT_EQ(bindTypeNative(a, table), "Struct0");
  auto named = NewType("tuple[]", "struct Pool.Info[]", {{"x", "uint8", "", {}, false}}).value();
  EXPECT_EQ(bindStructTypeNative(named, table), "std::vector<PoolInfo>");
}

TEST(BindTest, Registries) {
  // The registries are empty until Init runs, and at would throw.
  Init();
  std::string lang(LangNative);
  EXPECT_EQ(methodNormalizer.at(lang)("get_value"), "GetValue");
  StructTable t;
  EXPECT_EQ(bindType.at(lang)(T("uint16"), t), "uint16_t");
  EXPECT_EQ(namedType.at(lang)("x", T("uint8")).error().Text(), "this shouldn't be needed");
  EXPECT_FALSE(tmplSource.at(lang).empty());
}

}  // namespace
}  // namespace wuzo_chain::cvm::abi::bind
