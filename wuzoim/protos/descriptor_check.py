#!/usr/bin/python3
"""The registered descriptors of the IM schema files, read back by python3-protobuf: the files of
the data-sync family carry the output package path and the generator switches in their file
options, with no import added for them, and the message receipt's id list is marked packed."""

import argparse
import subprocess
import sys

from google.protobuf import descriptor_pb2
from google.protobuf import descriptor_pool

PACKAGE_PATH = "wuzoim/protos"
SWITCHED = {
    "cluster_info.proto": [],
    "media.proto": ["group_info.proto"],
    "common_data.proto": [],
    "device.proto": [],
    "sync_data.proto": ["usermessage.proto"],
}
# Extension number -> value, in the order a compiler writes them.
SWITCHES = [(63017, 1), (63018, 1), (63020, 1), (63027, 0)]


def varint(data, at):
    shift = value = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def varint_fields(data):
    """(field number, value) of each varint field of a serialised record, in order."""
    out, at = [], 0
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
            out.append((number, value))
        elif wire == 2:
            n, at = varint(data, at)
            at += n
        else:
            raise ValueError("unexpected wire type %d" % wire)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    a = ap.parse_args()
    lines = subprocess.run([a.tool, "descriptors"], capture_output=True, check=True,
                           text=True).stdout.splitlines()
    files = {}
    for line in lines:
        name, hexed = line.split(" ", 1)
        files[name] = descriptor_pb2.FileDescriptorProto.FromString(bytes.fromhex(hexed))

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    # python3-protobuf builds every file from its registered descriptor, imports first.
    pool = descriptor_pool.DescriptorPool()
    added = set()

    def add(name):
        if name in added:
            return
        for dep in files[name].dependency:
            add(dep)
        pool.Add(files[name])
        added.add(name)

    for name in files:
        add(name)
    for name, fd in files.items():
        built = pool.FindFileByName(name)
        if name not in SWITCHED:
            check(not fd.HasField("options"), "%s: unexpected file options" % name)
            continue
        check(list(fd.dependency) == SWITCHED[name], "%s: imports %s" % (name, fd.dependency))
        check(fd.options.go_package == PACKAGE_PATH, "%s: package path %r" % (name,
                                                                              fd.options.go_package))
        check(built.GetOptions().go_package == PACKAGE_PATH, "%s: built package path" % name)
        switches = varint_fields(fd.options.SerializeToString())
        check(switches == SWITCHES, "%s: switches %s" % (name, switches))
        check(varint_fields(built.GetOptions().SerializeToString()) == SWITCHES,
              "%s: built switches" % name)

    recv = pool.FindMessageTypeByName("protos.MessageRecv").fields_by_name["recvIds"]
    check(recv.label == recv.LABEL_REPEATED and recv.GetOptions().packed, "recvIds not packed")
    for name, fd in files.items():
        for m in fd.message_type:
            for f in m.field:
                if f.HasField("options") and (m.name, f.name) != ("MessageRecv", "recvIds"):
                    failures.append("%s: %s.%s has options" % (name, m.name, f.name))

    size = len(files["sync_data.proto"].SerializeToString())
    print("sync_data.proto descriptor: %d bytes serialised" % size)
    for f in failures:
        print(f)
    print("%d descriptors checked, %d failures" % (len(files), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
