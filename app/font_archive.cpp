#include "app/font_archive.h"

#include "app/descriptor.h"

// libarchive reads the ZIP format (central directory, local headers, zip64,
// deflate, CRC) so that no hand-written archive code stays here: its
// seekable reader hands out each entry's data as a stream of bounded blocks
// and reports a bad CRC or a wrong size on the last one. What lands where,
// and with which mode, is this file's own policy; libarchive's own disk
// writer is not used, since it can neither keep entries out of the install
// folder nor hold a file back until its CRC has been checked.
#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinkHops = 40;
// How much libarchive reads from the archive file at a time.
constexpr size_t kReadBlock = 64 * 1024;
// Never set on anything the unpack writes: group or others write, set-id
// and sticky bits.
constexpr mode_t kForbiddenModeBits = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX;
// Folders the unpack makes without an entry naming them.
constexpr mode_t kParentFolderMode = 0755;

mode_t safe_mode(mode_t mode)
{
    return mode & 07777 & ~kForbiddenModeBits;
}

QByteArray native(const QStringList& parts)
{
    return QFile::encodeName(QLatin1Char('/') + parts.join(QLatin1Char('/')));
}

// Where an absolute path really leads: every symbolic link on the way is
// followed, the last component included (a link there, even a dangling one,
// is what an open for writing would follow); parts that do not exist yet are
// taken as they stand. False for a loop of links.
bool resolve(const QString& path, QStringList* out)
{
    QStringList todo = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList done;
    int hops = 0;
    while (!todo.isEmpty()) {
        const QString part = todo.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!done.isEmpty())
                done.removeLast();
            continue;
        }
        const QByteArray path_bytes = native(done + QStringList{part});
        struct stat st {};
        if (::lstat(path_bytes.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops)
                return false;
            char target[PATH_MAX];
            const ssize_t length = ::readlink(path_bytes.constData(), target, sizeof target);
            if (length < 0 || static_cast<size_t>(length) >= sizeof target)
                return false;
            const QString text = QFile::decodeName(QByteArray(target, static_cast<int>(length)));
            if (text.startsWith(QLatin1Char('/')))
                done.clear();
            todo = text.split(QLatin1Char('/'), Qt::SkipEmptyParts) + todo;
            continue;
        }
        done.append(part);
    }
    *out = done;
    return true;
}

// Compared component by component: /tmp/x/home-evil is not below /tmp/x/home.
bool is_within(const QStringList& path, const QStringList& folder)
{
    if (path.size() < folder.size())
        return false;
    for (int i = 0; i < folder.size(); ++i)
        if (path.at(i) != folder.at(i))
            return false;
    return true;
}

