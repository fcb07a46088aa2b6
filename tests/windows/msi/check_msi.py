#!/usr/bin/env python3
"""Installs, starts and removes the agent's MSI with Wine's msiexec in a new Wine prefix, and
checks what each step left behind.

    check_msi.py --wine WINE --wineserver WINESERVER --msi MSI --later MSI2 --exe EXE
                 --mode marker|agent --linux-agent AGENT --wxs WXS

MSI holds EXE; MSI2 is the same package with a later version. In "marker" mode EXE is the
test's stand-in that records how it was started in %LOCALAPPDATA%\\zemtally\\started.txt; in
"agent" mode it is the agent, and the agent started by the simulated login must send a span with
notepad's title to the stand-in server. Exit status 0 when every check passed, 1 otherwise;
each check prints one line.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from controlled import Controlled  # noqa: E402
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
RUN_NAME = "Zemtally Agent"
SERVER_URL = "https://tracking.example.com/zemtally"
TOKEN = "tok-msi-5e1d"
FAILED = []


def check(ok, what, detail=""):
    detail = str(detail) if detail else ""
    if ok and len(detail) > 120:
        detail = ""  # the whole of it only when it explains a failure
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, (": " + detail) if detail else ""),
          flush=True)
    if not ok:
        FAILED.append(what)
    return ok


class Wine:
    """One Wine prefix of its own (and a home of its own, so that nothing reaches the user's
    menus or folders), gone at close."""

    def __init__(self, wine, wineserver, display=None):
        self.wine, self.wineserver = wine, wineserver
        self.top = tempfile.mkdtemp(prefix="zemtally-msi-")
        self.prefix = os.path.join(self.top, "prefix")
        home = os.path.join(self.top, "home")
        os.makedirs(home)
        # The agent's settings come from its files only, not from this environment.
        base = {k: v for k, v in os.environ.items() if not k.startswith(("ZEMTALLY_", "QUORVAL_"))}
        self.env = dict(base, WINEPREFIX=self.prefix, HOME=home, WINEDEBUG="-all",
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        # No Mono or Gecko prompts; no menu entries written for the host.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        if display:
            self.env["DISPLAY"] = display
        else:
            self.env.pop("DISPLAY", None)
        self.logs = os.path.join(self.top, "logs")
        os.makedirs(self.logs)

    def run(self, *args, timeout=300):
        return subprocess.run([self.wine, *args], env=self.env, capture_output=True, text=True,
                              errors="replace", timeout=timeout)

    def start(self, *args):
        return subprocess.Popen([self.wine, *args], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def folder(self, name):
        """A folder of the Windows environment (%NAME%), as Windows names it."""
        out = self.run("cmd", "/c", "echo %" + name + "%").stdout.strip()
        return out.splitlines()[-1].strip() if out else ""

    def unix(self, path):
        """The file of this prefix that a Windows path names (C: only)."""
        assert re.match(r"^[A-Za-z]:\\", path), path
        return os.path.join(self.prefix, "drive_c", *[p for p in path[3:].split("\\") if p])

    def reg_value(self, key, name):
        p = self.run("reg", "query", key, "/v", name)
        if p.returncode != 0:
            return None
        for line in p.stdout.splitlines():
            m = re.match(r"^\s*(.+?)\s+REG_\w+\s+(.*)$", line)
            if m and m.group(1) == name:
                return m.group(2).strip()
        return None

    def msiexec(self, *args, log):
        log_path = os.path.join(self.logs, log)
        p = self.run("msiexec", *args, "/qn", "/l*v", "Z:" + log_path.replace("/", "\\"))
        return p.returncode, log_path

    def close(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True, timeout=60)
        shutil.rmtree(self.top, ignore_errors=True)


def z(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def snapshot(*folders):
    """Every file under the folders, with its contents' hash."""
    out = {}
    for top in folders:
        for base, _, files in os.walk(top):
            for name in files:
                path = os.path.join(base, name)
                out[path] = sha(path)
    return out


