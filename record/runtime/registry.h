#pragma once

// The process-wide registry of record types, map entry types, enums and schema files. Each
// schema file's generated start-up functions fill it once, before any record is used; it is only
// read afterwards. A name registered twice is a build fault and aborts the program.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/runtime/record.h"

namespace record::runtime {

struct TypeEntry {
  std::string name;
  // Makes an empty record of the type; empty for map entry types, which have no class.
  std::function<std::unique_ptr<Record>()> make;
};

struct EnumEntry {
  std::string name;
  const std::map<int32_t, std::string>* names;
  const std::map<std::string, int32_t>* values;
};

struct FileEntry {
  std::string name;
  // The gzip-compressed serialised file descriptor.
  std::span<const uint8_t> descriptor;
};

void RegisterType(std::string name, std::function<std::unique_ptr<Record>()> make);
// The maker that generated records register: one plain function per type, so that the function
// wrapper is the same type for all of them.
template <class T>
std::unique_ptr<Record> MakeRecord() {
  return std::make_unique<T>();
}
void RegisterMapEntry(std::string name);
void RegisterEnum(std::string name, const std::map<int32_t, std::string>* names,
                  const std::map<std::string, int32_t>* values);
void RegisterFile(std::string name, std::span<const uint8_t> descriptor);

const TypeEntry* FindType(std::string_view name);
const EnumEntry* FindEnum(std::string_view name);
const FileEntry* FindFile(std::string_view name);
// A new empty record of a registered type, null when the name is unknown or a map entry.
std::unique_ptr<Record> NewRecord(std::string_view name);

// Every registered name (types, map entries, enums, files) in registration order.
std::vector<std::string> RegistrationOrder();

// A record's or enum's descriptor: its file's compressed descriptor and its index in the file.
std::pair<std::span<const uint8_t>, std::vector<int>> DescriptorPath(std::span<const uint8_t> file,
                                                                     int index);

// The uncompressed serialised file descriptor.
platform::error::Result<std::string> Gunzip(std::span<const uint8_t> compressed);

}  // namespace record::runtime
