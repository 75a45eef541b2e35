#!/usr/bin/env python3
# Runs inside a session bus and an X server of its own (dbus-run-session, xvfb-run):
# starts kelvarun, reads its tray menu over D-Bus (com.canonical.dbusmenu), and either
# clicks "Quit Kelvarun" or clicks ITEM and saves a screenshot of the dialog it opens.
# Usage: tray_session.py KELVARUN KVTOOL OUT_DIR [ITEM]
import re
import subprocess
import sys
import time

MENU = "/org/ayatana/NotificationItem/kelvarun/Menu"
kelvarun, kvtool, out = sys.argv[1:4]
item = sys.argv[4] if len(sys.argv) > 4 else None


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def until(what, check, limit=150):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    sys.exit("gave up waiting for " + what)


program = subprocess.Popen([kelvarun], stderr=open(out + "/stderr", "w"))
until("the control socket", lambda: run(kvtool, "ctl", "menu").returncode == 0)


def menu_owner():
    names = run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames").stdout
    for name in re.findall(r"'(:1\.\d+)'", names):
        layout = run("gdbus", "call", "--session", "--dest", name, "--object-path", MENU, "--method",
                     "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        if layout.returncode == 0 and "label" in layout.stdout:
            return name, layout.stdout
    return None


owner, layout = until("the tray menu on the bus", menu_owner)
open(out + "/layout.txt", "w").write(layout)
ids = {}
for number, props in re.findall(r"\((\d+), \{([^{}]*)\}", layout):
    label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
    if label:
        ids.setdefault(label.group(1), number)


def click(label):
    run("gdbus", "call", "--session", "--dest", owner, "--object-path", MENU, "--method",
        "com.canonical.dbusmenu.Event", "--", ids[label], "clicked", "<0>", "0")


if item is None:
    click("Quit Kelvarun")
    sys.exit(program.wait(timeout=30))

click(item)
until("the dialog", lambda: '"Kelvarun"' in run("xwininfo", "-root", "-tree").stdout)
# The dialog is mapped; take pictures until it has painted and its pixels stop changing.
previous = None
for _ in range(400):
    run("import", "-window", "root", out + "/dialog.png")
    shot = open(out + "/dialog.png", "rb").read()
    painted = float(run("convert", out + "/dialog.png", "-format", "%[fx:mean]", "info:").stdout or 0) > 0.01
    if painted and shot == previous:
        break
    previous = shot if painted else None
program.terminate()
program.wait(timeout=30)
