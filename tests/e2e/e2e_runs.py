#!/usr/bin/env python3
"""Whole-program runs of pelmrun: the real program as a separate process
under its own Xvfb, in a throw-away home, against the real update server
(plain, with a path, TLS), through the real tinyproxy with credentials in
the real Secret Service, answering its dialogs with xdotool.

    e2e_runs.py CASE --bin-dir DIR --fonts-zip FILE
    e2e_runs.py --list      the cases, one a line (each is a CTest test)

Each case checks the files, modes, log lines, desktop entries and the
arguments the product recorded. Exit status 0 when the case passed; on a
failure the case's folder is kept and named."""

import base64
import hashlib
import os
import re
import shlex
import signal
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SETTINGS_TITLE, Session, check, free_port, main, mode_of,  # noqa: E402
                     read_text, wait_until)

VERSION = "72.19.5.36"
CLIENT_ID = r"PelmRun-\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}"
HEADER = re.compile(r"^\[Обновление от \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d с сервера: (.*)\]$")
RECEIVED = re.compile(r"^Получен файл: (.{14,}?) *Дата создания: (.{21,}?) *Размер: (-?\d+)$")
NO_PRODUCT = "Не удалось установить клиентскую часть программы."
SERVER_ERROR = "Ошибка получения обновления сервера: "
UNKNOWN_AUTHORITY = "Сертификат сервера выдан неизвестным центром сертификации"
WRONG_HOST = "Сертификат сервера выдан на другое имя"
CANCEL_BUTTON = (370, 55)  # inside the 420 x 78 progress window
# How long the updater waits on a silent peer before it gives up.
WAIT_SECONDS = 60

# Served name -> installed name, for the folder of Session.served_folder.
MANDATORY = {"pelmora": "pelmora", "data/catalog.dat": "catalog.dat",
             "pelmora.ini": "pelmora.ini", "fonts.zip": "fonts.zip"}
OPTIONAL = {"manual.txt": "manual.txt"}
FONT = os.path.join(".fonts", "DejaVuSansMono.ttf")


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def settings(address, **extra):
    text = "[server]\naddress=%s\n" % address
    for section, pairs in extra.items():
        text += "[%s]\n" % section + "".join("%s=%s\n" % kv for kv in pairs.items())
    return text


def received_names(lines):
    """Display names of the "received file" log lines."""
    names = []
    for line in lines:
        m = RECEIVED.match(line)
        if m:
            names.append(m.group(1).rstrip(" "))
    return names


