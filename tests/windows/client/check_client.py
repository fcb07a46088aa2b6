#!/usr/bin/env python3
"""Runs the Windows build of the server client (client_check.exe under Wine) and its Linux build
against the stand-in server on loopback, and checks what both did and sent.

    check_client.py WINE EXE LINUX_PEER

WINE runs EXE in the Wine prefix the caller set up (WINEPREFIX...). Exit status 0 when every
check passed, 1 otherwise; each check prints one line.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from controlled import Controlled  # noqa: E402
TOKEN = "tok-3f9a"
FAILED = []


def check(ok, what, detail=""):
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, (": " + detail) if detail else ""),
          flush=True)
    if not ok:
        FAILED.append(what)


def standin(https=False):
    s = Controlled([sys.executable, os.path.join(ROOT, "scripts", "standin_server.py")] +
                   (["--https"] if https else []))
    s(cmd="account", token=TOKEN)
    s(cmd="policy", policy=json.dumps({"screenshots": False, "marker": "fa\u00e7ade"}).encode().hex())
    return s


def run(argv, env=None, timeout=240):
    start = time.monotonic()
    p = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)
    steps = []
    for line in p.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            steps.append(json.loads(line))
    if p.returncode != 0 or not steps:
        check(False, "run of " + " ".join(os.path.basename(a) for a in argv[:2]),
              "status %d, stderr: %s" % (p.returncode, p.stderr[-2000:]))
    return steps, time.monotonic() - start


def recorded(server):
    """The requests a stand-in recorded (and forgot): (method, path, headers, body)."""
    out = []
    for r in server(cmd="take")["requests"]:
        head = bytes.fromhex(r["head"]).decode("latin-1")
        lines = head.split("\r\n")
        method, path = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        out.append((method, path, headers, bytes.fromhex(r["body"])))
    return out


def same_upload(win, lin, what):
    """Both builds' uploads carry the same bytes; a multipart body's boundary is fresh on each
    upload, so it is compared as the placeholder it stands for."""
    def normal(req):
        method, path, headers, body = req
        ctype = headers.get("content-type", "")
        m = re.search(r"boundary=(\S+)", ctype)
        if m:
            body = body.replace(m.group(1).encode(), b"BOUNDARY")
            ctype = ctype.replace(m.group(1), "BOUNDARY")
        keep = {k: headers.get(k) for k in ("authorization", "user-agent", "accept",
                                             "content-length")}
        keep["content-type"] = ctype
        return method, path, keep, body
    w, l = normal(win), normal(lin)
    check(w == l, what + ": the Windows build sends the same request as the Linux build",
          "" if w == l else "windows %r / linux %r" % (w[:3], l[:3]))
    check(len(w[3]) > 0, what + ": a body was sent", "%d bytes" % len(w[3]))


class TinyProxy:
    """tinyproxy (a real proxy, not one of ours) on a free loopback port, logging its
    connections to a file."""

    def __init__(self, folder):
        self.log = os.path.join(folder, "tinyproxy.log")
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            conf = os.path.join(folder, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Info\n"
                        "LogFile \"%s\"\nDisableViaHeader Yes\n" % (self.port, self.log))
            self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            end = time.monotonic() + 10
            while time.monotonic() < end and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.close()  # the port was taken meanwhile, most likely
        raise RuntimeError("tinyproxy did not start")

    def connects(self):
        try:
            return re.findall(r"CONNECT \S+", open(self.log, errors="replace").read())
        except OSError:
            return []

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def step(steps, i):
    return steps[i] if i < len(steps) else {"ok": None, "error": "no such step"}


def main():
    wine, exe, peer = sys.argv[1:4]
    plain, other, tls = standin(), standin(), standin(https=True)
    proxy = Controlled([sys.executable, os.path.join(ROOT, "tests", "support", "fake_proxy.py")])
    proxy(cmd="mode", mode="tunnel")
    try:
        # localhost, not 127.0.0.1: Wine's WinHTTP checks a certificate's names only.
        base = "http://localhost:%d" % plain.hello["port"]
        other_base = "http://127.0.0.1:%d" % other.hello["port"]
        secure = "https://localhost:%d" % tls.hello["port"]
        ca = tls.hello["ca"]
        ca_win = "Z:" + ca.replace("/", "\\")  # Wine's drive for the whole file system

        # 1. Uploads from the Linux build, for comparison.
        steps, _ = run([peer, TOKEN, "activities", base, "screenshot", base])
        check(all(s["ok"] for s in steps) and len(steps) == 2, "Linux build: uploads accepted",
              json.dumps(steps))
        linux = recorded(plain)

        # 2. The Windows build: the same uploads, a ping, one kept connection.
        steps, _ = run([wine, exe, TOKEN, "activities", base, "screenshot", base, "ping", base])
        windows = recorded(plain)
        check(len(steps) == 3 and steps[0]["ok"] and steps[1]["ok"],
              "Windows build: uploads accepted", json.dumps(steps))
        if len(linux) == 2 and len(windows) >= 2:
            same_upload(windows[0], linux[0], "activities")
            same_upload(windows[1], linux[1], "screenshot")
        else:
            check(False, "uploads recorded", "linux %d, windows %d" % (len(linux), len(windows)))
        ping = step(steps, 2)
        check(ping["ok"] and ping["answer"].get("marker") == "fa\u00e7ade",
              "Windows build: ping answered with the policy", json.dumps(ping))
        check(len(windows) == 3 and windows[2][0] == "GET" and windows[2][1] == "/api/v1/ping"
              and windows[2][2].get("authorization") == "Bearer " + TOKEN,
              "Windows build: ping is a GET with the bearer token")

        # 3. Redirects: within the origin followed (a relative Location), to another origin not,
        # and the token never reaches the other host.
        plain(cmd="script", method="GET", path="/api/v1/ping", times=1,
              reply={"status": 302, "headers": [["Location", "/api/v1/ping?again=1"]]})
        plain(cmd="script", method="GET", path="/api/v1/private", times=1,
              reply={"status": 307, "headers": [["Location", other_base + "/api/v1/private"]]})
        steps, _ = run([wine, exe, TOKEN, "ping", base, "private", base])
        check(step(steps, 0)["ok"], "redirect within the origin followed", json.dumps(step(steps, 0)))
        got = recorded(plain)
        check(len(got) >= 2 and got[1][1] == "/api/v1/ping?again=1" and
              got[1][2].get("authorization") == "Bearer " + TOKEN,
              "the followed redirect's request", repr([g[:2] for g in got]))
        err = step(steps, 1)["error"]
        check(step(steps, 1)["ok"] is False and "redirected to another server" in err,
              "redirect to another origin not followed", err)
        check(recorded(other) == [], "the other host saw no request (and no token)")

        # 4. TLS: an authority the Windows store does not know is refused; added to the user's
        # Root store, it is trusted.
        steps, _ = run([wine, exe, TOKEN, "ping", secure, "trust", ca_win])
        err = step(steps, 0)["error"]
        check(step(steps, 0)["ok"] is False and err.startswith("certificate not trusted for localhost"),
              "unknown certificate authority refused", err)
        check(step(steps, 1)["ok"], "test authority added to the user's Root store",
              step(steps, 1)["error"])
        steps, _ = run([wine, exe, TOKEN, "ping", secure])
        check(step(steps, 0)["ok"], "HTTPS with the trusted authority", step(steps, 0)["error"])
        got = recorded(tls)
        check(len(got) == 1 and got[0][2].get("authorization") == "Bearer " + TOKEN,
              "the token went only over the trusted connection", repr([g[:2] for g in got]))

        # 5. Through a proxy from http_proxy (WinHTTP's default proxy settings under Wine), in
        # the same prefix, whose Root store now holds the authority.
        env = dict(os.environ)
        env["http_proxy"] = env["https_proxy"] = "http://127.0.0.1:%d" % proxy.hello["port"]
        steps, _ = run([wine, exe, TOKEN, "ping", secure, "kept", secure], env=env)
        check(step(steps, 0)["ok"], "HTTPS ping through the proxy", step(steps, 0)["error"])
        heads = proxy(cmd="requests")["requests"]
        check(any(h.startswith("CONNECT localhost:%d " % tls.hello["port"]) for h in heads),
              "the proxy carried the requests", repr([h.split("\r\n")[0] for h in heads]))
        check(step(steps, 1)["ok"], "kept connection: two pings and an upload",
              step(steps, 1)["error"])
        # One tunnel for the ping, one for the kept connection's three requests.
        check(len(heads) == 2, "the kept connection's requests went through one tunnel",
              "%d CONNECTs" % len(heads))

        # The same through tinyproxy.
        folder = tempfile.mkdtemp(prefix="zemtally-tinyproxy.")
        tiny = None
        try:
            tiny = TinyProxy(folder)
            recorded(tls)
            env["http_proxy"] = env["https_proxy"] = "http://127.0.0.1:%d" % tiny.port
            steps, _ = run([wine, exe, TOKEN, "ping", secure, "activities", secure], env=env)
            errors = [e for e in (step(steps, 0)["error"], step(steps, 1)["error"]) if e]
            check(step(steps, 0)["ok"] and step(steps, 1)["ok"],
                  "HTTPS ping and upload through tinyproxy", " / ".join(errors))
            check(any(c.startswith("CONNECT localhost:%d" % tls.hello["port"]) for c in tiny.connects()),
                  "tinyproxy carried them", repr(tiny.connects()))
            # Wine's WinHTTP writes the whole address in the tunnelled request line (absolute
            # form, which servers accept); the path is what counts.
            got = [(g[0], re.sub(r"^https://[^/]+", "", g[1])) for g in recorded(tls)]
            check(got == [("GET", "/api/v1/ping"), ("POST", "/api/v1/activities")],
                  "the server saw the ping and the upload once each", repr(got))
        finally:
            if tiny:
                tiny.close()
            shutil.rmtree(folder, ignore_errors=True)

        # 6. Answers: one larger than the cap is refused, a busy server's Retry-After reaches
        # the schedule, the deadline ends a request under way.
        plain(cmd="script", method="GET", path="/api/v1/ping", times=1,
              reply={"status": 200, "content_type": "application/json",
                     "body": b"[1,".hex(), "stream": {"bytes": 5 * 1024 * 1024}})
        plain(cmd="script", method="GET", path="/api/v1/ping", times=1,
              reply={"status": 503, "headers": [["Retry-After", "120"]]})
        plain(cmd="script", method="GET", path="/api/v1/ping", times=1, reply={"delay": 30})
        steps, _ = run([wine, exe, TOKEN, "ping", base, "ping", base, "deadline", base])
        err = step(steps, 0)["error"]
        check(err == "the answer of localhost is too large (more than 4096 KB)",
              "an answer beyond the cap is refused", err)
        busy = step(steps, 1)
        check(busy["error"] == "HTTP 503" and busy["answer"] == {"status": 503, "retry_after": 120},
              "a busy server's Retry-After is noted", json.dumps(busy))
        err, took = step(steps, 2)["error"], step(steps, 2).get("seconds", 99)
        check(step(steps, 2)["ok"] is False and err == "cut off: the agent is stopping",
              "the deadline cuts a request off", err)
        check(took < 15, "cut off soon after the deadline, long before the server's answer",
              "%.1f s" % took)
    finally:
        for s in (plain, other, tls, proxy):
            try:
                s.close()
            except Exception:
                pass
    print("%d checks failed" % len(FAILED) if FAILED else "all checks passed", flush=True)
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
