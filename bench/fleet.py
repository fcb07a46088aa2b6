#!/usr/bin/env python3
"""A fleet of real agents against one stand-in server: what the server sees.

Starts N agents (each its own home, headless, signed in, 5 s ticks, screenshots on by the
policy) on one Xvfb against scripts/standin_server.py, their starts spread over a login
window, and runs four phases:

  steady    the server answers everything
  outage    the server is down (every connection reset at once)
  recovery  the server answers again: the backlog comes in
  shedding  the server answers 503 with Retry-After to everything

then stops every agent (SIGTERM) and compares what was recorded (delivered to the server plus
still pending in the agents' buffers) with the agents' wall time.

With several builds (--agent LABEL=PATH, repeatable) it runs the same phases for each, one
after the other, and prints the figures side by side with the ratio of each build to the
first. Usage (scripts/bench.sh fleet builds and passes both):

  bench/fleet.py --agent before=OLD --agent after=NEW [--agents 120] [--short]
"""

import argparse
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "fleet-token"
POLICY = {"user": "fleet", "name": "Fleet Agent", "role": "employee", "company": "Bench",
          "idle_threshold": 3600.0,
          "screenshots": {"enabled": True, "blur": True, "random": True, "interval": 60.0}}


class Standin:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "scripts", "standin_server.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.url = "http://127.0.0.1:%d" % self.port

    def cmd(self, **msg):
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError("stand-in: %s" % reply.get("error"))
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        num += chunk
    os.close(r)
    return proc, ":" + num.decode().strip()


class Agent:
    def __init__(self, binary, home, url, display):
        self.home = home
        os.makedirs(os.path.join(home, ".config", "zemtally"), exist_ok=True)
        with open(os.path.join(home, ".config", "zemtally", "agent.toml"), "w") as f:
            f.write('[agent]\nserver_url = "%s"\napi_token = "%s"\npoll_interval = 5.0\n'
                    % (url, TOKEN))
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "http_proxy",
                            "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY")}
        env.update(HOME=home, DISPLAY=display, XDG_SESSION_TYPE="x11", NO_PROXY="*")
        self.log = open(os.path.join(home, "agent.log"), "wb")
        self.started = time.time()
        self.proc = subprocess.Popen([binary, "run", "--no-tray", "--no-login"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.stopped = None

    def buffer(self):
        return os.path.join(self.home, ".local", "share", "zemtally", "agent-buffer.db")

    def pending(self):
        """(spans, screenshots, seconds of the pending spans); zeros before the buffer exists."""
        path = self.buffer()
        if not os.path.exists(path):
            return 0, 0, 0.0
        for _ in range(5):
            try:
                db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=2)
                try:
                    spans, secs = db.execute("SELECT count(*), coalesce(sum(duration), 0) "
                                             "FROM activities WHERE synced = 0").fetchone()
                    shots = db.execute("SELECT count(*) FROM screenshots "
                                       "WHERE synced = 0").fetchone()[0]
                    return spans, shots, secs
                finally:
                    db.close()
            except sqlite3.OperationalError:
                time.sleep(0.2)
        return 0, 0, 0.0


def pending_all(agents):
    spans = shots = 0
    for a in agents:
        p, s, _ = a.pending()
        spans += p
        shots += s
    return spans, shots


def window(log, start, end):
    return [e for e in log if start <= e[0] < end]


def per_second_peak(entries):
    counts = {}
    for e in entries:
        counts[int(e[0])] = counts.get(int(e[0]), 0) + 1
    return max(counts.values()) if counts else 0


def kind(e):
    return {"/api/v1/ping": "policy", "/api/v1/activities": "spans",
            "/api/v1/screenshots": "shots"}.get(e[2], "other")


def sleep_until(t):
    while True:
        left = t - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 1.0))


