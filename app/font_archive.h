#pragma once

#include <QString>
#include <QtGlobal>

// Limits against a hostile fonts archive. Checked against what the file and
// its headers declare before anything is written, and again while
// inflating, whatever the headers claim.
//
// The largest font files (CJK families, colour emoji) are tens of MiB.
inline constexpr qint64 kMaxFontEntryBytes = qint64(64) << 20;
// A font set of several such families; more than this fills the user's disk
// with something that is not a font set.
inline constexpr qint64 kMaxFontArchiveBytes = qint64(256) << 20;
// A font set is hundreds of files; every entry costs walks through the file
// system when its destination is checked.
inline constexpr int kMaxFontArchiveEntries = 10000;
// An entry's name or a link's target: PATH_MAX, so no longer path can be made
// anyway, and ten thousand names cannot take gigabytes.
inline constexpr int kMaxFontNameBytes = 4096;
// The archive file itself: the data the limits above allow, and room for
// every entry's two headers with their names, extras and descriptor, and for
// the end record with its comment. libarchive reads the whole central
// directory before the first entry, so a larger file is refused unread.
inline constexpr qint64 kMaxFontArchiveFileBytes =
    kMaxFontArchiveBytes + qint64(kMaxFontArchiveEntries) * (2 * kMaxFontNameBytes + 1024) + (qint64(1) << 20);

// Unpacks a ZIP archive into a home folder: every folder first (those the
// entries name, their missing parents and the folders that hold links),
// then symbolic links, then files. Every entry is checked before the first
// byte is written: its name (not absolute, no ".." step, each part short
// enough for the file system), where it lands (links on the way followed,
// its own name not; never inside the install folder), where a link leads
// (HomePaths::link_leads_well: as it will be made and once all are made),
// and its sizes against the limits above; every file's data is inflated
// once and its length and CRC checked. Files are then written beside their
// destination and renamed into place only when their data are complete and
// their CRC matches. A link already there with the same target counts as
// made; another link or a file there is replaced the way files are, by a
// link entry or a file entry alike. A folder is never replaced, and nothing
// but a folder is made one, nor is anything that is neither file, folder
// nor link replaced: an archive that asks either is refused.
//
// Modes: a folder or file the unpack creates gets the entry's mode without
// group or others write and without set-id bits, a folder with its owner's
// read, write and search added; missing parents get 0755;
// an existing folder or file keeps its mode (a replaced file's, less group
// and others write).
class FontArchive {
public:
    enum class Outcome {
        // Every entry is in place, or the file is no ZIP archive at all
        // (nothing to unpack).
        Unpacked,
        // The archive itself is at fault (a limit, an escape, a damaged
        // entry, a file entry without its folder), asks what this home
        // cannot hold as it stands (a name too long for the file system, a
        // folder where a file stands or the other way round), or is
        // missing: unpacking it again cannot go otherwise.
        Refused,
        // The home folder took no more (disk full, an I/O error, no
        // permission): a later try may succeed.
        NotWritten,
    };

    FontArchive(const QString& home, const QString& install_folder);

    // A failure after the checks leaves the entries before it in place.
    [[nodiscard]] Outcome unpack(const QString& archive_path);

    // Why the last unpack failed, for tests and fuzzing; never shown.
    QString error() const { return error_; }

    // For tests and fuzzing: later unpacks end as a killed run would, right
    // after making this many folders, links and files (0: never).
    void stop_after(int changes) { stop_after_ = changes; }

private:
    QString home_;
    QString install_folder_;
    QString error_;
    int stop_after_ = 0;
};
