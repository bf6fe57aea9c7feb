#!/usr/bin/python3
"""Draws random ABI types and values and encodes them with an encoder of its own.

Each output line is a JSON object: "args" (argument objects of an ABI text), "data" (the
encoding as hex) and "values" (the values in the checker's canonical form: numbers as decimal
text, byte strings, texts, addresses and fixed bytes as hex, lists, arrays and tuples as lists).
"""
import json
import random
import sys

WORD = 32


def word(n):
    return (n % (1 << 256)).to_bytes(WORD, "big")


def pad_right(b):
    return b + b"\0" * ((-len(b)) % WORD)


def rand_type(rng, depth):
    leaves = ["uint", "int", "bool", "address", "fixed", "bytes", "string"]
    kinds = leaves + (["list", "array", "tuple"] if depth < 3 else [])
    k = rng.choice(kinds)
    if k == "uint":
        return ("uint", rng.choice([8, 16, 24, 32, 64, 128, 256]))
    if k == "int":
        return ("int", rng.choice([8, 16, 32, 40, 64, 256]))
    if k == "fixed":
        return ("fixed", rng.randint(1, 32))
    if k == "list":
        return ("list", rand_type(rng, depth + 1))
    if k == "array":
        return ("array", rand_type(rng, depth + 1), rng.randint(1, 3))
    if k == "tuple":
        return ("tuple", [rand_type(rng, depth + 1) for _ in range(rng.randint(1, 3))])
    return (k,)


def rand_value(rng, t):
    k = t[0]
    if k == "uint":
        return rng.randrange(1 << t[1])
    if k == "int":
        return rng.randrange(-(1 << (t[1] - 1)), 1 << (t[1] - 1))
    if k == "bool":
        return rng.random() < 0.5
    if k == "address":
        return bytes(rng.randrange(256) for _ in range(20))
    if k == "fixed":
        return bytes(rng.randrange(256) for _ in range(t[1]))
    if k in ("bytes", "string"):
        n = rng.choice([0, 1, 31, 32, 33, rng.randint(0, 80)])
        if k == "string":
            return "".join(rng.choice("abcxyz\u00e9\u4e2d ") for _ in range(n)).encode()
        return bytes(rng.randrange(256) for _ in range(n))
    if k == "list":
        return [rand_value(rng, t[1]) for _ in range(rng.randint(0, 3))]
    if k == "array":
        return [rand_value(rng, t[1]) for _ in range(t[2])]
    return [rand_value(rng, c) for c in t[1]]


def dynamic(t):
    k = t[0]
    if k in ("bytes", "string", "list"):
        return True
    if k == "array":
        return dynamic(t[1])
    if k == "tuple":
        return any(dynamic(c) for c in t[1])
    return False


def head_size(t):
    if t[0] == "array" and not dynamic(t[1]):
        return t[2] * head_size(t[1])
    if t[0] == "tuple" and not dynamic(t):
        return sum(head_size(c) for c in t[1])
    return WORD


def encode_seq(types, values):
    head, tail = b"", b""
    offset = sum(head_size(t) for t in types)
    for t, v in zip(types, values):
        e = encode(t, v)
        if dynamic(t):
            head += word(offset)
            offset += len(e)
            tail += e
        else:
            head += e
    return head + tail


def encode(t, v):
    k = t[0]
    if k in ("uint", "int"):
        return word(v)
    if k == "bool":
        return word(1 if v else 0)
    if k == "address":
        return b"\0" * 12 + v
    if k == "fixed":
        return pad_right(v)
    if k in ("bytes", "string"):
        return word(len(v)) + pad_right(v)
    if k == "list":
        return word(len(v)) + encode_seq([t[1]] * len(v), v)
    if k == "array":
        return encode_seq([t[1]] * len(v), v)
    return encode_seq(t[1], v)


def canonical(t, v):
    k = t[0]
    if k in ("uint", "int"):
        return str(v)
    if k == "bool":
        return v
    if k in ("address", "fixed", "bytes", "string"):
        return v.hex()
    if k in ("list", "array"):
        return [canonical(t[1], x) for x in v]
    return [canonical(c, x) for c, x in zip(t[1], v)]


def type_text(t):
    k = t[0]
    if k in ("uint", "int"):
        return f"{k}{t[1]}"
    if k == "fixed":
        return f"bytes{t[1]}"
    if k == "list":
        return type_text(t[1]) + "[]"
    if k == "array":
        return type_text(t[1]) + f"[{t[2]}]"
    if k == "tuple":
        return "tuple"
    return k


def base_tuple(t):
    while t[0] in ("list", "array"):
        t = t[1]
    return t if t[0] == "tuple" else None


def argument(name, t):
    a = {"name": name, "type": type_text(t)}
    tup = base_tuple(t)
    if tup is not None:
        a["components"] = [argument(f"c{i}", c) for i, c in enumerate(tup[1])]
    return a


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rng = random.Random(seed)
    for _ in range(count):
        types = [rand_type(rng, 1) for _ in range(rng.randint(1, 4))]
        values = [rand_value(rng, t) for t in types]
        print(json.dumps({
            "args": [argument(f"a{i}", t) for i, t in enumerate(types)],
            "data": encode_seq(types, values).hex(),
            "values": [canonical(t, v) for t, v in zip(types, values)],
        }))


if __name__ == "__main__":
    main()
