#!/usr/bin/python3
"""The reference beside the agent's X11 questions: a plain Python watcher with python3-xlib
asking what the agent asks each tick (the idle time of MIT-SCREEN-SAVER, the root's
_NET_ACTIVE_WINDOW, the window's _NET_WM_NAME else WM_NAME, its _NET_WM_PID, the process name
from /proc), storing nothing.

    x11_watcher.py TICKS INTERVAL_MS

Prints one JSON line: the CPU time of the loop per tick in milliseconds, and the last answer.
"""
import json
import sys
import time

from Xlib import X, display


def main():
    ticks, interval = int(sys.argv[1]), int(sys.argv[2]) / 1000.0
    d = display.Display()
    root = d.screen().root
    active_atom = d.intern_atom("_NET_ACTIVE_WINDOW")
    name_atom = d.intern_atom("_NET_WM_NAME")
    pid_atom = d.intern_atom("_NET_WM_PID")
    answer = None
    start = time.process_time()
    for _ in range(ticks):
        if interval:
            time.sleep(interval)
        idle = root.screensaver_query_info().idle / 1000.0
        title, pid, app = "", None, "unknown"
        prop = root.get_full_property(active_atom, X.AnyPropertyType)
        if prop and prop.value and prop.value[0]:
            win = d.create_resource_object("window", prop.value[0])
            try:
                name = win.get_full_property(name_atom, 0) or win.get_full_property(X.XA_WM_NAME, 0)
                if name:
                    title = bytes(name.value).decode("utf-8", "replace").strip()
                p = win.get_full_property(pid_atom, X.AnyPropertyType)
                if p and p.value:
                    pid = int(p.value[0])
                    try:
                        with open("/proc/%d/comm" % pid, encoding="utf-8", errors="replace") as f:
                            app = f.read().strip() or "unknown"
                    except OSError:
                        pass
            except Exception:  # the window went away between two requests
                pass
        answer = [app, title, pid, idle]
    cpu = time.process_time() - start
    print(json.dumps({"cpu_ms_per_tick": cpu * 1000.0 / max(ticks, 1), "answer": answer}))


if __name__ == "__main__":
    main()