def check_fresh_install(s, home, served, program, server_label, dialog_stored=False):
    """Everything a first run leaves behind, for the served folder of
    Session.served_folder. After a settings dialog the installed settings
    file holds what the dialog stored instead of the started one's."""
    for name, installed in MANDATORY.items():
        path = home.path(installed)
        check(os.path.isfile(path), "%s was not installed" % installed)
        check(sha1(path) == sha1(os.path.join(served, name)), "%s differs from the served file" % installed)
    for installed in OPTIONAL.values():
        check(not os.path.exists(home.path(installed)), "the optional %s was fetched" % installed)
    check(not [n for n in os.listdir(home.install) if n.endswith(".part")],
          "a temporary download was left in the install folder")

    check(mode_of(home.product) == 0o755, "the product is not 0755 but %o" % mode_of(home.product))
    check(mode_of(home.path("catalog.dat")) == 0o644, "a data file was given mode %o"
          % mode_of(home.path("catalog.dat")))
    check(sha1(home.path("pelmrun")) == sha1(program), "the installed updater is not a copy of the started one")
    check(mode_of(home.path("pelmrun")) == 0o755, "the installed updater is not 0755")
    check(dialog_stored or read_text(home.ini) == read_text(program + ".ini"),
          "the settings file was not taken over")
    check(mode_of(home.ini) == 0o755, "the installed settings file is not 0755")
    icon = home.path("pelmora.png")
    with open(icon, "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the icon is not a PNG")
    check(mode_of(icon) == 0o644, "the icon is not 0644")

    # Desktop entries: the menu entry, its copy on the desktop, the URL handler.
    installed_copy = home.path("pelmrun")
    common = ["[Desktop Entry]", "Encoding=UTF-8", "Version=1.0", "Type=Application",
              "Terminal=false", "Name=Пелмора", "Icon=" + icon, "Path=" + home.install + "/"]
    check(read_text(home.menu_entry).splitlines() == common + ["Exec=" + installed_copy],
          "unexpected menu entry:\n" + read_text(home.menu_entry))
    check(mode_of(home.menu_entry) == 0o755, "the menu entry is not 0755")
    desktop_copy = os.path.join(home.desktop, "pelmora.desktop")
    check(os.path.exists(desktop_copy) and read_text(desktop_copy) == read_text(home.menu_entry),
          "no copy of the menu entry on the desktop")
    check(read_text(home.url_entry).splitlines()
          == common + ["Exec=%s -saml2 %%u" % installed_copy, "MimeType=x-scheme-handler/pelmora;",
                       "NoDisplay=true"],
          "unexpected URL-handler entry:\n" + read_text(home.url_entry))
    mimeapps = os.path.join(home.config, "mimeapps.list")
    check(os.path.exists(mimeapps) and "x-scheme-handler/pelmora.exe=pelmora.exe.desktop"
          in read_text(mimeapps), "xdg-mime did not register the URL handler")

    # The fonts archive, unpacked into the home folder, and the font cache.
    with zipfile.ZipFile(os.path.join(served, "fonts.zip")) as z:
        font_bytes = z.read(".fonts/DejaVuSansMono.ttf")
    font = os.path.join(home.root, FONT)
    check(os.path.isfile(font), "the font was not unpacked")
    with open(font, "rb") as f:
        check(f.read() == font_bytes, "the unpacked font differs from the archive's")
    check(mode_of(font) == 0o644, "the font did not get the archive's mode")
    calls = read_text(s.fc_cache_calls).splitlines() if os.path.exists(s.fc_cache_calls) else []
    check(["-f", os.path.join(home.root, ".fonts")] in [c.split("\0")[:-1] for c in calls],
          "fc-cache did not run on the fonts folder: %r" % calls)

    # The log: one header, one line per received file.
    lines = home.log_lines()
    check(len(lines) == 1 + len(MANDATORY), "unexpected log:\n" + "\n".join(lines))
    header = HEADER.match(lines[0])
    check(header and header.group(1) == server_label, "unexpected log header: " + lines[0])
    check(sorted(received_names(lines[1:])) == sorted(MANDATORY.values()),
          "unexpected received-file lines:\n" + "\n".join(lines[1:]))
    for line in lines[1:]:
        m = RECEIVED.match(line)
        name = [k for k, v in MANDATORY.items() if v == m.group(1).rstrip(" ")][0]
        check(int(m.group(3)) == os.path.getsize(os.path.join(served, name)),
              "wrong size in: " + line)


def check_requests(targets, prefix, fetched):
    """The file-list request, then one download per fetched served name,
    all with the same client identifier."""
    check(targets, "the server saw no request")
    m = re.match("^" + re.escape(prefix) + r"ClientFiles\?LicGUID=(" + CLIENT_ID + ")&Platform=linux&Version="
                 + re.escape(VERSION) + "$", targets[0])
    check(m, "unexpected file-list request: " + targets[0])
    client = m.group(1)
    names = []
    for target in targets[1:]:
        d = re.match("^" + re.escape(prefix) + r"downloadFile\?LicGUID=" + re.escape(client)
                     + r"&ArchTypes=zip&FileName=(.*)$", target)
        check(d, "unexpected download request: " + target)
        names.append(d.group(1))
    expected = sorted(n.replace("/", "%2f") for n in fetched)
    check(sorted(names) == expected, "downloads %s, expected %s" % (sorted(names), expected))
    return client


def first_and_second_run(s, address, server, prefix, server_label, ini=None, **env):
    """The first run installs everything and starts the product with the
    updater's arguments; the second fetches nothing and starts it at once.
    ini: the settings file's text, when more than the address."""
    served = s.served
    home = s.new_home()
    program = s.distribution(ini or settings(address))
    args = ["--alpha", "beta gamma", "ünï"]
    s.run_updater(home, program, args, **env)
    check(s.wait_product(home) == [program, *args, "-pelmrun"],
          "the product got %s" % home.product_args())
    check_fresh_install(s, home, served, program, server_label)
    first = server.requests()
    first_client = check_requests(first, prefix, MANDATORY.keys())

    home.forget_product_start()
    log_before = home.log_lines()
    started = time.monotonic()
    s.run_updater(home, program, ["again"], **env)
    check(s.wait_product(home) == [program, "again", "-pelmrun"], "the second run's product got %s"
          % home.product_args())
    second = server.requests()[len(first):]
    check(len(second) == 1, "the second run sent %s" % second)
    check(check_requests(second, prefix, []) != first_client, "the client identifier was reused")
    check(home.log_lines() == log_before, "the second run logged: %s" % home.log_lines()[len(log_before):])
    check(time.monotonic() - started < 20, "the second run took too long")
    return home, program


