#!/usr/bin/env python3
# Runs inside a session bus and an X server of its own (dbus-run-session, own_x_server.sh):
# starts kelvarun, reads its tray menu over D-Bus (com.canonical.dbusmenu), and either
# clicks "Quit Kelvarun" or clicks ITEM and saves a screenshot of the dialog it opens.
# With "--panel COLOUR" it first starts a system-tray panel of that colour (trayer), and
# saves a picture of the panel once the icon shows on it as panel.png; the panel stays
# until the program has quit. With "--again" it starts kelvarun a second time, as the
# desktop entry does, writes that copy's exit status and standard error to again.txt, and
# waits for the running copy's Library window (saved as library.png).
# With "--ids" (run as root in a mount namespace of its own) it mounts a small drive under
# /mnt, then fills it and clicks "Refresh", then mounts a second drive and clicks
# "Refresh" again: the items that stay keep the numbers they had on the bus (layouts in
# ids-*.txt). "Start Kelvarun at Login", chosen through kvtool, stays ticked, and "Quit
# Kelvarun" is clicked by the number read before the refreshes.
# Usage: tray_session.py KELVARUN KVTOOL OUT_DIR [ITEM | --panel 0xRRGGBB | --again | --ids]
import os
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
ids_mode = item == "--ids"
if again or ids_mode:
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

drives = []


def mount_drive():
    drive = "/mnt/kvtray-%d-%d" % (os.getpid(), len(drives))
    subprocess.run(["mkdir", "-p", drive], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", drive], check=True)
    drives.append(drive)
    return drive.rsplit("/", 1)[1]


if ids_mode:
    first_drive = mount_drive()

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


def items(layout):
    """The menu's items in order, as (number, label or type)."""
    found = []
    for number, props in re.findall(r"\((\d+), \{([^{}]*)\}", layout):
        label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
        kind = re.search(r"'type': <'([^']*)'>", props)
        found.append((number, label.group(1) if label else kind.group(1) if kind else ""))
    return found


def send_click(number):
    return run("gdbus", "call", "--session", "--dest", owner, "--object-path", MENU, "--method",
               "com.canonical.dbusmenu.Event", "--", number, "clicked", "<0>", "0").returncode == 0


def click(label):
    # By the layout read right before; should the menu have lost that item since (the bus
    # refuses a number it doesn't know), by the layout as it is then.
    def clicked():
        numbers = dict((l, n) for n, l in reversed(items(until("the tray menu on the bus", menu_owner)[1])))
        if label not in numbers:
            sys.exit("no item " + label + " in the tray menu")
        return send_click(numbers[label])
    until("the click on " + label + " to be taken", clicked)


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

if ids_mode:
    def layout_when(what, test):
        def check():
            got = menu_owner()
            return got[1] if got and test(got[1]) else None
        return until(what, check)

    def layout_with(word):
        return layout_when("a tray menu with " + word, lambda layout: word in layout)

    def save(name, layout):
        open(out + "/ids-" + name + ".txt", "w").write(layout)

    before = items(layout_with(first_drive))
    save("before", repr(before))
    quit_number = dict((l, n) for n, l in before)["Quit Kelvarun"]
    drive_line = [l for n, l in before if l.startswith(first_drive)][0]
    # A label changes: the drive fills, and its line says how much is free.
    subprocess.run(["dd", "if=/dev/zero", "of=" + drives[0] + "/fill", "bs=1M", "count=4", "status=none"], check=True)
    click("Refresh")
    filled = layout_when("the drive's line to change", lambda layout: first_drive in layout and drive_line not in layout)
    after = items(filled)
    save("filled", repr(after))

    def renumbered(was, now):
        kept = set(n for n, l in now)
        return [(n, l) for n, l in was if n not in kept]

    drive_number = [n for n, l in before if l == drive_line][0]
    if renumbered(before, after) or drive_number not in [n for n, l in after if l.startswith(first_drive)]:
        sys.exit("a label changed and the items were numbered afresh:\n%r\n%r" % (before, after))
    # The menu's shape changes: a second drive comes.
    second_drive = mount_drive()
    click("Refresh")
    grown = items(layout_with(second_drive))
    save("grown", repr(grown))
    if renumbered(after, grown):
        sys.exit("items still in the menu were numbered afresh when a drive came: %r\n%r\n%r"
                 % (renumbered(after, grown), after, grown))
    # A check item the program ticks is no click of the user's: it stays ticked.
    login = "Start Kelvarun at Login"
    if run(kvtool, "ctl", "choose", login).returncode != 0:
        sys.exit("couldn't choose " + login)

    def ticked():
        got = menu_owner()
        props = got and re.search(r"\{[^{}]*'label': <'" + login + r"'>[^{}]*\}", got[1])
        return bool(props) and "'toggle-state': <1>" in props.group(0)

    until(login + " to be ticked", ticked)
    click("Refresh")
    for _ in range(5):
        if not ticked():
            sys.exit(login + " was unticked again by itself")
    if not send_click(quit_number):
        sys.exit("the bus refused Quit Kelvarun's number from before the refreshes")
    status = program.wait(timeout=60)
    for drive in drives:
        subprocess.run(["umount", drive])
    sys.exit(status)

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
    status = program.wait(timeout=60)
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