def log_tail(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError:
        return "(no log)"
    text = raw.decode("utf-16") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
    return text[-1500:]


def msi_table(msi, table):
    p = subprocess.run(["msiinfo", "export", msi, table], capture_output=True, text=True)
    if p.returncode != 0:
        return []
    rows = [line.rstrip("\r").split("\t") for line in p.stdout.splitlines()]
    head = rows[0]
    return [dict(zip(head, r)) for r in rows[3:]]


def lint(msi, wxs):
    """The package's tables hold what installing it relies on."""
    upgrade_code = re.search(r'UpgradeCode="([0-9A-F-]{36})"', open(wxs).read()).group(1)
    version = re.search(r"project\(zemtally-agent VERSION ([0-9.]+)",
                        open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
    props = {r["Property"]: r["Value"] for r in msi_table(msi, "Property")}
    check(props.get("UpgradeCode") == "{%s}" % upgrade_code or props.get("UpgradeCode") == upgrade_code,
          "MSI: the fixed upgrade code", props.get("UpgradeCode"))
    check(props.get("ProductVersion") == version, "MSI: the project's version",
          props.get("ProductVersion"))
    check("ALLUSERS" not in props, "MSI: per-user unless ALLUSERS is given",
          props.get("ALLUSERS", ""))
    secure = props.get("SecureCustomProperties", "").split(";")
    check("SERVER_URL" in secure, "MSI: SERVER_URL reaches a per-machine install's server side",
          props.get("SecureCustomProperties"))

    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True).stdout
    template = re.search(r"^Template:\s*(.*)$", info, re.M)
    check(template and template.group(1).strip().startswith("x64;"), "MSI: an x64 package",
          template.group(1) if template else info)
    words = re.search(r"^(?:Word count|Source):\s*(\d+)", info, re.M)
    check(words and int(words.group(1)) & 8, "MSI: installs without asking for elevation",
          words.group(1) if words else info)

    files = msi_table(msi, "File")
    check([f["FileName"].split("|")[-1] for f in files] == ["zemtally-agent.exe"],
          "MSI: one file, zemtally-agent.exe", [f["FileName"] for f in files])
    runs = [r for r in msi_table(msi, "Registry") if r["Key"] == RUN_KEY]
    check(len(runs) == 1 and runs[0]["Root"] == "-1" and runs[0]["Name"] == RUN_NAME and
          re.fullmatch(r'"\[#\w+\]" run', runs[0]["Value"]),
          "MSI: the Run value starts the installed exe with run, HKCU or HKLM by install", runs)
    shortcuts = msi_table(msi, "Shortcut")
    check(len(shortcuts) == 1 and shortcuts[0]["Directory_"] == "ProgramMenuFolder",
          "MSI: a Start Menu shortcut", shortcuts)
    ini = msi_table(msi, "IniFile")
    check(len(ini) == 1 and ini[0]["FileName"] == "defaults.toml" and ini[0]["Section"] == "agent"
          and ini[0]["Key"] == "server_url" and ini[0]["Value"] == '"[SERVER_URL]"',
          "MSI: the machine defaults file's server_url line", ini)
    comps = {c["Component"]: c for c in msi_table(msi, "Component")}
    cond = comps.get("MachineDefaults", {}).get("Condition", "")
    check(cond == "ALLUSERS=1 AND SERVER_URL", "MSI: machine defaults only machine-wide", cond)
    for table in ("InstallExecuteSequence", "InstallUISequence"):
        seq = {r["Action"]: int(r["Sequence"]) for r in msi_table(msi, table)}
        at = lambda a: seq.get(a, -1)  # noqa: E731
        check(at("AppSearch") < at("RestoreServerUrl") < at("CostInitialize") and
              at("FileCost") < at("MachineInstallDir") < at("CostFinalize"),
              table + ": the saved address restored after the search, the machine-wide folder "
              "set before the folders are resolved", seq)
    seq = {r["Action"]: int(r["Sequence"]) for r in msi_table(msi, "InstallExecuteSequence")}
    check(seq.get("InstallValidate", 1e9) < seq.get("RemoveExistingProducts", -1) <
          seq.get("InstallInitialize", -1),
          "MSI: an older version is removed before the new one is installed", seq)
    check(seq.get("RemoveIniValues", -1) > 0 and seq.get("WriteIniValues", -1) > 0,
          "MSI: the install sequence writes and removes the defaults file's line", seq)


class Folders:
    def __init__(self, w):
        self.local = w.folder("LOCALAPPDATA")
        self.roaming = w.folder("APPDATA")
        self.program_data = w.folder("ProgramData")
        self.program_files = w.folder("ProgramFiles")
        self.user_exe = self.local + r"\Programs\zemtally\zemtally-agent.exe"
        self.machine_exe = self.program_files + r"\zemtally\zemtally-agent.exe"
        self.shortcut = self.roaming + r"\Microsoft\Windows\Start Menu\Programs\Zemtally Agent.lnk"
        self.defaults = self.program_data + r"\zemtally\defaults.toml"
        self.data = [self.roaming + r"\zemtally", self.local + r"\zemtally"]


def started_lines(w, f):
    path = w.unix(f.local + r"\zemtally\started.txt")
    try:
        with open(path, encoding="utf-8") as fh:
            return [line.rstrip("\r\n").split("\t") for line in fh if line.strip()]
    except OSError:
        return []


def simulated_login(w, f, exe_win, mode, server=None):
    """wineboot runs the Run values as a login does; the agent they start must come up."""
    before = len(started_lines(w, f))
    # What wineboot starts keeps running: it must not hold a pipe this waits on.
    code = subprocess.run([w.wine, "wineboot"], env=w.env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=120).returncode
    check(code == 0, "wineboot (a simulated login) ran", "status %d" % code)
    if mode == "marker":
        deadline = time.monotonic() + 30
        lines = []
        while time.monotonic() < deadline:
            lines = started_lines(w, f)[before:]
            if lines:
                break
            time.sleep(0.2)
        ok = len(lines) == 1 and lines[0][0].lower() == exe_win.lower() and \
            lines[0][1].split()[-1:] == ["run"]
        check(ok, "the login started the installed exe once with run", lines)
        return
    check_agent_span(server)


def check_agent_span(server):
    """The agent started by the login sends spans with notepad's title, with its token."""
    deadline = time.monotonic() + 90
    found, seen = None, []
    while time.monotonic() < deadline and not found:
        for r in server(cmd="take")["requests"]:
            head = bytes.fromhex(r["head"]).decode("latin-1")
            first = head.split("\r\n")[0]
            seen.append(first)
            if not first.startswith("POST ") or "/api/v1/activities" not in first:
                continue
            if ("authorization: bearer " + TOKEN).lower() not in head.lower():
                continue
            try:
                spans = json.loads(bytes.fromhex(r["body"]))["activities"]
            except (ValueError, KeyError, TypeError):
                continue
            for s in spans:
                if "notepad" in str(s.get("title", "")).lower() and \
                        str(s.get("app", "")).lower() == "notepad.exe":
                    found = s
        time.sleep(0.5)
    check(found is not None, "the agent started by the login sent a span with notepad's title",
          json.dumps(found) if found else "requests: %s" % seen[-10:])


class Xvfb:
    def __init__(self):
        r, wfd = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=(wfd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def prepare_agent(w, f, server):
    """The agent's settings as a signed-in employee has them, a Wine virtual desktop (where all
    input counts and every program shares one desktop) and notepad with the focus."""
    base = "http://localhost:%d" % server.hello["port"]
    settings = w.unix(f.roaming + r"\zemtally\agent.toml")
    os.makedirs(os.path.dirname(settings), exist_ok=True)
    with open(settings, "w", encoding="utf-8") as fh:
        fh.write('[agent]\nserver_url = "%s"\napi_token = "%s"\npoll_interval = 1.0\n'
                 'flush_interval = 2.0\nscreenshots_enabled = false\n' % (base, TOKEN))
    w.run("reg", "add", r"HKCU\Software\Wine\Explorer", "/v", "Desktop", "/d", "Default", "/f")
    w.run("reg", "add", r"HKCU\Software\Wine\Explorer\Desktops", "/v", "Default", "/d",
          "1024x768", "/f")
    notepad = w.start("notepad")
    deadline, desktop = time.monotonic() + 30, ""
    while time.monotonic() < deadline and not desktop:
        desktop = subprocess.run(["xdotool", "search", "--name", "Wine desktop"], env=w.env,
                                 capture_output=True, text=True).stdout.strip()
        time.sleep(0.5)
    check(bool(desktop), "a Wine virtual desktop with notepad")
    time.sleep(2)
    if desktop:
        # Xvfb has no window manager: the desktop's window gets the X focus, and Wine then
        # activates the window on it (notepad).
        xdo = lambda *a: subprocess.run(["xdotool", *a], env=w.env, capture_output=True,  # noqa: E731
                                        timeout=20)
        xdo("windowfocus", desktop.split()[0])
        xdo("mousemove", "500", "400")
    return notepad


def stop_agent(w):
    w.run("taskkill", "/f", "/im", "zemtally-agent.exe")
    time.sleep(1)


def per_user(w, f, args):
    code, log = w.msiexec("/i", z(args.msi), log="user-install.log")
    if not check(code == 0, "per-user install with msiexec /i /qn", "status %d: %s" % (code, log_tail(log))):
        return
    exe = w.unix(f.user_exe)
    check(os.path.isfile(exe) and sha(exe) == sha(args.exe),
          "the exe in the user's program folder", f.user_exe)
    check(not os.path.exists(w.unix(f.machine_exe)), "nothing in Program Files")
    check(os.path.isfile(w.unix(f.shortcut)), "a shortcut in the user's Start Menu", f.shortcut)
    run = w.reg_value("HKCU\\" + RUN_KEY, RUN_NAME)
    check(run == '"%s" run' % f.user_exe, "the HKCU Run value starts it with run", run)
    check(w.reg_value("HKLM\\" + RUN_KEY, RUN_NAME) is None, "no HKLM Run value")
    check(not os.path.exists(w.unix(f.defaults)), "no machine defaults file")

    server = notepad = None
    try:
        if args.mode == "agent":
            server = Controlled([sys.executable, os.path.join(ROOT, "scripts", "standin_server.py")])
            server(cmd="account", token=TOKEN)
            notepad = prepare_agent(w, f, server)
        simulated_login(w, f, f.user_exe, args.mode, server)
        if args.mode == "agent":
            stop_agent(w)
    finally:
        if server:
            server.close()
        if notepad:
            notepad.kill()

    # The employee's settings and buffer, as the agent keeps them.
    for path, text in ((f.roaming + r"\zemtally\agent.toml", '[agent]\nserver_url = "%s"\n' % SERVER_URL),
                       (f.local + r"\zemtally\agent-buffer.db", "pending spans\n")):
        if not os.path.exists(w.unix(path)):
            os.makedirs(os.path.dirname(w.unix(path)), exist_ok=True)
            with open(w.unix(path), "w") as fh:
                fh.write(text)
    data = snapshot(*[w.unix(d) for d in f.data])

    code, log = w.msiexec("/x", z(args.msi), log="user-uninstall.log")
    check(code == 0, "per-user uninstall with msiexec /x /qn", "status %d: %s" % (code, log_tail(log)))
    check(not os.path.exists(w.unix(f.user_exe)) and
          not os.path.exists(os.path.dirname(w.unix(f.user_exe))),
          "the program and its folder are gone")
    check(not os.path.exists(w.unix(f.shortcut)), "the shortcut is gone")
    check(w.reg_value("HKCU\\" + RUN_KEY, RUN_NAME) is None, "the Run value is gone")
    check(len(data) >= 2 and snapshot(*[w.unix(d) for d in f.data]) == data,
          "the employee's settings and data stay, unchanged", "%d files" % len(data))


def agent_reads_defaults(path, agent):
    """The agent's own settings loader takes the address from the file as Windows Installer
    wrote it (this build's agent, given the file as its settings: the same reader)."""
    home = tempfile.mkdtemp(prefix="zemtally-msi-home-")
    try:
        copy = os.path.join(home, "defaults.toml")
        shutil.copyfile(path, copy)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZEMTALLY_", "QUORVAL_"))}
        env["HOME"] = home
        p = subprocess.run([agent, "-c", copy, "status"], capture_output=True, text=True, env=env,
                           timeout=60)
        line = next((l for l in p.stdout.splitlines() if l.startswith("server ")), "")
        check(p.returncode == 0 and line.split(":", 1)[-1].strip() == SERVER_URL,
              "the agent's settings loader reads the address from it", line or p.stderr[-500:])
    finally:
        shutil.rmtree(home, ignore_errors=True)


def machine_wide(w, f, args):
    code, log = w.msiexec("/i", z(args.msi), "ALLUSERS=1", "SERVER_URL=" + SERVER_URL,
                          log="machine-install.log")
    if not check(code == 0, "machine-wide install with ALLUSERS=1 SERVER_URL=...",
                 "status %d: %s" % (code, log_tail(log))):
        return
    exe = w.unix(f.machine_exe)
    check(os.path.isfile(exe) and sha(exe) == sha(args.exe), "the exe in Program Files",
          f.machine_exe)
    check(not os.path.exists(w.unix(f.user_exe)), "nothing in the user's program folder")
    run = w.reg_value("HKLM\\" + RUN_KEY, RUN_NAME)
    check(run == '"%s" run' % f.machine_exe, "the HKLM Run value starts it with run", run)
    check(w.reg_value("HKCU\\" + RUN_KEY, RUN_NAME) is None, "no HKCU Run value")

    def defaults_url():
        try:
            with open(w.unix(f.defaults), "rb") as fh:
                doc = tomllib.loads(fh.read().decode("utf-8"))
        except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
            return "unreadable: %s" % e
        return doc.get("agent", {}).get("server_url")

    url = defaults_url()
    check(url == SERVER_URL, "defaults.toml holds server_url in [agent], valid TOML", url)
    agent_reads_defaults(w.unix(f.defaults), args.linux_agent)
    if args.mode == "agent":
        # The installed agent itself, with no settings file of the user's (a path that does
        # not exist): the address comes from the machine defaults.
        p = w.run(f.machine_exe, "-c", r"C:\no-such-settings.toml", "status", timeout=120)
        line = next((l for l in p.stdout.splitlines() if l.startswith("server ")), "")
        check(p.returncode == 0 and line.split(":", 1)[-1].strip() == SERVER_URL,
              "the installed agent takes the server address from the machine defaults",
              line or "status %d: %s" % (p.returncode, (p.stdout + p.stderr)[-500:]))
    if args.mode == "marker":
        simulated_login(w, f, f.machine_exe, args.mode)

    # An upgrade that does not repeat the address keeps it.
    later_version = {r["Property"]: r["Value"] for r in msi_table(args.later, "Property")}.get(
        "ProductVersion")
    code, log = w.msiexec("/i", z(args.later), "ALLUSERS=1", log="machine-upgrade.log")
    check(code == 0, "upgrade to a later version", "status %d: %s" % (code, log_tail(log)))
    check(os.path.isfile(exe) and w.reg_value("HKLM\\" + RUN_KEY, RUN_NAME) == '"%s" run' % f.machine_exe,
          "after the upgrade: the exe and the Run value")
    url = defaults_url()
    check(url == SERVER_URL, "after the upgrade: the server address kept", url)
    products = w.run("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                     "/s").stdout
    names = re.findall(r"DisplayName\s+REG_SZ\s+Zemtally Agent\s*$", products, re.M)
    versions = re.findall(r"DisplayVersion\s+REG_SZ\s+(\S+)", products)
    check(len(names) == 1 and later_version in versions,
          "after the upgrade: one installed product, the later version", versions)

    # ALLUSERS=1 here too: Wine's msiexec, unlike Windows, does not find a machine-wide product's
    # components without it.
    code, log = w.msiexec("/x", z(args.later), "ALLUSERS=1", log="machine-uninstall.log")
    check(code == 0, "machine-wide uninstall", "status %d: %s" % (code, log_tail(log)))
    check(not os.path.exists(exe), "the program is gone from Program Files")
    check(w.reg_value("HKLM\\" + RUN_KEY, RUN_NAME) is None, "the HKLM Run value is gone")
    # Gone only when the later version took it over, with the address kept.
    check(not os.path.exists(w.unix(f.defaults)), "the machine defaults file is gone")


def main():
    ap = argparse.ArgumentParser()
    for name in ("wine", "wineserver", "msi", "later", "exe", "wxs", "linux-agent"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--mode", choices=("marker", "agent"), required=True)
    args = ap.parse_args()

    lint(args.msi, args.wxs)
    xvfb = Xvfb() if args.mode == "agent" else None
    w = Wine(args.wine, args.wineserver, xvfb.display if xvfb else None)
    try:
        w.run("wineboot", "--init", timeout=300)
        f = Folders(w)
        check(f.local.startswith("C:\\") and f.program_files.startswith("C:\\"),
              "the prefix's folders", "%s, %s" % (f.local, f.program_files))
        per_user(w, f, args)
        machine_wide(w, f, args)
    finally:
        w.close()
        if xvfb:
            xvfb.close()
    print("%d checks failed" % len(FAILED) if FAILED else "all checks passed", flush=True)
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
