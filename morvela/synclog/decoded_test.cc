/*
 * Checks the decode of a user message, the rules for when an offered decode is found, and the
 * address memo once it has overflowed. Payloads and expected base58 texts come from the shared
 * samples.
 */
#include "morvela/synclog/decoded.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/samples/samples.h"

namespace morvela::synclog {
namespace {

// The span does not own its bytes: s must outlive it, and a temporary lasts only to the end of the
// full expression.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DecodedUserMessage, DecodesWithAddressTexts) {
  std::string from = tests::samples::Address(1), to = tests::samples::Address(2);
  auto d = DecodeUserMessage(Bytes(tests::samples::UserMessagePayload(from, to, "k", "hi", 3)));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->msg.From, from);
  EXPECT_EQ(d->msg.Content, "hi");
  EXPECT_EQ(d->fromText, tests::samples::B58(from));
  EXPECT_EQ(d->toText, tests::samples::B58(to));
  EXPECT_FALSE(DecodeUserMessage(Bytes("\xff\xff\xff")).has_value());
}

TEST(OfferedDecode, OnlyForTheOfferedBytesOnItsThreadInItsScope) {
  std::string a = tests::samples::UserMessagePayload(tests::samples::Address(1),
                                                     tests::samples::Address(2), "k", "a", 1);
  std::string sameBytes = a;  // equal bytes in another buffer
  std::string b = tests::samples::UserMessagePayload(tests::samples::Address(3),
                                                     tests::samples::Address(4), "k", "b", 1);
  // Both decodes are declared outside the scopes below, because an offer refers to its decode and
  // does not copy it.
  auto da = DecodeUserMessage(Bytes(a)), db = DecodeUserMessage(Bytes(b));
  ASSERT_TRUE(da && db);
  EXPECT_EQ(OfferedDecode::For(Bytes(a)), nullptr);
  {
    OfferedDecode outer(Bytes(a), *da);
    {
      OfferedDecode inner(Bytes(b), *db);
      // The outer offer is still found while a nested one is in force.
      EXPECT_EQ(OfferedDecode::For(Bytes(a)), &*da);
      EXPECT_EQ(OfferedDecode::For(Bytes(b)), &*db);
    }
    EXPECT_EQ(OfferedDecode::For(Bytes(b)), nullptr);
    struct Case {
      const char* name;
      std::span<const uint8_t> data;
      bool found;
    };
    // The prefix starts at the same address as the offered bytes, so only the comparison of sizes
    // rejects it.
    for (const Case& c : {
             Case{"the offered bytes", Bytes(a), true},
             Case{"equal bytes elsewhere", Bytes(sameBytes), false},
             Case{"a prefix of them", Bytes(a).first(a.size() - 1), false},
             Case{"other bytes", Bytes(b), false},
         }) {
      EXPECT_EQ(OfferedDecode::For(c.data) != nullptr, c.found) << c.name;
    }
    // Starts out non-null, so finding it null afterwards proves that the other thread ran its
    // lookup and found nothing.
    const DecodedUserMessage* elsewhere = &*da;
    // The outer offer is still in scope here, so only the change of thread can hide it. Joining
    // first makes the read below safe from a race.
    std::jthread([&] { elsewhere = OfferedDecode::For(Bytes(a)); }).join();
    EXPECT_EQ(elsewhere, nullptr);
  }
  EXPECT_EQ(OfferedDecode::For(Bytes(a)), nullptr);
}

TEST(AddressTextOf, SameTextsAsTheEncodingPastTheMemosBound) {
  // More addresses than the memo keeps, twice over: a text served from the memo after it was
  // emptied must still be the address's own.
  std::vector<std::string> addrs;
  // 5000 is past the bound of 4096, so the memo is emptied during the first round.
  for (uint32_t n = 0; n < 5000; ++n) addrs.push_back(tests::samples::Address(n));
  for (int round = 0; round < 2; ++round) {
    // The second round takes every seventh address: the low ones were dropped and are encoded
    // again, while the last ones are still served from the memo.
    for (size_t k = 0; k < addrs.size(); k += round == 0 ? 1 : 7) {
      ASSERT_EQ(AddressTextOf(addrs[k]), tests::samples::B58(addrs[k])) << k;
    }
  }
  EXPECT_EQ(AddressTextOf(""), "");
}

}  // namespace
}  // namespace morvela::synclog
