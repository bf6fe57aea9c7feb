/*
 * Gives the opcode bytes names for use in code and declares the table that maps them back to
 * mnemonics for text. The constants are usable at compile time and need no set-up, whereas String
 * depends on Init having filled the table.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace wuzo_chain::cvm::vm::opcodes {

using OpCode = uint8_t;

// The numbering is grouped by the high digit and has gaps, such as 0x0C to 0x0F after this group,
// so a byte being below a later constant does not mean that it is an opcode.
inline constexpr OpCode STOP = 0x00, ADD = 0x01, MUL = 0x02, SUB = 0x03, DIV = 0x04, SDIV = 0x05,
                        MOD = 0x06, SMOD = 0x07, ADDMOD = 0x08, MULMOD = 0x09, EXP = 0x0A,
                        SIGNEXTEND = 0x0B;
inline constexpr OpCode LT = 0x10, GT = 0x11, SLT = 0x12, SGT = 0x13, EQ = 0x14, ISZERO = 0x15,
                        AND = 0x16, OR = 0x17, XOR = 0x18, NOT = 0x19, BYTE = 0x1A, SHL = 0x1B,
                        SHR = 0x1C, SAR = 0x1D;
inline constexpr OpCode SHA3 = 0x20;
inline constexpr OpCode ADDRESS = 0x30, BALANCE = 0x31, ORIGIN = 0x32, CALLER = 0x33,
                        CALLVALUE = 0x34, CALLDATALOAD = 0x35, CALLDATASIZE = 0x36,
                        CALLDATACOPY = 0x37, CODESIZE = 0x38, CODECOPY = 0x39, GASPRICE = 0x3A,
                        EXTCODESIZE = 0x3B, EXTCODECOPY = 0x3C, RETURNDATASIZE = 0x3D,
                        RETURNDATACOPY = 0x3E, EXTCODEHASH = 0x3F;
inline constexpr OpCode BLOCKHASH = 0x40, COINBASE = 0x41, TIMESTAMP = 0x42, NUMBER = 0x43,
                        DIFFICULTY = 0x44, GASLIMIT = 0x45, SELFBALANCE = 0x47;
inline constexpr OpCode POP = 0x50, MLOAD = 0x51, MSTORE = 0x52, MSTORE8 = 0x53, SLOAD = 0x54,
                        SSTORE = 0x55, JUMP = 0x56, JUMPI = 0x57, PC = 0x58, MSIZE = 0x59,
                        GAS = 0x5A, JUMPDEST = 0x5B;
// Only the ends of the PUSH, DUP, SWAP and LOG families have constants. The members between follow
// by distance: the byte 0x61 is PUSH2, as 0x61 - PUSH1 + 1 = 2.
inline constexpr OpCode PUSH1 = 0x60, PUSH32 = 0x7F, DUP1 = 0x80, DUP16 = 0x8F, SWAP1 = 0x90,
                        SWAP16 = 0x9F, LOG0 = 0xA0, LOG4 = 0xA4;
inline constexpr OpCode CREATE = 0xF0, CALL = 0xF1, CALLCODE = 0xF2, RETURN = 0xF3,
                        DELEGATECALL = 0xF4, CREATE2 = 0xF5, STATICCALL = 0xFA, REVERT = 0xFD,
                        INVALID = 0xFE, SELFDESTRUCT = 0xFF;

// The mnemonics, 141 of them; filled by Init and read-only afterwards.
extern std::unordered_map<OpCode, std::string> opCodeToString;

// The mnemonic, "" for a byte without one.
std::string String(OpCode op);

// Fills the names; the host's start-up calls it once, before any run. Calling again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::vm::opcodes
