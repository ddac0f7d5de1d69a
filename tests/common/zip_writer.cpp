/*
 * Writes ZIP archives byte by byte: for each entry a local header and its data, then a central
 * directory of records pointing back at those headers, then an optional zip64 end record with its
 * locator, then the plain end record. body_of gives each entry's stored bytes, CRC and true size,
 * and zip_parts lays out the headers, putting in any false sizes, CRC changes or damage the entry
 * asks for. The output is split into entries and tail: write_zip leaves the gap between them as a
 * hole by seeking, and zip_archive fills it with zeros in memory. All integers are written
 * little-endian.
 */
#include "tests/common/zip_writer.h"

#include <QFile>

#include <zlib.h>

namespace {

constexpr quint32 kLocalSignature = 0x04034b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr quint16 kVersion = 20;
constexpr quint16 kZip64Version = 45;
// The upper byte of "version made by" names Unix, so readers take the upper half of the external
// attributes as a Unix mode.
constexpr quint16 kMadeOnUnix = 3 << 8;
// General-purpose flag bit 11: the name is UTF-8.
constexpr quint16 kUtf8Names = 1 << 11;
constexpr quint16 kStored = 0;
constexpr quint16 kDeflated = 8;
// 1980-01-01 00:00, the earliest time the format knows.
constexpr quint16 kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr int kZeroBlock = 1 << 20;

void put16(QByteArray& out, quint16 v)
{
    out += char(v & 0xff);
    out += char(v >> 8);
}

void put32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

void put64(QByteArray& out, quint64 v)
{
    for (int i = 0; i < 8; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

// Raw deflate, as a zip entry holds it.
class Deflater {
public:
    // Negative window bits give raw deflate with no zlib header or trailer, which is what a ZIP
    // entry stores.
    Deflater() { deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // deflate is called again while it fills the whole 64 KiB buffer, since a full buffer can mean
    // more output is pending; Z_FULL_FLUSH byte-aligns the output and drops the history, and
    // Z_FINISH ends the stream.
    QByteArray add(const QByteArray& data, int flush)
    {
        QByteArray out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
        z_.avail_in = uInt(data.size());
        char room[64 * 1024];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(room);
            z_.avail_out = sizeof room;
            deflate(&z_, flush);
            out.append(room, int(sizeof room - z_.avail_out));
        } while (z_.avail_out == 0);
        return out;
    }

private:
    z_stream z_ {};
};

struct Body {
    QByteArray data;
    // The CRC and size are those of the uncompressed bytes.
    quint32 crc = 0;
    quint64 size = 0;
};

// After a full flush the compressor starts afresh, so each further block of
// zeros deflates to the same bytes: they are repeated, not recomputed.
Body deflated_zeros(qint64 count)
{
    Body body;
    const QByteArray block(kZeroBlock, '\0');
    const quint32 block_crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(block.constData()), kZeroBlock));
    Deflater deflater;
    QByteArray previous;
    bool steady = false;
    qint64 left = count;
    // Each output is compared with the one before until two are equal; from then on that block is
    // appended without deflating. For 2.5 MiB, two full blocks go through the loop and the last
    // 0.5 MiB is finished below, while crc32_combine merges each block's CRC without hashing the
    // zeros again.
    for (; left >= kZeroBlock; left -= kZeroBlock) {
        if (!steady) {
            const QByteArray made = deflater.add(block, Z_FULL_FLUSH);
            steady = made == previous;
            previous = made;
        }
        body.data += previous;
        body.crc = quint32(crc32_combine(body.crc, block_crc, kZeroBlock));
    }
    // left is below 1 MiB here, so it fits in int; a count under one block goes through this step
    // alone.
    const QByteArray rest(int(left), '\0');
    body.data += deflater.add(rest, Z_FINISH);
    body.crc = quint32(crc32(body.crc, reinterpret_cast<const Bytef*>(rest.constData()), uInt(rest.size())));
    body.size = quint64(count);
    return body;
}

Body body_of(const ZipEntry& e)
{
    // zeros takes precedence over data; a zero count falls through to the data.
    if (e.zeros > 0)
        return deflated_zeros(e.zeros);
    Body body;
    body.size = quint64(e.data.size());
    // The CRC and size are taken before compression, as the headers must describe the uncompressed
    // bytes.
    body.crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(e.data.constData()), uInt(e.data.size())));
    if (e.deflated) {
        Deflater deflater;
        body.data = deflater.add(e.data, Z_FINISH);
    } else {
        body.data = e.data;
    }
    return body;
}

quint32 type_bits(ZipEntry::Kind kind)
{
    // Unix file type bits, in octal, for directory, symbolic link and regular file.
    switch (kind) {
    case ZipEntry::Kind::Folder:
        return 0040000;
    case ZipEntry::Kind::Link:
        return 0120000;
    case ZipEntry::Kind::File:
        break;
    }
    return 0100000;
}

