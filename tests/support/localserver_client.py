#!/usr/bin/python3
"""Clients of the local server for its tests, over TLS without verifying
the self-signed certificate.

  localserver_client.py ws URL [AUTHORIZATION [ORIGIN]]
      A WebSocket session driven by lines on stdin (an empty AUTHORIZATION
      sends none; ORIGIN is sent as the Origin header):
        SEND <text>            one text message
        SENDFRAG <a>|<b>|...   one text message in several fragments
        CLOSE                  a normal close
        PING <count>           that many pings, one after the other, each
                               answered before the next: prints PONGED <count>
      prints OPEN, MSG <text> per message, CLOSED <code> at the end, or
      REFUSED <status> when the upgrade is answered otherwise.

  localserver_client.py flood KIND HOST PORT COUNT [SOURCE ...]
      Opens COUNT WebSocket sessions without a token (from each source
      address, when given) and, once all are open
      (prints OPEN), sends on each without end and never reads what comes
      back: KIND ping (pings), pair (pairing requests with a wrong PIN) or
      idle (nothing at all, until stdin closes).
      Its sockets hold little of what comes. Prints DROPPED <count> once the
      server ended every one of them.

  localserver_client.py pump HOST PORT COUNT PATH
      Opens COUNT connections, each GETs PATH and then sends bytes without
      end after its request, as pipelined requests, reading nothing: prints
      SENT <MiB> after every 64 MiB sent by all, and STUCK <MiB> once none
      could send anything for 5 seconds (the server reads no more).

  localserver_client.py raw PORT PIECE [PIECE ...]
      Sends the pieces of one request as separate writes, each after the
      server has had a moment, and prints the whole answer.

  localserver_client.py hold KIND HOST PORT COUNT SOURCE [SOURCE ...]
      Opens COUNT connections from each source address at once and holds
      them until stdin closes: KIND tcp (no TLS handshake), hello (the first
      half of a TLS ClientHello, the rest never sent), tls (a finished
      handshake, no request), partial (the first line of a request, the
      rest never sent), ws (a WebSocket session without a token) or frame
      (such a session with the first bytes of a message, the rest never
      sent). Prints HELD <number that opened>.

  localserver_client.py unread HOST PORT PATH [AUTHORIZATION]
      GETs PATH and reads nothing of the answer past its first byte until
      a line comes on stdin: prints ANSWERING once the answer has begun,
      then STATUS <code> BYTES <body length> WHOLE (or CUT, short
      of its Content-Length) or FAILED.

  localserver_client.py late HOST PORT PATH [AUTHORIZATION]
      The same, but it waits for the line after its TLS handshake, before
      it sends its request: prints HANDSHAKEN, then STATUS … or FAILED.

  localserver_client.py mute HOST PORT PATH [AUTHORIZATION]
      The same, but it waits for the line once connected, before its TLS
      handshake begins: prints CONNECTED, then STATUS … or FAILED.

  localserver_client.py guess HOST PORT BODY SOURCE [SOURCE ...]
      Posts BODY to /api/pair once from each source address, one after the
      other, and prints the status of each answer on a line of its own.

  localserver_client.py get HOST PORT PATH COUNT [AUTHORIZATION [SOURCE]]
      GETs PATH COUNT times, each on a new connection, one after the other,
      and prints the status of each on a line of its own; after the first
      that fails it prints FAILED and stops.

  localserver_client.py crowd HOST PORT COUNT
      Opens one connection and sends the first message of its TLS handshake,
      then COUNT more that do the same and wait; prints SENT, then finishes
      the first one's handshake, GETs /api/status over it and prints
      STATUS <code>, or FAILED; the others stay until stdin closes.

  localserver_client.py trickle HOST PORT COUNT BYTES
      Opens COUNT connections at once and prints HANDSHAKEN once each
      finished its TLS handshake; after a line on stdin each posts a body of
      BYTES bytes, one byte per TLS record, and opens a new connection for
      the next post once it has its answer, until stdin closes. Its sockets
      hold little of what they send, so a post is sent whole only once the
      server has read most of it. Prints TRICKLED once each sent its whole
      first post, ANSWERED once each had its answer, then STOPPED <posts
      answered>, or FAILED <why>.

  localserver_client.py churn KIND HOST PORT COUNT SOURCE [SOURCE ...]
      Keeps COUNT connections open from each source address and opens each
      again the moment it ends, until stdin closes: KIND tcp (no TLS
      handshake), tls (a finished handshake, no request), refuse (a
      handshake the client abandons, as a browser does with a certificate
      it does not trust), rst (closed at once with a reset, nothing sent) or
      ws (a WebSocket session without a token).
      Prints CHURNING once every connection was tried, OPENED <number> after
      each further thousand, and REOPENED <number> at the end.

  localserver_client.py hoard KIND HOST PORT COUNT AUTHORIZATION TARGET SOURCE [SOURCE ...]
      Opens COUNT connections from each source address, each sending
      AUTHORIZATION (empty: none), whose sockets hold little of what comes
      and which never read it: KIND http (GET TARGET, the path) or ws (a
      WebSocket session that asks for the conversation whose id is TARGET
      without end). Prints OPEN once every one is open, then ANSWERED once
      it read the first byte of each answer or each was ended (http), or
      DROPPED <count> once the server ended every one of them (ws).

  localserver_client.py page CHROMIUM URL SCRIPT [CHROMIUM-ARGUMENT ...]
      Opens URL in headless Chromium, driven over its DevTools protocol,
      evaluates the JavaScript expression SCRIPT there once the page has
      loaded and prints RESULT <its value as JSON>; the browser stays until
      stdin closes.
"""
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import ssl
import struct
import sys
import time


