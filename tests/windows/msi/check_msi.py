#!/usr/bin/env python3
"""Installs, starts and removes the agent's MSI with Wine's msiexec in a new Wine prefix, and
checks what each step left behind.

    check_msi.py --wine WINE --wineserver WINESERVER --msi MSI --later MSI2 --exe EXE
                 --mode marker|agent --linux-agent AGENT --wxs WXS
                 --signed MSI3 --ca CA.pem --other-ca OTHER.pem

MSI holds EXE (and its console twin, the .com beside it); MSI2 is the same package with a later
version; MSI3 is the same version built again and signed with a certificate of the test
authority CA.pem. In "marker" mode EXE is the test's stand-in that records how it was started
in %LOCALAPPDATA%\\zemtally\\started.txt; in "agent" mode it is the agent, which must sign in
against the stand-in server through the address the per-user install was given, and, started by
the simulated login, send a span with notepad's title. Exit status 0 when every check passed, 1
otherwise; each check prints one line.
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
import threading
import time
import tomllib
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from controlled import Controlled  # noqa: E402
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
RUN_NAME = "Zemtally Agent"
AGENT_KEY = r"Software\Zemtally\Agent"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
SERVER_URL = "https://tracking.example.com/zemtally"
TOKEN = "tok-msi-5e1d"
LOGIN_USER, LOGIN_PASSWORD = "mia", "pw-msi-51"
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


def log_tail(path, whole=False):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError:
        return "(no log)"
    text = raw.decode("utf-16") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
    return text if whole else text[-1500:]


def msi_table(msi, table):
    p = subprocess.run(["msiinfo", "export", msi, table], capture_output=True, text=True)
    if p.returncode != 0:
        return []
    rows = [line.rstrip("\r").split("\t") for line in p.stdout.splitlines()]
    head = rows[0]
    return [dict(zip(head, r)) for r in rows[3:]]


def lint(msi, wxs, versioned):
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
    check(sorted(f["FileName"].split("|")[-1] for f in files) == ["zemtally-agent.com", "zemtally-agent.exe"],
          "MSI: two files, zemtally-agent.exe and its console twin zemtally-agent.com",
          [f["FileName"] for f in files])
    if versioned:
        check(all(f["Version"] == version + ".0" for f in files),
              "MSI: both files with the build's version, as their version resource says",
              [(f["FileName"], f["Version"]) for f in files])
    check(title_of(msi) == "Zemtally Agent installer", "MSI: the package's own title", title_of(msi))
    upgrades = msi_table(msi, "Upgrade")
    same = [u for u in upgrades if u.get("ActionProperty") == "WIX_UPGRADE_DETECTED"]
    check(len(same) == 1 and same[0]["VersionMax"] == version and int(same[0]["Attributes"]) & 0x200,
          "MSI: an upgrade takes the same version too (VersionMaxInclusive)", upgrades)
    conditions = [c["Condition"] for c in msi_table(msi, "LaunchCondition")]
    refusal = [c for c in msi_table(msi, "LaunchCondition") if "MACHINE_INSTALLDIR" in c["Condition"]]
    check(len(refusal) == 1 and "ALLUSERS=1" in refusal[0]["Condition"] and 'REMOVE="ALL"' in
          refusal[0]["Condition"] and "already installed for all users" in refusal[0]["Description"],
          "MSI: a per-user install is refused where a machine-wide one is, with the reason", conditions)
    locators = {r["Signature_"]: r for r in msi_table(msi, "RegLocator")}
    check(locators.get("MachineInstallDir", {}).get("Key") == AGENT_KEY and
          locators["MachineInstallDir"].get("Root") == "2",
          "MSI: the machine-wide install is found under HKLM", locators)
    runs = [r for r in msi_table(msi, "Registry") if r["Key"] == RUN_KEY]
    check(len(runs) == 1 and runs[0]["Root"] == "-1" and runs[0]["Name"] == RUN_NAME and
          runs[0]["Value"] == '"[#AgentExe]" run',
          "MSI: the Run value starts the installed exe with run, HKCU or HKLM by install", runs)
    shortcuts = msi_table(msi, "Shortcut")
    check(len(shortcuts) == 1 and shortcuts[0]["Directory_"] == "ProgramMenuFolder" and
          shortcuts[0]["Target"] == "[#AgentExe]",
          "MSI: a Start Menu shortcut to the desktop program (no console window)", shortcuts)
    ini = {r["Component_"]: r for r in msi_table(msi, "IniFile")}
    check(sorted(ini) == ["MachineDefaults", "UserDefaults"] and
          all(r["FileName"] == "defaults.toml" and r["Section"] == "agent" and r["Key"] == "server_url"
              and r["Value"] == '"[SERVER_URL]"' for r in ini.values()) and
          ini["UserDefaults"]["DirProperty"] == "UserDefaultsDir",
          "MSI: the machine's and the user's defaults file's server_url line", ini)
    comps = {c["Component"]: c for c in msi_table(msi, "Component")}
    cond = comps.get("MachineDefaults", {}).get("Condition", "")
    check(cond == "ALLUSERS=1 AND SERVER_URL", "MSI: machine defaults only machine-wide", cond)
    cond = comps.get("UserDefaults", {}).get("Condition", "")
    check(cond == "NOT (ALLUSERS=1) AND SERVER_URL", "MSI: the user's defaults only per user", cond)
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
    check(all(seq.get("CostFinalize", 1e9) < seq.get(a, -1) < seq.get("RegisterProduct", -1)
              for a in ("ArpInstallLocation", "ArpHelpLink", "ArpAboutLink")),
          "MSI: the installed apps entry gets its folder and links before it is written", seq)


def title_of(msi):
    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True).stdout
    m = re.search(r"^Title:\s*(.*)$", info, re.M)
    return m.group(1).strip() if m else None


def policy_templates():
    """The ADMX template names each setting that the agent reads from the policy key, as the
    type the agent takes, and every text and presentation it refers to is in the ADML."""
    base = os.path.join(ROOT, "packaging", "windows", "policies")
    ns = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
    try:
        admx = ET.parse(os.path.join(base, "zemtally.admx")).getroot()
        adml = ET.parse(os.path.join(base, "en-US", "zemtally.adml")).getroot()
    except (OSError, ET.ParseError) as e:
        check(False, "policy templates: the ADMX and ADML files read as XML", e)
        return
    header = open(os.path.join(ROOT, "src", "settings", "agent_settings.h")).read()
    key = re.search(r'POLICY_KEY = "([^"]+)"', header)
    listed = re.search(r"POLICY_SETTINGS\[\] = \{(.*?)\};", header, re.S)
    read = sorted(re.findall(r'"(\w+)"', listed.group(1))) if listed else []
    policies = admx.findall(".//p:policies/p:policy", ns)
    names, kinds, keys = [], {}, set()
    for pol in policies:
        keys.add(pol.get("key"))
        if pol.get("valueName"):
            names.append(pol.get("valueName"))
            kinds[pol.get("valueName")] = "switch"
        for el in pol.findall("p:elements/*", ns):
            names.append(el.get("valueName"))
            kinds[el.get("valueName")] = el.tag.split("}")[1]
    # The header's key is a C string: its backslashes doubled.
    check(key is not None and keys == {key.group(1).replace("\\\\", "\\")},
          "policy templates: every policy under the key the agent reads", (keys, key and key.group(1)))
    check(read and sorted(names) == read,
          "policy templates: one policy for each setting the agent takes from a policy", (names, read))
    check(kinds.get("server_url") == "text" and
          all(k in ("decimal", "switch") for n, k in kinds.items() if n != "server_url"),
          "policy templates: the address as REG_SZ, numbers and switches as REG_DWORD", kinds)
    strings = {e.get("id") for e in adml.findall(".//p:stringTable/p:string", ns)}
    shown = {e.get("id") for e in adml.findall(".//p:presentationTable/p:presentation", ns)}
    refs = re.findall(r"\$\((string|presentation)\.(\w+)\)", ET.tostring(admx, encoding="unicode"))
    missing = [r for r in refs if r[1] not in (strings if r[0] == "string" else shown)]
    check(refs and not missing, "policy templates: every text and presentation is in the ADML", missing)


def signatures(args):
    """The signed build: the MSI and both programs in it verify against the test authority,
    and not against another one."""
    def verify(path, ca):
        p = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", path],
                           capture_output=True, text=True)
        ok = p.returncode == 0 and "Signature verification: ok" in p.stdout and \
            "Timestamp Server Signature verification: ok" in p.stdout
        return ok, (p.stdout + p.stderr)[-600:]
    ok, out = verify(args.signed, args.ca)
    check(ok, "signed MSI: its signature and timestamp verify against the company's authority", out)
    ok, out = verify(args.signed, args.other_ca)
    check(not ok, "signed MSI: not against another authority", out)
    check(not verify(args.msi, args.ca)[0], "the MSI built without a certificate carries no signature")
    with tempfile.TemporaryDirectory(prefix="zemtally-msi-x.") as top:
        subprocess.run(["msiextract", "-C", top, args.signed], capture_output=True, check=False)
        found = {}
        for base, _, names in os.walk(top):
            for n in names:
                found[n] = os.path.join(base, n)
        for name in ("zemtally-agent.exe", "zemtally-agent.com"):
            ok, out = verify(found[name], args.ca) if name in found else (False, "not in the MSI")
            check(ok, "signed MSI: %s in it is signed" % name, out)


class Folders:
    def __init__(self, w):
        self.local = w.folder("LOCALAPPDATA")
        self.roaming = w.folder("APPDATA")
        self.program_data = w.folder("ProgramData")
        self.program_files = w.folder("ProgramFiles")
        self.user_exe = self.local + r"\Programs\zemtally\zemtally-agent.exe"
        self.machine_exe = self.program_files + r"\zemtally\zemtally-agent.exe"
        self.user_com = self.user_exe[:-4] + ".com"
        self.machine_com = self.machine_exe[:-4] + ".com"
        self.user_defaults = self.roaming + r"\zemtally\defaults.toml"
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
    # Wine's desktop process of an earlier step (the sign-in) would keep notepad off a virtual
    # desktop: start from a Wine that has ended.
    subprocess.run([w.wineserver, "-k"], env=w.env, capture_output=True, timeout=60)
    subprocess.run([w.wineserver, "-w"], env=w.env, capture_output=True, timeout=60)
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


def toml_url(path):
    try:
        with open(path, "rb") as fh:
            doc = tomllib.loads(fh.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
        return "unreadable: %s" % e
    return doc.get("agent", {}).get("server_url")


def installed_products(w):
    """The installed apps entries named Zemtally Agent, per user and machine-wide: a dict of
    their values each."""
    found = []
    for root in ("HKCU", "HKLM"):
        out = w.run("reg", "query", root + "\\" + UNINSTALL_KEY, "/s").stdout
        for block in re.split(r"\r?\n(?=HKEY_)", out):
            values = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*?)[ \t]*$", block, re.M))
            if values.get("DisplayName") == "Zemtally Agent":
                found.append(values)
    return found


def signed_in_per_user(w, f, server, url):
    """The employee's first start after a per-user install given SERVER_URL: the sign-in goes
    to that server (here at the console prompt, with no display for the dialog), and the
    token is saved."""
    server(cmd="account", username=LOGIN_USER, password=LOGIN_PASSWORD, token=TOKEN, name="Mia")
    env = {k: v for k, v in w.env.items() if k != "DISPLAY"}
    agent = subprocess.Popen([w.wine, f.user_com, "run", "--no-tray"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    pump = threading.Thread(target=lambda: lines.extend(agent.stdout), daemon=True)
    pump.start()
    agent.stdin.write(("%s\n%s\n" % (LOGIN_USER, LOGIN_PASSWORD)).encode())
    agent.stdin.close()
    sent = []
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not sent:
        for r in server(cmd="requests")["requests"]:
            if " /api/v1/agent/login " in bytes.fromhex(r["head"]).decode("latin-1").split("\r\n")[0]:
                sent.append(json.loads(bytes.fromhex(r["body"]).decode("utf-8")))
        time.sleep(0.5)
    said = b"".join(lines).decode("utf-8", "replace")[-500:]
    check(sent == [{"username": LOGIN_USER, "password": LOGIN_PASSWORD}],
          "per user: the sign-in goes to the server the install was given", sent or said)
    settings = w.unix(f.roaming + r"\zemtally\agent.toml")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and TOKEN not in (open(settings).read() if os.path.exists(settings) else ""):
        time.sleep(0.5)
    text = open(settings).read() if os.path.exists(settings) else ""
    check(TOKEN in text and toml_url(settings) == url, "per user: the token saved with that server's address",
          text[-300:] or said)
    w.run("taskkill", "/f", "/im", "zemtally-agent.com")
    try:
        agent.wait(timeout=30)
    except subprocess.TimeoutExpired:
        agent.kill()
    server(cmd="clear")


def per_user(w, f, args):
    server = None
    if args.mode == "agent":
        server = Controlled([sys.executable, os.path.join(ROOT, "scripts", "standin_server.py")])
        server(cmd="account", token=TOKEN)
    url = "http://localhost:%d" % server.hello["port"] if server else SERVER_URL
    try:
        per_user_steps(w, f, args, server, url)
    finally:
        if server:
            server.close()


def per_user_steps(w, f, args, server, url):
    code, log = w.msiexec("/i", z(args.msi), "SERVER_URL=" + url, log="user-install.log")
    if not check(code == 0, "per-user install with msiexec /i /qn SERVER_URL=...",
                 "status %d: %s" % (code, log_tail(log))):
        return
    exe = w.unix(f.user_exe)
    check(os.path.isfile(exe) and sha(exe) == sha(args.exe),
          "the exe in the user's program folder", f.user_exe)
    com = w.unix(f.user_com)
    check(os.path.isfile(com) and sha(com) == sha(args.exe[:-4] + ".com"),
          "the console program beside it", f.user_com)
    check(toml_url(w.unix(f.user_defaults)) == url,
          "per user: SERVER_URL written to the user's defaults file, valid TOML", f.user_defaults)
    check(w.reg_value("HKCU\\" + AGENT_KEY, "ServerUrl") == url, "per user: the address kept for upgrades")
    check(not os.path.exists(w.unix(f.machine_exe)), "nothing in Program Files")
    check(os.path.isfile(w.unix(f.shortcut)), "a shortcut in the user's Start Menu", f.shortcut)
    run = w.reg_value("HKCU\\" + RUN_KEY, RUN_NAME)
    check(run == '"%s" run' % f.user_exe, "the HKCU Run value starts it with run", run)
    check(w.reg_value("HKLM\\" + RUN_KEY, RUN_NAME) is None, "no HKLM Run value")
    check(not os.path.exists(w.unix(f.defaults)), "no machine defaults file")

    if args.mode == "agent":
        signed_in_per_user(w, f, server, url)

    # The same version built again (here: signed) replaces the installed one: one product, the
    # address the first install was given kept.
    code, log = w.msiexec("/i", z(args.signed), log="user-reinstall.log")
    check(code == 0, "per user: the same version built again installs", "status %d: %s" % (code, log_tail(log)))
    found = installed_products(w)
    check(len(found) == 1, "per user: after it, one installed product", found)
    check(os.path.isfile(exe) and sha(exe) != sha(args.exe) and
          w.reg_value("HKCU\\" + RUN_KEY, RUN_NAME) == '"%s" run' % f.user_exe,
          "per user: after it, the new build's exe and one Run value")
    check(toml_url(w.unix(f.user_defaults)) == url, "per user: after it, the server address kept",
          toml_url(w.unix(f.user_defaults)))

    notepad = None
    try:
        if args.mode == "agent":
            notepad = prepare_agent(w, f, server)
        simulated_login(w, f, f.user_exe, args.mode, server)
        if args.mode == "agent":
            stop_agent(w)
    finally:
        if notepad:
            notepad.kill()

    # The employee's settings and buffer, as the agent keeps them.
    for path, text in ((f.roaming + r"\zemtally\agent.toml", '[agent]\nserver_url = "%s"\n' % SERVER_URL),
                       (f.local + r"\zemtally\agent-buffer.db", "pending spans\n")):
        if not os.path.exists(w.unix(path)):
            os.makedirs(os.path.dirname(w.unix(path)), exist_ok=True)
            with open(w.unix(path), "w") as fh:
                fh.write(text)
    # The user's defaults file is the install's, not the employee's: it goes with it.
    defaults = w.unix(f.user_defaults)
    data = {k: v for k, v in snapshot(*[w.unix(d) for d in f.data]).items() if k != defaults}

    code, log = w.msiexec("/x", z(args.signed), log="user-uninstall.log")
    check(code == 0, "per-user uninstall with msiexec /x /qn", "status %d: %s" % (code, log_tail(log)))
    check(not os.path.exists(w.unix(f.user_exe)) and
          not os.path.exists(os.path.dirname(w.unix(f.user_exe))),
          "the program and its folder are gone")
    check(not os.path.exists(w.unix(f.shortcut)), "the shortcut is gone")
    check(w.reg_value("HKCU\\" + RUN_KEY, RUN_NAME) is None, "the Run value is gone")
    check(len(data) >= 2 and snapshot(*[w.unix(d) for d in f.data]) == data,
          "the employee's settings and data stay, unchanged", "%d files" % len(data))
    check(not os.path.exists(defaults) and w.reg_value("HKCU\\" + AGENT_KEY, "ServerUrl") is None,
          "the user's defaults file and the kept address are gone")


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
    entry = installed_products(w)
    check(len(entry) == 1 and entry[0].get("InstallLocation", "").rstrip("\\") == f.program_files + r"\zemtally"
          and entry[0].get("HelpLink") == SERVER_URL and entry[0].get("URLInfoAbout") == SERVER_URL,
          "installed apps: the program's folder and the server as its links", entry)
    refused_beside_machine_wide(w, f, args)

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


def refused_beside_machine_wide(w, f, args):
    """An employee's own install where IT installed the agent for everyone: another build is
    refused with the reason, and the same package makes no second copy either."""
    for name, msi in (("another build", args.signed), ("the same package", args.msi)):
        code, log = w.msiexec("/i", z(msi), log="user-over-machine.log")
        # 1603, of which Wine's process keeps the low byte.
        check(code in (1603, 1603 % 256), "per user over machine-wide (%s): refused" % name,
              "status %d: %s" % (code, log_tail(log)[-400:]))
        check(not os.path.exists(w.unix(f.user_exe)) and
              w.reg_value("HKCU\\" + RUN_KEY, RUN_NAME) is None and len(installed_products(w)) == 1,
              "per user over machine-wide (%s): no second copy, no second Run value" % name,
              installed_products(w))


def main():
    ap = argparse.ArgumentParser()
    for name in ("wine", "wineserver", "msi", "later", "exe", "wxs", "linux-agent", "signed", "ca",
                 "other-ca"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--mode", choices=("marker", "agent"), required=True)
    args = ap.parse_args()

    lint(args.msi, args.wxs, versioned=args.mode == "agent")
    policy_templates()
    signatures(args)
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
