"""Building blocks of the whole-program runs: a private X server, session
bus and keyring, the update server, tinyproxy, a test certificate authority,
a throw-away home, the updater started as a user starts it, and xdotool to
answer its windows.

Every process a session starts is stopped when the session closes, on every
way out. Every wait is bounded."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The one title of the progress window and of the end-of-run message boxes.
RUN_TITLE = "Загрузка обновлений"
SETTINGS_TITLE = "Параметры"
# The progress window is 420 x 78, wider when its status line needs it; the
# message boxes with the same title are taller.
PROGRESS_SIZE = (420, 78)


def is_progress_window(size):
    return size[0] >= PROGRESS_SIZE[0] and size[1] == PROGRESS_SIZE[1]

# Inside the settings dialog (fixed geometry, no layout).
ADDRESS_FIELD = (70 + 160, 90 + 10)
USE_PROXY_BOX = (150 + 10, 120 + 10)
USER_FIELD = (150 + 120, 200 + 10)
PASSWORD_FIELD = (150 + 120, 230 + 10)
OK_BUTTON = (233 + 37, 264 + 11)

RUN_TIMEOUT = 60

XVFB_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "xvfb.sh")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def free_port():
    """A loopback port nobody listens on (bound and released at once)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def mode_of(path):
    return os.stat(path).st_mode & 0o7777