def basic_value(user, password):
    """Proxy credentials as the Basic header and the Secret Service carry them."""
    return base64.b64encode((user + ":" + password).encode()).decode()


def proxied_requests(proxy_log, address):
    """The requests for the update server at address that tinyproxy noted."""
    return [l for l in read_text(proxy_log).splitlines() if "GET http://%s/project~" % address in l]


def check_no_credentials(stored, user, password):
    """The settings file never holds the proxy credentials, in any form."""
    check("params" not in stored and basic_value(user, password) not in stored and password not in stored,
          "credentials in the settings file:\n" + stored)


# -- cases -------------------------------------------------------------------


def case_plain(s):
    """localhost:PORT, plain HTTP; then the choice rules on a third run."""
    server = s.start_server(s.served)
    home, program = first_and_second_run(s, "localhost:%d" % server.port, server, "/project~",
                                         "localhost:%d" % server.port)

    # The user edits the product's settings, a data file gets damaged, an
    # optional file was installed some other way: only the data file and
    # the optional file are fetched; the settings file stays the user's.
    with open(home.path("pelmora.ini"), "a") as f:
        f.write("user=mine\n")
    user_settings = read_text(home.path("pelmora.ini"))
    with open(home.path("catalog.dat"), "r+b") as f:
        f.write(b"damaged")
    with open(home.path("manual.txt"), "w") as f:
        f.write("old manual\n")
    before = len(server.requests())
    log_before = home.log_lines()
    home.forget_product_start()
    s.run_updater(home, program)
    s.wait_product(home)
    check_requests(server.requests()[before:], "/project~", ["data/catalog.dat", "manual.txt"])
    check(read_text(home.path("pelmora.ini")) == user_settings, "the user's settings file was replaced")
    check(sha1(home.path("catalog.dat")) == sha1(os.path.join(s.served, "data/catalog.dat")),
          "the damaged file was not restored")
    check(read_text(home.path("manual.txt")) == read_text(os.path.join(s.served, "manual.txt")),
          "the installed optional file was not refreshed")
    new_lines = home.log_lines()[len(log_before):]
    check(len(new_lines) == 3 and HEADER.match(new_lines[0])
          and sorted(received_names(new_lines[1:])) == ["catalog.dat", "manual.txt"],
          "unexpected log of the third run:\n" + "\n".join(new_lines))


def case_url_path(s):
    """http://127.0.0.1:PORT/some/path; then a start through the URL-handler
    entry's command line."""
    server = s.start_server(s.served)
    home, _ = first_and_second_run(s, "http://127.0.0.1:%d/some/path" % server.port, server,
                                   "/some/path~project/", "127.0.0.1:%d" % server.port)

    # What the desktop runs for pelmora://x: the entry's Exec line.
    exec_line = [l for l in read_text(home.url_entry).splitlines() if l.startswith("Exec=")][0]
    command = [("pelmora://x" if word == "%u" else word) for word in shlex.split(exec_line[5:])]
    check(command == [home.path("pelmrun"), "-saml2", "pelmora://x"], "unexpected Exec: " + exec_line)
    installed_before = os.stat(home.path("pelmrun")).st_mtime_ns
    before = len(server.requests())
    home.forget_product_start()
    s.run_updater(home, command[0], command[1:])
    check(s.wait_product(home) == command + ["-pelmrun"], "the product got %s" % home.product_args())
    check(len(server.requests()) == before + 1, "the URL-handler start fetched files")
    check(os.stat(home.path("pelmrun")).st_mtime_ns == installed_before,
          "the installed copy replaced itself")


