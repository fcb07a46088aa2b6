#!/usr/bin/env python3
"""Runs the Windows build of the agent (zemtally-agent.exe) under Wine, in a Wine virtual
desktop on the X display the caller set up, against the stand-in server, and checks what it
tracked, sent and printed; last as an employee meets it: a run with nothing signed in, the
sign-in dialog typed into (on a German keyboard layout), the tray icon's menu clicked.

    check_agent.py WINE EXE CONSOLE_DRIVER TRUST_ROOT [RESOURCES]

WINE runs EXE in the Wine prefix the caller set up (WINEPREFIX, DISPLAY...); CONSOLE_DRIVER,
TRUST_ROOT and RESOURCES are tests/windows/agent/console_driver.cpp, trust_root.cpp and
resources_check.cpp built for Windows. Exit status 0
when every check passed, 1 otherwise; each check prints one line.
"""

import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from controlled import Controlled  # noqa: E402
from screen import W, H, centre, changed, grab, pixels_near, wait_for, write_png  # noqa: E402
TOKEN = "tok-7c1e"
TITLE_FILE = "Zo\u00eb caf\u00e9.txt"  # notepad shows the file's name in its title
FAILED = []
CONSOLE_RUN_SECONDS = 8


def check(ok, what, detail=""):
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, (": " + str(detail)) if detail else ""),
          flush=True)
    if not ok:
        FAILED.append(what)
    return ok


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


def jpeg_size(body):
    """Width and height of the first JPEG in a multipart body (its start-of-frame marker)."""
    i = body.find(b"\xff\xd8\xff")
    while 0 <= i < len(body) - 9:
        if body[i] != 0xFF:
            i += 1
            continue
        marker = body[i + 1]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", body[i + 5:i + 9])
            return (w, h)
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7 or marker == 0xFF:
            i += 2 if marker != 0xFF else 1
            continue
        i += 2 + struct.unpack(">H", body[i + 2:i + 4])[0]
    return None


def notepad_on_the_desktop(rig, wine):
    """Starts notepad, holding a file with non-ASCII letters, in the prefix's virtual desktop;
    its process once the desktop shows (`window`: the desktop's X window), None otherwise."""
    notepad = subprocess.Popen([wine, "notepad.exe", "C:\\" + TITLE_FILE],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "Wine desktop"],
                                            capture_output=True, text=True).stdout.split(), 30)
    if not found:
        notepad.kill()
        return None
    # Xvfb has no window manager: the desktop's window is given the X focus, and Wine then
    # activates the window on it (notepad).
    time.sleep(2)
    rig.xdotool("windowfocus", found[0])
    rig.xdotool("mousemove", "500", "400")
    notepad.window = found[0]
    return notepad


