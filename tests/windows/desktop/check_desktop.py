#!/usr/bin/env python3
"""Drives the Win32 desktop surfaces (desktop_check.exe under Wine) on Xvfb as an employee
would: the tray icon in Wine's virtual desktop and docked in trayer (XEmbed), its menu by
right-click and click, state changes, notices, Explorer's restart; the sign-in dialog typed into
with xdotool against the stand-in server. Screenshots at 96 and 120 dpi go to SHOTS.

    check_desktop.py WINE WINESERVER EXE SHOTS

The caller sets WINEPREFIX (a new one). Exit status 0 when every check passed, 1 otherwise;
each check prints one line.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from controlled import Controlled  # noqa: E402
from screen import W, H, centre, changed, grab, pixels_near, wait_for, write_png  # noqa: E402
LOGO = os.path.join(ROOT, "src", "ui", "assets", "zem-mark.png")
FAILED = []

TRACKING = (11, 122, 75)
PRIVATE = (245, 158, 11)
OFFLINE = (148, 163, 184)
DASH, DOT = "\u2014", "\u00b7"


def check(ok, what, detail=""):
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, (": " + detail) if detail else ""),
          flush=True)
    if not ok:
        FAILED.append(what)
    return ok


def win_path(path):
    return "Z:" + path.replace("/", "\\")


class Env:
    def __init__(self, wine, wineserver, exe, shots):
        self.wine, self.wineserver, self.exe, self.shots = wine, wineserver, exe, shots
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (W, H),
                                      "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        # A German keyboard has keys for the umlauts and sharp s the sign-in types: typed as an
        # employee types them, not through keys xdotool would remap (which Wine may read late).
        subprocess.run(["setxkbmap", "-display", self.display, "de"], check=True, timeout=30)
        self.env.pop("ZEMTALLY_ICON", None)
        self.cwd = tempfile.mkdtemp(prefix="zemtally-desktop.")

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=120, **kw)

    def reg(self, key, name, value, kind="REG_SZ"):
        p = self.run([self.wine, "reg", "add", key, "/v", name, "/t", kind, "/d", str(value), "/f"])
        if p.returncode != 0:
            raise RuntimeError("reg add %s %s: %s" % (key, name, p.stderr))

    def unreg(self, key, name):
        self.run([self.wine, "reg", "delete", key, "/v", name, "/f"])

    def restart_wine(self):
        """Settings read at start (dpi, the virtual desktop) apply to what starts next."""
        subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True)
        time.sleep(0.5)

    def virtual_desktop(self, on):
        if on:
            # "shell": the virtual desktop with Wine's taskbar and its notification area.
            self.reg(r"HKCU\Software\Wine\Explorer", "Desktop", "shell")
            self.reg(r"HKCU\Software\Wine\Explorer\Desktops", "shell", "%dx%d" % (W, H))
        else:
            self.unreg(r"HKCU\Software\Wine\Explorer", "Desktop")
        self.restart_wine()

    def dpi(self, value):
        self.reg(r"HKCU\Control Panel\Desktop", "LogPixels", value, "REG_DWORD")
        self.reg(r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts",
                 "LogPixels", value, "REG_DWORD")
        self.restart_wine()

    def xdotool(self, *args):
        return self.run(["xdotool"] + [str(a) for a in args]).stdout

    def grab(self, name=None):
        """The screen as rows of RGB bytes; saved as SHOTS/name.png when named."""
        raw = grab(self.display)
        if name:
            write_png(os.path.join(self.shots, name + ".png"), raw)
        return raw

    def close(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        shutil.rmtree(self.cwd, ignore_errors=True)


class Program:
    """desktop_check.exe with its events (JSON lines) read as they come."""

    def __init__(self, env, args, extra_env=None):
        e = dict(env.env, **(extra_env or {}))
        self.proc = subprocess.Popen([env.wine, env.exe] + args, env=e, cwd=env.cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, encoding="utf-8", errors="replace")
        self.events, self.lines = queue.Queue(), []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            self.lines.append(line)
            if line.startswith("{"):
                try:
                    self.events.put(json.loads(line))
                except ValueError:
                    pass

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def wait(self, name, timeout=20, where=None):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                ev = self.events.get(timeout=max(0.05, end - time.monotonic()))
            except queue.Empty:
                break
            if ev.get("event") == name and (where is None or where(ev)):
                return ev
        return None

    def finish(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def desktop_origin(env):
    """Where Wine's virtual desktop window sits on the X screen."""
    ids = env.xdotool("search", "--onlyvisible", "--name", "Wine desktop").split()
    for wid in ids:
        geo = env.xdotool("getwindowgeometry", "--shell", wid)
        vals = dict(l.split("=", 1) for l in geo.splitlines() if "=" in l)
        if int(vals.get("WIDTH", 0)) >= W - 10:
            return int(vals["X"]), int(vals["Y"]), wid
    return 0, 0, None


