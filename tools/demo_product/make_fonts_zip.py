#!/usr/bin/env python3
"""Packs one font file into a fonts archive as the updater unpacks it:
entries relative to the home folder, under ".fonts/", with Unix modes.

    make_fonts_zip.py FONT OUT.zip

Entry times are fixed, so the same font always gives the same bytes (and the
same SHA-1 in the file list)."""
import os
import stat
import sys
import zipfile

FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    info.create_system = 3  # Unix, so that the mode below is read back
    info.external_attr = mode << 16
    return info


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_fonts_zip.py FONT OUT.zip")
    font, out = sys.argv[1], sys.argv[2]
    with open(font, "rb") as f:
        data = f.read()
    part = out + ".part"
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(entry(".fonts/", stat.S_IFDIR | 0o755), b"")
        z.writestr(entry(".fonts/" + os.path.basename(font), stat.S_IFREG | 0o644), data)
    os.replace(part, out)


if __name__ == "__main__":
    main()
