"""Presses a button of a running program through its accessibility tree.

    press.py APPLICATION NAME [PANEL] [ROLE]

Reads the tree on the accessibility bus of the session bus in the
environment, with plain D-Bus calls, waits up to 60 s for an enabled node
of ROLE ("push button" unless given) whose name contains NAME (inside the
panel named PANEL when given) and presses it. With NAME starting with "!",
waits instead until no node's name contains the rest; with "?", until one
does, without pressing (in PANEL when given). Exits 1 when the wait runs out, printing the tree.
"""
import sys
import time

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
STATE_ENABLED = 8
MAX_DEPTH = 40


def accessibility_bus() -> dbus.bus.BusConnection:
    session = dbus.SessionBus()
    address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(
        dbus_interface="org.a11y.Bus")
    return dbus.bus.BusConnection(str(address))


def read(bus, name, path, depth=0):
    node = bus.get_object(name, path, introspect=False)
    props = dbus.Interface(node, "org.freedesktop.DBus.Properties")
    states = node.GetState(dbus_interface=ACCESSIBLE)
    word = STATE_ENABLED // 32
    return {
        "bus": name, "path": path,
        "name": str(props.Get(ACCESSIBLE, "Name")),
        "role": str(node.GetRoleName(dbus_interface=ACCESSIBLE)),
        "enabled": word < len(states) and (int(states[word]) >> (STATE_ENABLED % 32)) & 1 == 1,
        "children": [] if depth >= MAX_DEPTH else [
            read(bus, str(n), str(p), depth + 1)
            for n, p in node.GetChildren(dbus_interface=ACCESSIBLE)],
    }


def window(bus, application):
    root = bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                          introspect=False)
    for name, path in root.GetChildren(dbus_interface=ACCESSIBLE):
        app = bus.get_object(str(name), str(path), introspect=False)
        props = dbus.Interface(app, "org.freedesktop.DBus.Properties")
        if str(props.Get(ACCESSIBLE, "Name")) == application:
            return read(bus, str(name), str(path))
    return None


def find(node, role, name):
    if (not role or node["role"] == role) and name in node["name"]:
        return node
    for child in node["children"]:
        found = find(child, role, name)
        if found:
            return found
    return None


def outline(node, depth=0):
    text = "  " * depth + f"[{node['role']}] {node['name']}\n"
    return text + "".join(outline(c, depth + 1) for c in node["children"])


def main() -> None:
    application, name = sys.argv[1], sys.argv[2]
    panel = sys.argv[3] if len(sys.argv) > 3 else ""
    role = sys.argv[4] if len(sys.argv) > 4 else "push button"
    bus = accessibility_bus()
    tree = None
    for _ in range(600):
        try:
            tree = window(bus, application)
        except dbus.exceptions.DBusException:
            tree = None
        if tree is not None:
            scope = find(tree, "panel", panel) if panel else tree
            if name.startswith("!"):
                if scope is None or find(scope, "", name[1:]) is None:
                    return
            elif name.startswith("?"):
                if scope is not None and find(scope, "", name[1:]) is not None:
                    return
            else:
                target = find(scope, role, name) if scope else None
                if target and target["enabled"]:
                    node = bus.get_object(target["bus"], target["path"], introspect=False)
                    node.DoAction(0, dbus_interface="org.a11y.atspi.Action")
                    return
        time.sleep(0.1)
    sys.stderr.write(f"no {role} \"{name}\" in {application}:\n"
                     + (outline(tree) if tree else "(no window)\n"))
    sys.exit(1)


if __name__ == "__main__":
    main()
