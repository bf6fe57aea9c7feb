# Decodes records encoded by our codec with python3-protobuf and writes back its own encoding,
# then adds random records of its own: crosscheck.py PB2_DIR IN OUT. With "compare" as a fourth
# argument, IN holds "type hexA hexB" lines and any pair that decodes to unequal records fails.
import random
import sys

sys.path.insert(0, sys.argv[1])
import kinds_pb2  # noqa: E402
import message_pb2  # noqa: E402
import packet_pb2  # noqa: E402

TYPES = {"Message": message_pb2.Message, "Kinds": kinds_pb2.Kinds, "Packet": packet_pb2.Packet}
rng = random.Random(11)


def rbytes():
    return bytes(rng.randrange(256) for _ in range(rng.randrange(6)))


def rtext():
    return "".join(rng.choice("abcxyz\u00e9\u4e2d") for _ in range(rng.randrange(5)))


def rint(bits, signed):
    v = rng.choice([0, 1, rng.randrange(1 << bits)])
    if signed and v >= 1 << (bits - 1):
        v -= 1 << bits
    return v


def fill_inner(m):
    m.name = rtext()
    m.value = rint(64, True)


def fill_kinds(m, depth=0):
    m.i64 = rint(64, True)
    m.u64 = rint(64, False)
    m.i32 = rint(32, True)
    m.u32 = rint(32, False)
    m.flag = rng.random() < 0.5
    m.color = rng.choice([0, 1, 2, 7, -3])
    m.real = rng.choice([0.0, 1.5, -2.25e300, 3.0])
    m.text = rtext()
    m.data = rbytes()
    if rng.random() < 0.5:
        fill_inner(m.inner)
    for _ in range(rng.randrange(3)):
        fill_inner(m.inners.add())
    m.texts.extend(rtext() for _ in range(rng.randrange(3)))
    m.blobs.extend(rbytes() for _ in range(rng.randrange(3)))
    m.i64s.extend(rint(64, True) for _ in range(rng.randrange(4)))
    m.u64s.extend(rint(64, False) for _ in range(rng.randrange(4)))
    m.i32s.extend(rint(32, True) for _ in range(rng.randrange(4)))
    for _ in range(rng.randrange(3)):
        m.str_bytes[rtext()] = rbytes()
        m.int_str[rint(64, True)] = rtext()
        m.str_u64[rtext()] = rint(64, False)
        m.int_bool[rint(64, True)] = rng.random() < 0.5
        fill_inner(m.str_inner[rtext()])
    if depth < 2 and rng.random() < 0.3:
        fill_kinds(m.self, depth + 1)
    m.far_field = rint(64, True)


def fill_message(m):
    if rng.random() < 0.8:
        h = m.Head
        for f in ("RecvId", "RecvSuperId", "RecvVnode", "Sender", "SenderSuperId", "SenderVnode",
                  "RecvProxyId", "SenderProxyId", "SearchVnodeEndId"):
            setattr(h, f, rbytes())
        h.Accurate = rng.random() < 0.5
        h.OneByOne = rng.random() < 0.5
        h.SenderMachineID = rtext()
        h.RecvMachineID = rtext()
    if rng.random() < 0.8:
        b = m.Body
        for f in ("MessageId", "CreateTime", "ReplyTime", "SendRand", "RecvRand"):
            setattr(b, f, rint(64, False))
        b.Hash = rbytes()
        b.ReplyHash = rbytes()
        b.Content = rbytes()
    m.DataPlus = rbytes()


def fill_packet(m):
    m.MsgID = rint(64, False)
    m.Data = rbytes()
    m.Dataplus = rbytes()


def parse(name, hexed):
    m = TYPES[name]()
    m.ParseFromString(bytes.fromhex(hexed) if hexed != "-" else b"")
    return m


if len(sys.argv) > 4 and sys.argv[4] == "compare":
    bad = 0
    with open(sys.argv[2]) as fin:
        for n, line in enumerate(fin):
            name, a, b = line.split()
            if parse(name, a) != parse(name, b):
                print("record %d differs" % n)
                bad += 1
    sys.exit(1 if bad else 0)

with open(sys.argv[2]) as fin, open(sys.argv[3], "w") as fout:
    for line in fin:
        name, hexed = line.split()
        m = TYPES[name]()
        m.ParseFromString(bytes.fromhex(hexed) if hexed != "-" else b"")
        fout.write("%s %s\n" % (name, m.SerializeToString(deterministic=True).hex() or "-"))
    fout.write("ours-end -\n")
    for _ in range(200):
        for name, fill in (("Message", fill_message), ("Kinds", fill_kinds),
                           ("Packet", fill_packet)):
            m = TYPES[name]()
            fill(m)
            fout.write("%s %s\n" % (name, m.SerializeToString(deterministic=True).hex() or "-"))
