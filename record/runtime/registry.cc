/*
 * Keeps name-keyed tables of types, enums and files behind one lock, and unpacks gzip-compressed
 * descriptors. Registrations go through Add, which takes the lock exclusively, and lookups through
 * Find, which shares it. Entries are not removed or replaced, so the pointers that lookups return
 * stay good after the lock is released.
 */
#include "record/runtime/registry.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace record::runtime {
namespace {

// mu guards all four members. The transparent comparator lets Find search with a string_view
// without building a string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, TypeEntry, std::less<>> types;
  std::map<std::string, EnumEntry, std::less<>> enums;
  std::map<std::string, FileEntry, std::less<>> files;
  std::vector<std::string> order;
};

Registry& Get() {
  // Made on first use, so start-up code in other files can register in whatever order it runs.
  static Registry* r = new Registry;  // never destroyed: registrations live until exit
  return *r;
}

template <class M, class E>
void Add(M& m, std::string name, E entry) {
  Registry& r = Get();
  std::unique_lock lock(r.mu);
  if (m.contains(name)) {
    std::fprintf(stderr, "record registry: %s registered twice\n", name.c_str());
    std::abort();
  }
  // Copied here, before the next line moves the name away.
  r.order.push_back(name);
  m.emplace(std::move(name), std::move(entry));
}

template <class M>
auto Find(M& m, std::string_view name) -> const typename M::mapped_type* {
  Registry& r = Get();
  std::shared_lock lock(r.mu);
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

void RegisterType(std::string name, std::function<std::unique_ptr<Record>()> make) {
  // Type names share one name space with map entry types.
  Add(Get().types, name, TypeEntry{name, std::move(make)});
}

void RegisterMapEntry(std::string name) { Add(Get().types, name, TypeEntry{name, {}}); }

void RegisterEnum(std::string name, const std::map<int32_t, std::string>* names,
                  const std::map<std::string, int32_t>* values) {
  Add(Get().enums, name, EnumEntry{name, names, values});
}

void RegisterFile(std::string name, std::span<const uint8_t> descriptor) {
  Add(Get().files, name, FileEntry{name, descriptor});
}

const TypeEntry* FindType(std::string_view name) { return Find(Get().types, name); }
const EnumEntry* FindEnum(std::string_view name) { return Find(Get().enums, name); }
const FileEntry* FindFile(std::string_view name) { return Find(Get().files, name); }

std::unique_ptr<Record> NewRecord(std::string_view name) {
  const TypeEntry* t = FindType(name);
  // A map entry has an empty maker, and calling that would throw.
  return t && t->make ? t->make() : nullptr;
}

std::vector<std::string> RegistrationOrder() {
  Registry& r = Get();
  std::shared_lock lock(r.mu);
  return r.order;
}

platform::error::Result<std::string> Gunzip(std::span<const uint8_t> compressed) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return platform::error::Fail("gunzip: init");
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that is cut short ends here too: inflate reports Z_BUF_ERROR once it can make no
    // progress, so the loop does not spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return platform::error::Fail("gunzip: corrupt descriptor");
    }
    // What inflate left unused of buf is taken off, so just the bytes of this round are added.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::pair<std::span<const uint8_t>, std::vector<int>> DescriptorPath(std::span<const uint8_t> file,
                                                                     int index) {
  return {file, {index}};
}

}  // namespace record::runtime
