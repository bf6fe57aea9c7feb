// Decoding arbitrary bytes as a Message never crashes, and what decodes re-encodes to bytes that
// decode to the same record.

#include <cstdint>
#include <cstdlib>

#include "quellnet/protos/message.rec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quellnet::protos::Message m;
  if (m.Unmarshal(std::span<const uint8_t>(data, size))) return 0;
  std::string once = *m.Marshal();
  quellnet::protos::Message again;
  if (again.Unmarshal(once) || *again.Marshal() != once) std::abort();
  (void)m.String();
  return 0;
}
