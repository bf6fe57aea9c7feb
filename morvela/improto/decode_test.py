"""Decodes each NAME.bin of a directory as the client protocol record NAME.

Prints "NAME FIELDS HEX" per record: the count of fields the decoder recognised (unknown fields
are not counted) and its own re-encoding ("-" when empty). Exits non-zero if a record fails to
decode or carries fields the schema does not know.
"""
import importlib
import os
import sys

sys.path.insert(0, sys.argv[1])
from google.protobuf import symbol_database  # noqa: E402

MODULES = ["msg_id_pb2", "data_type_pb2", "base_pb2", "chat_pb2", "contact_pb2",
           "dev_push_ver_pb2", "device_im_pb2", "favorite_pb2", "group_pb2", "push_pb2",
           "push_data_pb2", "improto.rpc_pb2", "user_pb2"]
for m in MODULES:
    importlib.import_module(m)
db = symbol_database.Default()

failed = False
for entry in sorted(os.listdir(sys.argv[2])):
    if not entry.endswith(".bin"):
        continue
    name = entry[:-4]
    with open(os.path.join(sys.argv[2], entry), "rb") as f:
        data = f.read()
    msg = db.GetSymbol(name)()
    msg.ParseFromString(data)
    if msg.UnknownFields() and len(msg.UnknownFields()) > 0:
        print(f"{name}: unknown fields", file=sys.stderr)
        failed = True
    again = msg.SerializeToString()
    print(name, len(msg.ListFields()), again.hex() if again else "-")
sys.exit(1 if failed else 0)
