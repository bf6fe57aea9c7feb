#!/usr/bin/python3
"""Writes record_json.golden: the record JSON form of one transaction of each class, one JSON
text a line, written from the key tables of the transaction types.

Each field is filled with a value of its kind made from the class and the field's position, so
that no two fields hold the same value. The form is the standard JSON encoding: members in field
order, byte strings and addresses as padded base64 and null when empty, big integers as
numbers, empty lists as null, text with <, > and & escaped. Run from anywhere:
./make_record_json.py > record_json.golden
"""

import base64
import json

VIN = [("puk", "bytes"), ("n", "big"), ("sign", "bytes")]
VOUT = [("value", "u64"), ("address", "addr"), ("frozen_height", "u64"), ("domain", "bytes"),
        ("domain_type", "u64")]
BASE = [("h", "bytes"), ("t", "class"), ("vin_t", "u64"), ("vin", "vins"), ("vot_t", "u64"),
        ("vot", "vouts"), ("g", "u64"), ("l_h", "u64"), ("p", "bytes"), ("bh", "bytes"),
        ("GasUsed", "u64"), ("c", "bytes")]
MULT = [("m_a", "addr"), ("m_v", "vins")]

# Class -> the type's own fields after the common ones.
TYPES = {
    1: [("AllReward", "u64"), ("Bloom", "store")],
    2: [("puk", "bytes"), ("rate", "u16")],
    3: [],
    4: [],
    7: [("Vote", "addr"), ("VoteType", "u16"), ("Rate", "u16")],
    8: [("Vote", "addr"), ("VoteType", "u16")],
    10: [("Token_name", "text"), ("Token_symbol", "text"), ("Token_supply", "big"),
         ("Token_accuracy", "u64"), ("Token_Vout_total", "u64"), ("Token_Vout", "vouts")],
    11: [("Token_txid", "bytes"), ("Token_Vin_total", "u64"), ("Token_Vin", "vins"),
         ("Token_Vout_total", "u64"), ("Token_Vout", "vouts")],
    16: [("StartHeight", "u64"), ("EndHeight", "u64")],
    17: [("NFT_ID", "bytes"), ("NFT_Owner", "addr"), ("NFT_name", "text"),
         ("NFT_symbol", "text"), ("NFT_resources", "text")],
    18: [("NFT_ID_Sponsor", "bytes"), ("NFT_ID_Recipient", "bytes"),
         ("NFT_Recipient_addr", "addr"), ("NFT_Recipient_puk", "bytes"),
         ("NFT_Recipient_sign", "bytes")],
    19: [("NFT_ID", "bytes")],
    20: [("Action", "text"), ("GzipSource", "bytes"), ("GzipAbi", "bytes"),
         ("ContractClass", "u64"), ("GasPrice", "u64"), ("Bloom", "store")],
    37: [("TokenTxidOut", "bytes"), ("TokenTxidIn", "bytes"), ("AmountOut", "big"),
         ("AmountIn", "big"), ("LockhightPromoter", "u64"), ("PukPromoter", "bytes"),
         ("SignPromoter", "bytes"), ("AmountDeal", "big"), ("TokenVinRecv", "vins"),
         ("TokenVoutRecv", "vouts")],
    38: [("ta_id", "bytes"), ("ta_a", "big"), ("tb_id", "bytes"), ("tb_a", "big"),
         ("t_vin", "vin"), ("Price", "double"), ("buy", "bool")],
    39: [("oid1", "bytes"), ("oid2", "bytes"), ("ta_a", "big"), ("tb_a", "big")],
    40: [("TokenVin", "vin"), ("OrderIDs", "bytes_list")],
    41: [("BindType", "u64"), ("BindAddr", "addr")],
    42: [("PayAddress", "addr")],
    43: [("FrozenType", "u64"), ("FrozenAddr", "addr")],
    44: [("m_a", "addr"), ("r_n", "big"), ("m_v", "vins"), ("mjr", "u32")],
    45: MULT,
    46: MULT + [("a", "bytes"), ("n", "bytes_list"), ("nmh", "bytes"), ("as", "addr_list"),
                ("amh", "bytes"), ("nt", "i64")],
    47: [("d_a", "addr"), ("d", "u64")],
    48: [("puk", "bytes"), ("rate", "u16"), ("rid", "bytes")],
    49: [("Vote", "addr"), ("VoteType", "u16"), ("Rate", "u16"), ("RevokeId", "bytes")],
}


class Values:
    """Field values of a kind, each new one different from the last."""

    def __init__(self, cls):
        self.cls = cls
        self.k = 0

    def next(self):
        self.k += 1
        return self.cls * 100 + self.k

    def value(self, kind):
        k = self.next()
        if kind == "class":
            return self.cls
        if kind == "bytes":
            return b64(bytes((k * 7 + i) % 256 for i in range(1 + k % 40)))
        if kind == "addr":
            return b64(bytes((k + i * 3) % 256 for i in range(26)))
        if kind == "text":
            return "name %d <&> \u4e2d" % k
        if kind == "u64":
            return 2**64 - k if k % 3 == 0 else k * 1000
        if kind == "u16":
            return 65535 - k % 100
        if kind == "u32":
            return 2**32 - k
        if kind == "i64":
            return -k
        if kind == "big":
            return 2**70 + k
        if kind == "double":
            return k + 0.25
        if kind == "bool":
            return True
        if kind == "store":
            return None  # kept in the chain store, so empty outside a node
        if kind == "vin":
            return self.record(VIN)
        if kind == "vins":
            return [self.record(VIN), self.record(VIN)]
        if kind == "vouts":
            return [self.record(VOUT)]
        if kind == "bytes_list":
            return [self.value("bytes"), self.value("bytes")]
        if kind == "addr_list":
            return [self.value("addr")]
        raise ValueError(kind)

    def record(self, fields):
        return {key: self.value(kind) for key, kind in fields}


def b64(b):
    return base64.b64encode(b).decode() if b else None


def text(obj):
    out = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    # Keys and base64 hold none of these, so only text values change.
    for c, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        out = out.replace(c, esc)
    return out


def main():
    for cls, own in TYPES.items():
        values = Values(cls)
        print(text(values.record(BASE + own)))


if __name__ == "__main__":
    main()
