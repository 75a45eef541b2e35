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
# With "--neighbours" (the configuration folder holds two saved computers, Attic and
# Studio) it clicks Attic's "Remove", then clicks that number again as a panel with the
# older layout would: Studio stays. With "--clipboard LINK" it puts LINK on the program's
# clipboard through kvtool and clicks "Download from a Share Link…": the program opens it.
# Without an item or panel, the program's Library window comes up once no tray showed the
# icon.
# Usage: tray_session.py KELVARUN KVTOOL OUT_DIR [ITEM | --panel 0xRRGGBB | --again | --ids | --neighbours |
#                                                  --clipboard LINK]
import atexit
import json
import os
import re
import signal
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
neighbours = item == "--neighbours"
clipboard = sys.argv[5] if item == "--clipboard" else None
if again or ids_mode or neighbours or clipboard:
    item = None


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


began = time.monotonic()


def note(what):
    """Adds a line to steps.txt, which the test shows should the session not end in time."""
    with open(out + "/steps.txt", "a") as f:
        f.write("%6.1f s  %s\n" % (time.monotonic() - began, what))


def until(what, check, limit=150, why=lambda: ""):
    note("waiting for " + what)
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

# In a process group of its own with the web views it starts, and writing to files of its
# own: should the script end before the program has (a wait that gave up, say), the group
# ends with it, and nothing left running holds the pipes of whoever started the script.
program = subprocess.Popen([kelvarun], stdout=open(out + "/stdout", "w"), stderr=open(out + "/stderr", "w"),
                           process_group=0)


@atexit.register
def end_what_is_left():
    if tray and tray.poll() is None:
        tray.kill()
    try:
        os.killpg(program.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def program_ended(limit=60):
    """The program's exit status, once it has ended; the script fails should it not within `limit` seconds."""
    try:
        status = program.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        sys.exit("the program hadn't ended %d s later" % limit)
    note("the program ended with status %d" % status)
    return status


started = time.monotonic()
until("the control socket", lambda: run(kvtool, "ctl", "menu").returncode == 0)


def bus(method, *args):
    return run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + method, *args).stdout


def menu_owner():
    # Only the program's own connections are asked: others on the bus (its web views', a
    # second copy's) may never answer, and each such call waits out gdbus's 25 s.
    for name in re.findall(r"'(:1\.\d+)'", bus("ListNames")):
        if bus("GetConnectionUnixProcessID", name).strip() != "(uint32 %d,)" % program.pid:
            continue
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
    note("the click on " + label + " was taken")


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
    status = program_ended()
    for drive in drives:
        subprocess.run(["umount", drive])
    sys.exit(status)

def library_painted(picture):
    """Whether the Library page has painted under its menu bar; a picture of the screen
    once it has."""
    run("import", "-window", "root", picture)
    if float(run("convert", picture, "-crop", "1024x700+0+40", "-format", "%[fx:standard_deviation]",
                 "info:").stdout or 0) <= 0.02:
        return False
    time.sleep(0.5)
    run("import", "-window", "root", picture)
    return True


def menu_notice():
    got = run(kvtool, "ctl", "menu")
    return json.loads(got.stdout)["notice"] if got.returncode == 0 else None


if neighbours:
    def numbers_of(layout):
        """Each saved computer's line, and the number of its "Remove", by name."""
        found, current = {}, None
        for number, label in items(layout):
            if label.startswith("Attic \u2014") or label.startswith("Studio \u2014"):
                current = label.split(" ")[0]
            elif label == "Remove" and current:
                found[current] = number
                current = None
        return found

    def layout_where(what, test):
        def check():
            got = menu_owner()
            return got[1] if got and test(numbers_of(got[1])) else None
        return until(what, check)

    before = numbers_of(layout_where("both computers in the tray menu", lambda n: len(n) == 2))
    if not send_click(before["Attic"]):
        sys.exit("the bus refused Attic's Remove")
    layout_where("Attic to leave the tray menu", lambda n: list(n) == ["Studio"])
    # A panel that read the layout before Attic went sends the old number again.
    send_click(before["Attic"])
    # A later click is taken after it: once its notice shows, the old number has been handled.
    click("Connect to a Computer\u2026")
    until("the notice of Connect to a Computer", lambda: (menu_notice() or "").startswith("Copy the invite"))
    left = numbers_of(menu_owner()[1])
    if list(left) != ["Studio"]:
        sys.exit("a click with the number of a removed item reached another: %r" % left)
    if "Studio" not in run(kvtool, "ctl", "menu").stdout:
        sys.exit("Studio was removed")
    click("Quit Kelvarun")
    sys.exit(program_ended())

if clipboard:
    # The link reaches the desktop's clipboard before the click that reads it.
    if run(kvtool, "ctl", "set-clipboard", clipboard).returncode != 0:
        sys.exit("couldn't set the clipboard")
    click("Download from a Share Link\u2026")
    until("the program to open the link", lambda: menu_notice() == "Opening the share link\u2026" or None,
          limit=30, why=lambda: "; the notice is " + str(menu_notice()))
    run(kvtool, "ctl", "quit")
    sys.exit(program_ended())

if item is None:
    # The program decides whether a panel took its icon a few seconds after start: with no
    # panel it says so, with one it says nothing.
    if panel:
        time.sleep(max(0.0, started + 8 - time.monotonic()))
    else:
        until("the word that no tray shows the icon",
              lambda: "no tray shows the icon" in open(out + "/stderr").read(), limit=60)
        # Nothing else would show that it runs: its Library window comes up (the picture of
        # it is taken with --again, which waits for its page).
        until("the Library window at the first start",
              lambda: "Map State: IsViewable" in run("xwininfo", "-name", "Library").stdout, limit=60)
    if again:
        second = run(kelvarun)
        open(out + "/again.txt", "w").write("%d\n%s" % (second.returncode, second.stderr))
        until("the Library window",
              lambda: "Map State: IsViewable" in run("xwininfo", "-name", "Library").stdout, limit=60)
        until("the Library page", lambda: library_painted(out + "/library.png"), limit=60)
    click("Quit Kelvarun")
    status = program_ended()
    if tray:
        tray.terminate()
    sys.exit(status)

click(item)
until("the dialog", lambda: '"Kelvarun"' in run("xwininfo", "-root", "-tree").stdout)
# The dialog is mapped; take pictures until it has painted and its pixels stop changing.
note("taking pictures of the dialog")
previous = None
for n in range(400):
    run("import", "-window", "root", out + "/dialog.png")
    shot = open(out + "/dialog.png", "rb").read()
    painted = float(run("convert", out + "/dialog.png", "-format", "%[fx:mean]", "info:").stdout or 0) > 0.01
    if painted and shot == previous:
        break
    previous = shot if painted else None
note("took %d pictures" % (n + 1))
program.terminate()
program_ended(30)