# No wait of the client's own ends a step: the test bounds each wait for
# the state it needs, and a machine under load may take long for one step.
WAIT = None


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    handshake = context().wrap_bio(incoming, outgoing, server_hostname="tovimble.local")
    try:
        handshake.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def websocket_session(url, authorization, origin):
    import websockets
    headers = {"Authorization": authorization} if authorization else None
    try:
        async with websockets.connect(url, ssl=context(), extra_headers=headers, origin=origin,
                                      max_size=None, ping_interval=None) as ws:
            say("OPEN")
            loop = asyncio.get_running_loop()
            reader = asyncio.StreamReader()
            await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

            async def receive():
                try:
                    async for message in ws:
                        if isinstance(message, bytes):
                            message = message.decode("utf-8", "replace")
                        say("MSG " + message.replace("\n", " "))
                except websockets.ConnectionClosed:
                    pass

            async def commands():
                while True:
                    line = await reader.readline()
                    if not line:
                        return
                    line = line.decode().rstrip("\n")
                    if line.startswith("SEND "):
                        await ws.send(line[5:])
                    elif line.startswith("SENDFRAG "):
                        await ws.send(iter(line[9:].split("|")))
                    elif line == "CLOSE":
                        await ws.close()
                        return
                    elif line.startswith("PING "):
                        count = int(line[5:])
                        for _ in range(count):
                            await (await ws.ping())
                        say("PONGED %d" % count)

            receiving = asyncio.ensure_future(receive())
            commanding = asyncio.ensure_future(commands())
            await asyncio.wait([receiving, commanding], return_when=asyncio.FIRST_COMPLETED)
            await receiving if receiving.done() else None
            if not receiving.done():
                await ws.wait_closed()
            say("CLOSED %s" % ws.close_code)
    except websockets.InvalidStatusCode as error:
        say("REFUSED %s" % error.status_code)
    except (OSError, websockets.InvalidHandshake) as error:
        say("FAILED %s" % error)