def click(env, x, y, button=1):
    env.xdotool("mousemove", "--sync", x, y)
    time.sleep(0.2)
    env.xdotool("click", button)


def open_menu(env, prog, at, origin):
    click(env, at[0], at[1], 3)
    ev = prog.wait("menu", timeout=10)
    if ev:
        for row in ev["rows"]:
            l, t, r, b = row["rect"]
            row["at"] = (origin[0] + (l + r) // 2, origin[1] + (t + b) // 2)
    return ev


def dismiss(env):
    """Closes an open menu as a user does: a click elsewhere on the desktop."""
    click(env, W // 3, H // 3)
    time.sleep(0.5)


def row(ev, text):
    for r in ev["rows"]:
        if r["text"] == text:
            return r
    return None


EXPECTED_ROWS = [
    "Status: Tracking", "User: J\u00fcrgen Tester", "Org: Smith && Sons", "Role: employee " + DOT + " Shots ON",
    "Now: notepad.exe " + DASH + " Untitled - Notepad", "", "Private Time", "Open My Day", "Sync now", "",
    "Sign out", "Quit"]


def tray_in_virtual_desktop(env, dpi):
    tag = "%ddpi" % dpi
    taskbar = (0, H - 80, W, H)
    prog = Program(env, ["tray"])
    try:
        if not check(prog.wait("ready", timeout=60) is not None, "tray %s: the icon's loop runs" % tag,
                     "\n".join(prog.lines[-5:])):
            return
        ox, oy, _ = desktop_origin(env)
        found = wait_for(lambda: pixels_near(env.grab(), TRACKING, taskbar), timeout=15)
        if not check(len(found) >= 8, "tray %s: the icon shows in Wine's taskbar in the tracking colour" % tag,
                     "%d pixels" % len(found)):
            env.grab("tray-missing-" + tag)
            return
        at = centre(found)
        # The tooltip, by hovering.
        before = env.grab()
        env.xdotool("mousemove", "--sync", at[0], at[1])
        time.sleep(2.5)
        after = env.grab("tooltip-" + tag)
        check(changed(before, after, (max(0, at[0] - 400), max(0, at[1] - 120), min(W, at[0] + 400), at[1] + 0)) > 200,
              "tray %s: hovering shows the tooltip" % tag)

        ev = open_menu(env, prog, at, (ox, oy))
        if not check(ev is not None, "tray %s: right-click opens the menu" % tag):
            return
        texts = [r["text"] for r in ev["rows"]]
        check(texts == EXPECTED_ROWS, "tray %s: the menu's rows" % tag, repr(texts))
        check(row(ev, "Open My Day")["default"] and not row(ev, "Private Time")["checked"],
              "tray %s: 'Open My Day' is the default row, Private Time unchecked" % tag)
        time.sleep(0.5)
        env.grab("menu-" + tag)
        click(env, *row(ev, "Sync now")["at"])
        check(prog.wait("sync_now", timeout=10) is not None, "tray %s: 'Sync now' syncs" % tag)
        check(wait_for(lambda: "[zemtally] tray sync: 3 activities, 1 screenshots" in prog.lines, 5),
              "tray %s: the sync's line" % tag)

        ev = open_menu(env, prog, at, (ox, oy))
        check(ev is not None, "tray %s: the menu opens again" % tag)
        if ev:
            click(env, *row(ev, "Private Time")["at"])
            got = prog.wait("toggle_private", timeout=10)
            check(got is not None and got["private"], "tray %s: 'Private Time' switches it on" % tag)
            amber = wait_for(lambda: pixels_near(env.grab(), PRIVATE, taskbar), timeout=10)
            check(len(amber) >= 8, "tray %s: the icon turns amber" % tag, "%d pixels" % len(amber))
            ev = open_menu(env, prog, at, (ox, oy))
            check(ev is not None and row(ev, "Private Time")["checked"] and row(ev, "Status: Private Time ON"),
                  "tray %s: the menu shows Private Time on" % tag)
            dismiss(env)

        # A change of state from the agent's thread redraws the icon.
        prog.send(cmd="state", online=False, display_name="J\u00fcrgen Tester", company="Smith & Sons")
        grey = wait_for(lambda: pixels_near(env.grab(), OFFLINE, taskbar), timeout=10)
        check(len(grey) >= 8 and not pixels_near(env.grab(), TRACKING, taskbar, tol=10),
              "tray %s: offline turns the icon grey" % tag, "%d pixels" % len(grey))

        # Notices: the countdown's and the welcome back.
        before_notice = env.grab()
        for n in (5, 4):
            prog.send(cmd="notice", title="Going offline", body="%d\u2026" % n)
            ev = prog.wait("notice", timeout=5)
            check(ev is not None and ev["shown"], "tray %s: notice 'Going offline' %d shown" % (tag, n))
            time.sleep(1.0)
        time.sleep(2.0)  # Wine's taskbar shows a balloon two seconds after it is asked to
        shown = env.grab("notice-countdown-" + tag)
        check(changed(before_notice, shown, (W // 2, H // 2, W, H)) > 2000,
              "tray %s: the notice shows as a balloon by the icon" % tag)
        prog.send(cmd="notice", title="Welcome again", body="Total offline time: 3m 12s")
        prog.wait("notice", timeout=5)
        time.sleep(3.0)
        env.grab("notice-welcome-" + tag)

        # Long texts: the tooltip keeps every line's start, the menu shows them whole.
        prog.send(cmd="state", online=True, display_name="Maximiliane Alexandra von Hohenzollern-Sigmaringen",
                  company="Smith & Sons International Logistics and Warehousing Holdings GmbH & Co. KG",
                  role="Senior Regional Operations Coordinator", app="WINWORD.EXE",
                  title="Quarterly report for the supervisory board (final, reviewed, do not circulate).docx",
                  shots=False)
        time.sleep(1.5)
        env.xdotool("mousemove", "--sync", at[0] - 30, at[1] - 30)
        env.xdotool("mousemove", "--sync", at[0], at[1])
        time.sleep(2.5)
        env.grab("tooltip-long-" + tag)
        ev = open_menu(env, prog, at, (ox, oy))
        if check(ev is not None, "tray %s: the menu with long texts opens" % tag):
            time.sleep(0.5)
            env.grab("menu-long-" + tag)
            check(row(ev, "Org: Smith && Sons International Logistics and Warehousing Holdings GmbH && Co. KG") is not None,
                  "tray %s: a long company name in full, '&' shown" % tag)
            dismiss(env)

        # Explorer restarts: the icon is gone until it announces itself, then it is back.
        prog.send(cmd="forget")
        gone = prog.wait("forgotten", timeout=5)
        check(gone is not None and gone["ok"] and
              wait_for(lambda: not pixels_near(env.grab(), TRACKING, taskbar), timeout=5),
              "tray %s: the icon vanishes with the taskbar's" % tag)
        prog.send(cmd="taskbar_created")
        back = wait_for(lambda: pixels_near(env.grab(), TRACKING, taskbar), timeout=10)
        check(len(back) >= 8, "tray %s: 'TaskbarCreated' brings the icon back" % tag)

        prog.send(cmd="close")
        closed = prog.wait("closed", timeout=10)
        check(closed is not None and not closed["shown_after"],
              "tray %s: close_ui from another thread ends the loop; no notice after" % tag)
        check(prog.finish() == 0, "tray %s: the program ends cleanly" % tag)
        check(wait_for(lambda: not pixels_near(env.grab(), TRACKING, taskbar), timeout=5),
              "tray %s: the icon is removed" % tag)
    finally:
        if prog.proc.poll() is None:
            prog.proc.kill()


def tray_in_trayer(env):
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--transparent", "false", "--tint", "0xffffff",
                               "--SetDockType", "false"],
                              env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    prog = None
    try:
        time.sleep(1.5)
        prog = Program(env, ["tray"])
        if not check(prog.wait("ready", timeout=60) is not None, "trayer: the icon's loop runs"):
            return
        band = (0, 0, W, 40)
        found = wait_for(lambda: pixels_near(env.grab(), TRACKING, band), timeout=15)
        if not check(len(found) >= 8, "trayer: the icon is docked by XEmbed", "%d pixels" % len(found)):
            env.grab("trayer-missing")
            return
        env.grab("trayer-96dpi")
        ev = open_menu(env, prog, centre(found), (0, 0))
        if not check(ev is not None, "trayer: right-click opens the menu"):
            return
        check([r["text"] for r in ev["rows"]] == EXPECTED_ROWS, "trayer: the menu's rows")
        time.sleep(0.5)
        env.grab("trayer-menu-96dpi")
        click(env, *row(ev, "Sync now")["at"])
        check(prog.wait("sync_now", timeout=10) is not None, "trayer: 'Sync now' syncs")
        ev = open_menu(env, prog, centre(found), (0, 0))
        if check(ev is not None, "trayer: the menu opens again"):
            click(env, *row(ev, "Quit")["at"])
            check(prog.wait("stop", timeout=10) is not None, "trayer: 'Quit' stops the agent")
            check(prog.wait("closed", timeout=10) is not None and prog.finish() == 0,
                  "trayer: 'Quit' ends the tray")
    finally:
        if prog and prog.proc.poll() is None:
            prog.proc.kill()
        trayer.terminate()
        trayer.wait(timeout=10)


class StandIn(Controlled):
    def __init__(self):
        super().__init__([sys.executable, os.path.join(ROOT, "scripts", "standin_server.py")])

    def logins(self):
        out = []
        for r in self(cmd="requests")["requests"]:
            head = bytes.fromhex(r["head"]).decode("latin-1")
            if " /api/v1/agent/login " in head.split("\r\n")[0]:
                out.append(json.loads(bytes.fromhex(r["body"]).decode("utf-8")))
        return out


USER, PASSWORD, TOKEN = "j\u00fcrgen", "p\u00e4ssw\u00f6rd-\u00df", "tok-9c2e"


def type_text(env, text):
    # Each letter by its keysym on the keyboard's own keys: xdotool types a letter beyond ASCII
    # through a key it remaps for the moment, which Wine may read after the key has come.
    env.xdotool("key", "--delay", "100", *["0x%x" % ord(ch) for ch in text])
    time.sleep(0.3)


def focus_dialog(env, rect, origin):
    _, _, wid = desktop_origin(env)
    if wid:
        env.xdotool("windowfocus", "--sync", wid)
    # A click on the card's title: the dialog is active, the focus stays in its field.
    click(env, origin[0] + (rect[0] + rect[2]) // 2, origin[1] + rect[1] + 8)
    time.sleep(0.5)
    # The first key after the focus arrives may go to the focus change: a key that types nothing.
    env.xdotool("key", "shift")
    time.sleep(0.3)


def message(prog, timeout=15):
    return prog.wait("message", timeout=timeout, where=lambda ev: ev["text"] != "")


def sign_in(env, server, dpi):
    tag = "%ddpi" % dpi
    base = "http://localhost:%d" % server.hello["port"]
    config = os.path.join(env.cwd, "agent-%d.toml" % dpi)
    prog = Program(env, ["login", base, win_path(config)], {"ZEMTALLY_ICON": win_path(LOGO)})
    try:
        shown = prog.wait("shown", timeout=60)
        if not check(shown is not None, "sign-in %s: the dialog shows" % tag):
            return
        ox, oy, _ = desktop_origin(env)
        rect = shown["rect"]
        env.grab("signin-" + tag)
        focus_dialog(env, rect, (ox, oy))
        # Enter in the username field moves on; nothing is sent with an empty password.
        type_text(env, USER)
        env.xdotool("key", "Return")
        time.sleep(0.5)
        env.xdotool("key", "Return")
        got = message(prog)
        check(got is not None and got["text"] == "Enter your username and password.",
              "sign-in %s: Enter moves to the password; empty fields are refused" % tag,
              got and got["text"])
        type_text(env, "wrong")
        env.xdotool("key", "Return")
        got = message(prog)
        check(got is not None and got["text"] == "Invalid username or password",
              "sign-in %s: a wrong password shows the server's error" % tag, got and got["text"])
        time.sleep(0.5)
        env.grab("signin-error-" + tag)
        for _ in "wrong":
            env.xdotool("key", "BackSpace")
        if dpi != 96:
            # A long error grows the dialog instead of being cut.
            long_error = ("Your account is locked after too many attempts. Ask your administrator "
                          "at the service desk to unlock it, then try again with your new password "
                          "from the welcome letter & the intranet.")
            server(cmd="script", method="POST", path="/api/v1/agent/login", times=1,
                   reply={"status": 401, "content_type": "application/json",
                          "body": json.dumps({"error": long_error}).encode().hex()})
            type_text(env, "again")
            env.xdotool("key", "Return")
            got = message(prog)
            check(got is not None and got["text"] == long_error, "sign-in %s: a long error shown whole" % tag)
            time.sleep(0.5)
            env.grab("signin-long-error-" + tag)
            for _ in "again":
                env.xdotool("key", "BackSpace")
        type_text(env, PASSWORD)
        env.xdotool("key", "Return")
        closed = prog.wait("closed", timeout=20)
        check(closed is not None and closed["signed_in"], "sign-in %s: the right password signs in" % tag,
              "\n".join(prog.lines[-5:]))
        sent = server.logins()
        check(sent and sent[-1] == {"username": USER, "password": PASSWORD},
              "sign-in %s: the typed non-ASCII username and password reach the server" % tag, repr(sent[-1:]))
        saved = open(config, encoding="utf-8").read() if os.path.exists(config) else ""
        check('api_token = "%s"' % TOKEN in saved and base in saved,
              "sign-in %s: the token and the server are saved" % tag, saved[:300])
    finally:
        if prog.proc.poll() is None:
            prog.proc.kill()


def closed_without_signing_in(env, server):
    base = "http://localhost:%d" % server.hello["port"]
    prog = Program(env, ["login", base, win_path(os.path.join(env.cwd, "never.toml"))])
    try:
        shown = prog.wait("shown", timeout=60)
        if not check(shown is not None, "sign-in without a logo: the dialog shows"):
            return
        ox, oy, _ = desktop_origin(env)
        focus_dialog(env, shown["rect"], (ox, oy))
        env.grab("signin-no-logo-96dpi")
        env.xdotool("key", "Escape")
        time.sleep(0.5)
        check(prog.wait("closed", timeout=1) is None, "sign-in: Escape does not close the dialog")
        env.xdotool("key", "alt+F4")
        closed = prog.wait("closed", timeout=10)
        check(closed is not None and closed["shown"] and not closed["signed_in"],
              "sign-in: closing the dialog signs nobody in")
        check(not os.path.exists(os.path.join(env.cwd, "never.toml")), "sign-in: nothing saved")
    finally:
        if prog.proc.poll() is None:
            prog.proc.kill()


def main():
    wine, wineserver, exe, shots = sys.argv[1:5]
    env = Env(wine, wineserver, exe, shots)
    server = StandIn()
    server(cmd="account", username=USER, password=PASSWORD, token=TOKEN, name="J\u00fcrgen")
    try:
        p = Program(env, ["texts"])
        p.finish(timeout=120)
        results = [json.loads(l) for l in p.lines if l.startswith("{")]
        check(results and all(r["ok"] for r in results), "texts for the shell's buffers",
              json.dumps([r for r in results if not r["ok"]]))

        env.virtual_desktop(True)
        tray_in_virtual_desktop(env, 96)
        sign_in(env, server, 96)
        closed_without_signing_in(env, server)

        env.dpi(120)
        sign_in(env, server, 120)
        tray_in_virtual_desktop(env, 120)

        env.dpi(96)
        env.virtual_desktop(False)
        tray_in_trayer(env)
    finally:
        server.close()
        env.close()
    print("screenshots in " + shots)
    if FAILED:
        print("%d check(s) failed" % len(FAILED))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