def case_tls(s):
    """https://localhost:PORT with a test authority in SSL_CERT_FILE; an
    untrusted chain and a wrong host name are refused."""
    ca, chain, key = s.make_ca("localhost")
    server = s.start_server(s.served, cert=chain, key=key)

    def refused(address, env, what, reason):
        home = s.new_home()
        program = s.distribution(settings(address))
        process = s.start_updater(home, program, **env)
        dialog = s.wait_window(SETTINGS_TITLE, process)
        s.press(dialog, "Escape")
        box = s.wait_message_box(process)
        s.press(box, "Return")
        s.finish(process)
        text = "\n".join(home.log_lines())
        check(text == SERVER_ERROR + reason, "%s: the log holds %r" % (what, text))
        check(not os.path.exists(home.product), "%s: files were installed" % what)

    refused("https://localhost:%d" % server.port, {}, "untrusted authority", UNKNOWN_AUTHORITY)
    check(not any("downloadFile" in t or "ClientFiles" in t for t in server.requests()),
          "a request passed an untrusted TLS connection")
    refused("https://127.0.0.1:%d" % server.port, {"SSL_CERT_FILE": ca}, "wrong host name", WRONG_HOST)
    check(not server.requests(), "a request passed a TLS connection to the wrong host")

    first_and_second_run(s, "https://localhost:%d" % server.port, server, "/project~",
                         "localhost:%d" % server.port, SSL_CERT_FILE=ca)


def case_proxy(s):
    """Plain HTTP through tinyproxy with Basic credentials: the first run
    asks for them (the proxy refuses without), the dialog puts them in the
    Secret Service, the next run takes them from there."""
    user, password = "pelm", "proxy-pass-7"
    s.start_keyring()
    proxy_port, proxy_log = s.start_tinyproxy(user, password)
    server = s.start_server(s.served)
    address = "localhost:%d" % server.port
    program = s.distribution(settings(address, proxy={"enabled": "true",
                                                      "server": "127.0.0.1:%d" % proxy_port}))
    home = s.new_home()
    process = s.start_updater(home, program)
    dialog = s.wait_window(SETTINGS_TITLE, process)
    check(not server.requests(), "a request passed the proxy without credentials")
    s.answer_settings(dialog, user=user, password=password)
    s.finish(process, unattended=True)
    check(s.wait_product(home) == [program, "-pelmrun"], "the product got %s" % home.product_args())
    check_fresh_install(s, home, s.served, program, address, dialog_stored=True)
    check_requests(server.requests(), "/project~", MANDATORY.keys())
    # tinyproxy notes every request line, the refused first one too.
    proxied = proxied_requests(proxy_log, address)
    check(len(proxied) == 2 + len(MANDATORY), "tinyproxy saw %d requests" % len(proxied))

    basic = basic_value(user, password)
    lookup = subprocess.run(["secret-tool", "lookup", "settings-file", home.ini],
                            env=s.base_env(), capture_output=True, text=True, timeout=15)
    check(lookup.stdout.strip() == basic, "the Secret Service holds %r" % lookup.stdout)
    stored = read_text(home.ini)
    check_no_credentials(stored, user, password)

    # The credentials now come from the Secret Service alone.
    home.forget_product_start()
    s.run_updater(home, home.path("pelmrun"))
    s.wait_product(home)
    check(len(server.requests()) == 2 + len(MANDATORY), "the second run fetched files")
    proxied = proxied_requests(proxy_log, address)
    check(len(proxied) == 3 + len(MANDATORY), "the second run did not go through the proxy")


def case_bus_gone(s):
    """The session bus and the Secret Service end while the settings dialog
    is open. OK keeps the program alive: the typed address and credentials
    serve the retried request and this run, the settings file gets the
    address but never the credentials, the store's failure is not logged,
    and the program ends normally."""
    user, password = "pelm", "bus-gone-5"
    s.start_keyring()
    proxy_port, proxy_log = s.start_tinyproxy(user, password)
    server = s.start_server(s.served)
    address = "localhost:%d" % server.port
    # A first address that would not do either: only the typed one reaches
    # the server.
    program = s.distribution(settings("localhost:%d" % free_port(),
                                      proxy={"enabled": "true", "server": "127.0.0.1:%d" % proxy_port}))
    home = s.new_home()
    process = s.start_updater(home, program)
    dialog = s.wait_window(SETTINGS_TITLE, process)
    s.end_bus()
    s.answer_settings(dialog, address=address, user=user, password=password)
    s.finish(process, unattended=True)
    check(s.wait_product(home) == [program, "-pelmrun"], "the product got %s" % home.product_args())
    check_fresh_install(s, home, s.served, program, address, dialog_stored=True)
    check_requests(server.requests(), "/project~", MANDATORY.keys())
    # The file list and every download went through the proxy to the typed
    # address, with the typed credentials.
    proxied = proxied_requests(proxy_log, address)
    check(len(proxied) == 1 + len(MANDATORY), "tinyproxy saw %d requests to the typed address"
          % len(proxied))

    stored = read_text(home.ini)
    check("address=localhost\n" in stored and "port=%d\n" % server.port in stored,
          "the dialog stored:\n" + stored)
    check_no_credentials(stored, user, password)


