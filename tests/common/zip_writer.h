#pragma once

// ZIP archives for tests, written field by field as a Unix zip tool writes
// them (unix modes in the central records, names as given), so that a test
// can make any archive: honest ones, and hostile ones whose headers lie,
// whose data are damaged, or whose central directory runs to millions of
// records.

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

struct ZipEntry {
    enum class Kind { File, Folder, Link };

    Kind kind = Kind::File;
    QByteArray name;
    // A file's bytes; a link's target.
    QByteArray data;
    // Instead of `data`: a deflated file of this many zero bytes, made
    // without ever holding them (gigabytes take a few MiB).
    qint64 zeros = 0;
    bool deflated = false;
    // Permission bits; the kind's type bits are added.
    int mode = 0644;

    // Header fields that lie, in the local and the central header alike.
    std::optional<quint32> declared;  // uncompressed size
    std::optional<quint32> claimed;   // compressed size
    quint32 crc_xor = 0;
    // Damages the deflate data (eight bytes from the third on).
    bool corrupt = false;

    static ZipEntry file(const QByteArray& name, const QByteArray& data, bool deflated = false, int mode = 0644);
    static ZipEntry folder(const QByteArray& name, int mode = 0755);
    static ZipEntry link(const QByteArray& name, const QByteArray& target);
    static ZipEntry zeros_file(const QByteArray& name, qint64 count);

    ZipEntry declaring(quint32 size) const;
    ZipEntry claiming(quint32 size) const;
    ZipEntry with_crc_xor(quint32 bits) const;
    ZipEntry corrupted() const;
};

using ZipEntries = std::vector<ZipEntry>;
Q_DECLARE_METATYPE(ZipEntry)
Q_DECLARE_METATYPE(ZipEntries)

// How the archive ends.
struct ZipEnd {
    // Each entry's central record written this many times over.
    int central_copies = 1;
    // What the end record declares as the number of entries, when not the
    // number of central records.
    std::optional<quint64> declared_entries;
    // A zip64 end record and its locator before the plain one, which then
    // says 0xFFFF.
    bool zip64 = false;
    // Bytes that no entry holds, between the last entry and the central
    // directory (zeros; a hole in a file that write_zip writes).
    qint64 gap = 0;
};

QByteArray zip_archive(const ZipEntries& entries, const ZipEnd& end = {});
bool write_zip(const QString& path, const ZipEntries& entries, const ZipEnd& end = {});
