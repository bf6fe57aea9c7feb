// Reads lines "<registry name> <hex>" and answers each with the hex of what our codec makes of it
// (decode into a fresh record, encode again), or "ERR <text>" when decoding fails. The cross-check
// script compares the answers with an independent encoder and with protoc's decoder.
#include <iostream>
#include <string>

#include "record/runtime/registry.h"
#include "wuzoim/protos/register.h"
#include "wuzoim/protos/wire_case.h"

int main() {
  wuzoim::protos::RegisterRecords();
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
    std::string text;
    for (char c : wuzoim::protos::Hex(*out)) {
      if (c != ' ') text += c;
    }
    std::cout << (text.empty() ? "-" : text) << "\n" << std::flush;
  }
}