def case_proxy_tls(s):
    """https through tinyproxy with Basic credentials: a CONNECT tunnel, the
    server's certificate checked inside it. An unknown authority is refused;
    with the test authority trusted everything installs."""
    user, password = "pelm", "tunnel-pass-3"
    ca, chain, key = s.make_ca("localhost")
    server = s.start_server(s.served, cert=chain, key=key)
    proxy_port, proxy_log = s.start_tinyproxy(user, password, connect_port=server.port)
    basic = basic_value(user, password)
    address = "https://localhost:%d" % server.port
    proxy = {"enabled": "true", "server": "127.0.0.1:%d" % proxy_port, "params": basic}

    home = s.new_home()
    program = s.distribution(settings(address, proxy=proxy))
    process = s.start_updater(home, program)
    dialog = s.wait_window(SETTINGS_TITLE, process)
    s.press(dialog, "Escape")
    box = s.wait_message_box(process)
    s.press(box, "Return")
    s.finish(process)
    check(home.log_lines() == [SERVER_ERROR + UNKNOWN_AUTHORITY], "the log holds %r" % home.log_lines())
    check(not server.requests(), "a request passed an untrusted tunnel")

    first_and_second_run(s, address, server, "/project~", "localhost:%d" % server.port,
                         ini=settings(address, proxy=proxy), SSL_CERT_FILE=ca)
    lines = read_text(proxy_log).splitlines()
    tunnels = [l for l in lines if "CONNECT localhost:%d" % server.port in l]
    check(len(tunnels) >= 1 + 1 + len(MANDATORY) + 1, "tinyproxy opened %d tunnels" % len(tunnels))
    check(not [l for l in lines if "GET http" in l], "a request went to the proxy in clear")


def case_silent_cancel(s):
    """A server that accepts and never answers: the window appears while the
    file list is awaited, and its cancel button ends the run at once, with
    no dialog and no box. "While" and "at once" are judged against the 60 s
    the wait would take: a loaded machine may be slow by seconds, never by
    the wait itself."""
    port, accepted = s.start_silent_server()
    home = s.new_home()
    program = s.distribution(settings("localhost:%d" % port))
    started = time.monotonic()
    process = s.start_updater(home, program)
    window = s.wait_progress_window(process, timeout=WAIT_SECONDS / 2)
    shown_after = time.monotonic() - started
    check(accepted, "the updater did not connect")
    check(shown_after < WAIT_SECONDS / 2, "the window appeared only after %.1f s" % shown_after)
    s.click(window, CANCEL_BUTTON)
    clicked = time.monotonic()
    s.finish(process, timeout=WAIT_SECONDS / 2, unattended=True)
    check(time.monotonic() - clicked < WAIT_SECONDS / 3, "the run ended %.1f s after the cancel"
          % (time.monotonic() - clicked))
    check(home.log_lines() == [], "the cancelled run logged %r" % home.log_lines())
    check(not os.path.exists(home.product), "a product was installed")


def case_settings_dialog(s):
    """An unreachable server opens the settings dialog; the right address
    typed into it completes the run and is kept for the next start."""
    server = s.start_server(s.served)
    home = s.new_home()
    program = s.distribution(settings("localhost:%d" % free_port()))
    process = s.start_updater(home, program, ["x"])
    dialog = s.wait_window(SETTINGS_TITLE, process)
    s.answer_settings(dialog, address="localhost:%d" % server.port)
    s.finish(process, unattended=True)
    check(s.wait_product(home) == [program, "x", "-pelmrun"], "the product got %s" % home.product_args())
    check_requests(server.requests(), "/project~", MANDATORY.keys())
    stored = read_text(home.ini)
    check("address=localhost\n" in stored and "port=%d\n" % server.port in stored,
          "the dialog stored:\n" + stored)

    # The installed copy reads what the dialog stored.
    home.forget_product_start()
    s.run_updater(home, home.path("pelmrun"))
    check(s.wait_product(home) == [home.path("pelmrun"), "-pelmrun"], "the product got %s"
          % home.product_args())
    check(len(server.requests()) == 2 + len(MANDATORY), "the installed copy fetched files")


