#!/usr/bin/env python3
"""A slow loopback link for the demo: accepts connections on a free port of
127.0.0.1 and relays each one to the target, passing the target's replies on
at no more than RATE bytes per second. On loopback a download ends in a
blink; through this link the progress window stays up long enough to be
seen.

    slow_link.py --target PORT --rate BYTES_PER_SECOND --port-file FILE

Runs until it is stopped."""

import argparse
import os
import socket
import threading
import time

CHUNK = 16384


def pump(src, dst, rate):
    started = time.monotonic()
    sent = 0
    try:
        while True:
            data = src.recv(CHUNK)
            if not data:
                break
            dst.sendall(data)
            sent += len(data)
            if rate:
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    finally:
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, target, rate):
    try:
        upstream = socket.create_connection(("127.0.0.1", target), timeout=10)
        upstream.settimeout(None)
    except OSError:
        client.close()
        return
    up = threading.Thread(target=pump, args=(client, upstream, 0), daemon=True)
    up.start()
    pump(upstream, client, rate)
    up.join(5)
    client.close()
    upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--rate", type=int, required=True)
    parser.add_argument("--port-file", required=True)
    options = parser.parse_args()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    part = options.port_file + ".part"
    with open(part, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.replace(part, options.port_file)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, options.target, options.rate), daemon=True).start()


if __name__ == "__main__":
    main()
