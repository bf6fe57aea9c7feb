// Both frame readers and the packet decoder take any bytes without crashing; what the stream
// reader accepts re-encodes to a frame it reads back the same.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quellnet/engine/packet.h"
#include "quellnet/engine/protos/packet.rec.h"

namespace {

// A stream over borrowed memory, which must outlive it. Writes are dropped and report success.
class Bytes final : public quellnet::engine::ByteStream {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  platform::error::Error ReadExact(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    // Nothing left gives ErrEndOfStream, a part gives ErrUnexpectedEnd: with 3 bytes left, a read
    // of 8 copies 3 and gives the latter, and the next read gives the former.
    if (pos_ == n_) return quellnet::engine::ErrEndOfStream;
    size_t k = std::min(buf.size(), n_ - pos_);
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k < buf.size() ? quellnet::engine::ErrUnexpectedEnd : platform::error::Error();
  }
  platform::error::Error WriteAll(std::string_view) override { return {}; }
  void SetDeadline(std::optional<quellnet::engine::Clock::time_point>) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return ""; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellnet::engine;
  Bytes stream(data, size);
  // The reads share the stream's position, so each round takes the next frame, up to four, until
  // one is refused.
  for (int i = 0; i < 4; i++) {
    auto p = RecvPackage(stream);
    if (!p) break;
    auto frame = MarshalPacket(p->MsgID, p->Data, p->Dataplus);
    Bytes again(reinterpret_cast<const uint8_t*>(frame->data()), frame->size());
    auto q = RecvPackage(again);
    if (!q || q->MsgID != p->MsgID || q->Data != p->Data || q->Dataplus != p->Dataplus) {
      std::abort();
    }
  }
  // The message reader that takes its message must give what the one that copies gives.
  const std::string message(reinterpret_cast<const char*>(data), size);
  auto w = RecvWsPackage(message);
  auto t = RecvWsPackageTaking(message);
  // Once this holds, w alone tells whether both have a value or both an error, so t can be read
  // unchecked below.
  if (w.has_value() != t.has_value()) std::abort();
  if (w && (w->MsgID != t->MsgID || w->Size != t->Size || w->Data != t->Data ||
            w->Dataplus != t->Dataplus)) {
    std::abort();
  }
  if (!w && w.error().Text() != t.error().Text()) std::abort();
  protos::Packet rec;
  // A false error means the bytes parsed. The comparison is between the first and second
  // encodings, not with the input, which may encode the same record differently.
  if (!rec.Unmarshal(std::span<const uint8_t>(data, size))) {
    std::string once = *rec.Marshal();
    protos::Packet back;
    if (back.Unmarshal(once) || *back.Marshal() != once) std::abort();
    (void)rec.String();
  }
  return 0;
}