def case_question(s):
    """An incomplete run with the product installed asks whether to start
    the installed version: Yes starts it, No does not."""
    server = s.start_server(s.served)
    home = s.new_home()
    program = s.distribution(settings("localhost:%d" % server.port))
    s.run_updater(home, program)
    s.wait_product(home)
    log_before = home.log_lines()

    s.distribution(settings("localhost:%d" % free_port()))
    for key, starts in (("Return", True), ("Escape", False)):
        home.forget_product_start()
        process = s.start_updater(home, program, ["y"])
        dialog = s.wait_window(SETTINGS_TITLE, process)
        s.press(dialog, "Escape")
        box = s.wait_message_box(process)
        s.press(box, key)
        s.finish(process)
        if starts:
            check(s.wait_product(home) == [program, "y", "-pelmrun"], "the product got %s"
                  % home.product_args())
        else:
            time.sleep(1)  # a started product would have recorded by now
            check(not os.path.exists(home.record), "the product started after No")
    check(home.log_lines() == log_before, "the question runs logged something")


def case_read_only_install(s):
    """An install folder that is up to date and that the user cannot write:
    the installed copy asks the server, fetches nothing and starts the
    product without a word, as it does when the folder is writable."""
    server = s.start_server(s.served)
    home = s.new_home()
    program = s.distribution(settings("localhost:%d" % server.port))
    s.run_updater(home, program)
    s.wait_product(home)
    home.forget_product_start()
    before = len(server.requests())
    log_before = home.log_lines()

    os.chmod(home.install, 0o555)
    try:
        process = s.start_updater(home, home.path("pelmrun"), ["ro"], ordinary_access=True)
        s.finish(process, unattended=True)
        args = s.wait_product_output(process)
        # The product could not write its record there either: the folder
        # really was read-only for the run.
        check(not os.path.exists(home.record), "the install folder was writable after all")
    finally:
        os.chmod(home.install, 0o755)
    check(args == [home.path("pelmrun"), "ro", "-pelmrun"], "the product got %s" % args)
    check(len(server.requests()) == before + 1, "the up-to-date run sent %s" % server.requests()[before:])
    check(home.log_lines() == log_before, "the run logged: %s" % home.log_lines()[len(log_before):])


def case_no_product(s):
    """A complete run that installs no product reports it and logs it."""
    served = s.served_folder("served-without-product", product=False)
    server = s.start_server(served)
    home = s.new_home()
    program = s.distribution(settings("localhost:%d" % server.port))
    process = s.start_updater(home, program)
    box = s.wait_message_box(process)
    s.press(box, "Return")
    s.finish(process)
    check(home.log_lines()[-1:] == [NO_PRODUCT], "the log ends with %s" % home.log_lines()[-1:])
    check(os.path.isfile(home.path("catalog.dat")), "the other files were not installed")
    check(not os.path.exists(home.record), "a product started")


def case_fonts_killed(s):
    """The updater is killed while it unpacks the fonts archive: the archive
    was not installed yet, so the next run fetches and unpacks it again and
    removes the partial file the killed one left."""
    served = s.served_folder("served-large-fonts", fonts=False)
    names = [".fonts/large%d.ttf" % i for i in range(4)]
    with zipfile.ZipFile(os.path.join(served, "fonts.zip"), "w", zipfile.ZIP_STORED) as z:
        for name in names:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            z.writestr(info, bytes(16 << 20))
    server = s.start_server(served)
    home = s.new_home()
    fonts = os.path.join(home.root, ".fonts")
    os.makedirs(fonts)
    program = s.distribution(settings("localhost:%d" % server.port))
    process = s.start_updater(home, program)

    def temporary_files():
        return [n for n in os.listdir(fonts) if n.startswith(".pelmrun")]

    def unpacking():
        check(process.poll() is None, "the updater ended before it unpacked the fonts")
        return temporary_files()
    wait_until(unpacking, 60, "the fonts to be written", step=0.001)
    # Held still where it was, to look; 64 MiB cannot have been written since.
    os.kill(process.pid, signal.SIGSTOP)
    check(not os.path.exists(home.path("fonts.zip")), "the fonts archive was installed before it was unpacked")
    os.kill(process.pid, signal.SIGTERM)
    os.kill(process.pid, signal.SIGCONT)
    process.wait(10)
    check(temporary_files(), "the killed run left nothing behind to clean up")

    s.run_updater(home, program)
    s.wait_product(home)
    check(temporary_files() == [], "left in the fonts folder: %s" % temporary_files())
    for name in names:
        path = os.path.join(home.root, name)
        check(os.path.isfile(path) and os.path.getsize(path) == 16 << 20, "%s was not unpacked" % name)
    check(sha1(home.path("fonts.zip")) == sha1(os.path.join(served, "fonts.zip")),
          "the fonts archive is not installed")
    check(len([t for t in server.requests() if t.endswith("FileName=fonts.zip")]) == 2,
          "the fonts archive was not fetched again")


