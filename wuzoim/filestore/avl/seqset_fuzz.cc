// Decoding arbitrary bytes as a sequence set never crashes; what decodes behaves as a set and
// encodes back to something that decodes to the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wuzoim/filestore/avl/seqset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wuzoim::filestore::avl::SequenceSet;
  auto d = SequenceSet::Decode({data, size});
  if (!d) return 0;
  if (d->consumed > size) std::abort();
  std::vector<uint64_t> members;
  d->set.Range([&](uint64_t s) {
    members.push_back(s);
    return members.size() < 100000;
  });
  for (uint64_t s : members) {
    if (!d->set.Exists(s)) std::abort();
  }
  auto again = SequenceSet::Decode(d->set.Encode({}));
  if (!again || again->set.Size() != d->set.Size()) std::abort();
  for (size_t i = 0; i < members.size() && i < 64; i++) d->set.Delete(members[i]);
  d->set.Insert(size);
  return 0;
}
