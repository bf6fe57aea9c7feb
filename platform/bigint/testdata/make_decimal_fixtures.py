#!/usr/bin/python3
"""Writes the decimal fixtures of the amount arithmetic, independently of the C++ code.

short <double bits> <digits> <exp>      the shortest decimal of the double (repr)
mul <a> <double bits> <b>               b = trunc(a * shortest(p))
price <num> <den> <places> <double bits>  num/den half away from zero at 16 places, then at places

Run with --check FILE to compare against a stored copy.
"""
import decimal
import random
import struct
import sys

decimal.getcontext().prec = 3000
D = decimal.Decimal


def bits(x):
    return struct.pack(">d", x).hex()


def shortest(x):
    return D(repr(x))


def short_line(x):
    t = shortest(x).normalize()
    sign, digits, exp = t.as_tuple()
    ds = "".join(map(str, digits))
    if ds.strip("0") == "":
        ds, exp, sign = "0", 0, 0
    return f"short {bits(x)} {'-' if sign else ''}{ds} {exp}"


def mul_line(a, p):
    b = int(D(a) * shortest(p))  # int() truncates toward zero
    return f"mul {a} {bits(p)} {b}"


def price_line(num, den, places):
    q = (D(num) / D(den)).quantize(D(1).scaleb(-16), rounding=decimal.ROUND_HALF_UP)
    if places < 16:
        q = q.quantize(D(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
    return f"price {num} {den} {places} {bits(float(q))}"


def lines():
    rnd = random.Random(20261215)
    out = []
    doubles = [0.1, 0.2, 0.3, 0.5, 1.5, 2.0, 1 / 3, 2 / 3, 1e-300, 1e300, 5e-324,
               1.7976931348623157e308, 2.2250738585072014e-308, 123456789012345.0,
               float(2**53), float(2**53 + 2), 0.49999999999999994, 1e16, 1e-5, 1e22, 1e23,
               9007199254740993.0, 0.0, -0.0, -1.25]
    for _ in range(60):
        doubles.append(rnd.uniform(1, 10) * 10.0 ** rnd.randint(-300, 300))
    for _ in range(20):
        doubles.append(struct.unpack(">d", rnd.getrandbits(63).to_bytes(8, "big"))[0])
    for x in doubles:
        out.append(short_line(x))
    amounts = [0, 1, 7, 10, 10**8, 2**64 - 1, 2**64, 2**255, 2**256 - 1]
    amounts += [rnd.getrandbits(256) for _ in range(6)]
    prices = [0.1, 1.5, 0.3, 1 / 3, 1e-300, 1e300, 5e-324, 1.7976931348623157e308, 2.0]
    prices += [rnd.uniform(1, 10) * 10.0 ** k for k in range(-300, 301, 40)]
    for a in amounts:
        for p in prices:
            out.append(mul_line(a, p))
    out.append(price_line(49999999999999995, 10**17, 0))
    out.append(price_line(49999999999999995, 10**17, 8))
    out.append(price_line(49999999999999995, 10**17, 16))
    out.append(price_line(49999999999999995, 10**17, 20))
    out.append(price_line(5, 10, 8))
    out.append(price_line(5, 10, 0))
    out.append(price_line(15, 10, 0))
    out.append(price_line(1, 3, 8))
    out.append(price_line(2, 3, 2))
    out.append(price_line(0, 3, 2))
    out.append(price_line(1, 10**17, 16))
    out.append(price_line(5, 10**17, 16))
    for _ in range(20):
        num, den = rnd.getrandbits(rnd.randint(1, 256)), rnd.getrandbits(rnd.randint(1, 256)) + 1
        out.append(price_line(num, den, rnd.choice([0, 2, 8, 16, 18])))
    return "\n".join(out) + "\n"


def main():
    text = lines()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.exit("decimal fixtures differ from " + sys.argv[2])
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
