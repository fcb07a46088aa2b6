#!/usr/bin/env python3
"""A fresh Debian 12 or 13 root, as a newcomer's machine meets the project and its packages.

  test_package_fresh_root.py SOURCE_DIR TRAY_HOST [--release bookworm|trixie] [--check package|setup|first-run|wayland]
  test_package_fresh_root.py --root-tarball RELEASE   builds the root once, prints its tarball

--check package (the default): the two Debian packages installed with apt.
1. The core alone (--no-install-recommends): apt installs it without any toolkit, the program
   answers --version, and a headless run (run --no-tray) records the focused window of an X
   display through xdotool and delivers the span to the stand-in server.
2. With the desktop package: the Tk sign-in window shows on the display and signs in, and the
   tray icon docks in a tray host, once on the "xorg" backend and once on "gtk"; each module
   is seen loaded in the agent's memory map.
A default install (with recommends) is resolved by apt without installing: it must bring the
desktop package and its toolkits. The packages are the ones built on this machine: the same
pair serves Debian 12 and 13.

--check setup: the checkout's files copied in as a clone has them; the full scripts/setup.sh
and the test build's configure (what ./scripts/test.sh does before building), so that a package
the set-up forgets fails here whatever this machine has installed.

--check first-run (by hand; not a ctest entry, it builds the agent in the root): before that, the
README's first command (./scripts/run.sh demo) installs the run set, builds and tracks: the Tk
sign-in window is filled in and the stand-in's day page must show a span.

--check wayland (by hand; not a ctest entry): the full set-up, the Wayland tests' build and
`ctest -L wayland` in the root, the release's own sway, gnome-shell and KWin.

The root is the one bench/first_run_time.sh uses: built once per release with mmdebstrap
(minbase, plus git and ca-certificates; the release's main, updates and security suites) and
kept as a tarball in the same cache; each run unpacks a pristine copy, makes it the root of
its own mount and process namespaces and shares this machine's network (the Debian mirror for
the dependencies, the stand-in on loopback) and X display (an Xvfb started here). Downloaded
packages are kept in the cache, one folder per release, for the next run. Skips (exit 77)
without root, a needed tool or the mirror.

  ZEMTALLY_FRESH_CACHE     where the root tarballs are kept (default ~/.cache/zemtally-fresh)
  ZEMTALLY_FRESH_MIRROR    Debian mirror (default: the Debian archive of this machine's apt
                           sources, else http://deb.debian.org/debian)
  ZEMTALLY_FRESH_SECURITY  its security archive (default likewise)
"""
import argparse
import glob
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
PROBE_TITLE = "fresh root probe window"
TOKEN = "fresh-root-token"
# Packages the core must not pull in: toolkits, the X toolkit, AppIndicator, the tray's fonts.
DESKTOP_ONLY = re.compile(r"^(libgtk|libgdk|libtk|libtcl|tk8|tcl8|libxt6|libxaw|libayatana|"
                          r"libappindicator|libfreetype|libfontconfig|libxft|zemtally-agent-desktop)")
# The root becomes its mount namespace's own root (pivot_root rather than chroot), so that
# what runs inside may still make user namespaces, as the tests' read-only mounts do.
ENTER = r'''
set -e
r=$1 archives=$2
shift 2
mount --bind "$r" "$r"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --rbind /sys "$r/sys"
mkdir -p "$r/tmp/.X11-unix" "$r/var/cache/apt/archives" "$r/.host"
mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
mount --bind "$archives" "$r/var/cache/apt/archives"
cd "$r"
pivot_root . .host
umount -l /.host
rmdir /.host
cd /
exec /usr/bin/env -i "$@"
'''


RELEASES = {"bookworm": "Debian 12", "trixie": "Debian 13"}


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def say(text):
    print(f"fresh root: {text}", flush=True)


class Phases:
    def __init__(self):
        self.start = self.last = time.monotonic()
        self.rows = []

    def done(self, name):
        now = time.monotonic()
        self.rows.append((name, now - self.last))
        self.last = now

    def report(self):
        for name, secs in self.rows:
            print(f"  {name:<52} {secs:6.1f} s")
        print(f"  {'total':<52} {time.monotonic() - self.start:6.1f} s", flush=True)


def cache_dir():
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("ZEMTALLY_FRESH_CACHE") or os.path.join(home, "zemtally-fresh")


