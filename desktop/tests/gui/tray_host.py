#!/usr/bin/python3
"""A fake StatusNotifier host for desktop tests.

  tray_host.py serve <state-file>         owns org.kde.StatusNotifierWatcher on the session bus and writes
                                          "<bus name> <object path>" of each registered item to the file
  tray_host.py click <state-file> <text>  activates the item's menu entry with that label, as a tray would
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, state_file):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.state_file = state_file

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(f"{name}{path}")
        with open(self.state_file, "w") as out:
            out.write(f"{name} {path}\n")
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s")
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
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def serve(state_file):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # The object is exported before the name is taken, so that no client can call it too early.
    watcher = Watcher(bus, state_file)
    name = dbus.service.BusName(WATCHER, bus)
    GLib.MainLoop().run()
    del name, watcher


def find_entry(layout, text):
    entry_id, props, children = layout
    if str(props.get("label", "")).replace("_", "") == text:
        return int(entry_id)
    for child in children:
        found = find_entry(child, text)
        if found is not None:
            return found
    return None


def click(state_file, text):
    with open(state_file) as state:
        name, path = state.read().split()
    bus = dbus.SessionBus()
    item = bus.get_object(name, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    entry = find_entry(layout, text)
    if entry is None:
        sys.exit(f"no menu entry {text!r}")
    menu.Event(entry, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    else:
        click(sys.argv[2], sys.argv[3])
