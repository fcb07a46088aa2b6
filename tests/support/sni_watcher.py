#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

It registers items as a desktop's watcher does and answers commands, one JSON object per
line on stdin, with one JSON line on stdout:
  {"cmd": "items"}                   the registered items, [[bus name, object path], ...]
  {"cmd": "props"}                   the first item's StatusNotifierItem properties
  {"cmd": "layout"}                  its menu (dbusmenu GetLayout of the whole tree)
  {"cmd": "click", "label": TEXT}    sends "clicked" to the menu row with that label
Errors answer {"error": TEXT}. "ready" is printed once the watcher's name is owned.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def plain(v):
    """dbus values as JSON-able Python values."""
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return v


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append([str(name), str(path)])
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    # ---- commands ----
    def item(self):
        if not self.items:
            raise RuntimeError("no item registered")
        name, path = self.items[-1]
        return self.bus.get_object(name, path, introspect=False)

    def props(self):
        return plain(dbus.Interface(self.item(), dbus.PROPERTIES_IFACE).GetAll(ITEM))

    def menu(self):
        name = self.items[-1][0]
        path = self.props()["Menu"]
        return dbus.Interface(self.bus.get_object(name, path, introspect=False), MENU)

    def layout(self):
        def node(n):
            return {"id": int(n[0]), "props": plain(n[1]), "children": [node(c) for c in n[2]]}
        revision, root = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"))
        return node(root)

    def click(self, label):
        for child in self.layout()["children"]:
            if child["props"].get("label") == label:
                self.menu().Event(child["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                return {"clicked": child["id"]}
        raise RuntimeError("no row labelled " + label)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)  # noqa: F841 (kept alive)
    loop = GLib.MainLoop()

    def on_line(fd, cond):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            req = json.loads(line)
            cmd = req.get("cmd")
            if cmd == "items":
                out = watcher.items
            elif cmd == "props":
                out = watcher.props()
            elif cmd == "layout":
                out = watcher.layout()
            elif cmd == "click":
                out = watcher.click(req["label"])
            else:
                out = {"error": "unknown command"}
        except Exception as e:  # answers carry the failure instead of ending the watcher
            out = {"error": str(e)}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_line)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    loop.run()


if __name__ == "__main__":
    main()
