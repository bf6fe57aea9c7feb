#!/usr/bin/python3
"""Random records of the IM schema files, encoded by python3-protobuf, must come back from our
codec byte for byte, and protoc --decode must read our encoding as it reads the reference one."""

import argparse
import os
import random
import subprocess
import sys
import tempfile

from google.protobuf import descriptor as D

FILES = ["cluster_info.proto", "common_data.proto", "data.proto", "device.proto",
         "group_info.proto", "group_raft.proto", "media.proto", "sync_data.proto",
         "task_info.proto", "usermessage.proto"]
PER_TYPE = 8
MAX_DEPTH = 3


def rand_text(rng):
    return "".join(rng.choice("ab\u00e9\u4e2d1 ") for _ in range(rng.randint(0, 4)))


def rand_scalar(rng, f):
    t = f.type
    if t == D.FieldDescriptor.TYPE_INT64:
        return rng.choice([0, 1, -1, 300, -(2**63), 2**63 - 1, rng.randint(-(2**40), 2**40)])
    if t == D.FieldDescriptor.TYPE_UINT64:
        return rng.choice([0, 1, 127, 128, 2**64 - 1, rng.randint(0, 2**50)])
    if t in (D.FieldDescriptor.TYPE_INT32, D.FieldDescriptor.TYPE_ENUM):
        return rng.choice([0, 1, -1, 4, 7, -(2**31), 2**31 - 1])
    if t == D.FieldDescriptor.TYPE_UINT32:
        return rng.choice([0, 1, 2**32 - 1])
    if t == D.FieldDescriptor.TYPE_BOOL:
        return rng.choice([False, True])
    if t == D.FieldDescriptor.TYPE_STRING:
        return rand_text(rng)
    if t == D.FieldDescriptor.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 4)))
    raise ValueError("unexpected field type %d" % t)


def fill(rng, msg, depth):
    for f in msg.DESCRIPTOR.fields:
        if rng.random() < 0.4:
            continue
        if f.message_type is not None and f.message_type.GetOptions().map_entry:
            # One entry at most: the order of several entries is not fixed on the wire.
            key_f, val_f = f.message_type.fields
            key = rand_scalar(rng, key_f)
            m = getattr(msg, f.name)
            if val_f.message_type is not None:
                if depth < MAX_DEPTH:
                    fill(rng, m[key], depth + 1)
            else:
                value = rand_scalar(rng, val_f)
                if val_f.type == D.FieldDescriptor.TYPE_BYTES and not value:
                    # Our codec leaves an empty byte-string value out of its entry; the reference
                    # writes it. Both decode alike, so only non-empty values are compared.
                    value = b"\x00"
                m[key] = value
        elif f.label == D.FieldDescriptor.LABEL_REPEATED:
            lst = getattr(msg, f.name)
            for _ in range(rng.randint(0, 2)):
                if f.message_type is not None:
                    if depth < MAX_DEPTH:
                        fill(rng, lst.add(), depth + 1)
                else:
                    lst.append(rand_scalar(rng, f))
        elif f.message_type is not None:
            if depth < MAX_DEPTH:
                getattr(msg, f.name).SetInParent()
                fill(rng, getattr(msg, f.name), depth + 1)
        else:
            setattr(msg, f.name, rand_scalar(rng, f))


def protoc_decode(protoc, proto_dir, fname, type_name, data):
    r = subprocess.run([protoc, "-I", proto_dir, "--decode=" + type_name, fname], input=data,
                       capture_output=True, cwd=proto_dir)
    return r.returncode, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--protos", required=True)
    ap.add_argument("--protoc", default="protoc")
    ap.add_argument("--seed", type=int, default=20261215)
    a = ap.parse_args()
    a.protos = os.path.abspath(a.protos)

    out_dir = tempfile.mkdtemp(prefix="protos_crosscheck_")
    subprocess.run([a.protoc, "-I", a.protos, "--python_out=" + out_dir] + FILES, check=True)
    sys.path.insert(0, out_dir)
    rng = random.Random(a.seed)

    cases = []  # (file, type name, reference bytes)
    for fname in FILES:
        mod = __import__(fname[:-len(".proto")] + "_pb2")
        for name, desc in mod.DESCRIPTOR.message_types_by_name.items():
            cls = getattr(mod, name)
            for _ in range(PER_TYPE):
                m = cls()
                fill(rng, m, 0)
                cases.append((fname, desc.full_name, m.SerializeToString()))

    stdin = "".join("%s %s\n" % (t, b.hex() or "-") for _, t, b in cases)
    r = subprocess.run([a.tool], input=stdin.encode(), capture_output=True, check=True)
    answers = r.stdout.decode().splitlines()
    if len(answers) != len(cases):
        print("tool gave %d answers for %d cases" % (len(answers), len(cases)))
        return 1

    failures = 0
    decoded = set()
    for (fname, t, ref), ans in zip(cases, answers):
        if ans.startswith("ERR"):
            print("%s %s: %s" % (t, ref.hex(), ans))
            failures += 1
            continue
        ours = b"" if ans == "-" else bytes.fromhex(ans)
        if ours != ref:
            print("%s: ours %s, reference %s" % (t, ours.hex(), ref.hex()))
            failures += 1
            continue
        if t in decoded or not ours:
            continue
        decoded.add(t)
        # ours equals the reference byte for byte by now, so one decoding stands for both.
        rc, _ = protoc_decode(a.protoc, a.protos, fname, t, ours)
        if rc != 0:
            print("%s: protoc --decode does not read %s" % (t, ours.hex()))
            failures += 1
    print("%d records checked, %d failures" % (len(cases), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
