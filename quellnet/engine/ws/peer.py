"""An independent WebSocket peer for the engine's tests: one scenario per run, one connection,
and what it saw as lines on standard output.

    peer.py PORT SCENARIO [ARGS]

unknown              sends a 32-byte name of no area and prints the answer
frames ID CODE       the test authenticator's exchange as node ID (hex), then a heartbeat, a
                     frame whose length field says 100 with 20 bytes following, and a close
                     message with CODE
short ID             the exchange, then a message of 7 bytes
big                  a first message of 2 KiB
origin ORIGIN        an upgrade that names ORIGIN
"""

import asyncio
import struct
import sys

import websockets

AREA = b"A" * 32


def identity(node, machine):
    return bytes([len(node)]) + node + bytes([len(machine)]) + machine


async def ended(ws):
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed as e:
        print("ended", e.rcvd.code if e.rcvd else 1006)


async def exchange(ws, node):
    await ws.send(AREA)
    print("answer", (await ws.recv()).hex())
    await ws.send(identity(node, b"py"))
    print("identity", (await ws.recv()).hex())


async def main():
    port, scenario, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    uri = "ws://127.0.0.1:" + port
    if scenario == "origin":
        try:
            async with websockets.connect(uri, origin=args[0], compression=None):
                print("upgraded")
        except websockets.InvalidStatusCode as e:
            print("status", e.status_code)
        return
    async with websockets.connect(uri, compression=None, max_size=None) as ws:
        if scenario == "unknown":
            await ws.send(b"Z" * 32)
            print("answer", (await ws.recv()).hex())
            await ended(ws)
        elif scenario == "frames":
            await exchange(ws, bytes.fromhex(args[0]))
            await ws.send(bytes(8))
            print("heartbeat", (await ws.recv()).hex())
            record = b"\x08\x07\x12\x10" + b"0123456789abcdef"
            await ws.send(struct.pack("<Q", 100) + record)
            print("echo", (await ws.recv()).hex())
            await ws.close(int(args[1]))
            print("closed", ws.close_code)
        elif scenario == "short":
            await exchange(ws, bytes.fromhex(args[0]))
            await ws.send(bytes(7))
            await ended(ws)
        elif scenario == "big":
            await ws.send(b"A" * 2048)
            await ended(ws)


asyncio.run(main())
