#!/usr/bin/env python3
"""A stand-in tracking server, for trying the agent and for its tests.

Listens on 127.0.0.1 only, with an ephemeral port (HTTPS when started with --https, with a
fresh certificate signed by a fresh certificate authority of its own), serves the agent's six
endpoints from a small in-memory state, records every request byte for byte, and answers
scripted requests with any status, redirect, stall, reset or raw bytes. What the agent uploads
is kept in memory and shown on the day page /me (spans by application and category,
screenshot thumbnails).

With --demo it is the stand-in that scripts/run.sh starts for trying the agent: the demo
account (username "demo", password "demo"), a policy with blurred screenshots every minute,
port 8477 when free (--port N for another), no control on the standard streams: it prints its
address and runs until it is stopped (SIGTERM) or its parent process ends. It is not a
tracking server: nothing is stored on disk, and nothing outside this machine can reach it.

Control runs over the standard streams, one JSON object per line. The first line written is
{"port": N, "cert": PATH-or-null, "key": PATH-or-null, "ca": PATH-or-null}; after that each
command line read gets one reply line
{"ok": true, ...} or {"ok": false, "error": ...}. Byte strings travel as hexadecimal text.
The server ends when its standard input closes.

Commands:
  {"cmd": "account", "username", "password", "token", "name"}  login credentials; token is what
      login hands out and what the other endpoints require ("" accepts any Authorization)
  {"cmd": "policy", "policy": HEX}          JSON text answered by ping (see answer_ping)
  {"cmd": "private", "active": B, "allowed": B}
  {"cmd": "state"}                          -> {"active": B, "allowed": B}
  {"cmd": "script", "method": M|null, "path": P|null, "times": N (-1: always), "reply": R,
   "contains": HEX (optional: only requests whose body holds these bytes),
   "larger_than": N (optional: only requests whose body is longer, as a proxy's size limit)}
  {"cmd": "requests"}                       -> {"requests": [{"head": HEX, "body": HEX,
                                                "status": N}, ...]}
  {"cmd": "take"}                           the same, and forgets them
  {"cmd": "clear"}                          forgets the recorded requests
  {"cmd": "unscript"}                       forgets the scripts
  {"cmd": "record", "on": B}                whether requests are recorded whole (on at start)
  {"cmd": "down", "on": B}                  while on, every connection is reset as soon as it
                                            is accepted, nothing read: a server that is down
  {"cmd": "log", "since": I}                -> {"log": [[t, method, route, status], ...],
                                                "next": J}: every request from entry I on, with
                                                its arrival (Unix time); kept whatever "record"
                                                says ("-" for a connection reset while down)
  {"cmd": "received"}                       -> {"spans": N, "seconds": S, "shots": M,
                                                "connections": C}: what the uploads delivered
                                                (span count and summed durations, screenshot
                                                count) and the connections accepted, since the
                                                start

A recorded "status" is the status of the complete answer the server sent (set just before
sending it), 0 when it sent none (reset, stall, raw bytes, or not answered yet).

A reply R: status, headers ([[name, value], ...]), body (HEX), content_type (or null), delay
(seconds before anything is sent), stall_after (bytes of the answer sent before stalling) with
stall (seconds, then the connection closes), reset_after (bytes of the answer sent, then a
TCP reset), trickle (seconds between the bytes of the body,
sent one at a time after the headers; with trickle_all the whole answer from its first byte,
and its status counts only once the last byte is out), reset (abort with a TCP reset), raw (HEX
bytes sent instead of a built answer), stream (a body of the reply's body repeated: "bytes" N
with a Content-Length of N, or null for an endless chunked body; the status is not recorded).

A recorded request also carries "answer": the body of the complete answer sent (HEX, at most
64 KiB), so that tests can tell what the agent was told.
"""

import html
import http
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from standin_control import serve_commands

