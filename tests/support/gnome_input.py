#!/usr/bin/python3
"""Presses keys in a GNOME session through Mutter's remote-desktop interface.

Usage: gnome_input.py KEYS...   (X keysyms in hex, e.g. ff1b for Escape; ffe9+ff09 is a
chord: Alt held while Tab is pressed)
The session lives as long as this process's bus connection, so one run does all of it.
"""
import sys
import time

import dbus

bus = dbus.SessionBus()
rd = bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop")
path = dbus.Interface(rd, "org.gnome.Mutter.RemoteDesktop").CreateSession()
session = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path),
                         "org.gnome.Mutter.RemoteDesktop.Session")
session.Start()
for arg in sys.argv[1:]:
    keys = [dbus.UInt32(int(k, 16)) for k in arg.split("+")]
    for k in keys:
        session.NotifyKeyboardKeysym(k, True)
        time.sleep(0.05)
    for k in reversed(keys):
        session.NotifyKeyboardKeysym(k, False)
        time.sleep(0.05)
session.Stop()
