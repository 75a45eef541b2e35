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
# With "--stale" (run as root in a mount namespace of its own; the configuration folder holds
# two link shares, two downloads and two damaged state files) it mounts two drives, then
# takes away one item of each kind (the first drive, link, download and damaged-file notice)
# and sends each item's old id through kvtool and its old number over the bus: both are
# refused, and the other item of its kind stays. With "--qr" (no image viewer or file
# manager on the desktop) it clicks "Add a Device…": the QR code shows in the program's own
# window (saved as qr.png); then "Open in Files" of a drive, chosen through kvtool, answers
# that it failed and the menu's notice says so. With "--reveal" (the configuration folder
# holds a damaged list of paired devices) it chooses "Show in Files" of that notice through
# kvtool and writes its answer and the menu's notice to reveal.txt.
# With "--window-menu" (no panel, and the accessibility bus on) it reads the Library window's
# menus as assistive tools do: its "Status" menu holds the status menu's items with their
# ids, texts and states, and its notice bar says why; a picture of the window with that menu
# open is saved as window-menu.png; none of that menu's items shows a shortcut, which the
# window's keys wouldn't choose. Then it chooses "Add a Device…" there: the invite is
# made (it is on the clipboard), and its notice shows in the window (window-notice.png) until
# the notice bar's close button is pressed. With a panel and the
# accessibility bus on, the Library window has no such menu.
# With "--closed-notice LINK" (no panel, the accessibility bus on) the Library window that
# comes up at the first start fits the screen; it is closed from its menu, and LINK is put
# on the clipboard and opened through kvtool: the window comes up again, its notice bar
# saying that the link is being opened, with the bar's close button on the screen
# (closed-notice.png).
# With "--kept-aside LINE" (no panel, the accessibility bus on; the configuration folder
# holds what makes the menu say LINE of a state file kept aside) the Library window that
# comes up shows LINE in its notice bar (kept-aside.png); once LINE is dismissed from the
# menu, the bar says why the menu is in the window instead.
# With "--share-panel" (on a 1,280 by 800 screen) a window manager (openbox) runs beside a
# 32-pixel panel along the top (trayer, which the work area leaves out): "Share a Link…"
# opens its panel inside the work area, its buttons included (panel.png, its frame in
# panel.txt).
# With "--sender-says LINK" (the accessibility bus on; LINK names a sending computer that
# answers it can't share the item now, in its own words) LINK is put on the clipboard and
# "Download from a Share Link…" clicked: once the alert that gives the sender's words has
# painted, its picture is saved as sender-says.png and its texts and buttons, with their
# places, as sender-says.json; every button must lie inside the work area. "--desk-panel"
# after LINK runs that desktop under a window manager beside a 32-pixel panel along the top,
# and the alert is cancelled; without it the program is told to quit while the alert waits.
# Every session writes the drives the program lists once its control socket answers to
# drives.txt, a line each.
# Usage: tray_session.py KELVARUN KVTOOL OUT_DIR [ITEM | --panel 0xRRGGBB | --again | --ids | --neighbours |
#                                                  --clipboard LINK | --stale | --qr | --window-menu |
#                                                  --closed-notice LINK | --reveal | --share-panel |
#                                                  --kept-aside LINE | --sender-says LINK [--desk-panel]]
import atexit
import json
import os
import re
import signal
import socket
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
closed_notice = sys.argv[5] if item == "--closed-notice" else None
kept_aside = sys.argv[5] if item == "--kept-aside" else None
stale = item == "--stale"
qr = item == "--qr"
window_menu = item == "--window-menu"
reveal = item == "--reveal"
share_panel = item == "--share-panel"
sender_says = sys.argv[5] if item == "--sender-says" else None
# A desktop of a window manager and a panel along its top, which the work area leaves out.
desk_panel_on = share_panel or (sender_says is not None and sys.argv[6:7] == ["--desk-panel"])
if (again or ids_mode or neighbours or clipboard or stale or qr or window_menu or closed_notice or reveal or share_panel
        or kept_aside or sender_says):
    item = None


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def ask(op):
    """What the running copy answers the plain request `op` on its control socket, or None.
    Waits ask here rather than through kvtool: a kvtool started every few hundredths of a
    second takes more of the processor than the program waited on."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(os.path.join(os.environ["TARVOLK_CONFIG_DIR"], "Kelvarun.sock"))
            s.sendall((json.dumps({"op": op}) + "\n").encode())
            answer = b""
            while b"\n" not in answer:
                got = s.recv(65536)
                if not got:
                    return None
                answer += got
            return json.loads(answer.split(b"\n", 1)[0])
    except (OSError, ValueError):
        return None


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


def painted_picture(name, region=None, window="root", limit=60):
    """Saves a picture of `window` (the whole screen unless given) as `name` once what it shows
    has painted: the region (x, y, width, height; all of the picture when None) isn't one flat
    colour, and two pictures in a row show it alike. The limit only guards a hang."""
    path = out + "/" + name
    crop = ["-crop", "%dx%d+%d+%d" % (region[2], region[3], region[0], region[1]), "+repage"] if region else []
    seen = [None]

    def settled():
        run("import", "-window", window, path)
        got = run("convert", path, *crop, "-format", "%#,%[fx:standard_deviation]", "info:").stdout.split(",")
        painted = len(got) == 2 and float(got[1] or 0) > 0.01
        same, seen[0] = seen[0] == got[0], got[0] if painted else None
        return painted and same
    until("the picture " + name + " to settle", settled, limit)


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

def screen_size():
    found = re.search(r"Width: (\d+).*?Height: (\d+)", run("xwininfo", "-root").stdout, re.S)
    return int(found.group(1)), int(found.group(2))


# The part of the screen windows may take: (x, y, width, height).
work_area = (0, 0) + screen_size()
if desk_panel_on:
    work_area = (0, 32, work_area[2], work_area[3] - 32)
    # The window manager first, then the panel, whose strut it leaves out of the work area.
    # Openbox names itself on the screen before it manages windows: a panel mapped in between
    # kept its strut out of the work area. Its start-up command runs once it manages them.
    manager = subprocess.Popen(["openbox", "--sm-disable", "--startup", "touch " + out + "/openbox.up"],
                               stderr=open(out + "/openbox.stderr", "a"))
    atexit.register(manager.kill)
    until("the window manager", lambda: os.path.exists(out + "/openbox.up"))

    def start_desk_panel():
        return subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "percent", "--width",
                                 "100", "--heighttype", "pixel", "--height", "32", "--SetDockType", "true",
                                 "--SetPartialStrut", "true"], stderr=open(out + "/trayer.stderr", "a"))

    desk_panel = start_desk_panel()
    atexit.register(lambda: desk_panel.kill())
    panel_started = time.monotonic()
    panel_starts = 1

    def work_area_beside_panel():
        global desk_panel, panel_started, panel_starts
        if "= %d, %d, %d, %d" % work_area in run("xprop", "-root", "_NET_WORKAREA").stdout:
            return True
        # A panel that ended, or whose strut the window manager hasn't taken in after a while,
        # is started again, a few times at most; the reason shows if that doesn't help.
        if panel_starts < 5 and (desk_panel.poll() is not None or time.monotonic() - panel_started > 10):
            note("starting the panel again")
            desk_panel.kill()
            desk_panel.wait()
            time.sleep(0.5)
            desk_panel = start_desk_panel()
            panel_started = time.monotonic()
            panel_starts += 1
        return False

    until("the work area beside the panel", work_area_beside_panel,
          why=lambda: "; " + run("xprop", "-root", "_NET_WORKAREA").stdout + "; the panel started %d times, said: %s" %
          (panel_starts, open(out + "/trayer.stderr").read().strip()[-2000:]) + "; windows: " +
          run("xwininfo", "-root", "-tree").stdout[-2000:])

drives = []


def mount_drive():
    drive = "/mnt/kvtray-%d-%d" % (os.getpid(), len(drives))
    subprocess.run(["mkdir", "-p", drive], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", drive], check=True)
    drives.append(drive)
    return drive.rsplit("/", 1)[1]


if ids_mode or qr or share_panel:
    first_drive = mount_drive()
if stale:
    first_drive, second_drive = mount_drive(), mount_drive()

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
until("the control socket", lambda: (ask("menu") or {}).get("ok") is True)


def drive_lines():
    """The drives the menu lists, as "ID TEXT" lines."""
    return ["%s %s" % (i["id"], i["text"]) for i in (ask("menu") or {}).get("menu", []) if i.get("id", "").startswith("drive/")]


# The drives the program found at its start: none of them the machine's (own_root.sh).
open(out + "/drives.txt", "w").write("\n".join(until("the drives in the menu", drive_lines)) + "\n")


def bus(method, *args):
    return run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + method, *args).stdout


owner_found = []


def menu_owner():
    # Only the program's own connections are asked: others on the bus (its web views', a
    # second copy's) may never answer, and each such call waits out gdbus's 25 s. Of its own,
    # one may not answer either (the accessibility bridge's): the one that answered before
    # is asked first, and none for longer than 5 s.
    names = re.findall(r"'(:1\.\d+)'", bus("ListNames"))
    for name in sorted(names, key=lambda n: n not in owner_found):
        if bus("GetConnectionUnixProcessID", name).strip() != "(uint32 %d,)" % program.pid:
            continue
        layout = run("gdbus", "call", "--session", "--dest", name, "--object-path", MENU, "--method",
                     "com.canonical.dbusmenu.GetLayout", "--timeout", "5", "--", "0", "-1", "[]")
        if layout.returncode == 0 and "label" in layout.stdout:
            owner_found[:] = [name]
            return name, layout.stdout
    return None


owner, layout = until("the tray menu on the bus", menu_owner)
open(out + "/layout.txt", "w").write(layout)


def items(layout):
    """The menu's items in order, as (number, label or type)."""
    found = []
    for number, props in re.findall(r"\((\d+), \{([^{}]*)\}", layout):
        # gdbus puts a text that holds an apostrophe in double quotes, and writes the characters
        # it doesn't print (those that isolate a peer's words) as escapes.
        label = re.search(r"'label': <(?:'((?:[^'\\]|\\.)*)'|\"((?:[^\"\\]|\\.)*)\")>", props)
        kind = re.search(r"'type': <'([^']*)'>", props)
        text = (label.group(1) or label.group(2) or "") if label else kind.group(1) if kind else ""
        found.append((number, re.sub(r"\\u([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), text)))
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

    until("the icon on the panel", icon_painted, limit=30)
    painted_picture("panel.png", window=tray_window())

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
    """Whether the Library page has painted under its menu bar and notice bar; a picture of
    the screen once it has, and once two pictures in a row show it alike."""
    run("import", "-window", "root", picture)
    if float(run("convert", picture, "-crop", "1024x600+0+120", "-format", "%[fx:standard_deviation]",
                 "info:").stdout or 0) <= 0.02:
        return False
    painted_picture(os.path.relpath(picture, out), region=(0, 120, 1024, 600))
    return True


def menu_notice():
    got = ask("menu") or {}
    return got.get("notice") if got.get("ok") is True else None


if neighbours:
    def numbers_of(layout):
        """Each saved computer's line, and the number of its "Remove", by name."""
        found, current = {}, None
        for number, label in items(layout):
            # Each computer's name is its own words, in a run of their own.
            if label.startswith("\u2068Attic\u2069 \u2014") or label.startswith("\u2068Studio\u2069 \u2014"):
                current = label.split(" ")[0].strip("\u2068\u2069")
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
    # A later click is taken after it: once its check mark changes, the old number has been handled.
    awake = "Keep Computer Awake While Sharing"

    def awake_ticked():
        props = re.search(r"\{[^{}]*'label': <'" + awake + r"'>[^{}]*\}", menu_owner()[1])
        return bool(props) and "'toggle-state': <1>" in props.group(0)

    was_ticked = awake_ticked()
    click(awake)
    until("the check mark of " + awake + " to change", lambda: awake_ticked() != was_ticked)
    left = numbers_of(menu_owner()[1])
    if list(left) != ["Studio"]:
        sys.exit("a click with the number of a removed item reached another: %r" % left)
    if "Studio" not in run(kvtool, "ctl", "menu").stdout:
        sys.exit("Studio was removed")
    click("Quit Kelvarun")
    sys.exit(program_ended())

def ctl_menu():
    got = ask("menu") or {}
    return got["menu"] if got.get("ok") is True else []


def ctl_id(parent, label):
    """The id of the item `label` in the submenu whose text starts with `parent`, on the control socket."""
    def walk(menu):
        for i in menu:
            if i.get("kind") == "submenu":
                if i["text"].startswith(parent):
                    for c in i["items"]:
                        if c.get("text") == label:
                            return c["id"]
                found = walk(i["items"])
                if found:
                    return found
        return None
    return walk(ctl_menu())


def bus_number(parent, label):
    """The number on the bus of the item `label` under the line that starts with `parent`."""
    seen = False
    for number, text in items(menu_owner()[1]):
        if text.startswith(parent):
            seen = True
        elif seen and text == label:
            return number
    return None


def x_key(name):
    """Presses and lets go of a key through the X server, as a user's keyboard would."""
    import ctypes
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    display = ctypes.c_void_p(x11.XOpenDisplay(None))
    code = x11.XKeysymToKeycode(display, ctypes.c_ulong(x11.XStringToKeysym(name.encode())))
    for down in (1, 0):
        xtst.XTestFakeKeyEvent(display, code, down, ctypes.c_ulong(0))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def shown_window(title):
    """The id of a window of that name that shows, if any (others of the name may be hidden)."""
    for window in re.findall(r"^\s+(0x[0-9a-f]+) \"" + re.escape(title) + "\"", run("xwininfo", "-root", "-tree").stdout,
                             re.M):
        if "Map State: IsViewable" in run("xwininfo", "-id", window).stdout:
            return window
    return None


def dialog_window():
    """The program's dialog or panel while it shows (not the icon of that name on a desktop's panel)."""
    for window, width in re.findall(r"^\s+(0x[0-9a-f]+) \"Kelvarun\".*\s(\d+)x\d+\+",
                                    run("xwininfo", "-root", "-tree").stdout, re.M):
        if int(width) > 200 and "Map State: IsViewable" in run("xwininfo", "-id", window).stdout:
            return window
    return None


def framed_place(window):
    """Where `window` shows with its frame, as (left, top, right, bottom), once the window manager
    (where one runs) has framed it and it stays put: alike in two readings in a row."""
    seen = [None]

    def placed():
        said = run("xprop", "-id", window, "_NET_FRAME_EXTENTS").stdout
        frame = [int(n) for n in re.findall(r"\d+", said.split("=", 1)[1])] if "=" in said else None
        if desk_panel_on and not frame:
            return None
        frame = frame or [0] * 4
        x, y, w, h = window_place(window)
        edges = (x - frame[0], y - frame[2], x + w + frame[1], y + h + frame[3])
        same, seen[0] = seen[0] == edges, edges
        return edges if same else None
    return until("the window's place, once its frame is known", placed)


def inside_work_area(edges):
    """Whether (left, top, right, bottom) lies inside the work area."""
    x, y, width, height = work_area
    return edges[0] >= x and edges[1] >= y and edges[2] <= x + width and edges[3] <= y + height


def window_place(window):
    """Where the X window `window` shows, without its frame: (x, y, width, height)."""
    place = run("xwininfo", "-id", window).stdout
    x, y = (int(re.search(r"Absolute upper-left %s:\s+(-?\d+)" % a, place).group(1)) for a in "XY")
    w, h = (int(re.search(r"%s:\s+(\d+)" % a, place).group(1)) for a in ("Width", "Height"))
    return x, y, w, h


def focus_window(title, window=None):
    """Gives the keyboard to the window of that name (or that id) while it shows."""
    window = window or shown_window(title)
    if not window:
        return False
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    # A window gone meanwhile is no reason to end.
    ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
    x11.XSetErrorHandler(ignore)
    display = ctypes.c_void_p(x11.XOpenDisplay(None))
    x11.XSetInputFocus(display, ctypes.c_ulong(int(window, 16)), 2, ctypes.c_ulong(0))
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)
    return True


def line_in_menus(prefix):
    """Whether a line starting with `prefix` is in the menu, on the control socket and on the bus."""
    def walk(menu):
        return any(i.get("text", "").startswith(prefix) or walk(i.get("items", [])) for i in menu)
    return walk(ctl_menu()) and any(text.startswith(prefix) for _, text in items(menu_owner()[1]))


if stale:
    def take_away_share(item_id):
        # Its confirmation shows on the desktop; Return presses its default button, "Turn Off".
        if run(kvtool, "ctl", "choose", item_id).returncode != 0:
            sys.exit("couldn't choose " + item_id)
        until("the confirmation", lambda: shown_window("Kelvarun"))

        def turned_off():
            if focus_window("Kelvarun"):
                x_key("Return")
            return not line_in_menus("Alpha \u2014")
        until("the confirmation to be answered", turned_off)

    def choose(item_id):
        if run(kvtool, "ctl", "choose", item_id).returncode != 0:
            sys.exit("couldn't choose " + item_id)

    def unplug(item_id):
        subprocess.run(["umount", drives[0]], check=True)
        run(kvtool, "ctl", "choose", "Refresh")

    kinds = [  # (kind, the line of the one taken away, its item, the line of the one that stays, taking it away)
        ("drive", first_drive + " \u2014", "Open in Files", second_drive + " \u2014", unplug),
        ("share", "Alpha \u2014", "Turn Off Link", "Beta \u2014", take_away_share),
        ("download", "\u2068First film\u2069 \u2014", "Stop Download", "\u2068Second film\u2069 \u2014", choose),
        ("notice", "Your paired devices were lost", "Dismiss", "The list of removed devices was lost", choose),
    ]
    until("every item in the tray menu", lambda: all(bus_number(p, l) and ctl_id(p, l) for _, p, l, _, _ in kinds),
          why=lambda: "; the menu: " + json.dumps(ctl_menu()))
    for kind, parent, label, other, take_away in kinds:
        note("the " + kind)
        item_id, number = ctl_id(parent, label), bus_number(parent, label)
        take_away(item_id)
        until("the " + kind + " to leave the menu",
              lambda: ctl_id(parent, label) is None and bus_number(parent, label) is None)
        refused = run(kvtool, "ctl", "choose", item_id)
        if refused.returncode == 0 or "no menu item" not in refused.stdout:
            sys.exit("the %s's old id %s reached an item: %s" % (kind, item_id, refused.stdout))
        if send_click(number):
            sys.exit("the bus took the %s's old number %s" % (kind, number))
        # Whatever the old id or number might have reached is still there, as it was.
        if not line_in_menus(other):
            sys.exit("the other %s went: %s" % (kind, json.dumps(ctl_menu())))
    run(kvtool, "ctl", "quit")
    status = program_ended()
    for drive in drives[1:]:
        subprocess.run(["umount", drive])
    sys.exit(status)

if qr:
    click("Add a Device\u2026")
    qr_window = until("the QR code's window", lambda: shown_window("Add a Device"))
    painted_picture("qr.png", region=window_place(qr_window))
    notice = menu_notice()
    if notice != "Invite ready \u2014 scan the QR code or paste it within 15 min":
        sys.exit("the notice is " + str(notice))
    opened = run(kvtool, "ctl", "choose", ctl_id(first_drive, "Open in Files"))
    open(out + "/open.txt", "w").write("%d\n%snotice: %s\n" % (opened.returncode, opened.stdout, menu_notice()))
    run(kvtool, "ctl", "quit")
    status = program_ended()
    subprocess.run(["umount", drives[0]])
    sys.exit(status)

if reveal:
    item_id = until("the damaged list's notice", lambda: ctl_id("Your paired devices were lost", "Show in Files"))
    shown = run(kvtool, "ctl", "choose", item_id)
    open(out + "/reveal.txt", "w").write("%d\n%snotice: %s\n" % (shown.returncode, shown.stdout, menu_notice()))
    run(kvtool, "ctl", "quit")
    sys.exit(program_ended())

if share_panel:
    # Its drive in the menu, the panel opens on it.
    until("the drive in the menu", lambda: any(label.startswith(first_drive) for _, label in items(menu_owner()[1])))
    click("Share a Link\u2026")

    window = until("the share panel", dialog_window)
    edges = framed_place(window)
    open(out + "/panel.txt", "w").write("frame from %d,%d to %d,%d\n" % edges)
    painted_picture("panel.png", region=(edges[0], edges[1], edges[2] - edges[0], edges[3] - edges[1]))
    if not inside_work_area(edges):
        sys.exit("the panel, from %d,%d to %d,%d, isn't inside the work area %r" % (edges + (work_area,)))
    # Escape cancels it.
    focus_window("Kelvarun", window)
    x_key("Escape")
    until("the panel to go", lambda: not dialog_window())
    run(kvtool, "ctl", "quit")
    status = program_ended()
    subprocess.run(["umount", drives[0]])
    sys.exit(status)

if clipboard:
    # The link reaches the desktop's clipboard before the click that reads it.
    if run(kvtool, "ctl", "set-clipboard", clipboard).returncode != 0:
        sys.exit("couldn't set the clipboard")
    click("Download from a Share Link\u2026")
    until("the program to open the link", lambda: menu_notice() == "Opening the share link\u2026" or None,
          limit=30, why=lambda: "; the notice is " + str(menu_notice()))
    run(kvtool, "ctl", "quit")
    sys.exit(program_ended())

def accessible_app():
    """The program's own application on the accessibility bus."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app and app.get_process_id() == program.pid:
                return app
        except GLib.Error:
            pass
    return None


def children(node):
    return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c]


def library_menu_bar():
    """The Library window's menu bar, as assistive tools see it."""
    app = accessible_app()
    for frame in children(app) if app else []:
        if frame.get_name() != "Library":
            continue
        level = [frame]
        for _ in range(4):  # frame, box, menu bar
            level = [c for n in level for c in children(n)]
            for n in level:
                if n.get_role() == Atspi.Role.MENU_BAR:
                    return n
    return None


def top_menu(title):
    bar = library_menu_bar()
    return next((m for m in children(bar) if m.get_name() == title), None) if bar else None


KINDS = {"menu item": "item", "check menu item": "check", "menu": "submenu", "separator": "separator"}


def accessible_items(menu):
    """A menu's items as the control socket gives them (without shortcuts)."""
    out = []
    for n in children(menu):
        states = n.get_state_set()
        entry = {"kind": KINDS.get(n.get_role_name(), n.get_role_name())}
        if entry["kind"] != "separator":
            entry.update(id=n.get_accessible_id(), text=n.get_name(), enabled=states.contains(Atspi.StateType.SENSITIVE))
            if entry["kind"] == "check":
                entry["checked"] = states.contains(Atspi.StateType.CHECKED)
            if entry["kind"] == "submenu":
                entry["items"] = accessible_items(n)
        out.append(entry)
    return out


def without_shortcuts(menu):
    return [dict({k: v for k, v in i.items() if k != "accelerator"},
                 **({"items": without_shortcuts(i["items"])} if "items" in i else {})) for i in menu]


def labels_in(node):
    return [node.get_name()] if node.get_role() == Atspi.Role.LABEL else [t for c in children(node) for t in labels_in(c)]


def notice_bar():
    """The Library window's notice bar while it shows."""
    bar = library_menu_bar()
    box = bar and bar.get_parent()
    for n in children(box) if box else []:
        if n.get_role() == Atspi.Role.INFO_BAR and n.get_state_set().contains(Atspi.StateType.SHOWING):
            return n
    return None


def window_notice():
    """The line the Library window's notice bar shows, if it shows."""
    bar = notice_bar()
    return " ".join(labels_in(bar)) if bar else None


def buttons_in(node):
    return [node] if node.get_role() == Atspi.Role.PUSH_BUTTON else [b for c in children(node) for b in buttons_in(c)]


def extents(nodes):
    """The screen's rectangle (x, y, width, height) that holds the accessible `nodes`."""
    boxes = [n.get_component_iface().get_extents(Atspi.CoordType.SCREEN) for n in nodes]
    x, y = min(b.x for b in boxes), min(b.y for b in boxes)
    return x, y, max(b.x + b.width for b in boxes) - x, max(b.y + b.height for b in boxes) - y


def screen_picture(name, nodes):
    """A picture of the screen once the accessible `nodes` show painted there."""
    painted_picture(name, region=extents(nodes))


if os.environ.get("NO_AT_BRIDGE") == "0":
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

if sender_says:
    if run(kvtool, "ctl", "set-clipboard", sender_says).returncode != 0:
        sys.exit("couldn't set the clipboard")
    click("Download from a Share Link\u2026")
    title = "The sender's computer can't share it right now"

    def alert():
        app = accessible_app()
        for node in children(app) if app else []:
            if node.get_role() == Atspi.Role.ALERT and title in labels_in(node):
                return node
        return None
    node = until("the alert with the sender's words", alert, limit=60,
                 why=lambda: "; the notice is " + str(menu_notice()))
    edges = framed_place(until("the alert on the screen", dialog_window))
    painted_picture("sender-says.png", region=(edges[0], edges[1], edges[2] - edges[0], edges[3] - edges[1]))
    buttons = buttons_in(node)
    shown = {"frame": edges, "work_area": work_area, "labels": labels_in(node),
             "buttons": [[b.get_name()] + list(extents([b])) for b in buttons]}
    with open(out + "/sender-says.json", "w") as f:
        json.dump(shown, f, ensure_ascii=False, indent=1)
    for name, x, y, width, height in shown["buttons"]:
        if not inside_work_area((x, y, x + width, y + height)):
            sys.exit("the button %r at %r isn't inside the work area %r" % (name, (x, y, width, height), work_area))
    if not inside_work_area(edges):
        sys.exit("the alert, from %d,%d to %d,%d, isn't inside the work area %r" % (edges + (work_area,)))
    # Beside a panel the alert is cancelled; on the small screen the program is told to quit
    # while the alert still waits for its user.
    if desk_panel_on:
        next(b for b in buttons if b.get_name() == "Cancel").get_action_iface().do_action(0)
        until("the alert to go", lambda: not dialog_window())
    run(kvtool, "ctl", "quit")
    sys.exit(program_ended())

if window_menu:
    until("the Library window at the first start", library_menu_bar, limit=60)
    status = until("the status menu in the Library window", lambda: top_menu("Status"))
    invite_notice = "Invite ready \u2014 scan the QR code or paste it within 15 min"
    # The same items as the status menu, read again until both have settled alike.
    def alike():
        window, socket_menu = accessible_items(status), without_shortcuts(ctl_menu())
        open(out + "/window-menu.json", "w").write(json.dumps({"window": window, "status": socket_menu}, indent=1,
                                                               ensure_ascii=False))
        return window == socket_menu and len(window) > 10
    until("the window's status menu to hold the status menu's items", alike, limit=30,
          why=lambda: "; see window-menu.json")
    # Shortcuts shown in the window are keys that work there: the window's own have theirs,
    # the status menu's ("Library…" has one where a panel takes keys) none.
    def shortcut(node):
        return node.get_action_iface().get_key_binding(0).split(";")[-1]
    close = next(n for m in children(library_menu_bar()) for n in children(m) if n.get_name() == "Close Window")
    library = next(n for n in children(status) if n.get_name() == "Library\u2026")
    if not shortcut(close) or shortcut(library):
        sys.exit("shortcuts shown: %r for Close Window, %r for Library\u2026" % (shortcut(close), shortcut(library)))
    no_panel = "No panel on this desktop shows Kelvarun\u2019s icon"
    until("the line that says why", lambda: no_panel in (window_notice() or ""),
          why=lambda: "; the window's notice: %r" % window_notice())
    until("the Library page", lambda: library_painted(out + "/library.png"), limit=60)
    # Opened as a user would, the menu shows over the window.
    status.get_action_iface().do_action(0)
    first = children(status)[0]
    until("the status menu to open", lambda: first.get_state_set().contains(Atspi.StateType.SHOWING))
    screen_picture("window-menu.png", children(status))
    add = next(n for n in children(status) if n.get_name() == "Add a Device\u2026")
    add.get_action_iface().do_action(0)
    until("the invite", lambda: menu_notice() == invite_notice, why=lambda: "; the notice is " + str(menu_notice()))
    invite = (ask("clipboard") or {}).get("text", "")
    if not invite.startswith("TARVOLK1"):
        sys.exit("the clipboard holds no invite: %r" % invite[:80])
    until("the invite's notice in the window", lambda: window_notice() == invite_notice,
          why=lambda: "; the window's notice: %r" % window_notice())
    # The window's menu follows: its first line is the notice, as the status menu's is.
    until("the window's status menu to follow", alike, limit=30, why=lambda: "; see window-menu.json")
    screen_picture("window-notice.png", [notice_bar()])
    # Its close button takes the line away.
    buttons_in(notice_bar())[0].get_action_iface().do_action(0)
    until("the notice bar to close", lambda: notice_bar() is None)
    quit_item = next(n for n in children(status) if n.get_name() == "Quit Kelvarun")
    quit_item.get_action_iface().do_action(0)
    sys.exit(program_ended())

def on_screen(x, y, width, height):
    screen_width, screen_height = screen_size()
    return x >= 0 and y >= 0 and x + width <= screen_width and y + height <= screen_height


if closed_notice:
    until("the Library window at the first start", lambda: top_menu("Status"), limit=60)
    window = shown_window("Library")
    box = run("xwininfo", "-id", window).stdout
    place = [int(re.search(name + r":\s+(-?\d+)", box).group(1))
             for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
    if not on_screen(*place):
        sys.exit("the Library window %r is larger than the screen %r" % (place, screen_size()))
    close = next(n for m in children(library_menu_bar()) for n in children(m) if n.get_name() == "Close Window")
    close.get_action_iface().do_action(0)
    until("the Library window to close", lambda: not shown_window("Library"))
    if run(kvtool, "ctl", "set-clipboard", closed_notice).returncode != 0:
        sys.exit("couldn't set the clipboard")
    if run(kvtool, "ctl", "choose", "download-from-a-share-link").returncode != 0:
        sys.exit("couldn't choose Download from a Share Link")
    opening = "Opening the share link\u2026"
    until("the Library window with the notice", lambda: shown_window("Library") and window_notice() == opening,
          limit=30, why=lambda: "; the notice is %r, the window's %r" % (menu_notice(), window_notice()))
    until("the Library page", lambda: library_painted(out + "/closed-notice.png"), limit=60)
    extents = buttons_in(notice_bar())[0].get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    if not on_screen(extents.x, extents.y, extents.width, extents.height):
        sys.exit("the notice bar's close button is off the screen: %r" % [extents.x, extents.y, extents.width])
    run(kvtool, "ctl", "quit")
    sys.exit(program_ended())

if kept_aside:
    until("the Library window at the first start", lambda: top_menu("Status"), limit=60)
    until("the line in the window's bar", lambda: window_notice() == kept_aside,
          why=lambda: "; the window's notice: %r" % window_notice())
    until("the Library page", lambda: library_painted(out + "/kept-aside.png"), limit=60)
    buttons_in(notice_bar())[0].get_action_iface().do_action(0)
    until("the notice bar to close", lambda: notice_bar() is None)
    # Dismissed from the menu, the line leaves it, and the bar says why the menu is here.
    if run(kvtool, "ctl", "choose", ctl_id(kept_aside, "Dismiss")).returncode != 0:
        sys.exit("couldn't dismiss the line")
    no_panel = "No panel on this desktop shows Kelvarun\u2019s icon"
    until("the line that says why the menu is here", lambda: no_panel in (window_notice() or ""),
          why=lambda: "; the window's notice: %r" % window_notice())
    run(kvtool, "ctl", "quit")
    sys.exit(program_ended())

if item is None:
    # The program decides whether a panel took its icon a few seconds after start: with no
    # panel it says so, with one it says nothing.
    if panel:
        time.sleep(max(0.0, started + 8 - time.monotonic()))
        if os.environ.get("NO_AT_BRIDGE") == "0":
            # The status menu is the panel's: the Library window has none of its own.
            ask("open-library")
            until("the Library window", library_menu_bar, limit=60)
            if top_menu("Status") or top_menu("File") is None:
                sys.exit("the Library window's menus with a panel: %r" % [m.get_name() for m in
                                                                          children(library_menu_bar())])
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
# The dialog is mapped: its picture once it has painted.
painted_picture("dialog.png")
program.terminate()
program_ended(30)
