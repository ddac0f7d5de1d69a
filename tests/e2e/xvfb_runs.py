#!/usr/bin/env python3
"""The X servers the tests start stay reachable for every client, however
many start side by side and however clients come and go.

    xvfb_runs.py CASE [--display-from-env]

late_client    a client still in its connection set-up when the last other
               client leaves is served, not dropped (a server reset used to
               drop it: Qt then said "could not connect to display" and
               aborted)
side_by_side   servers starting at once each take a display of their own and
               leave a held display's sockets alone
client_churn   real clients (xdotool) starting and ending from three threads
               at once all connect
window_gone    a window that closes between the harness finding it and
               asking its size counts as gone, not as a window of another
               size (the progress window closing at the end of a run was
               taken for a question the run should not ask)

With --display-from-env the case runs on $DISPLAY (a server from
tests/with_xvfb.sh) instead of one it starts the way the e2e harness does.
Exit status 0 when the case passed."""

import os
import select
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PROGRESS_SIZE, RUN_TITLE, Failure, Session, check, main, wait_until  # noqa: E402

SIDE_BY_SIDE = 8      # servers started at once, as ctest -j starts them
CHURN_THREADS = 3
CHURN_CLIENTS = 200   # per thread; before the fix about 1 in 40 failed


def socket_path(number):
    return "/tmp/.X11-unix/X%d" % number


