/*
 * Builds the table from opcode byte to mnemonic and looks names up in it. Init fills it once by
 * walking runs of consecutive opcodes, so a name's place in its array decides its byte. String
 * finds nothing until Init has run.
 */
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"

#include <mutex>

namespace wuzo_chain::cvm::vm::opcodes {

std::unordered_map<OpCode, std::string> opCodeToString;

std::string String(OpCode op) {
  // Uses find because operator[] would insert an empty entry for an unknown byte, changing a table
  // that is meant to stay read-only after Init.
  auto it = opCodeToString.find(op);
  return it == opCodeToString.end() ? std::string() : it->second;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& m = opCodeToString;
    const char* const arithmetic[] = {"STOP", "ADD",  "MUL",    "SUB",    "DIV", "SDIV",
                                      "MOD",  "SMOD", "ADDMOD", "MULMOD", "EXP", "SIGNEXTEND"};
    // The index is the opcode itself, so inserting or reordering a name would shift those after
    // it.
    for (int i = 0; i < 12; ++i) m[static_cast<OpCode>(i)] = arithmetic[i];
    const char* const bits[] = {"LT", "GT",  "SLT", "SGT",  "EQ",  "ISZERO", "AND",
                                "OR", "XOR", "NOT", "BYTE", "SHL", "SHR",    "SAR"};
    for (int i = 0; i < 14; ++i) m[static_cast<OpCode>(0x10 + i)] = bits[i];
    m[SHA3] = "SHA3";
    const char* const env[] = {"ADDRESS",     "BALANCE",        "ORIGIN",         "CALLER",
                               "CALLVALUE",   "CALLDATALOAD",   "CALLDATASIZE",   "CALLDATACOPY",
                               "CODESIZE",    "CODECOPY",       "GASPRICE",       "EXTCODESIZE",
                               "EXTCODECOPY", "RETURNDATASIZE", "RETURNDATACOPY", "EXTCODEHASH"};
    for (int i = 0; i < 16; ++i) m[static_cast<OpCode>(0x30 + i)] = env[i];
    const char* const block[] = {"BLOCKHASH", "COINBASE",   "TIMESTAMP",
                                 "NUMBER",    "DIFFICULTY", "GASLIMIT"};
    for (int i = 0; i < 6; ++i) m[static_cast<OpCode>(0x40 + i)] = block[i];
    // Set on its own because 0x46, between GASLIMIT and SELFBALANCE, has no name.
    m[SELFBALANCE] = "SELFBALANCE";
    const char* const flow[] = {"POP",  "MLOAD", "MSTORE", "MSTORE8", "SLOAD", "SSTORE",
                                "JUMP", "JUMPI", "PC",     "MSIZE",   "GAS",   "JUMPDEST"};
    for (int i = 0; i < 12; ++i) m[static_cast<OpCode>(0x50 + i)] = flow[i];
    // The base is one below the first opcode as n starts at 1: PUSH1 is 0x60 and PUSH32 is 0x7F.
    // 0x5F itself stays unnamed.
    for (int n = 1; n <= 32; ++n) m[static_cast<OpCode>(0x5F + n)] = "PUSH" + std::to_string(n);
    for (int n = 1; n <= 16; ++n) {
      m[static_cast<OpCode>(0x7F + n)] = "DUP" + std::to_string(n);
      m[static_cast<OpCode>(0x8F + n)] = "SWAP" + std::to_string(n);
    }
    for (int n = 0; n <= 4; ++n) m[static_cast<OpCode>(0xA0 + n)] = "LOG" + std::to_string(n);
    const char* const sys[] = {"CREATE", "CALL", "CALLCODE", "RETURN", "DELEGATECALL", "CREATE2"};
    // Covers 0xF0 to 0xF5 only; the remaining four follow singly because gaps separate them from
    // this run.
    for (int i = 0; i < 6; ++i) m[static_cast<OpCode>(0xF0 + i)] = sys[i];
    m[STATICCALL] = "STATICCALL";
    m[REVERT] = "REVERT";
    m[INVALID] = "INVALID";
    m[SELFDESTRUCT] = "SELFDESTRUCT";
  });
}

}  // namespace wuzo_chain::cvm::vm::opcodes