QStringList lexical_parts(const QString& path)
{
    return QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// A file beside its destination, removed unless it was renamed onto it.
class TempBeside {
public:
    explicit TempBeside(const QStringList& folder)
        : path_(native(folder) + "/.pelmrun-font.XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC))  // 0600
    {
    }
    ~TempBeside()
    {
        if (fd_.get() >= 0 && !renamed_)
            ::unlink(path_.constData());
    }
    TempBeside(const TempBeside&) = delete;
    TempBeside& operator=(const TempBeside&) = delete;

    int fd() const { return fd_.get(); }
    bool finish(mode_t mode) { return ::fchmod(fd_.get(), mode) == 0 && fd_.close(); }
    bool rename_onto(const QByteArray& target)
    {
        renamed_ = ::rename(path_.constData(), target.constData()) == 0;
        return renamed_;
    }

private:
    QByteArray path_;
    Descriptor fd_;
    bool renamed_ = false;
};

// libarchive hands out a name stored as UTF-8 in the locale's character set
// and refuses one it cannot convert: under a C locale every non-ASCII font
// name would fail the archive. A UTF-8 character type for this thread, while
// the archive is read, lets such names through as the bytes they are stored
// as; names stored without the UTF-8 mark pass unchanged either way.
class Utf8Names {
public:
    Utf8Names()
    {
        if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
            return;
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8_)
            old_ = uselocale(utf8_);
    }
    ~Utf8Names()
    {
        if (!utf8_)
            return;
        uselocale(old_);
        freelocale(utf8_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t utf8_ = static_cast<locale_t>(nullptr);
    locale_t old_ = static_cast<locale_t>(nullptr);
};

enum class Kind { Folder, Link, File };

struct Entry {
    QByteArray stored;  // the name as libarchive reports it, to match the passes
    QString path;       // relative to home
    Kind kind = Kind::File;
    mode_t mode = 0;
    qint64 size = 0;    // declared; files only
    QByteArray target;  // links only
};

class Unpacker {
public:
    Unpacker(const QString& home, const QString& install_folder, QString* error)
        : home_(home), error_(error)
    {
        home_ok_ = resolve(home_, &home_real_) && resolve(install_folder, &install_real_);
        home_lexical_ = lexical_parts(home_);
    }

    bool run(const QString& archive_path)
    {
        if (!home_ok_)
            return fail(QStringLiteral("home or install folder cannot be resolved"));
        // Not blocking on a FIFO put in the archive's place; anything but a
        // regular file is refused below.
        Descriptor file(::open(QFile::encodeName(archive_path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
            return fail(QStringLiteral("cannot open the archive: ") + QString::fromLocal8Bit(strerror(errno)));
        if (!S_ISREG(st.st_mode))
            return fail(QStringLiteral("the archive is not a regular file"));
        fd_ = file.get();

        bool not_zip = false;
        if (!read_headers(&not_zip)) {
            if (not_zip)
                error_->clear();  // nothing to unpack, as for an empty archive
            return not_zip;
        }

        // Everything is checked before the first byte is written.
        for (const Entry& entry : entries_)
            if (!acceptable(entry))
                return fail(QStringLiteral("entry refused: ") + entry.path);
        if (!check_data())
            return false;

        for (const Entry& entry : entries_)
            if (entry.kind == Kind::Folder && !make_folder(entry))
                return false;
        for (const Entry& entry : entries_)
            if (entry.kind == Kind::Link && !make_link(entry))
                return false;
        return write_files();
    }

private:
    bool fail(const QString& why)
    {
        *error_ = why;
        return false;
    }

    bool fail_archive(archive* a, const QString& what)
    {
        const char* text = archive_error_string(a);
        return fail(what + QStringLiteral(": ") + QString::fromLocal8Bit(text ? text : "unknown error"));
    }

    // A reader on the archive from its start; *not_zip when libarchive
    // recognises no ZIP archive in it.
    ArchivePtr open_reader(bool* not_zip = nullptr)
    {
        if (::lseek(fd_, 0, SEEK_SET) != 0) {
            fail(QStringLiteral("cannot rewind the archive"));
            return nullptr;
        }
        ArchivePtr a(archive_read_new());
        // The seekable reader goes by the central directory: an archive
        // without one is no ZIP archive, as before.
        if (!a || archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK) {
            fail(QStringLiteral("cannot make an archive reader"));
            return nullptr;
        }
        if (archive_read_open_fd(a.get(), fd_, kReadBlock) != ARCHIVE_OK) {
            // EILSEQ is libarchive's code for an unrecognised format
            // (ARCHIVE_ERRNO_FILE_FORMAT, not in its public header).
            if (not_zip)
                *not_zip = archive_errno(a.get()) == EILSEQ;
            fail_archive(a.get(), QStringLiteral("cannot read the archive"));
            return nullptr;
        }
        return a;
    }

    // The next entry's header; false at the end (with *end set) or on failure.
    bool next(archive* a, archive_entry** header, bool* end)
    {
        *end = false;
        const int result = archive_read_next_header(a, header);
        if (result == ARCHIVE_EOF) {
            *end = true;
            return false;
        }
        // A warning too: it means a name or link that could not be read as stored.
        if (result != ARCHIVE_OK)
            return fail_archive(a, QStringLiteral("bad entry header"));
        return true;
    }

    // Takes every header, checking kinds, counts and declared sizes.
    bool read_headers(bool* not_zip)
    {
        ArchivePtr a = open_reader(not_zip);
        if (!a)
            return false;
        qint64 total = 0;
        archive_entry* header = nullptr;
        bool end = false;
        while (next(a.get(), &header, &end)) {
            if (entries_.size() >= kMaxFontArchiveEntries)
                return fail(QStringLiteral("more than %1 entries").arg(kMaxFontArchiveEntries));
            Entry entry;
            const char* name = archive_entry_pathname(header);
            if (!name)
                return fail(QStringLiteral("entry without a name"));
            entry.stored = name;
            if (entry.stored.size() > kMaxFontNameBytes)
                return fail(QStringLiteral("entry name longer than %1 bytes").arg(kMaxFontNameBytes));
            entry.path = QFile::decodeName(entry.stored);
            entry.mode = archive_entry_perm(header);
            switch (archive_entry_filetype(header)) {
            case AE_IFDIR:
                entry.kind = Kind::Folder;
                break;
            case AE_IFLNK:
                entry.kind = Kind::Link;
                entry.target = archive_entry_symlink(header);
                if (entry.target.size() > kMaxFontNameBytes)
                    return fail(QStringLiteral("link target longer than %1 bytes").arg(kMaxFontNameBytes));
                break;
            case AE_IFREG:
                entry.kind = Kind::File;
                entry.size = archive_entry_size_is_set(header) ? archive_entry_size(header) : 0;
                if (entry.size < 0 || entry.size > kMaxFontEntryBytes)
                    return fail(QStringLiteral("entry declares %1 bytes: ").arg(entry.size) + entry.path);
                total += entry.size;
                if (total > kMaxFontArchiveBytes)
                    return fail(QStringLiteral("entries declare more than %1 bytes").arg(kMaxFontArchiveBytes));
                break;
            default:
                return fail(QStringLiteral("neither file, folder nor link: ") + entry.path);
            }
            entries_.append(entry);
        }
        return end;
    }

    // Walks the archive again, entry for entry with the first walk, calling
    // `file` for each file entry with the reader positioned at its data.
    bool for_each_file(const std::function<bool(archive*, const Entry&)>& file)
    {
        ArchivePtr a = open_reader();
        if (!a)
            return false;
        archive_entry* header = nullptr;
        bool end = false;
        int index = 0;
        while (next(a.get(), &header, &end)) {
            const char* name = archive_entry_pathname(header);
            if (index >= entries_.size() || !name || entries_.at(index).stored != name)
                return fail(QStringLiteral("the archive changed while it was read"));
            const Entry& entry = entries_.at(index++);
            if (entry.kind == Kind::File && !file(a.get(), entry))
                return false;
        }
        return end && index == entries_.size();
    }

    // The entry's data in blocks of libarchive's own size, never more than
    // it declared: inflating stops at the first byte beyond. True only when
    // exactly the declared length arrived and libarchive found the CRC right.
    bool read_data(archive* a, const Entry& entry, const std::function<bool(const char*, size_t)>& sink)
    {
        qint64 count = 0;
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int result = archive_read_data_block(a, &block, &size, &offset);
            if (result == ARCHIVE_EOF)
                break;
            // A warning here is a bad CRC or a wrong length on the last block.
            if (result != ARCHIVE_OK)
                return fail_archive(a, QStringLiteral("damaged entry ") + entry.path);
            if (offset != count || size > static_cast<size_t>(entry.size - count))
                return fail(QStringLiteral("entry holds more than it declares: ") + entry.path);
            count += static_cast<qint64>(size);
            if (size > 0 && !sink(static_cast<const char*>(block), size))
                return false;
        }
        if (count != entry.size)
            return fail(QStringLiteral("entry holds less than it declares: ") + entry.path);
        return true;
    }

    bool check_data()
    {
        return for_each_file([this](archive* a, const Entry& entry) {
            return read_data(a, entry, [](const char*, size_t) { return true; });
        });
    }

    QString destination(const Entry& entry) const { return home_ + QLatin1Char('/') + entry.path; }

    // The entry's folders, "." steps left out; a link's name is the last.
    static QStringList name_parts(const Entry& entry)
    {
        QStringList parts = entry.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.removeAll(QStringLiteral("."));
        return parts;
    }

    // Inside home after following every link, and not inside the install
    // folder, whose files the file list alone decides.
    bool lands_well(const QStringList& real) const
    {
        return is_within(real, home_real_) && !is_within(real, install_real_);
    }

    // The entry's own name: not absolute, no parent step, no NUL byte.
    static bool name_allowed(const QString& path)
    {
        if (path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
            return false;
        return !path.split(QLatin1Char('/')).contains(QLatin1String(".."));
    }

    // Where the entry lands, and for a link where it points, judged against
    // the file system as it is now, links already there included. Run once
    // for all entries before writing and again before each write, since
    // links the archive itself makes change where later entries land.
    bool acceptable(const Entry& entry, QStringList* real = nullptr) const
    {
        if (!name_allowed(entry.path))
            return false;
        if (entry.kind != Kind::Link) {
            QStringList landing;
            if (!resolve(destination(entry), &landing) || !lands_well(landing))
                return false;
            if (real)
                *real = landing;
            return true;
        }
        // A link is made in its folder without following its own name.
        QStringList parts = name_parts(entry);
        const QString name = parts.isEmpty() ? QString() : parts.takeLast();
        const QString holder = home_ + QLatin1Char('/') + parts.join(QLatin1Char('/'));
        QStringList holder_real;
        if (!resolve(holder, &holder_real) || !lands_well(holder_real + QStringList{name}))
            return false;
        if (real)
            *real = holder_real;
        const QString target = QFile::decodeName(entry.target);
        if (target.isEmpty())
            return true;  // refused when the link is made
        const bool absolute = target.startsWith(QLatin1Char('/'));
        const QString lexical = absolute ? target : holder + QLatin1Char('/') + target;
        if (!is_within(lexical_parts(lexical), home_lexical_))
            return false;
        const QString physical =
            absolute ? target : QLatin1Char('/') + holder_real.join(QLatin1Char('/')) + QLatin1Char('/') + target;
        QStringList target_real;
        return resolve(physical, &target_real) && lands_well(target_real);
    }

    // Makes every missing folder of `real` below home. Only folders made by
    // this unpack get a mode: `mode` for the last, kParentFolderMode for the
    // others; an existing folder keeps its own.
    bool make_folders(const QStringList& real, mode_t mode)
    {
        for (int length = home_real_.size() + 1; length <= real.size(); ++length) {
            const QStringList parts = real.mid(0, length);
            const QByteArray path = native(parts);
            const bool last = length == real.size();
            struct stat st {};
            if (::lstat(path.constData(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return fail(QStringLiteral("not a folder: ") + QFile::decodeName(path));
                if (last && made_.contains(path) && ::chmod(path.constData(), mode) != 0)
                    return fail(QStringLiteral("cannot set the mode of ") + QFile::decodeName(path));
                continue;
            }
            // Owner-only until its mode is set, so it is never wider on the way.
            if (::mkdir(path.constData(), 0700) != 0)
                return fail(QStringLiteral("cannot make ") + QFile::decodeName(path));
            made_.insert(path);
            if (::chmod(path.constData(), last ? mode : kParentFolderMode) != 0)
                return fail(QStringLiteral("cannot set the mode of ") + QFile::decodeName(path));
        }
        return true;
    }

    bool make_folder(const Entry& entry)
    {
        QStringList real;
        if (!acceptable(entry, &real))
            return fail(QStringLiteral("entry refused: ") + entry.path);
        return make_folders(real, safe_mode(entry.mode));
    }

    bool make_link(const Entry& entry)
    {
        if (entry.target.isEmpty())
            return fail(QStringLiteral("link without a target: ") + entry.path);
        QStringList holder;
        if (!acceptable(entry, &holder))
            return fail(QStringLiteral("entry refused: ") + entry.path);
        (void)make_folders(holder, kParentFolderMode);
        if (!acceptable(entry, &holder))
            return fail(QStringLiteral("entry refused: ") + entry.path);
        const QStringList parts = name_parts(entry);
        const QString name = parts.isEmpty() ? QString() : parts.last();
        const QByteArray path = native(holder + QStringList{name});
        if (name.isEmpty() || ::symlink(entry.target.constData(), path.constData()) != 0)
            return fail(QStringLiteral("cannot make the link ") + entry.path);
        return true;
    }

    // Written beside its destination and renamed onto it only when all its
    // data arrived with the right CRC: a damaged entry never replaces a file.
    bool write_file(archive* a, const Entry& entry)
    {
        QStringList real;
        if (!acceptable(entry, &real) || real.size() <= home_real_.size())
            return fail(QStringLiteral("entry refused: ") + entry.path);
        const QByteArray target = native(real);
        struct stat st {};
        const bool exists = ::lstat(target.constData(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode))
            return fail(QStringLiteral("not a file: ") + entry.path);
        // A file that is there keeps its own mode.
        const mode_t mode = safe_mode(exists ? st.st_mode : entry.mode);

        TempBeside temp(real.mid(0, real.size() - 1));
        if (temp.fd() < 0)
            return fail(QStringLiteral("cannot write beside ") + entry.path);
        const bool written = read_data(a, entry, [this, &temp, &entry](const char* data, size_t size) {
            while (size > 0) {
                const ssize_t done = ::write(temp.fd(), data, size);
                if (done < 0 && errno == EINTR)
                    continue;
                if (done <= 0)
                    return fail(QStringLiteral("cannot write ") + entry.path);
                data += done;
                size -= static_cast<size_t>(done);
            }
            return true;
        });
        if (!written)
            return false;
        if (!temp.finish(mode))
            return fail(QStringLiteral("cannot finish ") + entry.path);
        if (!temp.rename_onto(target))
            return fail(QStringLiteral("cannot put in place ") + entry.path);
        return true;
    }

    bool write_files()
    {
        return for_each_file([this](archive* a, const Entry& entry) { return write_file(a, entry); });
    }

    QString home_;
    QStringList home_real_;
    QStringList home_lexical_;
    QStringList install_real_;
    bool home_ok_ = false;
    QString* error_;
    int fd_ = -1;
    QVector<Entry> entries_;
    QSet<QByteArray> made_;  // folders this unpack created
};

} // namespace

FontArchive::FontArchive(const QString& home, const QString& install_folder)
    : home_(home), install_folder_(install_folder)
{
}

bool FontArchive::unpack(const QString& archive_path)
{
    error_.clear();
    const Utf8Names utf8_names;
    Unpacker unpacker(home_, install_folder_, &error_);
    return unpacker.run(archive_path);
}
