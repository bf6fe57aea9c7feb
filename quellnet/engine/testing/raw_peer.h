#pragma once

// For the transports' tests over real connections: a peer written by hand, which plays either
// side of the handshake with the test authenticator and reads what the engine sends, and the
// client of a dial. A testbed names these after its own types, which share their names.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quellnet/engine/engine.h"
#include "quellnet/engine/testing.h"
#include "quellnet/engine/testing/test_auth.h"

namespace quellnet::engine::testing {

template <class Stream>
struct RawPeer {
  std::shared_ptr<Stream> s;

  platform::error::Error Send(std::string_view bytes) { return s->WriteAll(bytes); }
  // Every byte until the stream ends, and how it ended.
  std::pair<std::string, platform::error::Error> ReadToEnd() {
    std::string got;
    for (;;) {
      uint8_t b = 0;
      if (platform::error::Error err = s->ReadExact({&b, 1})) return {got, err};
      got.push_back(static_cast<char>(b));
    }
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    EXPECT_FALSE(s->ReadExact({reinterpret_cast<uint8_t*>(out.data()), n}));
    return out;
  }
  // The dialling side of the handshake.
  void Handshake(const std::string& area, const std::string& id, const std::string& machine) {
    ASSERT_FALSE(Send(area));
    ASSERT_EQ(Read(1), "\x01");
    ASSERT_FALSE(WriteIdentity(*s, id, machine));
    ASSERT_TRUE(ReadIdentity(*s).has_value());
  }
  // The accepting side of it.
  void Answer(const std::string& area, const std::string& id, const std::string& machine) {
    ASSERT_EQ(Read(32), area);
    ASSERT_FALSE(Send("\x01"));
    ASSERT_TRUE(ReadIdentity(*s).has_value());
    ASSERT_FALSE(WriteIdentity(*s, id, machine));
  }
};

// The client of a dial, or null.
inline std::shared_ptr<Client> Dialled(const platform::error::Result<engine::Dialled>& r) {
  if (!r) return nullptr;
  auto* c = std::get_if<std::shared_ptr<Client>>(&*r);
  return c ? *c : nullptr;
}

// How many lines of the engine's log hold the needle.
inline int Lines(const std::string& needle) { return CountIn(LogText(), needle); }

}  // namespace quellnet::engine::testing
