#!/usr/bin/python3
"""A minimal StatusNotifier watcher and host that prints the tray menu of the first item registering.

Runs on the session bus (start it inside `dbus-run-session`, before the app, so the app's tray icon
registers here instead of falling back to an embedded icon):

    dbus-run-session -- sh -c 'scripts/tray-menu.py --timeout 60 & sleep 1; build/app/tarnviewer --demo'

It owns org.kde.StatusNotifierWatcher, waits for an item, reads the item's Title and Status and its
menu through com.canonical.dbusmenu GetLayout, prints the menu as indented labels (with "[disabled]",
"[checked]" marks and separators as "----") and exits 0; exits 1 if no item registers in time.
Needs python3-gi and python3-dbus (Debian).
"""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def menu_lines(node, depth=0):
    """The labels of a GetLayout node (id, properties, children), children indented."""
    _, props, children = node
    lines = []
    if depth > 0:
        if props.get("type") == "separator":
            text = "----"
        else:
            text = str(props.get("label", "")).replace("_", "")
            if not props.get("enabled", True):
                text += " [disabled]"
            if props.get("toggle-state", -1) == 1:
                text += " [checked]"
            if not props.get("visible", True):
                text += " [hidden]"
        lines.append("  " * (depth - 1) + text)
    for child in children:
        lines.extend(menu_lines(child, depth + 1))
    return lines


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.on_item = on_item

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items pass either their bus name or (libappindicator-style) their object path.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(self.on_item, name, path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=60, help="seconds to wait for an item")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds to wait before reading the menu")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    result = {"status": 1}

    def read_item(name, path):
        def read():
            try:
                item = bus.get_object(name, path)
                props = item.GetAll(ITEM, dbus_interface=PROPS)
                print(f"item: {props.get('Title', props.get('Id', '?'))} ({props.get('Status', '?')})")
                menu_path = props.get("Menu")
                if menu_path:
                    menu = bus.get_object(name, menu_path)
                    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
                    print("\n".join(menu_lines(layout)))
                result["status"] = 0
            except dbus.DBusException as e:
                print(f"tray-menu: reading the item failed: {e}", file=sys.stderr)
            sys.stdout.flush()
            loop.quit()
            return False

        # The item exports its menu right after registering; give it a moment.
        GLib.timeout_add(int(args.settle * 1000), read)
        return False

    watcher = Watcher(bus, read_item)
    # Own the names only once the object exists, so an item that sees the name can register at once.
    # The names are released when these objects go, so they are kept until the end.
    names = [
        dbus.service.BusName(WATCHER, bus, do_not_queue=True),
        dbus.service.BusName("org.kde.StatusNotifierHost-tray-menu", bus),
    ]

    def give_up():
        print("tray-menu: no tray item registered", file=sys.stderr)
        loop.quit()
        return False

    GLib.timeout_add(int(args.timeout * 1000), give_up)
    loop.run()
    del names, watcher
    return result["status"]


if __name__ == "__main__":
    sys.exit(main())