def apt_source_entries():
    """(address, suites) of each enabled "deb" line or stanza of this machine's apt sources."""
    entries = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n[ \t]*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
                    if m:
                        fields[m[1].lower()] = m[2].split()
                if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"])[0] != "no":
                    entries += [(uri, fields.get("suites", [])) for uri in fields.get("uris", [])]
        elif path.endswith(".list"):
            for line in text.splitlines():
                m = re.match(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
                if m:
                    entries.append((m[1], [m[2]]))
    return entries


def mirrors():
    """The Debian archive and security archive to build roots from: the environment's, else
    the ones this machine's apt sources name (a local mirror or proxy stays in use)."""
    archive = os.environ.get("ZEMTALLY_FRESH_MIRROR")
    security = os.environ.get("ZEMTALLY_FRESH_SECURITY")
    codenames = {"bullseye", "bookworm", "trixie", "forky", "sid"}
    for uri, suites in apt_source_entries():
        uri = uri.rstrip("/")
        if not archive and any(s in codenames for s in suites):
            archive = uri
        if not security and any(s.endswith("-security") and s.split("-")[0] in codenames
                                for s in suites):
            security = uri
    archive = archive or "http://deb.debian.org/debian"
    if not security:
        security = (archive[: -len("/debian")] + "/debian-security" if archive.endswith("/debian")
                    else "http://deb.debian.org/debian-security")
    return archive, security


def mirror_reachable(mirror, release):
    try:
        with urllib.request.urlopen(f"{mirror}/dists/{release}/Release", timeout=15) as r:
            return r.status == 200
    except OSError:
        return False


def root_tarball(cache, release):
    """The fresh root of a release as bench/first_run_time.sh uses it (the same file, shared)."""
    os.makedirs(cache, exist_ok=True)
    tarball = os.path.join(cache, f"{release}-minbase.tar")
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(tarball):
            return tarball
        mirror, security = mirrors()
        if not mirror_reachable(mirror, release):
            raise Skip(f"no {release} root cached and the Debian mirror {mirror} cannot be reached")
        say(f"building the fresh {RELEASES[release]} root once ({tarball})")
        building = os.path.join(cache, f"building-{release}.tar")
        subprocess.run(["mmdebstrap", "--format=tar", "--variant=minbase",
                        "--include=git,ca-certificates", release, building,
                        f"deb {mirror} {release} main", f"deb {mirror} {release}-updates main",
                        f"deb {security} {release}-security main"],
                       check=True, stdout=sys.stderr)
        os.replace(building, tarball)
        return tarball


class Root:
    """A pristine copy of the fresh root, entered once per command."""

    def __init__(self, work, tarball, archives):
        self.path = os.path.join(work, "root")
        self.archives = archives
        os.mkdir(self.path)
        subprocess.run(["tar", "-C", self.path, "-xf", tarball], check=True)
        os.chmod(self.path, 0o755)  # apt's own user reads the local packages
        shutil.copy("/etc/resolv.conf", os.path.join(self.path, "etc/resolv.conf"))

    def argv(self, args, env):
        e = {"HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb", "DEBIAN_FRONTEND": "noninteractive",
             "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
        e.update(env or {})
        return (["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                 "--", "bash", "-c", ENTER, "enter", self.path, self.archives]
                + [f"{k}={v}" for k, v in e.items()] + list(args))

    def run(self, args, env=None, timeout=900, check=True):
        p = subprocess.run(self.argv(args, env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise Failure(f"{' '.join(args)} failed ({p.returncode}):\n{p.stdout}")
        return p

    def start(self, args, env=None):
        return subprocess.Popen(self.argv(args, env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def write(self, path, text):
        full = os.path.join(self.path, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def read(self, path):
        with open(os.path.join(self.path, path.lstrip("/"))) as f:
            return f.read()

    def installed(self):
        out = self.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\\n"]).stdout
        return {line.split()[0] for line in out.splitlines() if line.endswith(" installed")}


class Output:
    """Collects a child's output on a thread, for waiting on a line."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.lock:
                self.text += line

    def wait_for(self, pattern, timeout, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                m = re.compile(pattern, re.M).search(self.text, start)
            if m:
                return m
            if self.proc.poll() is not None:
                time.sleep(0.2)
                with self.lock:
                    m = re.compile(pattern, re.M).search(self.text, start)
                return m
            time.sleep(0.2)
        return None


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Standin:
    def __init__(self, source):
        self.proc = subprocess.Popen([sys.executable, os.path.join(source, "scripts/standin_server.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.url = f"http://127.0.0.1:{self.port}"

    def cmd(self, **msg):
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise Failure(f"stand-in refused {msg}: {answer}")
        return answer

    def activity_bodies(self):
        bodies = []
        for r in self.cmd(cmd="requests")["requests"]:
            head = bytes.fromhex(r["head"]).decode("latin-1")
            if head.startswith("POST ") and "/api/v1/activities" in head.split("\r\n")[0]:
                bodies.append(bytes.fromhex(r["body"]).decode("utf-8", "replace"))
        return bodies

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def x(display, *args, check=True):
    return subprocess.run(list(args), env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=check, timeout=30).stdout


def wait_window(display, name, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = x(display, "xdotool", "search", "--name", name, check=False).split()
        if out:
            return out[0]
        time.sleep(0.2)
    return None


def agent_pid(unshare_pid):
    """The agent: the one child of the namespace's unshare (bash and env exec it)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == unshare_pid:
            return int(entry)
    return None


def mapped_modules(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            maps = f.read()
    except OSError:
        return set()
    return set(re.findall(r"/usr/lib/zemtally/(zemtally-[a-z-]+\.so)", maps))


def settings(server_url, token=None):
    text = f'[agent]\nserver_url = "{server_url}"\n'
    if token:
        text += f'api_token = "{token}"\n'
    return text + "poll_interval = 1\nflush_interval = 2\nscreenshots_enabled = false\n"


def has(names, package):
    """Whether a package is among names under its own name or its Debian 13 t64 name."""
    return package in names or package + "t64" in names


def apt_update(root, release):
    update = root.run(["apt-get", "update"], check=False)
    if update.returncode != 0 or re.search(r"^(W|E): Failed to fetch", update.stdout, re.M):
        mirror = mirrors()[0]
        if not mirror_reachable(mirror, release):
            raise Skip(f"the Debian mirror {mirror} cannot be reached:\n{update.stdout}")
        raise Failure(f"apt-get update failed:\n{update.stdout}")


def start_xvfb(procs):
    read = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(read[1]), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(read[1],),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(xvfb)
    os.close(read[1])
    with os.fdopen(read[0]) as f:
        display = ":" + f.readline().strip()
    if display == ":":
        raise Failure("Xvfb did not start")
    return xvfb, display


def build_packages(source):
    build = subprocess.run([os.path.join(source, "scripts/package.sh")], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, ZEMTALLY_PACKAGE_DIR=os.path.join(source, "build-package")))
    if build.returncode != 0:
        raise Failure(f"building the packages failed:\n{build.stderr}")
    return build.stdout.split()[:2]


def check_package(source, tray_host, release, root, phases, procs, standins):
    core_deb, desktop_deb = build_packages(source)
    phases.done("packages built (incremental)")
    debs = os.path.join(root.path, "debs")
    os.mkdir(debs)
    for deb in (core_deb, desktop_deb):
        shutil.copy(deb, debs)
    # The two files as a repository too, so that apt can show what a default install brings.
    with open(os.path.join(debs, "Packages"), "w") as f:
        subprocess.run(["dpkg-scanpackages", "--multiversion", "."], cwd=debs, stdout=f,
                       stderr=subprocess.DEVNULL, check=True)
    root.write("/etc/apt/sources.list.d/zemtally-local.list", "deb [trusted=yes] file:/debs ./\n")
    core_in = "/debs/" + os.path.basename(core_deb)
    desktop_in = "/debs/" + os.path.basename(desktop_deb)
    phases.done("packages copied in")

    apt_update(root, release)
    phases.done("apt-get update")

    def plan(*opts):
        out = root.run(["apt-get", "install", "-s", *opts, "zemtally-agent"]).stdout
        return set(re.findall(r"^Inst (\S+)", out, re.M))

    default = plan()
    for pkg in ("zemtally-agent", "zemtally-agent-desktop", "libgtk-3-0", "libtk8.6"):
        if not has(default, pkg):
            raise Failure(f"a default install of zemtally-agent does not bring {pkg}: {sorted(default)}")
    minimal = plan("--no-install-recommends")
    if sorted(p for p in minimal if DESKTOP_ONLY.match(p)):
        raise Failure("the core alone brings desktop packages: "
                      f"{sorted(p for p in minimal if DESKTOP_ONLY.match(p))}")

    # 1. The core alone.
    before = root.installed()
    root.run(["apt-get", "install", "-y", "--no-install-recommends", core_in])
    installed = root.installed()
    phases.done(f"core alone installed ({len(installed - before)} packages)")
    pulled = sorted(p for p in installed if DESKTOP_ONLY.match(p))
    if pulled:
        raise Failure(f"the core alone installed desktop packages: {pulled}")
    for pkg in ("zemtally-agent", "xdotool", "xprintidle"):
        if pkg not in installed:
            raise Failure(f"{pkg} is not installed with the core")
    version = root.run(["zemtally-agent", "--version"]).stdout.strip()
    if version != "zemtally-agent 0.1.0":
        raise Failure(f"--version says {version!r}")

    xvfb, display = start_xvfb(procs)

    standin = Standin(source)
    standins.append(standin)
    standin.cmd(cmd="account", username="demo", password="demo", token=TOKEN, name="Fresh Root")

    # A focused window as a window manager would announce it, for xdotool in the root.
    probe = subprocess.Popen(["xmessage", "-title", PROBE_TITLE, "probe"],
                             env=dict(os.environ, DISPLAY=display),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(probe)
    wid = wait_window(display, PROBE_TITLE, 30)
    if not wid:
        raise Failure("the probe window did not show")
    x(display, "xprop", "-id", wid, "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", PROBE_TITLE)
    x(display, "xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED",
      "_NET_ACTIVE_WINDOW")
    x(display, "xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", wid)

    root.write("/root/.config/zemtally/agent.toml", settings(standin.url, TOKEN))
    agent = root.start(["zemtally-agent", "run", "--no-tray"], {"DISPLAY": display})
    procs.append(agent)
    out = Output(agent)
    deadline = time.monotonic() + 60
    delivered = False
    while time.monotonic() < deadline and not delivered and agent.poll() is None:
        delivered = any(PROBE_TITLE in body for body in standin.activity_bodies())
        time.sleep(0.5)
    stop(agent)
    say("headless run:\n" + out.text)
    if not delivered:
        raise Failure("no span of the focused window reached the stand-in in 60 s; "
                      f"activity uploads: {standin.activity_bodies()}")
    stop(probe)
    phases.done("headless run: a span of the focused window delivered")

    # 2. With the desktop modules.
    root.run(["apt-get", "install", "-y", desktop_in])
    installed = root.installed()
    for pkg in ("zemtally-agent-desktop", "libgtk-3-0", "libtk8.6", "libayatana-appindicator3-1"):
        if not has(installed, pkg):
            raise Failure(f"{pkg} is not installed with the desktop package")
    phases.done(f"desktop package installed ({len(installed)} packages in all)")

    host = subprocess.Popen([tray_host], env=dict(os.environ, DISPLAY=display), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    procs.append(host)
    host_out = Output(host)
    if not host_out.wait_for(r"^ready ", 30):
        raise Failure(f"the tray host did not start (exit status {host.poll()}, Xvfb "
                      f"{'running' if xvfb.poll() is None else 'ended'}): {host_out.text}")

    home = "/home/fresh"
    root.write(f"{home}/.config/zemtally/agent.toml", settings(standin.url))
    env = {"HOME": home, "DISPLAY": display}
    seen = 0
    for backend, signs_in, wanted in (("xorg", True, {"zemtally-tk.so", "zemtally-tray-xorg.so"}),
                                      ("gtk", False, {"zemtally-gtk.so"})):
        agent = root.start(["zemtally-agent", "run"], dict(env, ZEMTALLY_TRAY_BACKEND=backend))
        procs.append(agent)
        out = Output(agent)
        if signs_in:
            wid = wait_window(display, "Sign in", 30)
            if not wid:
                stop(agent)
                raise Failure(f"no sign-in window in 30 s:\n{out.text}")
            time.sleep(0.3)
            x(display, "xdotool", "windowfocus", "--sync", wid)
            x(display, "xdotool", "type", "--delay", "20", "demo")
            x(display, "xdotool", "key", "Tab")
            x(display, "xdotool", "type", "--delay", "20", "demo")
            x(display, "xdotool", "key", "Return")
        m = host_out.wait_for(r"^docked ", 30, seen)
        pid = agent_pid(agent.pid)
        loaded = mapped_modules(pid) if pid else set()
        stop(agent)
        say(f"run with the {backend} tray:\n{out.text}")
        if not m:
            raise Failure(f"the {backend} tray icon did not dock in 30 s; tray host: {host_out.text}")
        seen = m.end()
        if not wanted <= loaded:
            raise Failure(f"modules loaded on the {backend} tray: {sorted(loaded)}, "
                          f"expected {sorted(wanted)}")
        if signs_in and f'api_token = "{TOKEN}"' not in root.read(f"{home}/.config/zemtally/agent.toml"):
            raise Failure("the sign-in window did not save the token")
        phases.done(f"{'sign-in window, then ' if signs_in else ''}tray docked on {backend}")


def copy_checkout(source, dest):
    """The checkout's tracked files, as a clone has them (with their uncommitted changes)."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], check=True,
                            stdout=subprocess.PIPE).stdout.split(b"\0")
    present = b"\0".join(f for f in listed if f and os.path.lexists(os.path.join(source, f.decode())))
    os.makedirs(dest)
    pack = subprocess.Popen(["tar", "-C", source, "--null", "-T", "-", "-cf", "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    unpack = subprocess.Popen(["tar", "-C", dest, "-xf", "-"], stdin=pack.stdout)
    pack.stdout.close()
    pack.communicate(present)
    if unpack.wait() != 0 or pack.returncode != 0:
        raise Failure("copying the checkout into the root failed")


def day_page_spans(url):
    try:
        with urllib.request.urlopen(f"{url}/me", timeout=5) as r:
            page = r.read().decode("utf-8", "replace")
    except OSError:
        return 0
    m = re.search(r"<p>(\d+) spans", page)
    return int(m[1]) if m else 0


def check_setup(source, release, root, phases, procs, phases_wanted):
    checkout = "/root/zemtally-agent"
    copy_checkout(source, os.path.join(root.path, checkout.lstrip("/")))
    phases.done("checkout copied in")

    if phases_wanted == "setup":
        check_full_setup(checkout, root, phases)
        return
    # The README's first command, to the first span on the stand-in's day page.
    xvfb, display = start_xvfb(procs)
    run = root.start(["bash", "-c", f"cd {checkout} && exec ./scripts/run.sh demo"], {"DISPLAY": display})
    procs.append(run)
    out = Output(run)
    url_file = os.path.join(root.path, checkout.lstrip("/"), "build/demo/standin.url")
    deadline = time.monotonic() + 2400
    signed_in = False
    spans = 0
    while time.monotonic() < deadline and run.poll() is None:
        if not signed_in:
            wid = wait_window(display, "Sign in", 0.5)
            if wid:
                phases.done("run set installed, agent built, sign-in window shown")
                time.sleep(0.3)
                x(display, "xdotool", "windowfocus", "--sync", wid)
                x(display, "xdotool", "type", "--delay", "20", "demo")
                x(display, "xdotool", "key", "Tab")
                x(display, "xdotool", "type", "--delay", "20", "demo")
                x(display, "xdotool", "key", "Return")
                signed_in = True
        elif os.path.exists(url_file):
            with open(url_file) as f:
                url = f.readline().strip()
            spans = day_page_spans(url) if url else 0
            if spans:
                break
        time.sleep(0.5)
    ended = "it ended" if run.poll() is not None else "gave up after 2400 s"
    stop(run)
    if not spans:
        raise Failure(f"./scripts/run.sh demo reached no span ({ended}; signed in: {signed_in}):\n{out.text}")
    phases.done("signed in, first span on the day page")
    stop(xvfb)
    check_full_setup(checkout, root, phases)


def check_full_setup(checkout, root, phases):
    """The full set-up, then the test build's configure."""
    setup = root.run(["bash", "-c", f"cd {checkout} && ./scripts/setup.sh"], timeout=2400, check=False)
    if setup.returncode != 0:
        raise Failure(f"scripts/setup.sh failed ({setup.returncode}):\n{setup.stdout}")
    phases.done("full scripts/setup.sh")
    configure = root.run(["bash", "-c", f"cd {checkout} && cmake -S . -B build -DZEMTALLY_BUILD_TESTS=ON"],
                         timeout=600, check=False)
    if configure.returncode != 0:
        raise Failure(f"the test build's configure failed:\n{configure.stdout}")
    phases.done("test build configured")


def check_wayland(source, release, root, phases):
    checkout = "/root/zemtally-agent"
    copy_checkout(source, os.path.join(root.path, checkout.lstrip("/")))
    steps = [
        ("full scripts/setup.sh", "./scripts/setup.sh"),
        ("Wayland tests built", "cmake -S . -B build -G Ninja -DZEMTALLY_BUILD_TESTS=ON >/dev/null && "
         "cmake --build build --parallel $(nproc) --target zemtally-agent session_probe "
         "test_wayland_sway test_wayland_gnome test_wayland_kde"),
    ]
    for name, command in steps:
        p = root.run(["bash", "-c", f"cd {checkout} && {command}"], timeout=5400, check=False)
        if p.returncode != 0:
            raise Failure(f"{name}: failed ({p.returncode}):\n{p.stdout}")
        phases.done(name)
    versions = root.run(["bash", "-c", "sway --version; gnome-shell --version; kwin_wayland --version"],
                        check=False).stdout
    say("versions:\n" + versions)
    p = root.run(["bash", "-c", f"cd {checkout}/build && ctest -L wayland --output-on-failure --timeout 900"],
                 timeout=5400, check=False)
    say("ctest -L wayland:\n" + p.stdout)
    phases.done("ctest -L wayland")
    if p.returncode != 0:
        raise Failure("the Wayland tests failed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source", nargs="?")
    ap.add_argument("tray_host", nargs="?")
    ap.add_argument("--release", choices=sorted(RELEASES), default="bookworm")
    ap.add_argument("--check", choices=("package", "setup", "first-run", "wayland"), default="package")
    ap.add_argument("--root-tarball", metavar="RELEASE", choices=sorted(RELEASES))
    args = ap.parse_args()
    if args.root_tarball:
        print(root_tarball(cache_dir(), args.root_tarball))
        return False
    if not args.source or (args.check == "package" and not args.tray_host):
        ap.error("SOURCE_DIR and TRAY_HOST are needed")
    source, release = os.path.abspath(args.source), args.release
    say(f"{RELEASES[release]} ({release}), check: {args.check}")
    if os.geteuid() != 0:
        raise Skip("needs root (mount and process namespaces)")
    for tool in ("mmdebstrap", "unshare", "Xvfb", "xdotool", "xprop", "xmessage",
                 "dpkg-scanpackages", "git"):
        if not shutil.which(tool):
            raise Skip(f"needs {tool}")
    if args.check == "package" and not os.access(args.tray_host, os.X_OK):
        raise Failure(f"the test tray host is not built: {args.tray_host}")
    cache = cache_dir()
    phases = Phases()

    tarball = root_tarball(cache, release)
    phases.done("fresh root tarball (built once, then cached)")
    archives = os.path.join(cache, f"apt-archives-{release}")
    os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="fresh-root.", dir=os.environ.get("TMPDIR", "/var/tmp"))
    procs = []
    standins = []
    try:
        root = Root(work, tarball, archives)
        # A download the mirror drops now and then is tried again, not taken for a fault of ours.
        root.write("/etc/apt/apt.conf.d/80retries", 'Acquire::Retries "3";\n')
        phases.done("root unpacked")
        if args.check == "package":
            check_package(source, args.tray_host, release, root, phases, procs, standins)
        elif args.check in ("setup", "first-run"):
            check_setup(source, release, root, phases, procs, args.check)
        else:
            check_wayland(source, release, root, phases)
    finally:
        for p in reversed(procs):
            stop(p)
        for standin in standins:
            standin.close()
        # Never follow a mount that outlived its namespace.
        subprocess.run(["rm", "-rf", "--one-file-system", work])
    phases.done("clean-up")
    say("timings:")
    phases.report()
    return True


if __name__ == "__main__":
    try:
        checked = main()
    except Skip as e:
        say(f"skipped: {e}")
        sys.exit(SKIP)
    except Failure as e:
        say(f"FAILED: {e}")
        sys.exit(1)
    if checked:
        say("ok")
