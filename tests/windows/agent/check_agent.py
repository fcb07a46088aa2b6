#!/usr/bin/env python3
"""Runs the Windows build of the agent (zemtally-agent.exe) under Wine, in a Wine virtual
desktop on the X display the caller set up, against the stand-in server, and checks what it
tracked, sent and printed.

    check_agent.py WINE EXE

WINE runs EXE in the Wine prefix the caller set up (WINEPREFIX, DISPLAY...). Exit status 0
when every check passed, 1 otherwise; each check prints one line.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOKEN = "tok-7c1e"
TITLE_FILE = "Zo\u00eb caf\u00e9.txt"  # notepad shows the file's name in its title
FAILED = []


def check(ok, what, detail=""):
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, (": " + str(detail)) if detail else ""),
          flush=True)
    if not ok:
        FAILED.append(what)
    return ok


class Controlled:
    """A stand-in driven over its standard streams, one JSON object a line."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.hello = json.loads(self.proc.stdout.readline())

    def __call__(self, **msg):
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError("stand-in refused %s: %s" % (msg, reply))
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def win_path(unix):
    """Wine's drive Z: is the whole file system."""
    return "Z:" + unix.replace("/", "\\")


class Rig:
    def __init__(self, wine, exe):
        self.wine, self.exe = wine, exe
        self.prefix = os.environ["WINEPREFIX"]
        self.server = Controlled([sys.executable, os.path.join(ROOT, "scripts", "standin_server.py")])
        self.server(cmd="account", token=TOKEN)
        # Idle after 4 s without input, no screenshots (not this check's subject).
        self.server(cmd="policy", policy=json.dumps(
            {"user": "zoe", "name": "Zo\u00eb", "company": "Example Co", "idle_threshold": 4,
             "screenshots": {"enabled": False}}).encode().hex())
        self.base = "http://localhost:%d" % self.server.hello["port"]
        self.spans = []  # every span the server received, in order

    def env(self, **extra):
        e = dict(os.environ)
        e["ZEMTALLY_SERVER_URL"] = self.base
        e["ZEMTALLY_API_TOKEN"] = TOKEN
        e.update(extra)
        return e

    def command(self, args, timeout=120, env=None):
        p = subprocess.run([self.wine, self.exe] + args, capture_output=True, env=env or self.env(),
                           timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def start_agent(self, args, env=None):
        proc = subprocess.Popen([self.wine, self.exe] + args + ["run", "--no-tray"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env or self.env())
        lines = []

        def pump():
            for raw in proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                lines.append((time.monotonic(), line))
                print("  agent| " + line, flush=True)
        t = threading.Thread(target=pump, daemon=True)
        t.start()
        proc.lines = lines
        proc.pump = t
        return proc

    def wait_line(self, proc, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t, line in list(proc.lines):
                if re.search(pattern, line):
                    return t, line
            if proc.poll() is not None and not proc.pump.is_alive():
                return None
            time.sleep(0.1)
        return None

    def collect(self):
        """The spans uploaded since the last call."""
        new = []
        for r in self.server(cmd="take")["requests"]:
            head = bytes.fromhex(r["head"]).decode("latin-1")
            if not head.startswith("POST ") or "/api/v1/activities" not in head.split("\r\n")[0]:
                continue
            if r.get("status") != 200:
                continue
            try:
                doc = json.loads(bytes.fromhex(r["body"]).decode("utf-8"))
            except ValueError:
                continue
            new.extend(a for a in doc.get("activities", []) if isinstance(a, dict))
        self.spans.extend(new)
        return new

    def wait_spans(self, pred, timeout):
        end = time.monotonic() + timeout
        got = []
        while time.monotonic() < end:
            got += self.collect()
            if pred(got):
                return got
            time.sleep(0.5)
        return got

    def taskkill(self, force):
        args = ["taskkill"] + (["/f"] if force else []) + ["/im", "zemtally-agent.exe"]
        return subprocess.run([self.wine] + args, capture_output=True, timeout=60).returncode

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + list(args), capture_output=True, timeout=20)


def notepad_span(a):
    return str(a.get("app", "")).lower() == "notepad.exe" and TITLE_FILE in str(a.get("title", ""))


def main():
    wine, exe = sys.argv[1:3]
    rig = Rig(wine, exe)
    drive_c = os.path.join(rig.prefix, "drive_c")
    home = os.path.join(drive_c, "Zo\u00eb caf\u00e9")  # a folder with non-ASCII letters
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(drive_c, TITLE_FILE), "w") as f:
        f.write("hello\r\n")
    desktop = None
    try:
        # --help prints to standard output with status 0.
        rc, out, err = rig.command(["--help"])
        check(rc == 0 and "usage: zemtally-agent" in out, "--help prints its usage, status 0",
              "status %d, out %r, err %r" % (rc, out[:200], err[:200]))

        # The settings file: in a folder with non-ASCII letters, with what the agent does not own
        # (a comment, a table of someone else's), short intervals for the test.
        cfg = os.path.join(home, "agent.toml")
        with open(cfg, "w", encoding="utf-8") as f:
            f.write("# kept: Zo\u00eb's own note\n[agent]\npoll_interval = 1.0\nflush_interval = 2.0\n"
                    "buffer_path = %s\nshots_dir = %s\n\n[mine]\nanswer = \"caf\u00e9\"\n"
                    % (json.dumps(win_path(os.path.join(home, "buffer.db"))),
                       json.dumps(win_path(os.path.join(home, "shots")))))
        cfg_args = ["-c", win_path(cfg)]

        # Every program of the prefix in one virtual desktop; notepad in it, holding a file with
        # non-ASCII letters.
        for key, name, value in ((r"HKCU\Software\Wine\Explorer", "Desktop", "zt"),
                                 (r"HKCU\Software\Wine\Explorer\Desktops", "zt", "1024x768")):
            subprocess.run([wine, "reg", "add", key, "/v", name, "/d", value, "/f"],
                           capture_output=True, timeout=60)
        desktop = subprocess.Popen([wine, "notepad.exe", "C:\\" + TITLE_FILE],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Xvfb has no window manager: the desktop's window is given the X focus, and Wine then
        # activates the window on it (notepad).
        for _ in range(40):
            found = subprocess.run(["xdotool", "search", "--name", "Wine desktop"],
                                   capture_output=True, text=True).stdout.split()
            if found:
                break
            time.sleep(0.5)
        check(bool(found), "the Wine virtual desktop is shown")
        time.sleep(2)
        if found:
            rig.xdotool("windowfocus", found[0])
        rig.xdotool("mousemove", "500", "400")

        agent = rig.start_agent(cfg_args)
        started = rig.wait_line(agent, r"backend='", 90)
        check(started is not None, "the agent starts and prints its start line",
              started[1] if started else "no start line")
        t0 = time.monotonic()

        # A second run is refused while the first holds the instance lock.
        rc, out, _ = rig.command(cfg_args + ["run", "--no-tray"], timeout=60)
        check("already running" in out, "a second run is refused by the instance lock",
              "status %d: %r" % (rc, out[-300:]))

        # Spans with notepad's window reach the server.
        got = rig.wait_spans(lambda g: any(notepad_span(a) for a in g), 40)
        check(any(notepad_span(a) for a in got),
              "spans with notepad's title (non-ASCII letters) and app reach the server",
              json.dumps([(a.get("app"), a.get("title")) for a in got][-5:], ensure_ascii=False))

        # No input for longer than the idle threshold: idle spans; input again: not idle.
        got = rig.wait_spans(lambda g: any(a.get("idle") is True for a in g), 30)
        check(any(a.get("idle") is True for a in got), "idle rises without input",
              json.dumps([(a.get("app"), a.get("idle")) for a in got][-5:]))
        for x in range(3):
            rig.xdotool("mousemove", str(300 + 40 * x), str(300 + 30 * x))
            time.sleep(0.3)
        rig.collect()
        got = rig.wait_spans(lambda g: any(a.get("idle") is False and notepad_span(a) for a in g), 20)
        check(any(a.get("idle") is False for a in got), "idle drops after input",
              json.dumps([(a.get("app"), a.get("idle")) for a in got][-5:]))

        # Commands typed in a console print there while the agent runs.
        for args, expect in ((["status"], r"\S"), (["ping"], r"\S"), (["private", "status"], r"\S"),
                             (["history"], r"\S"), (["flush"], r"synced \d+ activities")):
            rc, out, err = rig.command(cfg_args + args)
            check(rc == 0 and re.search(expect, out) is not None,
                  "'%s' prints its answer, status 0" % " ".join(args),
                  "status %d, out %r, err %r" % (rc, out[-300:], err[-300:]))

        # A plain taskkill (WM_CLOSE to the agent's window): the stop path with the final flush.
        time.sleep(3)
        t_stop = time.monotonic()
        rig.taskkill(force=False)
        stopped = rig.wait_line(agent, r"stopped\.", 40)
        check(stopped is not None, "taskkill without /f stops the agent with its final flush")
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
        rig.collect()
        wall = t_stop - t0
        total = sum(float(a.get("duration") or 0) for a in rig.spans)
        # Wall time from the start line to the stop; the first sample also covers the start.
        check(abs(total - wall) <= 0.05 * wall + 3.0, "recorded time matches wall time",
              "%.1f s recorded, %.1f s wall" % (total, wall))

        # The non-ASCII folder holds the buffer; logout keeps what the agent does not own.
        check(os.path.isfile(os.path.join(home, "buffer.db")), "the buffer is in the non-ASCII folder")
        rc, out, err = rig.command(cfg_args + ["logout"], env=rig.env(ZEMTALLY_API_TOKEN=""))
        text = open(cfg, encoding="utf-8").read()
        check(rc == 0 and "[mine]" in text and "caf\u00e9" in text and "Zo\u00eb's own note" in text,
              "logout saves the settings and keeps what the agent does not own",
              "status %d, %r" % (rc, text[-300:]))
        leftovers = [n for n in os.listdir(home) if n.startswith(".agent.toml")]
        check(not leftovers, "the atomic save leaves no temporary file", leftovers)

        # taskkill /f in the middle of a flush against a stalled server: nothing lost, nothing
        # sent twice once a flush runs again.
        rig.collect()
        rig.spans = []
        rig.server(cmd="script", method="POST", path="/api/v1/activities", times=-1,
                   reply={"stall_after": 0, "stall": 120})
        agent = rig.start_agent(cfg_args)
        check(rig.wait_line(agent, r"backend='", 90) is not None, "the agent starts again")
        t0 = time.monotonic()
        time.sleep(8)  # samples accumulate; each flush stalls
        stalled = [e for e in rig.server(cmd="log", since=0)["log"] if e[2] == "/api/v1/activities"]
        check(len(stalled) > 0, "a flush was under way at the stalled server", len(stalled))
        t_kill = time.monotonic()
        rig.taskkill(force=True)
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
        rig.server(cmd="unscript")
        rig.server(cmd="clear")
        rc, out, err = rig.command(cfg_args + ["flush"])
        check(rc == 0, "flush after the kill", out[-200:] + err[-200:])
        got = rig.collect()
        keys = [(a.get("app"), a.get("title"), a.get("start_ts")) for a in got]
        check(len(got) > 0 and len(set(keys)) == len(keys),
              "after taskkill /f the spans arrive once each", "%d spans" % len(got))
        # What was sampled until the kill is all there: at most the tick under way is missing.
        total, wall = sum(float(a.get("duration") or 0) for a in got), t_kill - t0
        check(wall - 3.0 <= total <= 1.05 * wall + 3.0, "after taskkill /f no recorded time is lost",
              "%.1f s recorded, %.1f s wall" % (total, wall))
        rc, out, err = rig.command(cfg_args + ["flush"])
        check(rig.collect() == [], "a second flush sends nothing again")

        # The end of the session (log-off, shutdown): the agent stops with its final flush.
        agent = rig.start_agent(cfg_args)
        check(rig.wait_line(agent, r"backend='", 90) is not None, "the agent starts a third time")
        t0 = time.monotonic()
        time.sleep(5)
        t_end = time.monotonic()
        subprocess.run([wine, "wineboot", "--end-session"], capture_output=True, timeout=120)
        check(rig.wait_line(agent, r"stopped\.", 40) is not None,
              "the end of the session stops the agent with its final flush")
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
        got = rig.collect()
        total, wall = sum(float(a.get("duration") or 0) for a in got), t_end - t0
        check(total >= wall - 2.0, "the final flush at the end of the session sent the samples",
              "%.1f s sent, %.1f s wall until the end was asked" % (total, wall))
    finally:
        try:
            rig.taskkill(force=True)
        except Exception:
            pass
        if desktop:
            desktop.kill()
        rig.server.close()
    print("%d checks failed" % len(FAILED) if FAILED else "all checks passed", flush=True)
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
