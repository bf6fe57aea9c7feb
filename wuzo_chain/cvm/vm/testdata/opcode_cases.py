#!/usr/bin/python3
"""Writes machine-code cases for the opcodes 0x01-0x1D, SHA3, CALLDATACOPY and CODECOPY. Each
arithmetic case pushes its operands, runs the opcode, stores the result at memory 0 and returns
that word; each copy case fills 64 bytes of memory, copies over part of them and returns the
first 96 bytes. The result and the gas left are computed here from the machine's rules with
Python's integers.

One case a line: "NAME CODE_HEX RETURN_HEX GAS_LEFT".

Usage: opcode_cases.py SEED COUNT_PER_OPCODE
"""
import random
import sys

from Cryptodome.Hash import keccak

M = 1 << 256
H = 1 << 255
GAS = 1_000_000


def signed(x):
    return x - M if x >= H else x


def sdiv(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    q = abs(sa) // abs(sb)
    return (-q if (sa < 0) != (sb < 0) else q) % M


def smod(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    r = abs(sa) % abs(sb)
    return (-r if sa < 0 else r) % M


def signextend(value, pos):
    if pos >= 31:
        return value
    t = 8 * pos + 7
    if (value >> t) & 1:
        return (value | (M - (1 << t))) % M
    return value & ((1 << t) - 1)


def byte_of(pos, value):
    # Counted in the value's shortest big-endian form, position 0 the most significant.
    pos &= (1 << 64) - 1
    n = max(1, (value.bit_length() + 7) // 8)
    if pos >= n:
        return 0
    return value.to_bytes(n, "big")[pos]


def low64(x):
    return x & ((1 << 64) - 1)


def sar(s, v):
    if s >= 256:
        return M - 1 if signed(v) < 0 else 0
    return (signed(v) >> s) % M


# opcode: (name, inputs, result of (a, b, c) with a the top, constant gas)
OPS = {
    0x01: ("ADD", 2, lambda a, b, c: (a + b) % M, 3),
    0x02: ("MUL", 2, lambda a, b, c: (a * b) % M, 3),
    0x03: ("SUB", 2, lambda a, b, c: (a - b) % M, 3),
    0x04: ("DIV", 2, lambda a, b, c: a // b if b else 0, 3),
    0x05: ("SDIV", 2, lambda a, b, c: sdiv(a, b), 3),
    0x06: ("MOD", 2, lambda a, b, c: a % b if b else 0, 3),
    0x07: ("SMOD", 2, lambda a, b, c: smod(a, b), 3),
    0x08: ("ADDMOD", 3, lambda a, b, c: (a + b) % c if c else 0, 3),
    0x09: ("MULMOD", 3, lambda a, b, c: (a * b) % c if c else 0, 3),
    0x0A: ("EXP", 2, lambda a, b, c: pow(a, b, M), 10),
    0x0B: ("SIGNEXTEND", 2, lambda a, b, c: signextend(a, b), 3),
    0x10: ("LT", 2, lambda a, b, c: int(a < b), 3),
    0x11: ("GT", 2, lambda a, b, c: int(a > b), 3),
    0x12: ("SLT", 2, lambda a, b, c: int(signed(a) < signed(b)), 3),
    0x13: ("SGT", 2, lambda a, b, c: int(signed(a) > signed(b)), 3),
    0x14: ("EQ", 2, lambda a, b, c: int(a == b), 3),
    0x15: ("ISZERO", 1, lambda a, b, c: int(a == 0), 3),
    0x16: ("AND", 2, lambda a, b, c: a & b, 3),
    0x17: ("OR", 2, lambda a, b, c: a | b, 3),
    0x18: ("XOR", 2, lambda a, b, c: a ^ b, 3),
    0x19: ("NOT", 1, lambda a, b, c: M - 1 - a, 3),
    0x1A: ("BYTE", 2, lambda a, b, c: byte_of(a, b), 3),
    0x1B: ("SHL", 2, lambda a, b, c: (b << low64(a)) % M if low64(a) < 256 else 0, 3),
    0x1C: ("SHR", 2, lambda a, b, c: b >> low64(a) if low64(a) < 256 else 0, 3),
    0x1D: ("SAR", 2, lambda a, b, c: sar(low64(a), b), 3),
}

EDGES = [0, 1, 2, 3, 7, 8, 30, 31, 32, 255, 256, 257, (1 << 64) - 1, 1 << 64, (1 << 64) + 3,
         H - 1, H, H + 1, M - 1, M - 2, M - 8, (1 << 128) + 1, 0xFF, 0x1234, 0x7F, 0x80]


def operand(rnd):
    pick = rnd.random()
    if pick < 0.45:
        return rnd.choice(EDGES)
    if pick < 0.7:
        return rnd.getrandbits(rnd.choice([8, 16, 64, 128]))
    return rnd.getrandbits(256)


def push32(v):
    return "7f" + v.to_bytes(32, "big").hex()


# PUSH1 0, MSTORE (first growth to 32 bytes), PUSH1 32, PUSH1 0, RETURN
EPILOGUE = "600052" + "60206000f3"
EPILOGUE_GAS = 3 + (3 + 64) + 3 + 3 + 3


def op_case(rnd, op):
    name, n, fn, const = OPS[op]
    a, b, c = operand(rnd), operand(rnd), operand(rnd)
    if name in ("SHL", "SHR", "SAR") and rnd.random() < 0.5:
        a = rnd.randrange(0, 300)
    if name == "EXP" and rnd.random() < 0.5:
        b = rnd.randrange(0, 1 << rnd.choice([1, 8, 16, 64]))
    ops = [a, b, c][:n]
    code = "".join(push32(v) for v in reversed(ops)) + "%02x" % op + EPILOGUE
    gas = 3 * n + const + EPILOGUE_GAS
    if name == "EXP" and b != 0:
        gas += 50 * ((b.bit_length() + 7) // 8)
    result = fn(a, b, c)
    return name, code, result.to_bytes(32, "big").hex(), GAS - gas


def sha3_case(rnd):
    w0, w1 = operand(rnd), operand(rnd)
    offset, size = rnd.randrange(0, 41), rnd.randrange(0, 81)
    mem = w0.to_bytes(32, "big") + w1.to_bytes(32, "big")
    end = offset + size
    mem += bytes(max(0, end - len(mem)))
    digest = keccak.new(digest_bits=256, data=mem[offset:end]).digest()
    code = (push32(w0) + "600052" + push32(w1) + "602052" + "60%02x" % size + "60%02x" % offset +
            "20" + EPILOGUE)
    gas = (3 + 3 + 3 + 64) + (3 + 3 + 3 + 64) + 3 + 3 + 30 + 6 * size + 2 * max(0, end - 64)
    gas += EPILOGUE_GAS - 64  # memory already holds 64 bytes
    return "SHA3", code, digest.hex(), GAS - gas


def words(n):
    return (n + 31) // 32


def copy_case(rnd, op):
    """CODECOPY copies the case's own code, CALLDATACOPY the empty call data: zeros."""
    w0, w1 = operand(rnd), operand(rnd)
    mem_off, src_off, size = rnd.randrange(0, 81), rnd.randrange(0, 100), rnd.randrange(0, 81)
    code = (push32(w0) + "600052" + push32(w1) + "602052" + "60%02x" % size + "60%02x" % src_off +
            "60%02x" % mem_off + ("39" if op == "CODECOPY" else "37") + "6060" + "6000" + "f3")
    source = bytes.fromhex(code) if op == "CODECOPY" else b""
    mem = bytearray(w0.to_bytes(32, "big") + w1.to_bytes(32, "big"))
    end = mem_off + size  # an empty range still grows memory to its offset
    mem += bytes(max(0, end - len(mem)))
    piece = source[src_off:src_off + size]
    mem[mem_off:end] = piece + bytes(size - len(piece))
    mem += bytes(max(0, 96 - len(mem)))
    gas = 2 * (3 + 3 + 3 + 64) + 3 * 3
    gas += 3 + 2 * max(0, end - 64) + 3 * words(size)  # the copy: growth and 3 per word
    gas += 3 + 3 + 3 + 2 * max(0, 96 - max(64, end))
    return op, code, bytes(mem[:96]).hex(), GAS - gas


def main():
    rnd = random.Random(int(sys.argv[1]))
    count = int(sys.argv[2])
    out = []
    for op in sorted(OPS):
        for _ in range(count):
            out.append(op_case(rnd, op))
    for _ in range(count * 4):
        out.append(sha3_case(rnd))
    for op in ("CALLDATACOPY", "CODECOPY"):
        for _ in range(count * 4):
            out.append(copy_case(rnd, op))
    for case in out:
        print(" ".join(str(x) for x in case))


if __name__ == "__main__":
    main()