def end_display_while(s, settings_text, in_phase, phase, **env):
    """Ends the X server while the updater waits in one phase of a run: it
    must end with status 1, as Qt ends it when its display goes, and not
    crash on the way out. in_phase() tells when the run has reached the
    phase; the progress window, shown while the run waits, says the wait
    serves the events that bring the news."""
    home = s.new_home()
    program = s.distribution(settings_text)
    started = time.monotonic()
    process = s.start_updater(home, program, **env)
    # Within the phase's 60 s wait, however slow a loaded machine starts.
    s.wait_progress_window(process, timeout=WAIT_SECONDS / 2)
    wait_until(in_phase, WAIT_SECONDS / 2 - (time.monotonic() - started), phase)
    s.stop_x()
    status = s.wait_exit(process, 20)
    output = read_text(process.output_path)
    check(status == 1, "the display ended during %s: the updater ended with status %d, not 1:\n%s"
          % (phase, status, output[-2000:]))
    check(not os.path.exists(home.product), "a product was installed")


def case_display_ends_list(s):
    """A server that accepts and never answers the file-list request."""
    port, accepted = s.start_silent_server()
    end_display_while(s, settings("localhost:%d" % port), lambda: accepted,
                      "the wait for the file list")


def case_display_ends_connect(s):
    """A connection attempt that is never answered."""
    port = s.start_black_hole()
    end_display_while(s, settings("127.0.0.1:%d" % port), lambda: True,
                      "a connection attempt")


def case_display_ends_handshake(s):
    """A TLS server that accepts and never answers the handshake."""
    ca, _, _ = s.make_ca("localhost")
    port, accepted = s.start_silent_server()
    end_display_while(s, settings("https://localhost:%d" % port), lambda: accepted,
                      "a TLS handshake", SSL_CERT_FILE=ca)


def case_display_ends_tunnel(s):
    """A proxy that accepts and never answers the request for a tunnel."""
    proxy_port, accepted = s.start_silent_server()
    end_display_while(s, settings("https://localhost:%d" % free_port(),
                                  proxy={"enabled": "true", "server": "127.0.0.1:%d" % proxy_port}),
                      lambda: accepted, "the wait for the proxy's tunnel")


def case_display_ends_download(s):
    """A download whose reply stops after its header and a few bytes."""
    server = s.start_server(s.served)
    port, stalled = s.start_stalling_link(server.port)
    end_display_while(s, settings("localhost:%d" % port), stalled.is_set, "a stalled download")


def case_display_ends_dialog(s):
    """The settings dialog open: the status the other phases are held to."""
    home = s.new_home()
    program = s.distribution(settings("localhost:%d" % free_port()))
    process = s.start_updater(home, program)
    s.wait_window(SETTINGS_TITLE, process)
    s.stop_x()
    status = s.wait_exit(process, 20)
    check(status == 1, "the display ended under the settings dialog: status %d, not 1:\n%s"
          % (status, read_text(process.output_path)[-2000:]))


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def add_arguments(parser):
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--fonts-zip", required=True)


def open_session(options):
    # The cases check the modes of what the updater writes.
    os.umask(0o022)
    return Session(os.path.abspath(options.bin_dir), os.path.abspath(options.fonts_zip))


def prepare(s, options):
    s.start_x()
    s.start_bus()
    s.served = s.served_folder()
    s.fc_cache_calls = s.record_tool("fc-cache")
    return s


if __name__ == "__main__":
    sys.exit(main(CASES, open_session, prepare, add_arguments))
