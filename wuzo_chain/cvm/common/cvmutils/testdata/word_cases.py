#!/usr/bin/python3
"""Writes cases for the machine word, each result computed from the word's rules with Python's
integers. One case a line: "OP A B C RESULT" in hex, "." for an unused operand.

Usage: word_cases.py OUT_FILE [COUNT_PER_OP]
"""
import random
import sys

M = 1 << 256
H = 1 << 255


def signed(x):
    return x - M if x >= H else x


def sdiv(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    q = abs(sa) // abs(sb)
    return (-q if (sa < 0) != (sb < 0) else q) % M


def smod(a, m):
    if a == 0 or m == 0:
        return 0
    sa, sm = signed(a), signed(m)
    r = abs(sa) % abs(sm)
    return (-r if sa < 0 else r) % M


def signextend(a, b):
    if b >= 31:
        return a
    t = 8 * b + 7
    if (a >> t) & 1:
        return (a | (M - (1 << t))) % M
    return a & ((1 << t) - 1)


def sar(a, n):
    s = signed(a)
    if n >= 256:
        return (-1 if s < 0 else 0) % M
    return (s >> n) % M


def sign(a):
    return 0 if a == 0 else (1 if a < H else -1)


BINARY = {
    "Add": lambda a, b: (a + b) % M,
    "Sub": lambda a, b: (a - b) % M,
    "Mul": lambda a, b: (a * b) % M,
    "Div": lambda a, b: a // b if b else 0,
    "SDiv": sdiv,
    "Mod": lambda a, b: a % b if b else 0,
    "SMod": smod,
    "Exp": lambda a, b: pow(a, b, M),
    "SignExtend": signextend,
    "LT": lambda a, b: int(a < b),
    "GT": lambda a, b: int(a > b),
    "SLT": lambda a, b: int(signed(a) < signed(b)),
    "SGT": lambda a, b: int(signed(a) > signed(b)),
    "EQ": lambda a, b: int(a == b),
    "And": lambda a, b: a & b,
    "Or": lambda a, b: a | b,
    "XOr": lambda a, b: a ^ b,
    "NegV1": lambda a, b: (-b) % M,
}
TERNARY = {
    "AddMod": lambda a, b, m: (a + b) % m if m else 0,
    "MulMod": lambda a, b, m: (a * b) % m if m else 0,
}
UNARY = {
    "IsZero": lambda a: int(a == 0),
    "Not": lambda a: M - 1 - a,
    "GetSigned": signed,
    "SignV1": sign,
}
SHIFTS = {
    "SHL": lambda a, n: (a << n) % M if n < 256 else 0,
    "SHR": lambda a, n: a >> n if n < 256 else 0,
    "SAR": sar,
    "ByteAt": lambda a, n: (a >> (8 * n)) & 0xFF if 0 <= n <= 31 else 0,
}


def operand(rng):
    k = rng.randrange(12)
    if k == 0:
        return rng.choice([0, 1, 2, H, H - 1, H + 1, M - 1, M - 2])
    if k == 1:
        e = rng.randrange(1, 256)
        return ((1 << e) + rng.choice([-1, 0, 1])) % M
    if k == 2:
        return rng.randrange(0, 300)
    if k in (3, 4):
        return rng.getrandbits(256)
    if k == 5:
        return M - rng.randrange(1, 1 << rng.randrange(1, 70))  # small negatives
    # Random bit lengths, so divisions meet every limb count.
    return rng.getrandbits(rng.randrange(1, 257))


def count(rng, op):
    if op == "ByteAt":
        return rng.randrange(-2, 40)
    return rng.choice([0, 1, 63, 64, 65, 127, 128, 255, 256, 257, (1 << 64) - 1,
                       rng.randrange(0, 300), rng.randrange(0, 300)])


def hx(v):
    return ("-" if v < 0 else "") + format(abs(v), "x")


def main():
    rng = random.Random(44)
    per_op = int(sys.argv[2]) if len(sys.argv) > 2 else 3600
    with open(sys.argv[1], "w") as out:
        for op, f in BINARY.items():
            for _ in range(per_op):
                a, b = operand(rng), operand(rng)
                if op == "SignExtend" and rng.randrange(2):
                    b = rng.randrange(0, 40)
                if op == "Exp" and rng.randrange(2):
                    b = rng.randrange(0, 300)
                out.write(f"{op} {hx(a)} {hx(b)} . {hx(f(a, b))}\n")
        # Moduli whose top limbs are all ones make partial remainders whose top two limbs equal
        # the divisor's, the digit the long division takes apart.
        ones = [M - 1, (1 << 192) - 1, (1 << 128) - 1, (1 << 255) - 1, ((1 << 128) - 1) << 128]
        edges = [(M - 1, M - 1, m) for m in ones] + [(M - 2, M - 1, m) for m in ones]
        edges += [(m - 1, m - 1, m) for m in ones] + [(m - 1, 1, m) for m in ones]
        for op, f in TERNARY.items():
            for _ in range(per_op):
                a, b, m = operand(rng), operand(rng), operand(rng)
                if rng.randrange(8) == 0:
                    m = rng.choice(ones) ^ rng.getrandbits(rng.randrange(1, 64))
                out.write(f"{op} {hx(a)} {hx(b)} {hx(m)} {hx(f(a, b, m))}\n")
            for a, b, m in edges:
                out.write(f"{op} {hx(a)} {hx(b)} {hx(m)} {hx(f(a, b, m))}\n")
        for op, f in UNARY.items():
            for _ in range(per_op):
                a = operand(rng)
                out.write(f"{op} {hx(a)} . . {hx(f(a))}\n")
        for op, f in SHIFTS.items():
            for _ in range(per_op):
                a, n = operand(rng), count(rng, op)
                out.write(f"{op} {hx(a)} {hx(n)} . {hx(f(a, n))}\n")


if __name__ == "__main__":
    main()
