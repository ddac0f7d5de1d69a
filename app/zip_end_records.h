#pragma once

#include <QtGlobal>

// What the end of a ZIP file declares, read by hand before libarchive opens
// it: libarchive reads the whole central directory when it opens an
// archive, so what it would read is bounded from these first.
//
//   end record       "PK\5\6", ..., entries (2 bytes at 10), ..., comment
//                    of at most 65535 bytes; in the last 22 + 65535 bytes
//   zip64 locator    "PK\6\7" just before the end record; the zip64 end
//                    record's offset (8 bytes at 8)
//   zip64 end record "PK\6\6", ..., entries (8 bytes at 32)
//   central record   "PK\1\2", one per entry

// The number of entries the end records declare: the largest any candidate
// in the file's tail declares, plain or behind a zip64 locator, so that no
// choice of libarchive's can see more. -1 when the file cannot be read.
qint64 declared_entries(int fd, qint64 size);

// How many central records the file can hold: every place their signature
// stands, stored data included. Counting stops past `limit`; -1 when the
// file cannot be read.
qint64 central_signatures(int fd, qint64 size, qint64 limit);
