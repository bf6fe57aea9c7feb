/*
 * Decodes user messages along with their address texts, and lets a caller lend a finished decode
 * to code it calls on the same thread. Offers form a stack linked through a thread-local pointer:
 * construction pushes, destruction pops, and a lookup walks from the innermost outwards.
 */
#include "morvela/synclog/decoded.h"

#include <functional>
#include <unordered_map>

#include "quellnet/nodeStore/address.h"
#include "wuzoim/bean/parse.h"

namespace morvela::synclog {
namespace {

thread_local const OfferedDecode* offered = nullptr;

// is_transparent, together with std::equal_to<>, lets find take a string_view without building a
// std::string first.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

platform::error::Result<DecodedUserMessage> DecodeUserMessage(std::span<const uint8_t> data) {
  auto msg = wuzoim::bean::ParseUserMessage(data);
  if (!msg) return platform::error::Fail(msg.error());
  DecodedUserMessage d;
  // The texts are made before msg is moved from below.
  d.fromText = AddressTextOf(msg->From);
  d.toText = AddressTextOf(msg->To);
  d.msg = std::move(*msg);
  return d;
}

// Keeps only a view and a reference, so the bytes and the decode must both outlive the offer.
OfferedDecode::OfferedDecode(std::span<const uint8_t> data, const DecodedUserMessage& decoded)
    : data_(data), decoded_(decoded), outer_(offered) {
  offered = this;
}

OfferedDecode::~OfferedDecode() { offered = outer_; }

const DecodedUserMessage* OfferedDecode::For(std::span<const uint8_t> data) {
  for (const OfferedDecode* o = offered; o != nullptr; o = o->outer_) {
    if (o->data_.data() == data.data() && o->data_.size() == data.size()) return &o->decoded_;
  }
  return nullptr;
}

platform::error::Result<const DecodedUserMessage*> OfferedOrDecoded(
    std::span<const uint8_t> data, std::optional<DecodedUserMessage>& own) {
  if (const DecodedUserMessage* offer = OfferedDecode::For(data)) return offer;
  auto d = DecodeUserMessage(data);
  if (!d) return platform::error::Fail(d.error());
  // The result points into own, or into the offer above, and is valid only as long as that lives.
  return &own.emplace(std::move(*d));
}

std::string AddressTextOf(std::string_view raw) {
  static thread_local std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> known;
  // Hands out a copy, so a later clear() cannot invalidate a caller's text.
  if (auto it = known.find(raw); it != known.end()) return it->second;
  // Bounded: a log that names ever new addresses must not grow this without end.
  if (known.size() >= 4096) known.clear();
  std::string text = quellnet::nodeStore::B58String(raw);
  known.emplace(raw, text);
  return text;
}

}  // namespace morvela::synclog
