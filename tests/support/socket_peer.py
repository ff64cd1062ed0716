#!/usr/bin/env python3
"""A WebSocket peer on 127.0.0.1 for the chat adapters' tests.

    socket_peer.py discord|slack

plays Discord's Gateway (HELLO on connect, heartbeat ACKs, READY after
IDENTIFY, RESUMED after RESUME) or Slack's Socket Mode (hello on connect;
acknowledgements are reported). It prints one JSON object a line on
standard output: {"event": "port", "port": N} first, then "open" (with the
path), "frame" (each frame it reads, as "data") and "closed" (with the
close code). It takes one JSON command a line on standard input, for the
newest connection:

    {"send": {...}}                      a frame as it is
    {"dispatch": "NAME", "d": {...}}     a Discord event with the next sequence
    {"close": 4004, "reason": "..."}     close the connection with that code
    {"acks": false}                      stop answering heartbeats
    {"interval": 45000}                  the heartbeat interval of later HELLOs
"""

import asyncio
import json
import sys

import websockets

MODE = sys.argv[1]
state = {"conn": None, "acks": True, "interval": 45000, "seq": 0, "sessions": 0, "port": 0}


def report(event, **fields):
    print(json.dumps({"event": event, **fields}), flush=True)


async def dispatch(ws, name, data):
    state["seq"] += 1
    await ws.send(json.dumps({"op": 0, "t": name, "s": state["seq"], "d": data}))


async def answer_discord(ws, frame):
    op = frame.get("op")
    if op == 1 and state["acks"]:
        await ws.send(json.dumps({"op": 11}))
    elif op == 2:
        state["sessions"] += 1
        await dispatch(ws, "READY", {
            "session_id": "session-%d" % state["sessions"],
            "resume_gateway_url": "ws://127.0.0.1:%d/resume" % state["port"],
            "user": {"id": "900000000000000001", "username": "tovimble"},
        })
    elif op == 6:
        await dispatch(ws, "RESUMED", {})


async def serve(ws, path):
    state["conn"] = ws
    report("open", path=path)
    if MODE == "discord":
        await ws.send(json.dumps({"op": 10, "s": None, "t": None,
                                  "d": {"heartbeat_interval": state["interval"]}}))
    else:
        await ws.send(json.dumps({"type": "hello", "num_connections": 1}))
    try:
        async for text in ws:
            try:
                frame = json.loads(text)
            except ValueError:
                report("junk", text=str(text))
                continue
            report("frame", data=frame)
            if MODE == "discord":
                await answer_discord(ws, frame)
    except websockets.ConnectionClosed:
        pass
    report("closed", code=ws.close_code)


async def obey(command):
    ws = state["conn"]
    if "acks" in command:
        state["acks"] = bool(command["acks"])
    if "interval" in command:
        state["interval"] = int(command["interval"])
    if ws is None:
        return
    try:
        if "send" in command:
            await ws.send(json.dumps(command["send"]))
        if "dispatch" in command:
            await dispatch(ws, command["dispatch"], command.get("d", {}))
        if "close" in command:
            await ws.close(code=int(command["close"]), reason=command.get("reason", ""))
    except websockets.ConnectionClosed:
        pass


async def main():
    server = await websockets.serve(serve, "127.0.0.1", 0, ping_interval=None)
    state["port"] = server.sockets[0].getsockname()[1]
    report("port", port=state["port"])
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.strip()
        if line:
            await obey(json.loads(line))
    server.close()


asyncio.run(main())