def run_fleet(label, binary, opts):
    print("[%s] %d agents of %s" % (label, opts.agents, binary), flush=True)
    tmp = tempfile.mkdtemp(prefix="fleet-")
    xvfb, display = start_xvfb()
    server = Standin()
    server.cmd(cmd="account", username="fleet", password="fleet", token=TOKEN,
               name="Fleet Agent")
    server.cmd(cmd="policy", policy=json.dumps(POLICY).encode().hex())
    server.cmd(cmd="record", on=False)
    agents = []
    figures = {}
    try:
        t0 = time.time()
        for i in range(opts.agents):
            sleep_until(t0 + opts.logins * i / opts.agents)
            agents.append(Agent(binary, os.path.join(tmp, "a%03d" % i), server.url, display))
        steady_start = time.time()
        sleep_until(steady_start + opts.steady)
        steady_end = time.time()
        base_spans, base_shots = pending_all(agents)

        server.cmd(cmd="down", on=True)
        sleep_until(steady_end + opts.outage)
        backlog_spans, backlog_shots = pending_all(agents)
        server.cmd(cmd="down", on=False)
        rec_start = time.time()
        drained = None
        while time.time() < rec_start + opts.recovery:
            spans, shots = pending_all(agents)
            if drained is None and spans <= base_spans + opts.agents and shots <= base_shots:
                drained = time.time() - rec_start
            time.sleep(2.0)
        rec_end = time.time()

        retry_after = opts.retry_after
        server.cmd(cmd="script", method=None, path=None, times=-1,
                   reply={"status": 503, "body": b'{"error": "busy"}'.hex(),
                          "headers": [["Retry-After", str(retry_after)]]})
        shed_start = time.time()
        sleep_until(shed_start + opts.shedding)
        shed_end = time.time()
        server.cmd(cmd="unscript")
        # One flush interval and a policy refresh after the shedding, then the stop.
        sleep_until(shed_end + opts.tail)

        for a in agents:
            a.proc.send_signal(signal.SIGTERM)
            a.stopped = time.time()
        for a in agents:
            try:
                a.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                a.proc.kill()
                a.proc.wait()
        log = server.cmd(cmd="log", since=0)["log"]
        received = server.cmd(cmd="received")
        pending_secs = sum(a.pending()[2] for a in agents)
        wall = sum(a.stopped - a.started for a in agents)

        steady = window(log, steady_start, steady_end)
        secs = steady_end - steady_start
        for k in ("policy", "spans", "shots"):
            figures["steady %s requests/s" % k] = sum(1 for e in steady if kind(e) == k) / secs
        # What the fleet's own cycle reaches in its busiest second, with nothing to catch up:
        # the floor a returning fleet can be held to (compare windows of the same length).
        figures["steady: peak requests in one second"] = per_second_peak(steady)
        rec = window(log, rec_start, rec_end)
        figures["backlog at recovery: spans"] = backlog_spans
        figures["backlog at recovery: screenshots"] = backlog_shots
        figures["recovery: requests in %d s" % opts.recovery] = len(rec)
        figures["recovery: peak requests in one second"] = per_second_peak(rec)
        figures["recovery peak / steady peak"] = (
            per_second_peak(rec) / figures["steady: peak requests in one second"])
        figures["recovery: screenshot uploads in the first 60 s"] = sum(
            1 for e in window(log, rec_start, rec_start + 60) if kind(e) == "shots")
        figures["recovery: seconds to drain"] = (drained if drained is not None
                                                 else float("nan"))
        shed = window(log, shed_start, shed_end)
        figures["shedding: requests in %d s" % opts.shedding] = len(shed)
        periods = (shed_end - shed_start) / retry_after
        for k in ("policy", "spans", "shots"):
            figures["shedding: %s requests per agent per Retry-After" % k] = (
                sum(1 for e in shed if kind(e) == k) / opts.agents / periods)
        figures["recorded / wall time"] = (received["seconds"] + pending_secs) / wall
        figures["screenshots delivered"] = received["shots"]
    finally:
        for a in agents:
            if a.proc.poll() is None:
                a.proc.kill()
                a.proc.wait()
            a.log.close()
        server.close()
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", tmp])
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--agent", action="append", required=True, metavar="LABEL=PATH")
    ap.add_argument("--agents", type=int, default=120)
    ap.add_argument("--logins", type=float, default=30.0, help="seconds over which they start")
    ap.add_argument("--steady", type=float, default=120.0)
    ap.add_argument("--outage", type=float, default=300.0)
    ap.add_argument("--recovery", type=float, default=120.0)
    ap.add_argument("--shedding", type=float, default=180.0)
    ap.add_argument("--retry-after", type=int, default=60)
    ap.add_argument("--tail", type=float, default=40.0)
    ap.add_argument("--short", action="store_true",
                    help="shorter phases (a quick look, not the figures to quote)")
    opts = ap.parse_args()
    if opts.short:
        opts.steady, opts.outage, opts.recovery, opts.shedding = 60.0, 90.0, 90.0, 120.0
    builds = [a.split("=", 1) for a in opts.agent]
    results = [(label, run_fleet(label, path, opts)) for label, path in builds]

    names = list(results[0][1].keys())
    width = max(len(n) for n in names)
    head = "%-*s" % (width, "") + "".join("%14s" % label for label, _ in results)
    if len(results) > 1:
        head += "".join("%14s" % ("%s/%s" % (label, results[0][0])) for label, _ in results[1:])
    print(head)
    for n in names:
        row = "%-*s" % (width, n)
        values = [r[n] for _, r in results]
        row += "".join("%14.3f" % v if isinstance(v, float) else "%14d" % v for v in values)
        for v in values[1:]:
            row += "%14.2f" % (v / values[0]) if values[0] else "%14s" % "-"
        print(row)


if __name__ == "__main__":
    main()
