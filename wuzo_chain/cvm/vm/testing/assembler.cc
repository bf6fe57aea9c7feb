/*
 * Turns the text of a test contract into byte code in two passes. The first walks the tokens,
 * emits bytes and notes where each label stands; a push of a label gets two zero bytes and an
 * entry in fixups. The second fills in those bytes, so a jump may name a label defined further
 * down. Assemble hands bad text back as an error, while Asm prints the error and aborts.
 */
#include "wuzo_chain/cvm/vm/testing/assembler.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"

namespace wuzo_chain::cvm::vm::testing {

using platform::bigint::BigInt;
using platform::error::Fail;
using platform::error::Result;

namespace {

// Splits at blanks and line ends and drops comments. Empty tokens are not emitted, so Assemble may
// look at a token's first and last character unchecked.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') comment = false;
    if (comment) continue;
    if (c == ';') comment = true;
    if (c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool Number(const std::string& t, BigInt* out) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    return BigInt::Parse(t.substr(2), 16, out);
  }
  return BigInt::Parse(t, 10, out);
}

}  // namespace

Result<std::vector<uint8_t>> Assemble(std::string_view text) {
  opcodes::Init();
  std::map<std::string, uint8_t> byName;
  for (const auto& [op, name] : opcodes::opCodeToString) byName[name] = op;

  std::vector<uint8_t> code;
  std::map<std::string, size_t> labels;
  std::vector<std::pair<size_t, std::string>> fixups;  // PUSH2 operand position, label
  const std::vector<std::string> toks = Tokens(text);
  for (size_t i = 0; i < toks.size(); ++i) {
    const std::string& t = toks[i];
    if (t.back() == ':') {
      // A label defined twice keeps its last position, also for pushes written before it.
      labels[t.substr(0, t.size() - 1)] = code.size();
      code.push_back(opcodes::JUMPDEST);
      continue;
    }
    if (t[0] == '#') {
      labels[t.substr(1)] = code.size();
      continue;
    }
    if (t == "DATA") {
      if (++i == toks.size()) return Fail("DATA without bytes");
      std::string hex = toks[i];
      if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
      if (hex.size() % 2 != 0) return Fail("odd hex digits: " + toks[i]);
      for (size_t k = 0; k < hex.size(); k += 2) {
        code.push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
      }
      continue;
    }
    if (t.rfind("PUSH", 0) == 0) {
      if (++i == toks.size()) return Fail(t + " without operand");
      const std::string& arg = toks[i];
      if (arg[0] == '@') {
        // A label's push is PUSH2 whatever width the mnemonic names, because the position may not
        // be known yet and the code after it must not shift.
        code.push_back(0x61);
        fixups.emplace_back(code.size(), arg.substr(1));
        code.push_back(0);
        code.push_back(0);
        continue;
      }
      BigInt v;
      if (!Number(arg, &v)) return Fail("bad number: " + arg);
      std::vector<uint8_t> bytes = v.Bytes();
      // Zero has no bytes of its own but still needs one operand byte: PUSH 0 becomes 60 00.
      size_t width = bytes.empty() ? 1 : bytes.size();
      if (t != "PUSH") width = std::stoul(t.substr(4));
      if (width < 1 || width > 32 || bytes.size() > width)
        return Fail("bad push: " + t + " " + arg);
      // PUSH1 is 0x60, so the opcode is 0x5F plus the width, up to 0x7F for 32 bytes. Zeros pad on
      // the left: PUSH4 7 gives 63 00 00 00 07.
      code.push_back(static_cast<uint8_t>(0x5F + width));
      code.insert(code.end(), width - bytes.size(), 0);
      code.insert(code.end(), bytes.begin(), bytes.end());
      continue;
    }
    auto op = byName.find(t);
    if (op == byName.end()) return Fail("unknown mnemonic: " + t);
    code.push_back(op->second);
  }
  for (const auto& [pos, name] : fixups) {
    auto it = labels.find(name);
    if (it == labels.end()) return Fail("unknown label: " + name);
    if (it->second > 0xFFFF) return Fail("label beyond 2 bytes: " + name);
    // The high byte goes first, as in every push operand: position 18 is written as 00 12.
    code[pos] = static_cast<uint8_t>(it->second >> 8);
    code[pos + 1] = static_cast<uint8_t>(it->second);
  }
  return code;
}

std::vector<uint8_t> Asm(std::string_view text) {
  auto code = Assemble(text);
  if (!code) {
    std::fprintf(stderr, "assembler: %s\n", code.error().Text().c_str());
    std::abort();
  }
  return *code;
}

}  // namespace wuzo_chain::cvm::vm::testing
