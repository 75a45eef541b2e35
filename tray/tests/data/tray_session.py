#!/usr/bin/env python3
# Runs inside a session bus and an X server of its own (dbus-run-session, own_x_server.sh):
# starts kelvarun, reads its tray menu over D-Bus (com.canonical.dbusmenu), and either
# clicks "Quit Kelvarun" or clicks ITEM and saves a screenshot of the dialog it opens.
# With "--panel COLOUR" it first starts a system-tray panel of that colour (trayer), and
# saves a picture of the panel once the icon shows on it as panel.png; the panel stays
# until the program has quit. With "--again" it starts kelvarun a second time, as the
# desktop entry does, writes that copy's exit status and standard error to again.txt, and
# waits for the running copy's Library window (saved as library.png).
# Usage: tray_session.py KELVARUN KVTOOL OUT_DIR [ITEM | --panel 0xRRGGBB | --again]
import re
import subprocess
import sys
import time

MENU = "/org/ayatana/NotificationItem/kelvarun/Menu"
kelvarun, kvtool, out = sys.argv[1:4]
item = sys.argv[4] if len(sys.argv) > 4 else None
panel = None
if item == "--panel":
    panel = sys.argv[5]
    item = None
again = item == "--again"
if again:
    item = None


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def until(what, check, limit=150, why=lambda: ""):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    sys.exit("gave up waiting for " + what + why())


tray = None
if panel:
    def start_panel():
        return subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "96",
                                 "--heighttype", "pixel", "--height", "32", "--transparent", "true", "--alpha", "0",
                                 "--tint", panel, "--SetDockType", "false", "--SetPartialStrut", "false"],
                                stderr=open(out + "/trayer.stderr", "a"))

    tray = start_panel()
    starts = 1

    def tray_window():
        global tray, starts
        # A panel that couldn't open the display just after the server came up (seen
        # under load) is started again, a few times at most.
        if tray.poll() is not None and starts < 5:
            time.sleep(0.5)
            tray = start_panel()
            starts += 1
        tree = run("xwininfo", "-root", "-tree").stdout
        found = re.search(r"^\s+(0x[0-9a-f]+) \"panel\"", tree, re.M)
        return found.group(1) if found else None

    def panel_state():
        ended = tray.poll()
        with open(out + "/trayer.stderr") as f:
            said = f.read()
        windows = run("xwininfo", "-root", "-tree")
        return ("; trayer " + ("ended with status %d" % ended if ended is not None else "still runs") +
                ", said: " + said.strip()[-2000:] + "\nwindows: " + (windows.stdout + windows.stderr)[-2000:])

    until("the panel", tray_window, why=panel_state)

program = subprocess.Popen([kelvarun], stderr=open(out + "/stderr", "w"))
started = time.monotonic()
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


def click(label):
    # The menu's items are numbered afresh whenever the program rebuilds it: read them now.
    ids = {}
    for number, props in re.findall(r"\((\d+), \{([^{}]*)\}", until("the tray menu on the bus", menu_owner)[1]):
        found = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
        if found:
            ids.setdefault(found.group(1), number)
    run("gdbus", "call", "--session", "--dest", owner, "--object-path", MENU, "--method",
        "com.canonical.dbusmenu.Event", "--", ids[label], "clicked", "<0>", "0")


if panel:
    # The icon is embedded in the panel once the panel holds a child window that has painted.
    def icon_painted():
        run("import", "-window", tray_window(), out + "/panel.png")
        spread = run("convert", out + "/panel.png", "-colorspace", "gray", "-format", "%[fx:maxima-minima]",
                     "info:").stdout
        return float(spread or 0) > 0.05

    end = time.monotonic() + 30
    while time.monotonic() < end and not icon_painted():
        time.sleep(0.1)
    time.sleep(0.5)
    run("import", "-window", tray_window(), out + "/panel.png")

if item is None:
    # The program decides whether a panel took its icon a few seconds after start: with no
    # panel it says so, with one it says nothing.
    if panel:
        time.sleep(max(0.0, started + 8 - time.monotonic()))
    else:
        until("the word that no tray shows the icon",
              lambda: "no tray shows the icon" in open(out + "/stderr").read(), limit=60)
    if again:
        second = run(kelvarun)
        open(out + "/again.txt", "w").write("%d\n%s" % (second.returncode, second.stderr))
        until("the Library window",
              lambda: "Map State: IsViewable" in run("xwininfo", "-name", "Library").stdout, limit=60)

        # The picture once the page has painted under the menu bar.
        def page_painted():
            run("import", "-window", "root", out + "/library.png")
            return float(run("convert", out + "/library.png", "-crop", "1024x700+0+40", "-format",
                             "%[fx:standard_deviation]", "info:").stdout or 0) > 0.02

        until("the Library page", page_painted, limit=60)
        time.sleep(0.5)
        run("import", "-window", "root", out + "/library.png")
    click("Quit Kelvarun")
    status = program.wait(timeout=30)
    if tray:
        tray.terminate()
    sys.exit(status)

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