class Home:
    """A user's home folder, with the XDG folders inside it."""

    def __init__(self, root):
        self.root = root
        self.config = os.path.join(root, ".config")
        self.data = os.path.join(root, ".local", "share")
        self.cache = os.path.join(root, ".cache")
        self.runtime = os.path.join(root, ".runtime")
        self.desktop = os.path.join(root, "Desktop")
        for folder in (self.config, self.data, self.cache, self.desktop):
            os.makedirs(folder, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.install = os.path.join(root, "pelmora")
        self.product = os.path.join(self.install, "pelmora")
        self.record = os.path.join(self.install, "started.txt")
        self.log = os.path.join(self.install, "pelmrun.log")
        self.ini = os.path.join(self.install, "pelmrun.ini")
        self.menu_entry = os.path.join(self.data, "applications", "pelmora.desktop")
        self.url_entry = os.path.join(self.data, "applications", "pelmora.exe.desktop")

    def path(self, *parts):
        return os.path.join(self.install, *parts)

    def log_lines(self):
        if not os.path.exists(self.log):
            return []
        return read_text(self.log).splitlines()

    def product_args(self):
        return read_text(self.record).splitlines()

    def forget_product_start(self):
        if os.path.exists(self.record):
            os.remove(self.record)


class Server:
    def __init__(self, process, port, log):
        self.process = process
        self.port = port
        self.log = log

    def requests(self):
        """Request targets seen so far, in order."""
        lines = read_text(self.log).splitlines()
        return [l.split(" ")[2] for l in lines if " GET " in l]


class Session:
    def __init__(self, bin_dir, fonts_zip):
        self.bin_dir = bin_dir
        self.fonts_zip = fonts_zip
        self.tmp = tempfile.mkdtemp(prefix="pelm-e2e-")
        self.processes = []
        self.files = []
        self.display = None
        self.x_server = None
        self.bus = None
        self.bus_process = None
        self.keyring_process = None
        self.homes = 0
        self.extra_env = {}
        self.served = None          # the standard served folder of a case
        self.fc_cache_calls = None  # notes of the fc-cache wrapper

    # -- process bookkeeping -------------------------------------------------

    def spawn(self, args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process, timeout=5):
        """Ends the process and whatever it started in its own group."""
        if process.poll() is not None:
            return  # its group number may belong to someone else by now
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout)
                return
            except subprocess.TimeoutExpired:
                continue

    def close(self, keep_files=False):
        for process in reversed(self.processes):
            try:
                self.stop(process)
            except Exception:  # keep stopping the others
                pass
        for f in self.files:
            f.close()
        if keep_files:
            print("kept for inspection: " + self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def log_file(self, name):
        f = open(os.path.join(self.tmp, name), "wb")
        self.files.append(f)
        return f

    # -- X server, bus, keyring ----------------------------------------------

    def start_x(self):
        """Xvfb on a display number it picks itself, started the one way
        scripts/xvfb.sh says."""
        read_end, write_end = os.pipe()
        self.x_server = self.spawn([XVFB_SH, "1280x1024x24", str(write_end)],
                                   pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                   stderr=self.log_file("xvfb.log"))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        check(number.strip().isdigit(), "Xvfb did not report its display")
        self.display = ":" + number.strip().decode()

    def stop_x(self):
        """Ends the X server under every client still connected to it, as
        when the user's X session ends."""
        self.stop(self.x_server)

    def start_bus(self):
        """A private session bus, so that nothing reaches the user's own. It
        starts no services on demand: only what the session starts itself
        (the keyring) is there."""
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.tmp)
        process = self.spawn(["dbus-daemon", "--config-file=" + config, "--nofork",
                              "--print-address=1"],
                             stdout=subprocess.PIPE, stderr=self.log_file("bus.log"))
        address = process.stdout.readline().decode().strip()
        check(address, "dbus-daemon did not report its address")
        self.bus = address
        self.bus_process = process

    def start_keyring(self):
        """gnome-keyring's Secret Service on the private bus, its default
        keyring unlocked, its files in the session's folder."""
        keyring_home = os.path.join(self.tmp, "keyring-home")
        os.makedirs(keyring_home)
        env = self.base_env()
        env.update(HOME=keyring_home, XDG_DATA_HOME=os.path.join(keyring_home, "data"),
                   XDG_RUNTIME_DIR=keyring_home)
        process = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                              "--components=secrets"],
                             env=env, stdin=subprocess.PIPE,
                             stdout=self.log_file("keyring.log"), stderr=subprocess.STDOUT)
        process.stdin.write(b"test-keyring")
        process.stdin.close()
        self.keyring_process = process

        def answers():
            owner = subprocess.run(["dbus-send", "--session", "--print-reply",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.freedesktop.secrets"],
                                   env=self.base_env(), capture_output=True, timeout=10)
            if b"boolean true" not in owner.stdout:
                return False
            # Nothing found is fine; any complaint (locked, no keyring) is not.
            probe = subprocess.run(["secret-tool", "search", "probe", "probe"],
                                   env=self.base_env(), capture_output=True, timeout=10)
            return probe.returncode in (0, 1) and not probe.stderr.strip()
        wait_until(answers, 15, "the Secret Service")

    def end_bus(self):
        """Ends the keyring and then the session bus, as when a desktop
        session goes away under a running program. Later tools the session
        runs still get the bus's address, which nobody answers any more."""
        for process in (self.keyring_process, self.bus_process):
            if process is not None:
                self.stop(process)
                check(process.poll() is not None, "a session process did not end")
        self.keyring_process = self.bus_process = None

    def record_tool(self, name):
        """Puts a wrapper of the tool first on PATH that notes each call's
        arguments (one call per line, NUL-separated) and then runs the real
        tool; returns the file of notes."""
        real = shutil.which(name)
        check(real, "%s is not installed" % name)
        folder = os.path.join(self.tmp, "recording-bin")
        os.makedirs(folder, exist_ok=True)
        notes = os.path.join(self.tmp, name + ".calls")
        wrapper = os.path.join(folder, name)
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\0" "$@" >> "%s"\necho >> "%s"\nexec "%s" "$@"\n'
                    % (notes, notes, real))
        os.chmod(wrapper, 0o755)
        self.extra_env["PATH"] = folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        return notes

    def base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy")
               and k not in ("SESSION_MANAGER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "SSL_CERT_FILE", "SSL_CERT_DIR", "XAUTHORITY",
                             "GNOME_KEYRING_CONTROL", "XDG_SESSION_TYPE")}
        env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8", QT_QPA_PLATFORM="xcb",
                   no_proxy="", NO_PROXY="")
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return env

    # -- peers ---------------------------------------------------------------

    def served_folder(self, name="served", product=True, fonts=True, extra=None):
        """A folder for the update server: the product, a data file, an
        optional file, a product settings file and the fonts archive."""
        root = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(root, "data"))
        if product:
            shutil.copy(os.path.join(self.bin_dir, "pelmora-demo-product"),
                        os.path.join(root, "pelmora"))
        with open(os.path.join(root, "data", "catalog.dat"), "wb") as f:
            f.write(os.urandom(50000))
        with open(os.path.join(root, "manual.txt"), "w") as f:
            f.write("optional: fetched only to refresh an installed copy\n")
        with open(os.path.join(root, "pelmora.ini"), "w") as f:
            f.write("[view]\ntheme=light\n")
        with open(os.path.join(root, ".optional"), "w") as f:
            f.write("manual.txt\n")
        if fonts:
            shutil.copy(self.fonts_zip, os.path.join(root, "fonts.zip"))
        for relative, content in (extra or {}).items():
            with open(os.path.join(root, relative), "wb") as f:
                f.write(content)
        return root

    def start_server(self, root, cert=None, key=None):
        args = [os.path.join(self.bin_dir, "pelmora-update-server"), "--root", root]
        if cert:
            args += ["--cert", cert, "--key", key]
        log = os.path.join(self.tmp, "server-%d.log" % len(self.processes))
        stderr = open(log, "wb")
        self.files.append(stderr)
        process = self.spawn(args, stdout=subprocess.PIPE, stderr=stderr)
        line = process.stdout.readline().decode().strip()
        check(line.isdigit(), "the update server did not report its port")
        return Server(process, int(line), log)

    def start_tinyproxy(self, user, password, connect_port=None):
        """tinyproxy with Basic credentials; connect_port: the one port it
        opens CONNECT tunnels to."""
        port = free_port()
        log = os.path.join(self.tmp, "tinyproxy.log")
        config = os.path.join(self.tmp, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                    "Allow 127.0.0.1\nBasicAuth %s %s\nLogFile \"%s\"\nLogLevel Info\n"
                    "PidFile \"%s\"\n" % (port, user, password, log,
                                          os.path.join(self.tmp, "tinyproxy.pid")))
            if connect_port:
                f.write("ConnectPort %d\n" % connect_port)
        process = self.spawn(["tinyproxy", "-d", "-c", config],
                             stdout=self.log_file("tinyproxy.out"), stderr=subprocess.STDOUT)

        def listening():
            check(process.poll() is None, "tinyproxy ended at start (see tinyproxy.out)")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_until(listening, 10, "tinyproxy to listen")
        return port, log

    def start_silent_server(self):
        """A port that accepts connections, reads what comes and never
        answers; returns (port, count of accepted connections)."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.files.append(listener)
        accepted = []

        def serve():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                accepted.append(connection)
                self.files.append(connection)
        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1], accepted

    def start_black_hole(self):
        """A port where a connection attempt hangs: its listener's backlog is
        full of connections nobody accepts, so new handshakes are dropped."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.files.append(listener)
        port = listener.getsockname()[1]
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            self.files.append(filler)
            time.sleep(0.02)
        return port

    def start_stalling_link(self, target_port, stall_on=b"downloadFile", keep=8):
        """A loopback relay to the update server at target_port. Each reply
        passes whole, except the reply to a request whose target holds
        stall_on: of that one only the header and `keep` bytes of the body
        pass, and then the link holds the connection open, silent. Returns
        (port, an event set once a reply has stalled)."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.files.append(listener)
        stalled = threading.Event()

        def relay(client):
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            upstream = socket.create_connection(("127.0.0.1", target_port), timeout=30)
            self.files.append(upstream)
            upstream.sendall(head)
            stall = stall_on in head.split(b"\r\n", 1)[0]
            passed = b""
            while True:
                data = upstream.recv(16384)
                if not data:
                    break
                end = (passed + data).find(b"\r\n\r\n")
                if stall and end >= 0 and len(passed + data) >= end + 4 + keep:
                    client.sendall(data[:end + 4 + keep - len(passed)])
                    stalled.set()
                    return  # held: the session closes both ends
                client.sendall(data)
                passed += data
            client.shutdown(socket.SHUT_RDWR)

        def serve():
            while True:
                try:
                    client, _ = listener.accept()
                except OSError:
                    return
                self.files.append(client)
                threading.Thread(target=relay, args=(client,), daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1], stalled

    def make_ca(self, host="localhost"):
        """A certificate authority and a server certificate for host, made
        with the openssl tool; returns (ca, chain, key) paths."""
        d = os.path.join(self.tmp, "pki")
        os.makedirs(d)

        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=d, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=pelmrun test CA", "-keyout", "ca.key", "-out", "ca.pem",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host,
                "-keyout", "server.key", "-out", "server.csr")
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % host)
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
        return tuple(os.path.join(d, n) for n in ("ca.pem", "server.pem", "server.key"))

    # -- the updater ---------------------------------------------------------

    def new_home(self):
        self.homes += 1
        return Home(os.path.join(self.tmp, "home-%d" % self.homes))

    def distribution(self, settings):
        """The updater as a user gets it: the program and, beside it, its
        settings file (None: no settings file)."""
        folder = os.path.join(self.tmp, "dist")
        program = os.path.join(folder, "pelmrun")
        if not os.path.exists(program):
            os.makedirs(folder)
            shutil.copy(os.path.join(self.bin_dir, "pelmrun"), program)
        ini = program + ".ini"
        if settings is None:
            if os.path.exists(ini):
                os.remove(ini)
        else:
            with open(ini, "w") as f:
                f.write(settings)
        return program

    def env_for(self, home, **extra):
        env = self.base_env()
        env.update(HOME=home.root, XDG_CONFIG_HOME=home.config, XDG_DATA_HOME=home.data,
                   XDG_CACHE_HOME=home.cache, XDG_RUNTIME_DIR=home.runtime)
        env.update(self.extra_env)
        env.update(extra)
        return env

    def start_updater(self, home, program, args=(), ordinary_access=False, **extra_env):
        """ordinary_access: permission bits hold for the updater (and what
        it starts) even when the tests run as root, whose capabilities to
        pass them by are dropped for it."""
        name = "pelmrun-%d.out" % len(self.processes)
        out = self.log_file(name)
        command = [program, *args]
        if ordinary_access and os.geteuid() == 0:
            command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"] + command
        process = self.spawn(command, env=self.env_for(home, **extra_env),
                             cwd=home.root, stdout=out, stderr=subprocess.STDOUT)
        process.output_path = os.path.join(self.tmp, name)
        return process

    def finish(self, process, timeout=RUN_TIMEOUT, unattended=False):
        """Waits for the updater to end. An unattended run must end without
        asking anything: a settings dialog or message box fails it at once
        instead of at the time-out."""
        deadline = time.monotonic() + timeout
        next_look = time.monotonic() + 0.5
        while process.poll() is None:
            now = time.monotonic()
            if now >= deadline:
                self.screenshot("stuck")
                raise Failure("the updater did not end within %d s" % timeout)
            if unattended and now >= next_look:
                next_look = now + 0.5
                for title, skip in ((SETTINGS_TITLE, None), (RUN_TITLE, is_progress_window)):
                    windows = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
                    for window in windows.stdout.split():
                        if process.poll() is None and self.not_skipped(window, skip):
                            self.screenshot("unexpected-window")
                            raise Failure("the updater asked \"%s\" (a window of %s) in a run "
                                          "that should need no answer"
                                          % (title, self.geometry(window) or "unknown size"))
            time.sleep(0.05)
        check(process.returncode == 0, "the updater ended with status %d" % process.returncode)

    def wait_exit(self, process, timeout):
        """The updater's exit status (negative: the signal that ended it)."""
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the updater did not end within %d s" % timeout)

    def run_updater(self, home, program, args=(), **extra_env):
        process = self.start_updater(home, program, args, **extra_env)
        self.finish(process, unattended=True)

    def wait_product(self, home, timeout=30):
        wait_until(lambda: os.path.exists(home.record), timeout, "the product to start")
        return home.product_args()

    def wait_product_output(self, process, timeout=30):
        """The arguments the product printed on the updater's output, for a
        product that may not be able to write its record (the product
        inherits that output)."""
        def printed():
            lines = read_text(process.output_path).splitlines()
            for i, line in enumerate(lines):
                if line.startswith("pelmora started with "):
                    count = int(line.split()[3])
                    if len(lines) >= i + 1 + count:
                        return [l[2:] for l in lines[i + 1:i + 1 + count]]
            return None
        return wait_until(printed, timeout, "the product to start")

    def screenshot(self, name):
        tool = os.path.join(self.bin_dir or "", "pelm-screenshot")
        if self.display and self.bin_dir and os.path.exists(tool):
            subprocess.run([tool, os.path.join(self.tmp, name + ".png")],
                           env=self.base_env(), capture_output=True, timeout=20)

    # -- driving windows -----------------------------------------------------

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *args], env=self.base_env(),
                                capture_output=True, text=True, timeout=15)
        return result

    def geometry(self, window):
        """(width, height), or None once the window is gone."""
        result = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
        if result.returncode != 0 or "WIDTH" not in values or "HEIGHT" not in values:
            return None
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def not_skipped(self, window, skip):
        """Whether a window found a moment ago is not one that skip(size)
        picks out (none is, for None). A window that closed since it was
        found is skipped, never taken for another kind: the progress window
        closes at the end of every run."""
        if skip is None:
            return True
        size = self.geometry(window)
        return size is not None and not skip(size)

    def wait_window(self, title, process, timeout=30, skip=None):
        """The id of a visible window with exactly this title; fails early
        when the updater ends first."""
        def found():
            check(process.poll() is None,
                  "the updater ended (status %s) before showing \"%s\"" % (process.returncode, title))
            result = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
            for window in result.stdout.split():
                if self.not_skipped(window, skip):
                    return window
            return None
        try:
            return wait_until(found, timeout, "the window \"%s\"" % title, step=0.1)
        except Failure:
            self.screenshot("no-window")
            raise

    def wait_progress_window(self, process, timeout=30):
        def found():
            check(process.poll() is None,
                  "the updater ended (status %s) before showing its window" % process.returncode)
            result = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % RUN_TITLE)
            for window in result.stdout.split():
                size = self.geometry(window)
                if size is not None and is_progress_window(size):
                    return window
            return None
        try:
            return wait_until(found, timeout, "the progress window", step=0.05)
        except Failure:
            self.screenshot("no-window")
            raise

    def wait_message_box(self, process, timeout=30):
        # The progress window has the same title; the boxes differ in size.
        return self.wait_window(RUN_TITLE, process, timeout, skip=is_progress_window)

    def focus(self, window):
        self.xdotool("windowfocus", window)
        time.sleep(0.2)

    def press(self, window, *keys):
        self.focus(window)
        self.xdotool("key", "--clearmodifiers", *keys)

    def click(self, window, point):
        self.xdotool("mousemove", "--window", window, str(point[0]), str(point[1]))
        self.xdotool("click", "1")
        time.sleep(0.1)

    def type_into(self, window, point, text):
        """Replaces the text of the line edit at point."""
        self.focus(window)
        self.click(window, point)
        self.xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
        self.xdotool("type", "--delay", "5", text)

    def answer_settings(self, dialog, address=None, user=None, password=None):
        """Types the fields given into the settings dialog, top to bottom,
        and presses OK."""
        for point, text in ((ADDRESS_FIELD, address), (USER_FIELD, user), (PASSWORD_FIELD, password)):
            if text is not None:
                self.type_into(dialog, point, text)
        self.click(dialog, OK_BUTTON)


def main(cases, open_session, prepare, add_arguments=lambda parser: None):
    """A script of cases: `--list` prints their names, one a line (the build
    makes a test of each); otherwise runs the case named on the command line
    with what prepare(session, options) returns, on the session that
    open_session(options) makes, closed on every way out. Returns the exit
    status, 0 when the case passed; on a failure the session's folder is
    kept and named."""
    if sys.argv[1:] == ["--list"]:
        print("\n".join(cases))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(cases))
    add_arguments(parser)
    options = parser.parse_args()
    # Stopped from outside (a time-out, Ctrl-C): still stop what was started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))

    session = open_session(options)
    passed = False
    try:
        cases[options.case](prepare(session, options))
        passed = True
    except Failure as e:
        print("FAIL: %s" % e)
    finally:
        session.close(keep_files=not passed)
    if passed:
        print("PASS: " + options.case)
    return 0 if passed else 1