LOCK = threading.Lock()
STATE = {
    "username": "alice",
    "password": "secret",
    "token": "test-token",
    "name": "Alice Example",
    "policy": None,  # bytes of a JSON text, or None for the built-in policy
    "private_active": False,
    "private_allowed": True,
}
SCRIPTS = []   # dicts: method, path, times, reply
REQUESTS = []  # [head bytes, body bytes, answered status, answer body bytes]
RECORD = True  # whether REQUESTS grows (not in the demo, which runs for hours)
DOWN = False   # every connection is reset unread
LOG = []       # [arrival, method, route, status] of every request: small, always kept
RECEIVED = {"spans": 0, "seconds": 0.0, "shots": 0, "connections": 0}
SPANS = []     # the span objects received, in order
SHOTS = []     # dicts: the text fields, "image" (JPEG bytes), "received" (Unix time)
MAX_SHOTS = 100  # the newest ones kept
MAX_SPANS = 200000
DEMO_POLICY = {"user": "demo", "name": "Demo User", "role": "employee",
               "company": "Stand-in Co (demo)", "idle_threshold": 60.0,
               "screenshots": {"enabled": True, "blur": True, "random": True,
                               "interval": 60.0}}


def route_of(path):
    """The endpoint a path names: everything from /api/v1/ on, so a base path is allowed."""
    i = path.find("/api/v1/")
    return path[i:] if i >= 0 else path


def parse_head(head):
    lines = head.split(b"\r\n") if b"\r\n" in head else head.split(b"\n")
    parts = lines[0].decode("latin-1").split(" ")
    method = parts[0] if parts else ""
    target = parts[1] if len(parts) > 1 else ""
    headers = {}
    for line in lines[1:]:
        if b":" in line:
            name, value = line.split(b":", 1)
            headers.setdefault(name.decode("latin-1").strip().lower(),
                               value.decode("latin-1").strip())
    return method, target, headers


def build(status, body=b"", content_type="application/json", extra=()):
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Status"
    out = "HTTP/1.1 %d %s\r\n" % (status, reason)
    if content_type is not None:
        out += "Content-Type: %s\r\n" % content_type
    out += "Content-Length: %d\r\nConnection: close\r\n" % len(body)
    for name, value in extra:
        out += "%s: %s\r\n" % (name, value)
    return out.encode("utf-8") + b"\r\n" + body


def json_answer(status, obj):
    return build(status, json.dumps(obj).encode("utf-8"))


def answer_ping():
    """The policy: the set JSON text, or a built-in object. An object answer gets the Private
    Time state and the server time unless it carries them itself."""
    with LOCK:
        policy = STATE["policy"]
        if policy is None:
            obj = {"user": STATE["username"], "name": STATE["name"], "role": "employee",
                   "company": "Example Co"}
        else:
            try:
                obj = json.loads(policy.decode("utf-8"))
            except ValueError:
                return build(200, policy)
        if isinstance(obj, dict):
            obj.setdefault("private_active", STATE["private_active"])
            obj.setdefault("private_allowed", STATE["private_allowed"])
            obj.setdefault("server_time", time.time())
    return json_answer(200, obj)


def parse_multipart(content_type, body):
    """The text fields and the image of a screenshot upload, or None when it has no image."""
    boundary = None
    for param in content_type.split(";")[1:]:
        name, _, value = param.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"').encode("latin-1")
    if not boundary:
        return None
    shot = {"received": time.time()}
    for part in body.split(b"--" + boundary)[1:]:
        if part.startswith(b"--"):
            break
        head, sep, content = part.partition(b"\r\n\r\n")
        if not sep:
            continue
        if content.endswith(b"\r\n"):
            content = content[:-2]
        name = None
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-disposition:"):
                for item in line.split(b";")[1:]:
                    key, _, value = item.strip().partition(b"=")
                    if key == b"name":
                        name = value.strip(b'"').decode("utf-8", "replace")
        if name == "image":
            shot["image"] = content
        elif name:
            shot[name] = content.decode("utf-8", "replace")
    return shot if "image" in shot else None


def day_start():
    t = time.localtime()
    return time.mktime((t.tm_year, t.tm_mon, t.tm_mday, 0, 0, 0, 0, 0, -1))


