#!/usr/bin/env python3
"""A stand-in HTTP proxy for the tests, misbehaving on request.

Listens on 127.0.0.1 with an ephemeral port and handles CONNECT requests in the way its mode
says:
  tunnel              "200 Connection established", then relays bytes both ways
  auth                407 Proxy Authentication Required
  forbid              403 Forbidden (the proxy refuses the CONNECT)
  reset               a TCP reset instead of any answer
  established-reset   "200 Connection established", then a TCP reset before any byte moves
  established-silent  "200 Connection established", then silence until the client gives up
  silent              no answer at all
A request that is not CONNECT gets 501 in every mode but the silent and reset ones.

With --tls CERT KEY it speaks TLS to its clients (an https:// proxy address) with that
certificate.

Control runs over the standard streams, one JSON object per line, as for standin_server.py: the
first line written is {"port": N}; each command line read gets one reply line.
  {"cmd": "mode", "mode": M}
  {"cmd": "requests"}   -> {"requests": [HEAD, ...]}, each request's head as text
The proxy ends when its standard input closes.
"""

import os
import socket
import socketserver
import ssl
import struct
import sys
import threading

# The control channel is the stand-in tracking server's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from standin_control import serve_commands  # noqa: E402

LOCK = threading.Lock()
STATE = {"mode": "tunnel"}
REQUESTS = []


def reset(sock):
    # Closing with a zero linger time sends a reset instead of the usual end of stream.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def relay(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def answer(status, reason, extra=""):
    body = ("<h1>%d %s</h1>\n" % (status, reason)).encode("ascii")
    head = ("HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n%s"
            "Connection: close\r\n\r\n" % (status, reason, len(body), extra))
    return head.encode("ascii") + body


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        if self.server.ssl_context is not None:
            try:
                sock = self.server.ssl_context.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError):
                return
        head = b""
        while b"\r\n\r\n" not in head:
            data = sock.recv(4096)
            if not data:
                return
            head += data
        head = head.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
        with LOCK:
            REQUESTS.append(head.decode("latin-1"))
            mode = STATE["mode"]
        parts = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        method, target = parts[0], parts[1] if len(parts) > 1 else ""
        if mode == "silent":
            self.server.hold.wait()
            return
        if mode == "reset":
            reset(sock)
            return
        if method != "CONNECT":
            sock.sendall(answer(501, "Not Implemented"))
            return
        if mode == "auth":
            sock.sendall(answer(407, "Proxy Authentication Required",
                                'Proxy-Authenticate: Basic realm="corporate"\r\n'))
            return
        if mode == "forbid":
            sock.sendall(answer(403, "Forbidden"))
            return
        if mode.startswith("established"):
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if mode == "established-reset":
                reset(sock)
            else:
                self.server.hold.wait()
            return
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            sock.sendall(answer(502, "Bad Gateway"))
            return
        upstream.settimeout(None)
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=relay, args=(upstream, sock), daemon=True)
        back.start()
        relay(sock, upstream)
        back.join()
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    hold = threading.Event()  # never set: silent modes wait on it until the process ends
    ssl_context = None

    def handle_error(self, request, client_address):
        pass  # clients that give up are expected here


def command(msg):
    cmd = msg.get("cmd")
    with LOCK:
        if cmd == "mode":
            STATE["mode"] = msg["mode"]
        elif cmd == "requests":
            return {"requests": list(REQUESTS)}
        else:
            raise ValueError("unknown command %r" % cmd)
    return {}


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if "--tls" in sys.argv[1:]:
        at = sys.argv.index("--tls")
        server.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.ssl_context.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        serve_commands({"port": server.server_address[1]}, command)
    finally:
        os._exit(0)


if __name__ == "__main__":
    main()
