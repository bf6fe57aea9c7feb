// Reads lines "<registry name> <hex>" and answers each with the hex of what our codec makes of it
// (decode into a fresh record, encode again), or "ERR <text>" when decoding fails. The cross-check
// script compares the answers with an independent encoder and with protoc's decoder.
// With the argument "descriptors" it writes instead one line "<file name> <hex>" per registered
// schema file, the hex of its uncompressed serialised descriptor, for the descriptor check.
#include <iostream>
#include <string>
#include <string_view>

#include "record/runtime/registry.h"
#include "wuzoim/protos/register.h"
#include "wuzoim/protos/wire_case.h"

namespace {

std::string PlainHex(std::string_view bytes) {
  std::string text;
  for (char c : wuzoim::protos::Hex(bytes)) {
    if (c != ' ') text += c;
  }
  return text;
}

int Descriptors() {
  for (const std::string& name : record::runtime::RegistrationOrder()) {
    const record::runtime::FileEntry* file = record::runtime::FindFile(name);
    if (file == nullptr) continue;
    auto raw = record::runtime::Gunzip(file->descriptor);
    if (!raw) {
      std::cout << name << " ERR " << raw.error().Text() << "\n";
      continue;
    }
    std::cout << name << " " << PlainHex(*raw) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  wuzoim::protos::RegisterRecords();
  if (argc > 1 && std::string_view(argv[1]) == "descriptors") return Descriptors();
  std::string type, hex;
  while (std::cin >> type >> hex) {
    auto rec = record::runtime::NewRecord(type);
    if (rec == nullptr) {
      std::cout << "ERR unknown type " << type << "\n";
      continue;
    }
    const std::string in = hex == "-" ? std::string() : wuzoim::protos::Unhex(hex);
    auto err = rec->HookUnmarshal(record::runtime::AsBytes(in));
    if (!err.ok()) {
      std::cout << "ERR " << err.Text() << "\n";
      continue;
    }
    auto out = rec->Marshal();
    const std::string text = PlainHex(*out);
    std::cout << (text.empty() ? "-" : text) << "\n" << std::flush;
  }
}
