#!/usr/bin/python3
"""Stand-ins for GNOME's services, on the session bus of DBUS_SESSION_BUS_ADDRESS.

Mutter's idle monitor and the agent's Shell extension, each answering as the options say:
  --idle MS | stall | error          GetIdletime answers MS, never answers, or an error
  --window JSON | none | stall       FocusedWindow answers the window {"title", "pid",
                                     "wm_class", "app_id"}, no window, or never answers
  --shot WxH | stall | lie           Screenshot writes a red WxH PNG to the path, never
                                     answers, or says it did without writing
Prints "ready" once both names are owned.
"""
import argparse
import json
import os

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

p = argparse.ArgumentParser()
p.add_argument("--idle", default="0")
p.add_argument("--window", default="none")
p.add_argument("--shot", default="4x3")
args = p.parse_args()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
held = []  # unanswered calls stay pending


class Idle(dbus.service.Object):
    @dbus.service.method("org.gnome.Mutter.IdleMonitor", out_signature="t",
                         async_callbacks=("ok", "fail"))
    def GetIdletime(self, ok, fail):
        if args.idle == "stall":
            held.append(ok)
        elif args.idle == "error":
            fail(dbus.exceptions.DBusException("no monitor", name="org.freedesktop.DBus.Error.Failed"))
        else:
            ok(dbus.UInt64(int(args.idle)))


class Shell(dbus.service.Object):
    @dbus.service.method("com.zemtally.AgentShell", out_signature="bsxss",
                         async_callbacks=("ok", "fail"))
    def FocusedWindow(self, ok, fail):
        if args.window == "stall":
            held.append(ok)
        elif args.window == "none":
            ok(False, "", 0, "", "")
        else:
            w = json.loads(args.window)
            ok(True, w.get("title", ""), w.get("pid", 0), w.get("wm_class", ""), w.get("app_id", ""))

    @dbus.service.method("com.zemtally.AgentShell", in_signature="s", out_signature="b",
                         async_callbacks=("ok", "fail"))
    def Screenshot(self, path, ok, fail):
        if args.shot == "stall":
            held.append(ok)
            return
        if args.shot == "lie":
            ok(True)
            return
        from PIL import Image
        w, h = (int(x) for x in args.shot.split("x"))
        img = Image.new("RGB", (w, h), (255, 0, 0))
        img.putpixel((0, 0), (0, 0, 255))
        img.save(path, "PNG")
        ok(True)


Idle(bus, "/org/gnome/Mutter/IdleMonitor/Core")
Shell(bus, "/com/zemtally/AgentShell")
names = [dbus.service.BusName("org.gnome.Mutter.IdleMonitor", bus),
         dbus.service.BusName("com.zemtally.AgentShell", bus)]
print("ready", flush=True)
GLib.MainLoop().run()
