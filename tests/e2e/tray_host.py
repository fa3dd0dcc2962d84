#!/usr/bin/python3
"""A minimal system tray host for the end-to-end tests: it owns the StatusNotifierWatcher name on
the session bus, so a program started afterwards puts its tray icon here, and drives that icon
the way a panel does, through the icon's own D-Bus interfaces.

Prints "ready" once the name is owned and "item <bus name>" for each icon registered. Answers
lines on standard input, each with one JSON line:
    menu            -> the icon's menu: [{"id", "label", "type"}], separators included
    click LABEL     -> sends "clicked" for the entry labelled LABEL: {"clicked": id} or {"error"}
    activate        -> a primary click on the icon: {"activated": true} or {"error"}
    tooltip         -> {"tooltip": title}
"""
import json
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
ITEM_PATH = "/StatusNotifierItem"

items = []


def say(value):
    print(value if isinstance(value, str) else json.dumps(value), flush=True)


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # An item may register by object path; its bus name is then the sender's.
        name = sender if service.startswith("/") else service
        items.append(name)
        connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (name,)))
        say("item " + name)
    invocation.return_value(None)


def on_get_property(connection, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(bus, name, path, interface, method, args, reply=None):
    return bus.call_sync(name, path, interface, method, args,
                         GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def item_property(bus, prop):
    value = call(bus, items[-1], ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")
    return value.unpack()[0]


def menu_entries(bus):
    menu_path = item_property(bus, "Menu")
    call(bus, items[-1], menu_path, "com.canonical.dbusmenu", "AboutToShow",
         GLib.Variant("(i)", (0,)))
    layout = call(bus, items[-1], menu_path, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    entries = []
    for child in layout[2]:
        ident, props, _ = child
        entries.append({"id": ident, "label": props.get("label", ""),
                        "type": props.get("type", "standard"),
                        "visible": props.get("visible", True)})
    return menu_path, entries


def handle(bus, line):
    command, _, argument = line.strip().partition(" ")
    if not items:
        return {"error": "no tray item registered"}
    try:
        if command == "menu":
            return menu_entries(bus)[1]
        if command == "click":
            menu_path, entries = menu_entries(bus)
            match = [e for e in entries if e["label"] == argument]
            if not match:
                return {"error": "no entry labelled " + argument}
            call(bus, items[-1], menu_path, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (match[0]["id"], "clicked", GLib.Variant("i", 0),
                                         int(time.time()) & 0xFFFFFFFF)))
            return {"clicked": match[0]["id"]}
        if command == "activate":
            call(bus, items[-1], ITEM_PATH, "org.kde.StatusNotifierItem", "Activate",
                 GLib.Variant("(ii)", (10, 10)))
            return {"activated": True}
        if command == "tooltip":
            tooltip = item_property(bus, "ToolTip")
            return {"tooltip": tooltip[2]}
    except GLib.Error as error:
        return {"error": error.message}
    return {"error": "unknown command " + command}


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, on_call, on_get_property, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        say("ready")

    def lost(*_):
        say("error: the watcher name is taken")
        loop.quit()

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, lost)

    def on_stdin(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        say(handle(bus, line))
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    loop.run()


if __name__ == "__main__":
    main()