def connect(number, abstract=True):
    """A bare connection to the display's local socket: the abstract one,
    which libxcb tries first, or the file."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(("\0" if abstract else "") + socket_path(number))
    return s


def read_exactly(s, count):
    data = b""
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            raise Failure("the server closed the connection")
        data += chunk
    return data


def set_up(s):
    """The connection set-up of the X protocol, little-endian, without
    authorisation (the tests' servers have none); returns the reply's body."""
    try:
        s.sendall(b"l\0" + struct.pack("<HHHH", 11, 0, 0, 0) + b"\0\0")
        head = read_exactly(s, 8)
        body = read_exactly(s, struct.unpack("<H", head[6:8])[0] * 4)
    except (OSError, Failure) as e:
        raise Failure("connection set-up failed: %s" % e)
    check(head[0] == 1, "the server refused the connection set-up")
    return body


def round_trip(s):
    """GetInputFocus and its reply: the connection still works."""
    s.sendall(struct.pack("<BxH", 43, 1))
    while True:
        packet = read_exactly(s, 32)
        if packet[0] == 1:
            return
        check(packet[0] != 0, "GetInputFocus failed")


def reply(s):
    """The next reply, skipping events; an error fails."""
    while True:
        packet = read_exactly(s, 32)
        check(packet[0] != 0, "X error %d" % packet[1])
        if packet[0] == 1:
            read_exactly(s, struct.unpack("<I", packet[4:8])[0] * 4)
            return packet


def padded(data):
    return data + b"\0" * (-len(data) % 4)


WM_NAME = 39   # a predefined atom


def show_window(number, title, size):
    """A mapped top-level window with this title, held by a bare
    connection: closing the connection destroys the window."""
    s = connect(number)
    body = set_up(s)
    id_base = struct.unpack("<I", body[4:8])[0]
    vendor_length, _, _, format_count = struct.unpack("<HHBB", body[16:22])
    root = struct.unpack("<I", body[32 + len(padded(b"x" * vendor_length)) + 8 * format_count:][:4])[0]

    def atom(name):
        name = name.encode()
        s.sendall(struct.pack("<BBHHxx", 16, 0, 2 + len(padded(name)) // 4, len(name)) + padded(name))
        return struct.unpack("<I", reply(s)[8:12])[0]
    net_wm_name, utf8 = atom("_NET_WM_NAME"), atom("UTF8_STRING")
    window = id_base | 1
    s.sendall(struct.pack("<BBHIIhhHHHHII", 1, 0, 8, window, root, 0, 0, size[0], size[1],
                          0, 1, 0, 0))
    name = title.encode()
    for name_atom in (net_wm_name, WM_NAME):  # as Qt sets them
        s.sendall(struct.pack("<BBHIIIBxxxI", 18, 0, 6 + len(padded(name)) // 4, window, name_atom,
                              utf8, 8, len(name)) + padded(name))
    s.sendall(struct.pack("<BxHI", 8, 2, window))  # MapWindow
    round_trip(s)
    return s, window


def reachable(number, abstract=True):
    try:
        with connect(number, abstract) as s:
            set_up(s)
        return True
    except (OSError, Failure):
        return False


def display_number(display):
    return int(display.lstrip(":").split(".")[0])


def case_late_client(number):
    # One listening socket accepts in order: once the second connection has
    # its set-up answered, the first one is accepted too, its set-up not sent.
    late = connect(number)
    running = connect(number)
    set_up(running)
    running.close()       # the last running client leaves
    # A reset would drop the late client at once: it would read an end.
    readable, _, _ = select.select([late], [], [], 1.0)
    check(not readable or late.recv(1, socket.MSG_PEEK),
          "the server dropped a client in its connection set-up when the last "
          "other client left")
    set_up(late)
    late.close()


def case_side_by_side(number):
    held = connect(number)
    set_up(held)
    inode = os.stat(socket_path(number)).st_ino
    sessions = [Session(None, None) for _ in range(SIDE_BY_SIDE)]
    errors = []

    def start(session):
        try:
            session.start_x()
        except Exception as e:  # reported below, with the others
            errors.append(str(e))
    threads = [threading.Thread(target=start, args=(s,)) for s in sessions]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(not errors, "servers did not start: %s" % errors)
        numbers = [display_number(s.display) for s in sessions]
        check(len(set(numbers)) == len(numbers) and number not in numbers,
              "displays taken twice: held :%d, started %s" % (number, numbers))
        check(os.path.exists(socket_path(number)) and
              os.stat(socket_path(number)).st_ino == inode,
              "the held display's socket file was replaced or removed")
        check(reachable(number, abstract=True), "the held display's abstract socket is gone")
        check(reachable(number, abstract=False), "the held display's socket file is gone")
        round_trip(held)
    finally:
        for s in sessions:
            s.close()
        held.close()


def case_client_churn(number):
    env = dict(os.environ, DISPLAY=":%d" % number)
    failures = []

    def churn():
        for _ in range(CHURN_CLIENTS):
            result = subprocess.run(["xdotool", "getdisplaygeometry"], env=env,
                                    capture_output=True, text=True, timeout=30)
            if result.returncode != 0:
                failures.append(result.stderr.strip())
    threads = [threading.Thread(target=churn) for _ in range(CHURN_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not failures, "%d of %d clients could not connect, e.g. %r"
          % (len(failures), CHURN_THREADS * CHURN_CLIENTS, failures[0] if failures else ""))


def case_window_gone(number):
    session = Session(None, None)
    session.display = ":%d" % number
    holder, window = show_window(number, RUN_TITLE, PROGRESS_SIZE)
    done = os.path.join(session.tmp, "done")
    # Stands for the updater: it ends, with status 0, once its window is gone.
    process = session.spawn([sys.executable, "-c", "import os, time\n"
                             "while not os.path.exists(%r): time.sleep(0.02)" % done])
    look = session.xdotool

    def window_closes_after_search(*args):
        result = look(*args)
        if args[0] == "search" and "^%s$" % RUN_TITLE in args and holder.fileno() != -1:
            check(str(window) in result.stdout.split(), "the harness did not find the window")
            holder.close()
            wait_until(lambda: str(window) not in look("search", "--name", "^%s$" % RUN_TITLE)
                       .stdout.split(), 10, "the window to close")
            open(done, "w").close()
        return result
    session.xdotool = window_closes_after_search
    try:
        session.finish(process, timeout=30, unattended=True)
        check(holder.fileno() == -1, "the harness never looked at the windows")
    finally:
        session.close()


CASES = {"late_client": case_late_client, "side_by_side": case_side_by_side,
         "client_churn": case_client_churn, "window_gone": case_window_gone}


def add_arguments(parser):
    parser.add_argument("--display-from-env", action="store_true")


def prepare(session, options):
    """The number of the display the case runs on."""
    if options.display_from_env:
        check(os.environ.get("DISPLAY"), "DISPLAY is not set")
        display = os.environ["DISPLAY"]
    else:
        session.start_x()
        display = session.display
    return display_number(display)


if __name__ == "__main__":
    sys.exit(main(CASES, lambda options: Session(None, None), prepare, add_arguments))