def raw(port, pieces):
    with socket.create_connection(("127.0.0.1", int(port))) as plain:
        with context().wrap_socket(plain, server_hostname="127.0.0.1") as tls:
            for index, piece in enumerate(pieces):
                if index:
                    time.sleep(0.2)
                tls.sendall(piece.encode("utf-8").decode("unicode_escape").encode("latin-1"))
            sys.stdout.write(read_all(tls).decode("utf-8", "replace"))


def read_all(tls, answer=b""):
    answer = bytearray(answer)
    while True:
        chunk = tls.recv(65536)
        if not chunk:
            return bytes(answer)
        answer += chunk


def url_host(host):
    return "[%s]" % host if ":" in host else host


async def hold(kind, host, port, count, sources):
    import websockets
    held = []

    async def open_one(source):
        try:
            if kind == "ws":
                held.append(await websockets.connect(
                    "wss://%s:%d/ws" % (url_host(host), port), ssl=context(), ping_interval=None,
                    open_timeout=WAIT, local_addr=(source, 0)))
            else:
                tls = context() if kind in ("tls", "partial", "frame") else None
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    host, port, ssl=tls, server_hostname=host if tls else None,
                    local_addr=(source, 0)), WAIT)
                if kind == "hello":
                    hello = client_hello()
                    writer.write(hello[:len(hello) // 2])
                    await writer.drain()
                if kind == "partial":
                    writer.write(b"GET /api/status HTTP/1.1\r\n")
                    await writer.drain()
                if kind == "frame":
                    writer.write(("GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n" % (url_host(host), port)).encode())
                    answer = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
                    if not answer.startswith(b"HTTP/1.1 101"):
                        raise OSError("no upgrade")
                    writer.write(websocket_frame(0x1, b"x" * 1000)[:500])
                    await writer.drain()
                held.append((reader, writer))
        except Exception:
            pass

    await asyncio.gather(*[open_one(source) for source in sources for _ in range(count)])
    say("HELD %d" % len(held))
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def guess(host, port, body, sources):
    import http.client
    for source in sources:
        try:
            connection = http.client.HTTPSConnection(host, port, context=context(), timeout=WAIT,
                                                     source_address=(source, 0))
            connection.request("POST", "/api/pair", body=body, headers={"Content-Type": "application/json"})
            say(str(connection.getresponse().status))
            connection.close()
        except Exception as error:
            say("FAILED %s" % error)


def get(host, port, path, count, authorization, source):
    import http.client
    for _ in range(count):
        try:
            connection = http.client.HTTPSConnection(host, port, context=context(), timeout=WAIT,
                                                     source_address=(source, 0) if source else None)
            connection.request("GET", path, headers={"Authorization": authorization} if authorization else {})
            status = connection.getresponse().status
            connection.close()
        except Exception as error:
            say("FAILED %s" % error)
            return
        say(str(status))
        if status != 200:
            say("FAILED")
            return


def request_bytes(host, path, authorization=None):
    request = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (path, url_host(host))
    if authorization:
        request += "Authorization: %s\r\n" % authorization
    return (request + "Connection: close\r\n\r\n").encode()


def unread(host, port, path, authorization, late, mute=False):
    plain = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    plain.connect((host, port))
    if mute:
        say("CONNECTED")
        sys.stdin.readline()
    answer = bytearray()
    try:
        tls = context().wrap_socket(plain, server_hostname=host)
        if late:
            say("HANDSHAKEN")
            sys.stdin.readline()
        tls.sendall(request_bytes(host, path, authorization))
        answer += tls.recv(1)
        if not late:
            say("ANSWERING")
            sys.stdin.readline()
        while True:
            chunk = tls.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError as error:
        say("FAILED %s after %d bytes" % (error, len(answer)))
        return
    head, _, body = bytes(answer).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 "):
        say("FAILED after %d bytes" % len(answer))
        return
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
    whole = length is not None and int(length.group(1)) == len(body)
    say("STATUS %s BYTES %d %s" % (head[9:12].decode(), len(body), "WHOLE" if whole else "CUT"))


def crowd(host, port, count):
    def begun():
        tls = context().wrap_socket(socket.create_connection((host, port)), server_hostname=host,
                                    do_handshake_on_connect=False)
        tls.setblocking(False)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return tls
    first = begun()
    others = [begun() for _ in range(count)]
    say("SENT")
    try:
        first.settimeout(WAIT)
        first.do_handshake()
        first.sendall(request_bytes(host, "/api/status"))
        answer = read_all(first)
        say("STATUS %s" % answer[9:12].decode() if answer.startswith(b"HTTP/1.1 ") else "FAILED no answer")
    except OSError as error:
        say("FAILED %s" % error)
    sys.stdin.read()
    for other in others:
        other.close()


def trickle(host, port, count, size):
    stopping = threading.Event()
    go = threading.Event()
    lock = threading.Lock()
    reached = {"HANDSHAKEN": 0, "TRICKLED": 0, "ANSWERED": 0}
    answered = [0]
    head = ("POST /api/cancel HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (url_host(host), size)).encode()

    def reach(step):
        with lock:
            reached[step] += 1
            if reached[step] == count:
                say(step)

    def post(first):
        plain = socket.create_connection((host, port), timeout=WAIT)
        plain.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with context().wrap_socket(plain, server_hostname=host) as tls:
            if first:
                reach("HANDSHAKEN")
                go.wait()
            tls.sendall(head)
            for _ in range(size):
                if stopping.is_set():
                    return
                tls.sendall(b" ")
            if first:
                reach("TRICKLED")
            answer = read_all(tls)
            if not answer.startswith(b"HTTP/1.1 "):
                raise OSError("no answer")
            with lock:
                answered[0] += 1
            if first:
                reach("ANSWERED")

    def keep():
        first = True
        while not stopping.is_set():
            try:
                post(first)
            except OSError as error:
                if first and not stopping.is_set():
                    say("FAILED %s" % error)
                    return
            first = False

    workers = [threading.Thread(target=keep, daemon=True) for _ in range(count)]
    for worker in workers:
        worker.start()
    sys.stdin.readline()
    go.set()
    sys.stdin.read()
    stopping.set()
    for worker in workers:
        worker.join(30)
    say("STOPPED %d" % answered[0])


async def churn(kind, host, port, count, sources):
    import websockets
    reopened = 0
    tried = 0
    stopping = False
    slots = len(sources) * count
    everyone_tried = asyncio.Event()
    verifying = ssl.create_default_context()

    async def once(source):
        if kind == "ws":
            ws = await websockets.connect("wss://%s:%d/ws" % (url_host(host), port), ssl=context(),
                                          ping_interval=None, open_timeout=WAIT, local_addr=(source, 0))
            await ws.wait_closed()
            return
        if kind == "rst":
            _, writer = await asyncio.wait_for(asyncio.open_connection(host, port, local_addr=(source, 0)), WAIT)
            writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                      struct.pack("ii", 1, 0))
            writer.transport.abort()
            return
        tls = {"tcp": None, "tls": context(), "refuse": verifying}[kind]
        reader, writer = await asyncio.wait_for(asyncio.open_connection(
            host, port, ssl=tls, server_hostname=host if tls else None, local_addr=(source, 0)), WAIT)
        try:
            while await reader.read(65536):
                pass
        finally:
            writer.close()

    async def keep(source):
        nonlocal reopened, tried
        first = True
        # The flag ends the loop even where wait_for swallowed the cancel.
        while not stopping:
            try:
                await once(source)
            except asyncio.CancelledError:
                raise
            except Exception:
                pass
            if first:
                first = False
                tried += 1
                if tried == slots:
                    everyone_tried.set()
            else:
                reopened += 1
                if reopened % 1000 == 0:
                    say("OPENED %d" % reopened)
            await asyncio.sleep(0)

    tasks = [asyncio.ensure_future(keep(source)) for source in sources for _ in range(count)]
    await everyone_tried.wait()
    say("CHURNING")
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    stopping = True
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    say("REOPENED %d" % reopened)


def websocket_frame(opcode, payload):
    # A client's frame: final, masked.
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def flood(kind, host, port, count, sources):
    if kind in ("ping", "idle"):
        frame = websocket_frame(0x9, b"p" * 125)
    else:
        frame = websocket_frame(0x1, json.dumps({"type": "pairingRequest",
                                                 "data": {"pin": "wrong", "deviceName": "Flood"}}).encode())
    burst = frame * max(1, 16384 // len(frame))
    sessions = []
    for source in [source for source in sources or [None] for _ in range(count)]:
        plain = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        plain.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        if source:
            plain.bind((source, 0))
        plain.connect((host, port))
        tls = context().wrap_socket(plain, server_hostname=host)
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        tls.sendall(("GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                     % (url_host(host), port, key)).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = tls.recv(1)
            if not chunk:
                say("FAILED no upgrade")
                return
            answer += chunk
        if not answer.startswith(b"HTTP/1.1 101"):
            say("FAILED " + answer.decode("latin-1").split("\r\n")[0])
            return
        sessions.append(tls)
    say("OPEN")
    if kind == "idle":
        sys.stdin.read()
        return
    lock = threading.Lock()
    dropped = [0]

    def send(tls):
        try:
            while True:
                tls.sendall(burst)
        except OSError:
            pass
        with lock:
            dropped[0] += 1
            if dropped[0] == len(sessions):
                say("DROPPED %d" % len(sessions))

    for tls in sessions:
        threading.Thread(target=send, args=(tls,), daemon=True).start()
    sys.stdin.read()


def pump(host, port, count, path):
    import select
    lock = threading.Lock()
    sent = [0, 0]  # bytes, the last 64 MiB mark said
    last = [time.monotonic()]
    request = request_bytes(host, path)
    filler = request * max(1, 65536 // len(request))

    def one():
        try:
            plain = socket.create_connection((host, port), timeout=WAIT)
            tls = context().wrap_socket(plain, server_hostname=host)
            tls.sendall(request)
            tls.settimeout(None)
            while True:
                tls.sendall(filler)
                with lock:
                    sent[0] += len(filler)
                    last[0] = time.monotonic()
                    while sent[0] >= sent[1] + (64 << 20):
                        sent[1] += 64 << 20
                        say("SENT %d" % (sent[1] >> 20))
        except OSError as error:
            say("FAILED %s" % error)

    for _ in range(count):
        threading.Thread(target=one, daemon=True).start()
    while True:
        time.sleep(0.5)
        with lock:
            if time.monotonic() - last[0] > 5:
                say("STUCK %d" % (sent[0] >> 20))
                break
    sys.stdin.read()


def hoard(kind, host, port, count, authorization, target, sources):
    auth = ("Authorization: %s\r\n" % authorization) if authorization else ""
    if kind == "ws":
        request = ("GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
                   % (url_host(host), port, auth)).encode()
        ask = websocket_frame(0x1, json.dumps({"type": "selectConversation",
                                               "data": {"conversationID": target}}).encode())
    else:
        request = ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (target, url_host(host), auth)).encode()
    lock = threading.Lock()
    opened = []
    failures = []
    dropped = [0]

    def open_one(source):
        try:
            plain = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            plain.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            plain.bind((source, 0))
            plain.settimeout(WAIT)
            plain.connect((host, port))
            tls = context().wrap_socket(plain, server_hostname=host)
            tls.sendall(request)
            if kind == "ws":
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = tls.recv(1)
                    if not chunk:
                        raise OSError("no upgrade")
                    answer += chunk
                if not answer.startswith(b"HTTP/1.1 101"):
                    raise OSError(answer.decode("latin-1").split("\r\n")[0])
            with lock:
                opened.append(tls)
        except Exception as error:
            with lock:
                failures.append(str(error))

    # One after the other from each source: the server's rooms for
    # handshakes hold them all.
    def open_from(source):
        for _ in range(count):
            open_one(source)

    openers = [threading.Thread(target=open_from, args=(source,)) for source in sources]
    for opener in openers:
        opener.start()
    for opener in openers:
        opener.join()
    if failures:
        say("FAILED %d: %s" % (len(failures), failures[0]))
        return
    say("OPEN")

    def send(tls):
        try:
            tls.settimeout(None)
            while True:
                tls.sendall(ask)
        except (OSError, ValueError):
            pass
        with lock:
            dropped[0] += 1
            if dropped[0] == len(opened):
                say("DROPPED %d" % len(opened))

    if kind == "http":
        # The first byte of each answer, and nothing more.
        for tls in opened:
            try:
                tls.settimeout(None)
                tls.recv(1)
            except OSError:
                pass
        say("ANSWERED")
    else:
        for tls in opened:
            threading.Thread(target=send, args=(tls,), daemon=True).start()
    sys.stdin.read()


async def page(chromium, url, script, arguments):
    import websockets
    profile = tempfile.mkdtemp(prefix="tovimble-page-")
    browser = subprocess.Popen([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--remote-debugging-port=0", "--user-data-dir=" + profile] + arguments
                               + ["about:blank"], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        address = None
        for line in browser.stderr:
            found = re.search(rb"DevTools listening on (ws://\S+)", line)
            if found:
                address = found.group(1).decode()
                break
        if not address:
            say("FAILED no DevTools address")
            return
        # The rest of what it writes is read, so it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in browser.stderr], daemon=True).start()
        async with websockets.connect(address, max_size=None, ping_interval=None) as devtools:
            serial = 0
            events = []

            async def call(method, params=None, session=None):
                nonlocal serial
                serial += 1
                message = {"id": serial, "method": method, "params": params or {}}
                if session:
                    message["sessionId"] = session
                await devtools.send(json.dumps(message))
                while True:
                    answer = json.loads(await devtools.recv())
                    if answer.get("id") == serial:
                        if "error" in answer:
                            raise RuntimeError(answer["error"])
                        return answer["result"]
                    events.append(answer)

            async def event(method, session):
                while True:
                    for index, seen in enumerate(events):
                        if seen.get("method") == method and seen.get("sessionId") == session:
                            return events.pop(index)
                    events.append(json.loads(await devtools.recv()))

            target = (await call("Target.createTarget", {"url": "about:blank"}))["targetId"]
            session = (await call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
            await call("Page.enable", session=session)
            await call("Page.navigate", {"url": url}, session)
            await event("Page.loadEventFired", session)
            result = await call("Runtime.evaluate", {"expression": script, "awaitPromise": True,
                                                     "returnByValue": True}, session)
            if "exceptionDetails" in result:
                say("FAILED " + json.dumps(result["exceptionDetails"]))
            else:
                say("RESULT " + json.dumps(result["result"].get("value")))
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1] == "ws":
        asyncio.run(websocket_session(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None,
                                      sys.argv[4] if len(sys.argv) > 4 else None))
    elif sys.argv[1] == "hold":
        asyncio.run(hold(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:]))
    elif sys.argv[1] == "get":
        get(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6] if len(sys.argv) > 6 else None,
            sys.argv[7] if len(sys.argv) > 7 else None)
    elif sys.argv[1] == "churn":
        asyncio.run(churn(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:]))
    elif sys.argv[1] == "page":
        asyncio.run(page(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]))
    elif sys.argv[1] in ("unread", "late", "mute"):
        unread(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None,
               sys.argv[1] == "late", sys.argv[1] == "mute")
    elif sys.argv[1] == "crowd":
        crowd(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "trickle":
        trickle(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "flood":
        flood(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
    elif sys.argv[1] == "pump":
        pump(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "hoard":
        hoard(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7], sys.argv[8:])
    elif sys.argv[1] == "guess":
        guess(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:])
    else:
        raw(sys.argv[2], sys.argv[3:])
