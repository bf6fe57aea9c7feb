// Reads lines "<registry name> <hex>" and answers each with the hex of what our codec makes of it
// (decode into a fresh record of the chain or overlay package, encode again), or "ERR <text>"
// when decoding fails. chain_crosscheck.py compares the answers with an independent encoder and
// with protoc.
#include <iostream>
#include <string>

#include "quellnet/protos/register.h"
#include "record/runtime/registry.h"
#include "record/test/wire_case.h"
#include "wuzo_chain/protos/register.h"

int main() {
  wuzo_chain::protos::RegisterRecords();
  quellnet::protos::RegisterRecords();
  std::string type, hex;
  while (std::cin >> type >> hex) {
    auto rec = record::runtime::NewRecord(type);
    if (rec == nullptr) {
      std::cout << "ERR unknown type " << type << "\n";
      continue;
    }
    const std::string in = hex == "-" ? std::string() : record::test::Unhex(hex);
    if (auto err = rec->HookUnmarshal(record::runtime::AsBytes(in)); !err.ok()) {
      std::cout << "ERR " << err.Text() << "\n";
      continue;
    }
    std::string text;
    for (char c : record::test::Hex(*rec->Marshal())) {
      if (c != ' ') text += c;
    }
    std::cout << (text.empty() ? "-" : text) << "\n";
  }
}