def jpeg_against_screen(body, raw):
    """The JPEG of a multipart body against a screen dump: the largest mean difference of a
    32x32 block and the mean of the whole, in levels of a colour channel."""
    from PIL import Image, ImageChops, ImageStat
    start = body.find(b"\xff\xd8\xff")
    end = body.rfind(b"\xff\xd9")
    img = Image.open(io.BytesIO(body[start:end + 2])).convert("RGB")
    if img.size != (W, H) or len(set(raw[::97])) < 4:  # a blank screen proves nothing
        return 255.0, 255.0
    diff = ImageChops.difference(img, Image.frombytes("RGB", (W, H), raw))
    # A box filter down to one pixel a block gives each block's mean.
    blocks = diff.resize((W // 32, H // 32), Image.BOX).tobytes()
    worst = max(sum(blocks[i:i + 3]) / 3 for i in range(0, len(blocks), 3))
    return worst, sum(ImageStat.Stat(diff).mean) / 3


def notepad_span(a):
    return str(a.get("app", "")).lower() == "notepad.exe" and TITLE_FILE in str(a.get("title", ""))


# The whole exe as an employee meets it: the sign-in dialog, the tray icon in Wine's taskbar.
TRACKING = (11, 122, 75)
PRIVATE = (245, 158, 11)
E2E_USER, E2E_PASSWORD, E2E_TOKEN = "j\u00fcrgen", "p\u00e4ssw\u00f6rd-\u00df", "tok-e2e-51d0"


def changed_box(a, b, step=2, least=10, region=(0, 0, W, H)):
    """The box (x0, y0, x1, y1) of what changed in `region` between two screens: the rows and
    columns with at least `least` changed pixels (sampled every `step`), so a blinking caret
    does not count."""
    rows, cols = {}, {}
    for y in range(region[1], region[3], step):
        ra, rb = a[3 * W * y:3 * W * (y + 1)], b[3 * W * y:3 * W * (y + 1)]
        if ra == rb:
            continue
        for x in range(region[0], region[2], step):
            if ra[3 * x:3 * x + 3] != rb[3 * x:3 * x + 3]:
                rows[y] = rows.get(y, 0) + 1
                cols[x] = cols.get(x, 0) + 1
    ys = [y for y, n in rows.items() if n >= least]
    xs = [x for x, n in cols.items() if n >= least]
    if not xs or not ys:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def find_wineserver(wine):
    for cand in (os.path.join(os.path.dirname(wine), "wineserver64"), "wineserver64",
                 "/usr/lib/wine/wineserver64", "wineserver"):
        found = shutil.which(cand)
        if found:
            return found
    return None


def what_runs():
    """The processes of Wine and of the display, and whether the display answers: printed when
    Wine does not come back, to tell a stuck program from a stuck X server."""
    try:
        table = subprocess.run(["ps", "-eo", "pid,ppid,stat,wchan:22,etime,args"], capture_output=True,
                               text=True).stdout.splitlines() or ["(no process table)"]
    except OSError as e:
        table = ["(no process table: %s)" % e]
    keep = [table[0]] + [l for l in table[1:] if re.search(r"wine|\.exe|Xvfb|xdotool|xwd|setxkbmap", l)]
    try:
        answer = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                timeout=10).stdout.strip() or "no answer"
    except subprocess.TimeoutExpired:
        answer = "no answer in 10 s"
    return "\n".join(["  display %s: %s" % (os.environ.get("DISPLAY"), answer)] +
                     ["  " + l[:160] for l in keep])


def restart_wine(wine, wineserver):
    """Ends every program of the prefix and its Wine server, then starts Wine again; False, with
    what was still running printed, when either does not happen within its time."""
    try:
        subprocess.run([wineserver, "-k"], capture_output=True, timeout=60)
        subprocess.run([wineserver, "-w"], capture_output=True, timeout=120)  # the old one has ended
        subprocess.run([wine, "cmd", "/c", "exit"], capture_output=True, timeout=120)
        return True
    except subprocess.TimeoutExpired as e:
        print("Wine did not %s in %d s; running:\n%s" % (
            "start again" if e.cmd[0] == wine else "end", e.timeout, what_runs()), flush=True)
        return False


def uploads(rig):
    """The activity uploads since the last call: (Authorization header, activities)."""
    out = []
    for r in rig.server(cmd="take")["requests"]:
        head = bytes.fromhex(r["head"]).decode("latin-1").split("\r\n")
        if not head[0].startswith("POST ") or "/api/v1/activities" not in head[0] or r.get("status") != 200:
            continue
        auth = next((h.split(":", 1)[1].strip() for h in head[1:] if h.lower().startswith("authorization:")), "")
        try:
            doc = json.loads(bytes.fromhex(r["body"]).decode("utf-8"))
        except ValueError:
            continue
        out.append((auth, [a for a in doc.get("activities", []) if isinstance(a, dict)]))
    return out


def logins(rig):
    out = []
    for e in rig.server(cmd="requests")["requests"]:
        head = bytes.fromhex(e["head"]).decode("latin-1")
        if " /api/v1/agent/login " in head.split("\r\n")[0]:
            out.append(json.loads(bytes.fromhex(e["body"]).decode("utf-8")))
    return out


def menu_rows(raw, box):
    """The rows of text in an open menu at `box`, from the bottom up, as their middle's y: bands
    of dark pixels, the separators' lines left out."""
    x0, y0, x1, y1 = box
    x0, x1 = x0 + 4, x1 - 4
    dark = []
    for y in range(y0, y1 + 1):
        row = raw[3 * W * y:3 * W * (y + 1)]
        dark.append(sum(1 for x in range(x0, x1) if row[3 * x] + row[3 * x + 1] + row[3 * x + 2] < 360))
    bands, start = [], None
    for i, n in enumerate(dark + [0]):
        text = 0 < n < 0.6 * (x1 - x0)
        if text and start is None:
            start = i
        elif not text and start is not None:
            if i - start >= 5:
                bands.append(y0 + (start + i - 1) // 2)
            start = None
    return bands[::-1]


def menu_choose(rig, icon, nth):
    """Opens the icon's menu by right-click and clicks its row `nth` from the bottom (1: the
    last; the bottom rows do not depend on the state). False when no menu opened."""
    rig.xdotool("mousemove", "--sync", "500", "400")
    time.sleep(0.3)
    before = grab()
    rig.xdotool("mousemove", "--sync", str(icon[0]), str(icon[1]))
    rig.xdotool("click", "3")
    # The menu opens above the icon; elsewhere the window that lost the foreground changes too.
    near = (max(0, icon[0] - 400), max(0, icon[1] - 450), W, min(H, icon[1] + 4))
    box = wait_for(lambda: changed_box(before, grab(), region=near), 10)
    if not box:
        return False
    time.sleep(0.5)
    raw = grab()
    box = changed_box(before, raw, region=near) or box
    rows = menu_rows(raw, box)
    if len(rows) < nth:
        return False
    rig.xdotool("mousemove", "--sync", str((box[0] + box[2]) // 2), str(rows[nth - 1]))
    time.sleep(0.3)
    rig.xdotool("click", "1")
    return True


def activate_notepad(rig, desktop):
    # The X focus on the desktop's window, then a click into notepad's text (it opens in the
    # desktop's top left corner).
    rig.xdotool("windowfocus", "--sync", desktop)
    rig.xdotool("mousemove", "--sync", str(W // 4), str(H // 4))
    rig.xdotool("click", "1")
    time.sleep(0.5)


POLICY_KEY = r"SOFTWARE\Policies\Zemtally\Agent"


def reg(wine, *args):
    return subprocess.run([wine, "reg"] + list(args), capture_output=True, timeout=60).returncode


def policies_over_the_users_file(rig, wine, cfg_args):
    """Values under HKLM (and HKCU) SOFTWARE\\Policies win over the user's file and the
    environment, `status` says where each value came from, a bad value is ignored with a line."""
    try:
        reg(wine, "add", "HKLM\\" + POLICY_KEY, "/v", "server_url", "/t", "REG_SZ", "/d",
            "https://policy.example", "/f")
        reg(wine, "add", "HKLM\\" + POLICY_KEY, "/v", "Poll_Interval", "/t", "REG_DWORD", "/d", "7", "/f")
        reg(wine, "add", "HKLM\\" + POLICY_KEY, "/v", "batch_size", "/t", "REG_SZ", "/d", "lots", "/f")
        reg(wine, "add", "HKCU\\" + POLICY_KEY, "/v", "idle_threshold", "/t", "REG_SZ", "/d", "600", "/f")
        reg(wine, "add", "HKCU\\" + POLICY_KEY, "/v", "poll_interval", "/t", "REG_DWORD", "/d", "9", "/f")
        rc, out, err = rig.command(cfg_args + ["status"])
        check(rc == 0 and "server            : https://policy.example\n" in out.replace("\r", ""),
              "policy: the machine's server_url wins over the environment's", out[:200])
        check("machine policy    : server_url = https://policy.example, poll_interval = 7.0" in out
              and "user policy       : idle_threshold = 600.0" in out
              and re.search(r"settings file     : .*flush_interval = 2\.0", out) is not None,
              "policy: 'status' names each value's source (machine policy over the user's policy "
              "and the user's file)", out[-700:])
        check("policy HKLM\\" + POLICY_KEY + "\\batch_size = \"lots\" is ignored" in err
              and re.search(r"defaults +: .*batch_size", out) is not None,
              "policy: a value that is no number is ignored with a line, the default holds", err[-300:])
    finally:
        reg(wine, "delete", r"HKLM\SOFTWARE\Policies\Zemtally", "/f")
        reg(wine, "delete", r"HKCU\SOFTWARE\Policies\Zemtally", "/f")
    rc, out, _ = rig.command(cfg_args + ["status"])
    check("machine policy" not in out and "user policy" not in out and "server            : " + rig.base in out,
          "policy: gone with its key, the environment's address is back", out[:200])


def log_file(rig):
    """The agent's log in the Wine prefix: %LOCALAPPDATA%\\zemtally\\logs\\agent.log."""
    users = os.path.join(rig.prefix, "drive_c", "users")
    for user in os.listdir(users):
        p = os.path.join(users, user, "AppData", "Local", "zemtally", "logs", "agent.log")
        if os.path.exists(p):
            return p
    return None


def the_log_of_the_run(rig, cfg_args):
    """After a run: its lines in the user's log, without the token; `status` names the file."""
    path = log_file(rig)
    if not check(path is not None, "log: the run wrote %LOCALAPPDATA%\\zemtally\\logs\\agent.log"):
        return
    text = open(path, encoding="utf-8", errors="replace").read()
    check(re.search(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \[quorval-agent\] .*backend='", text, re.M)
          and "stopped." in text, "log: the run's lines after the local time, the start and the stop",
          text[:300])
    check(TOKEN not in text, "log: the token is nowhere in it")
    rc, out, _ = rig.command(cfg_args + ["status"])
    m = re.search(r"^log +: (.*agent\.log)\r?$", out, re.M)
    check(m is not None and m.group(1).lower().endswith(r"\appdata\local\zemtally\logs\agent.log"),
          "log: 'status' names the log file", out[-400:])
    # Rotated at its bound: a full file becomes agent.log.1, a new one takes the next run's lines.
    with open(path, "ab") as f:
        f.write(b"x" * (1024 * 1024))
    agent = rig.start_agent(cfg_args)
    rig.wait_line(agent, r"backend='", 90)
    rig.taskkill(force=False)
    try:
        agent.wait(timeout=40)
    except subprocess.TimeoutExpired:
        agent.kill()
    rotated = path + ".1"
    check(os.path.exists(rotated) and os.path.getsize(rotated) <= 1024 * 1024 + 4096
          and os.path.getsize(path) < 64 * 1024 and "backend='" in open(path, errors="replace").read(),
          "log: rotated at 1 MB into agent.log.1, the next run's lines in a new agent.log",
          "%s %s" % (os.path.exists(rotated) and os.path.getsize(rotated), os.path.getsize(path)))


def a_held_sign_in_given_up(rig):
    """The server holds its answer to the first sign-in for 20 s: the dialog stays responsive,
    Escape ends the wait at once and the next attempt goes out (checked from the requests: a
    frozen dialog would send it only once the first had its answer)."""
    first = wait_for(lambda: len(logins(rig)) >= 1, 20)
    if not check(first, "dialog: the first sign-in reaches the server, which holds its answer"):
        return
    time.sleep(2)
    shots = os.environ.get("ZEMTALLY_SHOTS_DIR")
    if shots:
        os.makedirs(shots, exist_ok=True)
        write_png(os.path.join(shots, "dialog-waiting-96dpi.png"), grab())
    t_escape = time.monotonic()
    rig.xdotool("key", "Escape")
    time.sleep(0.7)
    rig.xdotool("key", "Return")
    again = wait_for(lambda: len(logins(rig)) >= 2, 15, step=0.2)
    took = time.monotonic() - t_escape
    check(again and took < 8, "dialog: Escape ends the held sign-in at once and the form takes the "
          "next attempt", "%.1f s after Escape" % took)


def signed_in_through_the_desktop(rig, wine):
    """Run with nothing signed in: the sign-in dialog typed into, then the tray's menu."""
    wineserver = find_wineserver(wine)
    if not check(wineserver is not None, "desktop: wineserver found"):
        return
    # A desktop with Wine's taskbar needs a fresh start of Wine. The display has a German
    # keyboard from the start (scripts/check-windows-agent.sh): it types the umlauts and sharp s
    # on keys of its own.
    if not check(restart_wine(wine, wineserver), "desktop: Wine starts again"):
        return
    for key, name, value in ((r"HKCU\Software\Wine\Explorer", "Desktop", "shell"),
                             (r"HKCU\Software\Wine\Explorer\Desktops", "shell", "%dx%d" % (W, H))):
        subprocess.run([wine, "reg", "add", key, "/v", name, "/d", value, "/f"], capture_output=True, timeout=60)
    rig.server(cmd="account", username=E2E_USER, password=E2E_PASSWORD, token=E2E_TOKEN, name="J\u00fcrgen")
    rig.server(cmd="policy", policy=json.dumps(
        {"user": E2E_USER, "name": "J\u00fcrgen", "company": "Example Co", "idle_threshold": 600,
         "screenshots": {"enabled": False}}).encode().hex())
    rig.server(cmd="private", active=False, allowed=True)
    home = tempfile.mkdtemp(prefix="zemtally-e2e.")
    cfg = os.path.join(home, "agent.toml")
    with open(cfg, "w", encoding="utf-8") as f:
        f.write("[agent]\nserver_url = %s\npoll_interval = 1.0\nflush_interval = 86400.0\n"
                "buffer_path = %s\n" % (json.dumps(rig.base), json.dumps(win_path(os.path.join(home, "buffer.db")))))
    cfg_args = ["-c", win_path(cfg)]
    # The browser Wine opens web addresses with: a script that notes what it was given.
    opened = os.path.join(home, "opened.txt")
    browser = os.path.join(home, "browser.sh")
    with open(browser, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % opened)
    os.chmod(browser, 0o755)
    subprocess.run([wine, "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", browser,
                    "/f"], capture_output=True, timeout=60)
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZEMTALLY_SERVER_URL", "ZEMTALLY_API_TOKEN")}
    notepad = notepad_on_the_desktop(rig, wine)
    agent = None
    try:
        if not check(notepad is not None, "desktop: the Wine virtual desktop with its taskbar is shown"):
            return
        time.sleep(0.5)
        rig.server(cmd="clear")
        before = grab()
        proc = subprocess.Popen([wine, rig.exe] + cfg_args + ["run"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env)
        agent = proc
        lines = []

        def pump():
            for raw in proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                lines.append(line)
                print("  agent| " + line, flush=True)
        pump_thread = threading.Thread(target=pump, daemon=True)
        pump_thread.start()
        # The dialog: what appears in the middle of the screen (not notepad's caption at the top
        # nor the taskbar, which change as the dialog takes the foreground).
        middle = (0, 40, W, H - 40)
        box = wait_for(lambda: changed_box(before, grab(), region=middle), 60)
        if not check(box is not None, "desktop: a run with nothing signed in shows the sign-in dialog",
                     "\n".join(lines[-5:])):
            return
        time.sleep(1.5)
        box = changed_box(before, grab(), region=middle) or box
        # A click on the dialog's caption makes it active; the focus stays in its username field.
        rig.xdotool("windowfocus", "--sync", notepad.window)
        rig.xdotool("mousemove", "--sync", str((box[0] + box[2]) // 2), str(box[1] + 8))
        rig.xdotool("click", "1")
        time.sleep(0.5)
        # The first key after the focus arrives may go to the focus change: one that types nothing.
        rig.xdotool("key", "shift")
        time.sleep(0.3)
        for text in (E2E_USER, E2E_PASSWORD):
            rig.xdotool("key", "--delay", "100", *["0x%x" % ord(ch) for ch in text])
            time.sleep(0.3)
            rig.xdotool("key", "Return")  # in the username field it moves on; then it signs in
            time.sleep(0.5)
        sent = wait_for(lambda: logins(rig), 20)
        check(sent and sent[-1] == {"username": E2E_USER, "password": E2E_PASSWORD},
              "desktop: the typed non-ASCII username and password reach the server", repr(sent[-1:]))
        saved = lambda: open(cfg, encoding="utf-8").read()
        check(wait_for(lambda: 'api_token = "%s"' % E2E_TOKEN in saved(), 20),
              "desktop: the token is saved into the -c file", saved()[:300])
        started = wait_for(lambda: any("backend='" in l for l in lines), 60)
        check(started, "desktop: the agent starts after the sign-in", "\n".join(lines[-5:]))

        # The icon in Wine's taskbar, in the tracking colour.
        taskbar = (0, H - 80, W, H)
        icon_px = wait_for(lambda: pixels_near(grab(), TRACKING, taskbar), 30)
        if not check(len(icon_px or []) >= 8, "desktop: the tray icon shows in Wine's taskbar",
                     "%d pixels" % len(icon_px or [])):
            return
        icon = centre(icon_px)
        near_icon = (icon[0] - 12, icon[1] - 12, min(W, icon[0] + 12), min(H, icon[1] + 12))
        check(not pixels_near(grab(), PRIVATE, near_icon, tol=80), "desktop: no amber on the icon while tracking")
        # Nothing goes up on its own before the flush is due (its first time falls at random
        # within the interval: a day here); notepad is what is tracked.
        activate_notepad(rig, notepad.window)
        time.sleep(5)
        early = uploads(rig)
        check(not any(acts for _, acts in early), "desktop: no upload before the flush is due",
              "%d uploads" % len(early))
        # "Sync now" (third row from the bottom): an upload at once, with the new token.
        t_sync = time.monotonic()
        check(menu_choose(rig, icon, 3), "desktop: right-click on the icon opens its menu")
        got = []
        wait_for(lambda: got.extend(uploads(rig)) or any(notepad_span(a) for _, acts in got for a in acts), 20)
        spans = [a for _, acts in got for a in acts]
        check(any(notepad_span(a) for a in spans) and time.monotonic() - t_sync < 20,
              "desktop: 'Sync now' from the tray's menu uploads spans with notepad's title at once",
              json.dumps([(a.get("app"), a.get("title")) for a in spans][-5:], ensure_ascii=False))
        check(bool(got) and all(auth == "Bearer " + E2E_TOKEN for auth, _ in got),
              "desktop: the uploads carry the token of the sign-in", repr([auth for auth, _ in got]))

        # "Open My Day" (fourth row from the bottom): the day page in the browser.
        menu_choose(rig, icon, 4)
        pages = wait_for(lambda: os.path.exists(opened) and open(opened).read().split(), 20)
        check(bool(pages) and pages[-1] == rig.base + "/me",
              "desktop: 'Open My Day' opens the day page in the browser", repr(pages))

        # "Private Time" (fifth row from the bottom): the server is told, the icon turns amber.
        menu_choose(rig, icon, 5)
        check(wait_for(lambda: rig.server(cmd="state")["active"], 15),
              "desktop: 'Private Time' from the tray's menu switches it on at the server")
        # The logo keeps its green; a thin amber ring and a badge mark Private Time.
        amber = wait_for(lambda: pixels_near(grab(), PRIVATE, near_icon, tol=80), 15)
        check(len(amber or []) >= 4, "desktop: the icon shows Private Time in amber", "%d pixels" % len(amber or []))
        rc, out, err = rig.command(cfg_args + ["private", "status"], env=env)
        check(rc == 0 and "private=ON" in out,
              "desktop: 'private status' in a console says on", "status %d, %r %r" % (rc, out[-200:], err[-200:]))

        # Off again from the menu; what is tracked from then on goes up with the final flush.
        menu_choose(rig, icon, 5)
        check(wait_for(lambda: not rig.server(cmd="state")["active"], 15),
              "desktop: 'Private Time' again switches it off")
        activate_notepad(rig, notepad.window)
        time.sleep(4)
        uploads(rig)
        # "Quit" (the last row): the exe ends with its final flush.
        menu_choose(rig, icon, 1)
        try:
            rc = proc.wait(timeout=40)
        except subprocess.TimeoutExpired:
            rc = None
        pump_thread.join(timeout=5)
        final = [a for _, acts in uploads(rig) for a in acts]
        check(any("stopped." in l for l in lines) and any(notepad_span(a) for a in final),
              "desktop: 'Quit' stops tracking with its final flush",
              "status %r, %d spans: %s" % (rc, len(final), "\n".join(lines[-3:])))
        crash = [l for l in lines if "Unhandled" in l or "page fault" in l]
        check(rc == 0 and not crash, "desktop: the exe ends after 'Quit' without a crash",
              "status %r: %s" % (rc, "\n".join(crash[:2])))
        rc, out, err = rig.command(cfg_args + ["flush"], env=env)
        check(rc == 0 and re.search(r"synced 0 activities", out) is not None,
              "desktop: after 'Quit' nothing was left unsent", out[-200:] + err[-200:])

        # Idle with the tray up: the countdown and the welcome back come as balloons by the
        # icon. A 3 s threshold; no input from here on until the balloons were seen.
        rig.server(cmd="policy", policy=json.dumps(
            {"user": E2E_USER, "name": "J\u00fcrgen", "company": "Example Co", "idle_threshold": 3,
             "screenshots": {"enabled": False}}).encode().hex())
        activate_notepad(rig, notepad.window)
        proc = subprocess.Popen([wine, rig.exe] + cfg_args + ["run"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env)
        agent = proc
        lines = []
        pump_thread = threading.Thread(target=pump, daemon=True)
        pump_thread.start()
        shown = wait_for(lambda: pixels_near(grab(), TRACKING, taskbar), 60)
        check(bool(shown), "desktop: the tray icon is back for the idle check")
        quiet = grab()
        # The threshold, then Wine's taskbar shows a balloon two seconds after it is asked to.
        corner = (W // 2, H // 2, W, H)
        balloon = wait_for(lambda: changed(quiet, grab(), corner) > 2000, 20)
        check(balloon, "desktop: the countdown shows as balloons by the icon while idle")
        rig.xdotool("mousemove", "400", "300")
        rig.xdotool("mousemove", "420", "320")
        welcome = wait_for(lambda: any("Welcome again" in l for l in lines), 15)
        check(welcome, "desktop: welcome back once input resumes", "\n".join(lines[-3:]))
        rig.taskkill(force=False)
        try:
            proc.wait(timeout=40)
        except subprocess.TimeoutExpired:
            pass
    finally:
        if agent and agent.poll() is None:
            rig.taskkill(force=True)
        if notepad:
            notepad.kill()
        shutil.rmtree(home, ignore_errors=True)


def ended_from_a_console(rig, wine, cfg_args, driver):
    """The agent run from a console (tests/windows/agent/console_driver.cpp) and ended there by
    Ctrl-C, Ctrl-Break or the console's window closing: each stops it with its final flush."""
    work = tempfile.mkdtemp(prefix="zemtally-console.")
    agent_line = subprocess.list2cmdline([win_path(rig.exe)] + cfg_args + ["run", "--no-tray"])
    try:
        for event in ("ctrl-c", "ctrl-break", "close"):
            rig.command(cfg_args + ["flush"])
            rig.collect()
            result = os.path.join(work, event)
            subprocess.run([wine, driver, event, str(CONSOLE_RUN_SECONDS), win_path(result), agent_line],
                           env=rig.env(), capture_output=True, timeout=120)
            said = open(result).read().strip() if os.path.exists(result) else "no result"
            m = re.match(r"exit=(\d+) seconds=([\d.]+)", said)
            check(m is not None and m.group(1) == "0" and float(m.group(2)) < 15,
                  "%s in the agent's console stops it, status 0" % event, said)
            got = rig.collect()
            rc, out, err = rig.command(cfg_args + ["flush"])
            got += rig.collect()
            check(rc == 0 and re.search(r"synced 0 activities", out) is not None,
                  "%s: the final flush left nothing unsent" % event, out[-200:] + err[-200:])
            # The first sample covers the start; the event comes CONSOLE_RUN_SECONDS after it.
            total = sum(float(a.get("duration") or 0) for a in got)
            check(CONSOLE_RUN_SECONDS - 3.0 <= total <= CONSOLE_RUN_SECONDS + 2.0,
                  "%s: the time until then is recorded" % event,
                  "%.1f s recorded, %d s run" % (total, CONSOLE_RUN_SECONDS))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def console_commands_in_order(rig, wine, cfg_args, driver):
    """The commands typed at a command prompt, as cmd runs a batch file of them: the console
    twin (zemtally-agent.com, which cmd takes for the name without an extension) is waited
    for, so each answer shows before the next line and ERRORLEVEL is its exit status (0, 1 for
    a server without an answer, 2 for a usage error); the history's em dash shows as one, and
    the console's code page is what it was afterwards."""
    com = rig.exe[:-4] + ".com"
    if not check(os.path.isfile(com), "console: zemtally-agent.com beside the exe", com):
        return
    work = tempfile.mkdtemp(prefix="zemtally-cmd.")
    # cmd reads a batch file in the console's code page: the settings (which name the buffer in
    # the non-ASCII folder) from a folder whose name it reads in any.
    cfg = os.path.join(work, "agent.toml")
    shutil.copyfile(cfg_args[1][2:].replace("\\", "/"), cfg)
    name = subprocess.list2cmdline([win_path(rig.exe[:-4]), "-c", win_path(cfg)])
    steps = [("status", "status"), ("flush", "flush"), ("history", "history"),
             ("usage", "status --no-such-option"), ("ping", "ping")]
    lines = ["@echo off", "chcp"]
    for label, args in steps:
        if label == "ping":
            lines.append("set ZEMTALLY_SERVER_URL=http://127.0.0.1:9")
        lines += ["%s %s" % (name, args), "echo %s-exit=%%ERRORLEVEL%%" % label]
    lines.append("chcp")
    script = os.path.join(work, "commands.cmd")
    with open(script, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    result = os.path.join(work, "screen.txt")
    try:
        subprocess.run([wine, driver, "screen", "240", win_path(result),
                        subprocess.list2cmdline(["cmd", "/c", win_path(script)])],
                       env=rig.env(), capture_output=True, timeout=300)
        said = open(result, encoding="utf-8", errors="replace").read() if os.path.exists(result) else ""
        screen = said.splitlines()[1:]
        print("  console| " + "\n  console| ".join(screen[-60:]), flush=True)

        def at(pattern, after=-1):
            return next((i for i, l in enumerate(screen) if i > after and re.search(pattern, l)), None)
        status, status_exit = at(r"^server\s+:"), at(r"^status-exit=")
        check(status is not None and status_exit is not None and status < status_exit and
              screen[status_exit] == "status-exit=0",
              "console: 'status' prints before the prompt's next line, ERRORLEVEL 0", said[-800:])
        buffer = at(r"^buffer\s+:")
        check(buffer is not None and "Zo\u00eb caf\u00e9" in screen[buffer],
              "console: the buffer's non-ASCII folder shows as written", buffer and screen[buffer])
        flush = at(r"synced \d+ activities", status_exit or -1)
        flush_exit = at(r"^flush-exit=")
        check(flush is not None and flush_exit is not None and flush < flush_exit and
              screen[flush_exit] == "flush-exit=0", "console: 'flush' in order, ERRORLEVEL 0", said[-800:])
        history_exit = at(r"^history-exit=")
        shown = screen[(flush_exit or 0) + 1:history_exit or 0]
        check(history_exit is not None and screen[history_exit] == "history-exit=0" and
              any(" — " in l for l in shown) and not any("â" in l for l in shown),
              "console: 'history' shows the em dash of a screenshot's window as one, ERRORLEVEL 0",
              "\n".join(shown[-5:]))
        usage_exit = at(r"^usage-exit=")
        check(usage_exit is not None and screen[usage_exit] == "usage-exit=2" and
              any("usage:" in l for l in screen[history_exit or 0:usage_exit]),
              "console: a usage error says so, ERRORLEVEL 2", said[-600:])
        ping_exit = at(r"^ping-exit=")
        check(ping_exit is not None and screen[ping_exit] == "ping-exit=1",
              "console: 'ping' without an answer from the server, ERRORLEVEL 1", said[-600:])
        pages = [l for l in screen if re.search(r"code page", l, re.I)]
        check(len(pages) == 2 and pages[0] == pages[1],
              "console: the console's code page is its own again afterwards", pages)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def resources_read_back(rig, resources_exe):
    """The version resource, the icon and the manifest of both programs, as Windows' own
    functions read them from the built files (tests/windows/agent/resources_check.cpp)."""
    version = re.search(r"project\(zemtally-agent VERSION ([0-9.]+)",
                        open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
    for program in (rig.exe, rig.exe[:-4] + ".com"):
        name = os.path.basename(program)
        p = subprocess.run([rig.wine, resources_exe, win_path(program)], capture_output=True, timeout=120)
        out = p.stdout.decode("utf-8", "replace")
        fields = dict(re.findall(r"^version (\w+)=(.*?)\r?$", out, re.M))
        check(p.returncode == 0 and fields.get("CompanyName") == "Zemtally" and
              fields.get("ProductName") == "Zemtally Agent" and fields.get("FileVersion") == version + ".0" and
              fields.get("ProductVersion") == version and fields.get("OriginalFilename") == name and
              fields.get("FileDescription", "").startswith("Zemtally Agent"),
              "%s: the version resource names the product and the build's version" % name, fields or out[-300:])
        fixed = re.search(r"^fixed (\S+) (\S+)", out, re.M)
        check(fixed is not None and fixed.group(1) == fixed.group(2) == version + ".0",
              "%s: the fixed file and product versions" % name, fixed and fixed.group(0))
        sizes = sorted(int(w) for w, h in re.findall(r"^icon (\d+)x(\d+) 32", out, re.M) if w == h)
        check(sizes == [16, 20, 24, 32, 48, 64, 128, 256], "%s: the icon from 16 to 256 pixels" % name, sizes)
        loaded = dict(re.findall(r"^loaded (\d+) (\S+)", out, re.M))
        check(all(loaded.get(str(n)) == "%dx%d" % (n, n) for n in (16, 20, 24, 32, 48, 256)),
              "%s: each size loads as an icon of that size" % name, loaded)
        manifest = re.search(r"^manifest (.*)$", out, re.M)
        text = manifest.group(1) if manifest else ""
        check('level="asInvoker"' in text and "Microsoft.Windows.Common-Controls" in text and
              'version="6.0.0.0"' in text and "PerMonitorV2" in text,
              "%s: the manifest asks for no elevation, common controls 6, per-monitor DPI v2" % name,
              text[:200] or out[-300:])
        sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", program], capture_output=True,
                                  text=True).stdout.split()
        check(".gnu_debuglink" in sections and not any(x.startswith(".debug_") for x in sections) and
              os.path.isfile(program + ".debug"),
              "%s: shipped without its symbols, which are kept beside it" % name,
              "%d bytes, sections %s" % (os.path.getsize(program), [x for x in sections if x.startswith(".")]))


def https_with_a_test_authority(rig, trust_exe):
    """The agent against a loopback TLS server: refused while the server's authority is unknown
    to Windows, trusted once it is in the user's Root store."""
    tls = Controlled([sys.executable, os.path.join(ROOT, "scripts", "standin_server.py"), "--https"])
    home = tempfile.mkdtemp(prefix="zemtally-tls.")
    agent = None
    try:
        tls(cmd="account", token=TOKEN)
        tls(cmd="policy", policy=json.dumps(
            {"user": "zoe", "name": "Zo\u00eb", "company": "Example Co", "idle_threshold": 60,
             "screenshots": {"enabled": False}}).encode().hex())
        # localhost, not 127.0.0.1: Wine's WinHTTP checks a certificate's names only.
        base = "https://localhost:%d" % tls.hello["port"]
        cfg = os.path.join(home, "agent.toml")
        with open(cfg, "w", encoding="utf-8") as f:
            f.write("[agent]\nserver_url = %s\npoll_interval = 1.0\nflush_interval = 2.0\n"
                    "buffer_path = %s\n" % (json.dumps(base), json.dumps(win_path(os.path.join(home, "buffer.db")))))
        args = ["-c", win_path(cfg)]
        env = rig.env(ZEMTALLY_SERVER_URL=base)
        rc, out, err = rig.command(args + ["ping"], env=env)
        check(rc != 0 and "certificate not trusted for localhost" in out + err,
              "HTTPS: a server whose authority Windows does not know is refused, the cause named",
              "status %d: %r" % (rc, (out + err)[-300:]))
        check(tls(cmd="log", since=0)["log"] == [], "HTTPS: no request reached the untrusted server")
        p = subprocess.run([rig.wine, trust_exe, win_path(tls.hello["ca"])], capture_output=True,
                           timeout=60)
        check(p.returncode == 0, "HTTPS: the test authority is added to the user's Root store",
              p.stderr.decode("utf-8", "replace")[-200:])
        rc, out, err = rig.command(args + ["ping"], env=env)
        check(rc == 0, "HTTPS: ping through the trusted authority", (out + err)[-300:])
        agent = rig.start_agent(args, env=env)
        check(rig.wait_line(agent, r"backend='", 90) is not None, "HTTPS: the agent starts")
        got = []
        end = time.monotonic() + 30
        while time.monotonic() < end and not got:
            for r in tls(cmd="take")["requests"]:
                head = bytes.fromhex(r["head"]).decode("latin-1").split("\r\n")
                if head[0].startswith("POST /api/v1/activities") and r.get("status") == 200 and \
                        "authorization: bearer " + TOKEN.lower() in (h.lower() for h in head):
                    got.append(r)
            time.sleep(0.5)
        check(bool(got), "HTTPS: spans reach the server over TLS with the token")
    finally:
        if agent and agent.poll() is None:
            rig.taskkill(force=False)
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
        tls.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    wine, exe, driver, trust_exe = sys.argv[1:5]
    resources_exe = sys.argv[5] if len(sys.argv) > 5 else None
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
        if resources_exe:
            resources_read_back(rig, resources_exe)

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
        desktop = notepad_on_the_desktop(rig, wine)
        check(desktop is not None, "the Wine virtual desktop is shown")

        # The server cannot be reached at the start (the network is not up yet at log-in): the
        # agent starts tracking with the saved token, asks for no sign-in, and sends what it
        # recorded meanwhile once the server answers.
        rig.server(cmd="down", on=True)
        agent = rig.start_agent(cfg_args)
        started = rig.wait_line(agent, r"backend='", 90)
        check(started is not None, "the agent starts and prints its start line",
              started[1] if started else "no start line")
        t0 = time.monotonic()
        said = [line for _, line in list(agent.lines)]
        check(any("could not be asked" in l for l in said) and
              not any("session expired" in l or "Username:" in l for l in said),
              "with the server unreachable at the start, tracking starts offline with the saved token",
              said[-6:])
        time.sleep(5)
        back_at = time.time()
        rig.server(cmd="down", on=False)

        # A second run is refused while the first holds the instance lock.
        rc, out, _ = rig.command(cfg_args + ["run", "--no-tray"], timeout=60)
        check("already running" in out, "a second run is refused by the instance lock",
              "status %d: %r" % (rc, out[-300:]))

        # Spans with notepad's window reach the server.
        got = rig.wait_spans(lambda g: any(notepad_span(a) for a in g), 40)
        check(any(notepad_span(a) for a in got),
              "spans with notepad's title (non-ASCII letters) and app reach the server",
              json.dumps([(a.get("app"), a.get("title")) for a in got][-5:], ensure_ascii=False))
        check(any(notepad_span(a) and a.get("start_ts", back_at) < back_at - 2 for a in got),
              "what was recorded while the server was unreachable reaches it afterwards",
              json.dumps([(a.get("start_ts"), a.get("end_ts")) for a in got][:5]) + " back at %.1f" % back_at)
        # The policy (its idle threshold of 4 s) comes at the policy's next try after the failed
        # first one, within a minute.
        check(wait_for(lambda: any(e[2] == "/api/v1/ping" and e[3] == 200
                                   for e in rig.server(cmd="log", since=0)["log"]), 75),
              "the policy is fetched once the server answers again")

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
        # Without a tray the countdown's notices and the welcome back are lines of the output.
        said = [line for _, line in list(agent.lines)]
        wait_for(lambda: any("Going offline: 1\u2026" in l for _, l in list(agent.lines)), 8)
        said = [line for _, line in list(agent.lines)]
        check(all(any("Going offline: %d\u2026" % n in l for l in said) for n in range(5, 0, -1)),
              "the countdown shows while idle: 5\u2026 to 1\u2026",
              [l for l in said if "Going offline" in l][:6])
        check(any("Welcome again" in l for l in said), "welcome back once input resumes",
              [l for l in said if "Welcome" in l][:2])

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

        the_log_of_the_run(rig, cfg_args)
        policies_over_the_users_file(rig, wine, cfg_args)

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

        ended_from_a_console(rig, wine, cfg_args, driver)
        https_with_a_test_authority(rig, trust_exe)

        # Screenshots, once the server's policy asks for them: a JPEG of the whole virtual
        # desktop (1024x768) reaches the server. Notepad again first: the end of the session
        # closed every program of the desktop.
        if desktop:
            desktop.kill()
        desktop = notepad_on_the_desktop(rig, wine)
        rig.server(cmd="policy", policy=json.dumps(
            {"user": "zoe", "name": "Zo\u00eb", "company": "Example Co", "idle_threshold": 60,
             "screenshots": {"enabled": True, "blur": False, "random": True, "interval": 3}}).encode().hex())
        rig.collect()
        agent = rig.start_agent(cfg_args)
        check(rig.wait_line(agent, r"backend='", 90) is not None, "the agent starts with screenshots on")
        sizes, shots = [], []
        # The first one comes at random between 21 and 60 s (a minute at the least, at random
        # from 0.35 of it), then the next flush sends it.
        end = time.monotonic() + 75
        while time.monotonic() < end and not sizes:
            for r in rig.server(cmd="take")["requests"]:
                head = bytes.fromhex(r["head"]).decode("latin-1")
                if head.startswith("POST ") and "/api/v1/screenshots" in head.split("\r\n")[0]:
                    body = bytes.fromhex(r["body"])
                    size = jpeg_size(body)
                    if size:
                        sizes.append(size)
                        shots.append(body)
            time.sleep(1)
        now = grab()
        rig.taskkill(force=False)
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
        check(sizes and sizes[0] == (1024, 768), "a screenshot of the whole desktop reaches the server",
              sizes[:3])
        # What it shows is the screen: notepad on the desktop, the taskbar (nothing moved since).
        if shots:
            worst, mean = jpeg_against_screen(shots[0], now)
            check(worst < 24 and mean < 6, "the screenshot's pixels are the desktop's, notepad included",
                  "block difference at most %.1f, mean %.1f" % (worst, mean))
        rig.server(cmd="policy", policy=json.dumps(
            {"user": "zoe", "name": "Zo\u00eb", "company": "Example Co", "idle_threshold": 4,
             "screenshots": {"enabled": False}}).encode().hex())
        rig.collect()

        # The commands at a prompt, now that the history lists a screenshot with its window.
        console_commands_in_order(rig, wine, cfg_args, driver)

        signed_in_through_the_desktop(rig, wine)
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