def number(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return 0.0


def duration_text(seconds):
    seconds = int(round(seconds))
    if seconds >= 3600:
        return "%d h %02d min" % (seconds // 3600, seconds // 60 % 60)
    if seconds >= 60:
        return "%d min %02d s" % (seconds // 60, seconds % 60)
    return "%d s" % seconds


def clock(ts):
    return time.strftime("%H:%M:%S", time.localtime(number(ts)))


CATEGORY_COLOURS = {"productive": "#2e9d5b", "unproductive": "#d0583a", "neutral": "#8a94a0"}


def day_page():
    """The /me page: what was received today, totals first, the newest items after."""
    since = day_start()
    with LOCK:
        spans = [a for a in SPANS if number(a.get("end_ts")) >= since]
        shots = [(i, s) for i, s in enumerate(SHOTS) if number(s.get("ts")) >= since]
        who = STATE["name"]
    esc = lambda v: html.escape(str(v))
    by_app, by_cat = {}, {}
    for a in spans:
        d = number(a.get("duration"))
        key = "(idle)" if a.get("idle") is True else str(a.get("app", ""))
        by_app[key] = by_app.get(key, 0.0) + d
        cat = str(a.get("category", ""))
        by_cat[cat] = by_cat.get(cat, 0.0) + d
    total = sum(by_cat.values()) or 1.0

    def bars(totals):
        rows = []
        for name, d in sorted(totals.items(), key=lambda kv: -kv[1]):
            colour = CATEGORY_COLOURS.get(name, "#3b7dd8")
            rows.append('<tr><td>%s</td><td class="n">%s</td><td class="bar"><span style="'
                        'width:%.1f%%;background:%s"></span></td></tr>'
                        % (esc(name), duration_text(d), 100.0 * d / total, colour))
        return "".join(rows) or '<tr><td colspan="3">nothing yet</td></tr>'

    span_rows = "".join(
        '<tr><td>%s</td><td>%s</td><td>%s</td><td class="t">%s</td><td>%s</td>'
        '<td class="n">%s</td></tr>'
        % (clock(a.get("start_ts")), esc(a.get("app", "")), esc(a.get("category", "")),
           esc(a.get("title", "")), esc(a.get("url", "")), duration_text(number(a.get("duration"))))
        for a in reversed(spans[-50:]))
    shot_cells = "".join(
        '<figure><a href="/me/shots/%d.jpg"><img src="/me/shots/%d.jpg" alt=""></a>'
        '<figcaption>%s &middot; %s&times;%s%s<br>%s</figcaption></figure>'
        % (i, i, clock(s.get("ts")), esc(s.get("width", "?")), esc(s.get("height", "?")),
           " &middot; blurred" if s.get("blurred") == "1" else "", esc(s.get("app", "")))
        for i, s in reversed(shots))
    return ("""<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta http-equiv="refresh" content="10">
<title>My day (stand-in server)</title>
<style>
body{font:14px sans-serif;margin:0 2em 2em;color:#0f291c}
.standin{background:#fff4d6;border:1px solid #e0c060;padding:.6em 1em;margin:1em 0}
table{border-collapse:collapse;margin-bottom:1.5em}td,th{padding:2px 8px;text-align:left}
td.n{text-align:right;white-space:nowrap}td.t{max-width:40em;overflow-wrap:anywhere}
td.bar{width:20em}td.bar span{display:block;height:12px}
figure{display:inline-block;margin:0 1em 1em 0;font-size:12px}
img{width:240px;border:1px solid #ccc}
</style></head><body>
<p class="standin"><b>Stand-in server for trying the agent.</b> This is not a tracking
server: it keeps what the agent sent in memory, only while it runs, and answers on this
machine's loopback address only. Below is everything it received today.</p>
<h1>My day &ndash; %s</h1>
<p>%d spans, %s recorded; %d screenshots. The page reloads every 10 seconds.</p>
<h2>By application</h2><table>%s</table>
<h2>By category</h2><table>%s</table>
<h2>Screenshots</h2><div>%s</div>
<h2>Latest spans</h2>
<table><tr><th>start</th><th>application</th><th>category</th><th>title</th><th>address</th>
<th>duration</th></tr>%s</table>
</body></html>
""" % (esc(who), len(spans), duration_text(sum(by_cat.values())), len(shots), bars(by_app),
       bars(by_cat), shot_cells or "none yet", span_rows)).encode("utf-8")


def page_answer(method, route):
    """The browser's pages: /me and its screenshot files. They need no token."""
    if method != "GET":
        return json_answer(405, {"error": "method not allowed"})
    if route in ("/me", "/me/", "/"):
        return build(200, day_page(), "text/html; charset=utf-8")
    name = route[len("/me/shots/"):]
    if route.startswith("/me/shots/") and name.endswith(".jpg") and name[:-4].isdigit():
        with LOCK:
            i = int(name[:-4])
            image = SHOTS[i]["image"] if i < len(SHOTS) else None
        if image is not None:
            return build(200, image, "image/jpeg")
    return json_answer(404, {"error": "not found"})


def default_answer(method, path, headers, body):
    route = route_of(path)
    if route == "/" or route == "/me" or route.startswith("/me/"):
        return page_answer(method, route)
    known = {
        "/api/v1/ping": "GET",
        "/api/v1/activities": "POST",
        "/api/v1/screenshots": "POST",
        "/api/v1/private": ("GET", "POST"),
        "/api/v1/agent/login": "POST",
    }
    if route not in known:
        return json_answer(404, {"error": "not found"})
    if method not in known[route]:
        return json_answer(405, {"error": "method not allowed"})

    if route == "/api/v1/agent/login":
        try:
            creds = json.loads(body.decode("utf-8"))
        except ValueError:
            return json_answer(400, {"error": "bad request"})
        with LOCK:
            if (isinstance(creds, dict) and creds.get("username") == STATE["username"]
                    and creds.get("password") == STATE["password"]):
                return json_answer(200, {"api_token": STATE["token"], "name": STATE["name"],
                                         "user": STATE["username"]})
        return json_answer(401, {"error": "Invalid username or password"})

    with LOCK:
        token = STATE["token"]
    if token and headers.get("authorization") != "Bearer " + token:
        return json_answer(401, {"error": "invalid token"})

    if route == "/api/v1/ping":
        return answer_ping()
    if route == "/api/v1/activities":
        try:
            doc = json.loads(body.decode("utf-8"))
            spans = [a for a in doc["activities"] if isinstance(a, dict)]
            count = len(doc["activities"])
        except (ValueError, KeyError, TypeError):
            return json_answer(400, {"error": "bad request"})
        with LOCK:
            RECEIVED["spans"] += len(spans)
            RECEIVED["seconds"] += sum(number(a.get("duration")) or 0.0 for a in spans)
            SPANS.extend(spans)
            del SPANS[:-MAX_SPANS]
        return json_answer(200, {"ok": True, "received": count})
    if route == "/api/v1/screenshots":
        content_type = headers.get("content-type", "")
        if not content_type.startswith("multipart/form-data"):
            return json_answer(400, {"error": "bad request"})
        shot = parse_multipart(content_type, body)
        if shot is not None:
            with LOCK:
                RECEIVED["shots"] += 1
                SHOTS.append(shot)
                del SHOTS[:-MAX_SHOTS]
        return json_answer(201, {"ok": True})
    # /api/v1/private
    with LOCK:
        if method == "POST":
            try:
                doc = json.loads(body.decode("utf-8"))
                want = doc["active"]
            except (ValueError, KeyError, TypeError):
                return json_answer(400, {"error": "bad request"})
            if STATE["private_allowed"]:
                STATE["private_active"] = bool(want)
        return json_answer(200, {"active": STATE["private_active"],
                                 "allowed": STATE["private_allowed"]})


def take_script(method, path, body=b""):
    with LOCK:
        for s in SCRIPTS:
            if s["times"] == 0:
                continue
            if s["method"] not in (None, method) or s["path"] not in (None, path):
                continue
            if s.get("contains") is not None and bytes.fromhex(s["contains"]) not in body:
                continue
            if s.get("larger_than") is not None and len(body) <= s["larger_than"]:
                continue
            if s["times"] > 0:
                s["times"] -= 1
            return s["reply"]
    return None


class Handler(socketserver.BaseRequestHandler):
    """Reads each request raw. The server's own answers keep an HTTP/1.1 connection open for
    the next request unless the client asks to close it; scripted answers close it."""

    def setup(self):
        self.connection = self.request
        ctx = self.server.ssl_context
        if ctx is not None:
            self.connection = ctx.wrap_socket(self.request, server_side=True)
        self.rfile = self.connection.makefile("rb")

    def finish(self):
        try:
            self.rfile.close()
            self.connection.close()
        except OSError:
            pass

    def send(self, data):
        self.connection.sendall(data)

    def stream(self, reply):
        """A body of the reply's body over and over: N bytes, or chunked without end. It goes
        on until it is all out or the client goes away."""
        unit = bytes.fromhex(reply.get("body", "")) or b"x"
        total = reply["stream"].get("bytes")
        piece = unit * max(1, 65536 // len(unit))
        head = "HTTP/1.1 %d Status\r\n" % reply.get("status", 200)
        if reply.get("content_type", "application/json") is not None:
            head += "Content-Type: %s\r\n" % reply.get("content_type", "application/json")
        if total is None:
            head += "Transfer-Encoding: chunked\r\n"
        else:
            head += "Content-Length: %d\r\n" % total
        head += "Connection: close\r\n\r\n"
        try:
            self.send(head.encode("ascii"))
            if total is None:
                chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
                while True:
                    self.send(chunk)
            sent = 0
            while sent < total:
                part = piece[:total - sent]
                self.send(part)
                sent += len(part)
        except OSError:
            pass  # the client gave up: what it is meant to do

    def reset(self):
        # Closing with a zero linger time sends a reset instead of the usual end of stream.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        self.connection.close()

    def handle(self):
        with LOCK:
            down = DOWN
            RECEIVED["connections"] += 1
            if down:
                LOG.append([time.time(), "-", "", 0])
        if down:
            self.reset()
            return
        while self.handle_one():
            pass

    def handle_one(self):
        """Answers one request; true when the connection stays open for the next one (an
        HTTP/1.1 client that did not ask to close it, and an answer of the server's own)."""
        head = self.rfile.readline(65537)
        if not head:
            return False
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return False
            head += line
            if line in (b"\r\n", b"\n"):
                break
        method, target, headers = parse_head(head)
        if "chunked" in headers.get("transfer-encoding", "").lower():
            body = b""
            while True:
                size_line = self.rfile.readline(65537)
                body += size_line
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                chunk = self.rfile.read(size + 2)
                body += chunk
                if size == 0:
                    break
        else:
            body = self.rfile.read(int(headers.get("content-length", "0") or "0"))
        record = [head, body, 0, b""]
        entry = [time.time(), method, route_of(target.split("?", 1)[0]), 0]
        with LOCK:
            if RECORD:
                REQUESTS.append(record)
            LOG.append(entry)

        def answered(data):
            if data.startswith(b"HTTP/1.1 "):
                end = data.find(b"\r\n\r\n")
                with LOCK:
                    record[2] = entry[3] = int(data[9:12])
                    record[3] = data[end + 4:end + 4 + 65536] if end >= 0 else b""

        path = target.split("?", 1)[0]
        reply = take_script(method, route_of(path), body) or take_script(method, path, body)
        if reply is None:
            data = default_answer(method, path, headers, body)
            keep = (head.split(b"\r\n", 1)[0].endswith(b"HTTP/1.1")
                    and "close" not in headers.get("connection", "").lower())
            if keep:
                data = data.replace(b"Connection: close\r\n", b"", 1)
            answered(data)
            self.send(data)
            return keep
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("reset"):
            self.reset()
            return
        if reply.get("stream") is not None:
            self.stream(reply)
            return
        if reply.get("raw") is not None:
            data = bytes.fromhex(reply["raw"])
        else:
            data = build(reply.get("status", 200), bytes.fromhex(reply.get("body", "")),
                         reply.get("content_type", "application/json"),
                         reply.get("headers", []))
        if reply.get("reset_after") is not None:
            self.send(data[:reply["reset_after"]])
            self.reset()
            return
        if reply.get("trickle") and reply.get("trickle_all"):
            for i in range(len(data)):
                self.send(data[i:i + 1])
                time.sleep(reply["trickle"])
            answered(data)
            return
        if reply.get("raw") is None and reply.get("stall_after") is None:
            answered(data)
        if reply.get("trickle"):
            end = data.find(b"\r\n\r\n")
            end = len(data) if end < 0 else end + 4
            self.send(data[:end])
            for i in range(end, len(data)):
                time.sleep(reply["trickle"])
                self.send(data[i:i + 1])
            return
        if reply.get("stall_after") is not None:
            self.send(data[:reply["stall_after"]])
            time.sleep(reply.get("stall", 0))
            return
        self.send(data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128
    ssl_context = None

    def handle_error(self, request, client_address):
        pass  # clients that give up (time-outs, refused certificates) are expected here

    def shutdown_request(self, request):
        # The handler closed its connection itself (TLS wraps a copy of the socket).
        try:
            request.close()
        except OSError:
            pass


def make_cert(folder):
    """A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it.
    Returns the paths of the server certificate, its key and the authority's certificate."""
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca-key.pem")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    csr = os.path.join(folder, "cert.csr")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for argv in (
            ["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=Stand-in Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", cert, "-days", "2", "-copy_extensions", "copyall"]):
        subprocess.run(argv, check=True, capture_output=True, cwd=folder)
    return cert, key, ca


def command(msg):
    global RECORD, DOWN
    cmd = msg.get("cmd")
    with LOCK:
        if cmd == "account":
            for k in ("username", "password", "token", "name"):
                if k in msg:
                    STATE[k] = msg[k]
        elif cmd == "policy":
            STATE["policy"] = None if msg.get("policy") is None else bytes.fromhex(msg["policy"])
        elif cmd == "private":
            STATE["private_active"] = bool(msg["active"])
            STATE["private_allowed"] = bool(msg["allowed"])
        elif cmd == "state":
            return {"active": STATE["private_active"], "allowed": STATE["private_allowed"]}
        elif cmd == "script":
            SCRIPTS.append({"method": msg.get("method"), "path": msg.get("path"),
                            "times": msg.get("times", 1), "reply": msg["reply"],
                            "contains": msg.get("contains"),
                            "larger_than": msg.get("larger_than")})
        elif cmd in ("requests", "take"):
            out = [{"head": h.hex(), "body": b.hex(), "status": st, "answer": a.hex()}
                   for h, b, st, a in REQUESTS]
            if cmd == "take":
                REQUESTS.clear()
            return {"requests": out}
        elif cmd == "clear":
            REQUESTS.clear()
        elif cmd == "unscript":
            SCRIPTS.clear()
        elif cmd == "record":
            RECORD = bool(msg["on"])
        elif cmd == "down":
            DOWN = bool(msg["on"])
        elif cmd == "log":
            since = int(msg.get("since", 0))
            return {"log": LOG[since:], "next": len(LOG)}
        elif cmd == "received":
            return dict(RECEIVED)
        else:
            raise ValueError("unknown command %r" % cmd)
    return {}


def run_demo(port):
    """The stand-in for trying the agent: the demo account and policy, until SIGTERM, SIGHUP
    or the end of the parent process. Ctrl-C in the terminal goes to the agent, which sends
    its last spans here before it ends; the script that started both stops this one after."""
    global RECORD
    RECORD = False
    STATE.update(username="demo", password="demo", token="demo-token", name="Demo User",
                 policy=json.dumps(DEMO_POLICY).encode("utf-8"))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        server = Server(("127.0.0.1", port), Handler)
    except OSError:
        server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
    parent = os.getppid()
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    while not stop.wait(1.0) and os.getppid() == parent:
        pass
    os._exit(0)


def main():
    args = sys.argv[1:]
    if "--demo" in args:
        port = int(args[args.index("--port") + 1]) if "--port" in args else 8477
        run_demo(port)
    https = "--https" in args
    folder = tempfile.mkdtemp(prefix="fake-server-") if https else None
    server = Server(("127.0.0.1", 0), Handler)
    cert = key = ca = None
    if https:
        cert, key, ca = make_cert(folder)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.ssl_context = ctx
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        serve_commands({"port": server.server_address[1], "cert": cert, "key": key, "ca": ca},
                       command)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
        os._exit(0)


if __name__ == "__main__":
    main()