// Any byte at 0x80 or above sets the UTF-8 flag; names of plain ASCII get no flag.
bool is_ascii(const QByteArray& name)
{
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

ZipEntry ZipEntry::file(const QByteArray& name, const QByteArray& data, bool deflated, int mode)
{
    ZipEntry e;
    e.name = name;
    e.data = data;
    e.deflated = deflated;
    e.mode = mode;
    return e;
}

ZipEntry ZipEntry::folder(const QByteArray& name, int mode)
{
    ZipEntry e;
    e.kind = Kind::Folder;
    e.name = name;
    e.mode = mode;
    return e;
}

// The target is stored uncompressed as the entry's data.
ZipEntry ZipEntry::link(const QByteArray& name, const QByteArray& target)
{
    ZipEntry e;
    e.kind = Kind::Link;
    e.name = name;
    e.data = target;
    e.mode = 0777;
    return e;
}

ZipEntry ZipEntry::zeros_file(const QByteArray& name, qint64 count)
{
    ZipEntry e;
    e.name = name;
    e.zeros = count;
    e.deflated = true;
    return e;
}

// These return changed copies, so they chain, e.g. ZipEntry::file("a",
// "x").declaring(5).corrupted().
ZipEntry ZipEntry::declaring(quint32 size) const
{
    ZipEntry e = *this;
    e.declared = size;
    return e;
}

ZipEntry ZipEntry::claiming(quint32 size) const
{
    ZipEntry e = *this;
    e.claimed = size;
    return e;
}

ZipEntry ZipEntry::with_crc_xor(quint32 bits) const
{
    ZipEntry e = *this;
    e.crc_xor = bits;
    return e;
}

ZipEntry ZipEntry::corrupted() const
{
    ZipEntry e = *this;
    e.corrupt = true;
    return e;
}

namespace {

// The entries, and what follows them after `end.gap` bytes.
struct Parts {
    QByteArray entries;
    QByteArray tail;
};

Parts zip_parts(const ZipEntries& entries, const ZipEnd& end)
{
    QByteArray out;
    QByteArray central;
    quint64 records = 0;
    for (const ZipEntry& e : entries) {
        Body body = body_of(e);
        // The damage comes after the CRC was computed, so the CRC still describes the undamaged
        // content; data under 10 bytes gets fewer changes.
        if (e.corrupt)
            for (int i = 2; i < 10 && i < body.data.size(); ++i)
                body.data[i] = char(body.data[i] ^ 0x5a);
        const quint16 flags = is_ascii(e.name) ? 0 : kUtf8Names;
        const quint16 method = e.deflated ? kDeflated : kStored;
        const quint32 crc = body.crc ^ e.crc_xor;
        // A claimed or declared size replaces the true one in both headers; all sizes here are
        // 32-bit fields.
        const quint32 compressed = e.claimed.value_or(quint32(body.data.size()));
        const quint32 size = e.declared.value_or(quint32(body.size));
        // Offsets count from the archive's start, since the entries part comes first.
        const quint32 offset = quint32(out.size());

        put32(out, kLocalSignature);
        put16(out, kVersion);
        put16(out, flags);
        put16(out, method);
        // Modification time zero, i.e. midnight.
        put16(out, 0);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, compressed);
        put32(out, size);
        put16(out, quint16(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += body.data;

        QByteArray record;
        put32(record, kCentralSignature);
        put16(record, kMadeOnUnix | kVersion);
        put16(record, kVersion);
        put16(record, flags);
        put16(record, method);
        put16(record, 0);
        put16(record, kDosDate);
        put32(record, crc);
        put32(record, compressed);
        put32(record, size);
        put16(record, quint16(e.name.size()));
        put16(record, 0);
        put16(record, 0);
        put16(record, 0);
        put16(record, 0);
        // The upper 16 bits are the Unix type and permission bits, e.g. 0100644 for a plain file;
        // 0x10 in the low byte is the DOS directory attribute, set for folders.
        put32(record, ((type_bits(e.kind) | quint32(e.mode)) << 16) | (e.kind == ZipEntry::Kind::Folder ? 0x10 : 0));
        put32(record, offset);
        record += e.name;
        // Every copy points at the same local header, and records counts all copies, so
        // central_copies 0 leaves no records.
        for (int copy = 0; copy < end.central_copies; ++copy)
            central += record;
        records += quint64(end.central_copies);
    }
    Parts parts;
    parts.entries = out;
    // The central directory's offset includes the gap, so it points past the zeros or hole.
    const quint64 central_at = quint64(out.size() + end.gap);
    out = central;
    const quint64 declared = end.declared_entries.value_or(records);
    if (end.zip64) {
        const quint64 zip64_at = central_at + quint64(out.size());
        put32(out, kZip64EndSignature);
        // Size of the zip64 end record after its signature and this field, as the format defines
        // it.
        put64(out, 44);
        put16(out, kMadeOnUnix | kZip64Version);
        put16(out, kZip64Version);
        put32(out, 0);
        put32(out, 0);
        put64(out, declared);
        put64(out, declared);
        put64(out, quint64(central.size()));
        put64(out, central_at);
        put32(out, kZip64LocatorSignature);
        put32(out, 0);
        // The locator gives where the zip64 end record starts, on disk 0 of 1 disk in all.
        put64(out, zip64_at);
        put32(out, 1);
    }
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    // The 16-bit counts saturate, e.g. 70000 declared entries without zip64 are written as 0xFFFF;
    // with zip64, size and offset are also all ones so readers go to the zip64 record.
    const quint16 count = end.zip64 || declared > 0xffff ? quint16(0xffff) : quint16(declared);
    put16(out, count);
    put16(out, count);
    put32(out, end.zip64 ? 0xffffffffu : quint32(central.size()));
    put32(out, end.zip64 ? 0xffffffffu : quint32(central_at));
    put16(out, 0);
    parts.tail = out;
    return parts;
}

} // namespace

QByteArray zip_archive(const ZipEntries& entries, const ZipEnd& end)
{
    const Parts parts = zip_parts(entries, end);
    // The gap is built in memory, so it has to fit in an int here.
    return parts.entries + QByteArray(int(end.gap), '\0') + parts.tail;
}

bool write_zip(const QString& path, const ZipEntries& entries, const ZipEnd& end)
{
    const Parts parts = zip_parts(entries, end);
    QFile file(path);
    // Seeking past the written entries and writing the tail leaves the gap as a hole instead of
    // written zeros.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(parts.entries) == parts.entries.size() && file.seek(parts.entries.size() + end.gap)
        && file.write(parts.tail) == parts.tail.size();
}
