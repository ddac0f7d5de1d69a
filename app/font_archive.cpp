#include "app/font_archive.h"

#include "common/descriptor.h"
#include "app/home_paths.h"
#include "app/temp_file.h"
#include "app/zip_end_records.h"

// libarchive reads the ZIP format (central directory, local headers, zip64,
// deflate, CRC): its seekable reader hands out each entry's data as a stream
// of bounded blocks and reports a bad CRC or a wrong size on the last one.
// The one part read by hand is the file's end, to bound what libarchive
// reads when it opens the archive (zip_end_records.h). What lands where,
// and with which mode, is this file's own policy; libarchive's own disk
// writer is not used, since it can neither keep entries out of the install
// folder nor hold a file back until its CRC has been checked.
#include <archive.h>
#include <archive_entry.h>

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How much libarchive reads from the archive file at a time.
constexpr size_t kReadBlock = 64 * 1024;
// Never set on anything the unpack writes: group or others write, set-id
// and sticky bits.
constexpr mode_t kForbiddenModeBits = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX;
// Folders the unpack makes without an entry naming them.
constexpr mode_t kParentFolderMode = 0755;
// libarchive reads central records up to the end record, whatever that
// declares, and holds every one. Twice the entries allowed, since stored
// data may hold the record's signature by chance.
constexpr qint64 kMaxCentralRecords = 2 * qint64(kMaxFontArchiveEntries);

mode_t safe_mode(mode_t mode)
{
    return mode & 07777 & ~kForbiddenModeBits;
}

// A folder the unpack makes stays its owner's to read, write and search:
// its fonts go in after its mode is set, and later versions replace them.
mode_t folder_mode(mode_t mode)
{
    return safe_mode(mode) | S_IRWXU;
}

QString text(const std::string& bytes)
{
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

// What stands at a path that is neither file, folder nor link.
QString what_is(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("something that is no file");
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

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
    std::string name;   // relative to home, as stored
    Kind kind = Kind::File;
    mode_t mode = 0;
    qint64 size = 0;    // declared; files only
    std::string target; // links only
    // Where a folder or file lands; where a link itself is made.
    std::string real;
    // Links only: the folder that holds the link, as named and resolved.
    std::string holder;
    std::string holder_real;
};

using Outcome = FontArchive::Outcome;

class Unpacker {
public:
    Unpacker(const QString& home, const QString& install_folder, int stop_after, QString* error)
        : paths_(QFile::encodeName(home).toStdString(), QFile::encodeName(install_folder).toStdString())
        , error_(error)
        , stop_after_(stop_after)
    {
    }

    Outcome run(const QString& archive_path)
    {
        if (!paths_.valid())
            return refuse(QStringLiteral("home or install folder cannot be resolved"));
        const Descriptor file = open_regular(QFile::encodeName(archive_path));
        struct stat st {};
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
            return refuse(QStringLiteral("no regular file to open at the archive's place"));
        fd_ = file.get();
        if (!central_directory_bounded(st.st_size))
            return failure_;

        bool not_zip = false;
        if (!read_headers(&not_zip)) {
            if (!not_zip)
                return failure_;
            error_->clear();  // nothing to unpack, as for an empty archive
            return Outcome::Unpacked;
        }

        // Everything is checked before the first byte is written.
        if (!plan() || !check_data())
            return failure_;

        // Every folder the plan counts on is there before the first link:
        // a link judged to lead through a folder never leads through a
        // missing name, however the unpack ends.
        for (const Entry& entry : entries_)
            if (entry.kind == Kind::Folder && !make_folders(entry.real, folder_mode(entry.mode), true))
                return failure_;
        for (const Entry& entry : entries_)
            if (entry.kind == Kind::Link && !make_folders(entry.holder_real, kParentFolderMode, false))
                return failure_;
        remove_stale_temporaries();
        for (const Entry& entry : entries_)
            if (entry.kind == Kind::Link && !make_link(entry))
                return failure_;
        return write_files() ? Outcome::Unpacked : failure_;
    }

private:
    // The archive is at fault.
    Outcome refuse(const QString& why)
    {
        *error_ = why;
        failure_ = Outcome::Refused;
        return failure_;
    }
    bool fail(const QString& why)
    {
        refuse(why);
        return false;
    }
    // One more folder, link or file is in place; false when the unpack is
    // to stop here, as a killed run would.
    bool made_one()
    {
        if (++changes_ != stop_after_)
            return true;
        *error_ = QStringLiteral("stopped after %1 changes").arg(changes_);
        failure_ = Outcome::NotWritten;
        return false;
    }

    // The home folder is: disk full, no permission, something in the way;
    // unless the name is longer than the file system takes, which no later
    // try mends.
    bool fail_write(const QString& why)
    {
        *error_ = why + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
        failure_ = errno == ENAMETOOLONG ? Outcome::Refused : Outcome::NotWritten;
        return false;
    }
    bool fail_archive(archive* a, const QString& what)
    {
        const char* reason = archive_error_string(a);
        return fail(what + QStringLiteral(": ") + QString::fromLocal8Bit(reason ? reason : "unknown error"));
    }
    bool refuse_entry(const Entry& entry)
    {
        if (paths_.exhausted())
            return fail(QStringLiteral("its links take more than %1 bytes of lookups to follow")
                            .arg(HomePaths::kMaxLookupBytes));
        return fail(QStringLiteral("entry refused: ") + text(entry.name));
    }

    // libarchive reads the whole central directory when it opens the
    // archive, before any entry can be counted: what it would read is
    // bounded first, from the file's size, what its end records declare and
    // how many central records it can hold.
    bool central_directory_bounded(qint64 size)
    {
        if (size > kMaxFontArchiveFileBytes)
            return fail(QStringLiteral("the archive holds %1 bytes, more than %2").arg(size).arg(kMaxFontArchiveFileBytes));
        const qint64 declared = declared_entries(fd_, size);
        if (declared < 0)
            return fail(QStringLiteral("cannot read the archive's end"));
        if (declared > kMaxFontArchiveEntries)
            return fail(QStringLiteral("its end record declares %1 entries").arg(declared));
        const qint64 records = central_signatures(fd_, size, kMaxCentralRecords);
        if (records < 0)
            return fail(QStringLiteral("cannot read the archive"));
        if (records > kMaxCentralRecords)
            return fail(QStringLiteral("it holds more than %1 central records").arg(kMaxCentralRecords));
        return true;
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
            if (entries_.size() >= size_t(kMaxFontArchiveEntries))
                return fail(QStringLiteral("more than %1 entries").arg(kMaxFontArchiveEntries));
            Entry entry;
            const char* name = archive_entry_pathname(header);
            if (!name)
                return fail(QStringLiteral("entry without a name"));
            entry.name = name;
            if (entry.name.size() > size_t(kMaxFontNameBytes))
                return fail(QStringLiteral("entry name longer than %1 bytes").arg(kMaxFontNameBytes));
            entry.mode = archive_entry_perm(header);
            switch (archive_entry_filetype(header)) {
            case AE_IFDIR:
                entry.kind = Kind::Folder;
                break;
            case AE_IFLNK: {
                entry.kind = Kind::Link;
                const char* target = archive_entry_symlink(header);
                entry.target = target ? target : "";
                if (entry.target.size() > size_t(kMaxFontNameBytes))
                    return fail(QStringLiteral("link target longer than %1 bytes").arg(kMaxFontNameBytes));
                break;
            }
            case AE_IFREG:
                entry.kind = Kind::File;
                entry.size = archive_entry_size_is_set(header) ? archive_entry_size(header) : 0;
                if (entry.size < 0 || entry.size > kMaxFontEntryBytes)
                    return fail(QStringLiteral("entry declares %1 bytes: ").arg(entry.size) + text(entry.name));
                total += entry.size;
                if (total > kMaxFontArchiveBytes)
                    return fail(QStringLiteral("entries declare more than %1 bytes").arg(kMaxFontArchiveBytes));
                break;
            default:
                return fail(QStringLiteral("neither file, folder nor link: ") + text(entry.name));
            }
            entries_.push_back(std::move(entry));
        }
        return end;
    }

    // The entry's own name: not absolute, no parent step, no NUL byte.
    static bool name_allowed(const std::string& name)
    {
        if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos)
            return false;
        for (size_t start = 0; start <= name.size();) {
            const size_t end = std::min(name.find('/', start), name.size());
            if (name.compare(start, end - start, "..") == 0)
                return false;
            start = end + 1;
        }
        return true;
    }

    // Where every entry lands, against the home folder as it will be:
    // folders where they lead before the archive's links exist (they are
    // made first), each link where its folder leads once the links before
    // it are made, then every file where it leads once all links are made.
    // Every link is judged twice: as it will be made, after the links
    // before it and every folder, and once all links are made. Nothing is
    // written.
    bool plan()
    {
        for (const Entry& entry : entries_)
            if (!name_allowed(entry.name))
                return refuse_entry(entry);
        for (Entry& entry : entries_) {
            if (entry.kind != Kind::Folder)
                continue;
            if (!paths_.destination(entry.name, &entry.real))
                return refuse_entry(entry);
            if (!paths_.plan_folders(entry.real))
                return fail(QStringLiteral("something other than a folder stands where the folder goes: ")
                            + text(entry.name));
        }
        for (Entry& entry : entries_)
            if (entry.kind == Kind::Link && !plan_link(entry))
                return false;
        paths_.forget_links();
        for (const Entry& entry : entries_) {
            if (entry.kind != Kind::Link)
                continue;
            paths_.plan_link(entry.real, entry.target);
            if (!paths_.link_leads_well(entry.holder, entry.holder_real, entry.target))
                return refuse_entry(entry);
        }
        for (Entry& entry : entries_) {
            if (entry.kind == Kind::Link && !paths_.link_leads_well(entry.holder, entry.holder_real, entry.target))
                return refuse_entry(entry);
            if (entry.kind == Kind::File && !plan_file(entry))
                return false;
        }
        // A link's own place lies in its folder: one check covers both.
        for (const Entry& entry : entries_)
            if (!names_fit(entry.real))
                return false;
        return true;
    }

    // The entry's folder, as named and resolved, and its own name, which is
    // not followed: what is there is replaced.
    bool place(Entry& entry)
    {
        std::string folder = entry.name;
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        const size_t slash = folder.rfind('/');
        const std::string own = slash == std::string::npos ? folder : folder.substr(slash + 1);
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
        entry.holder = paths_.home() + '/' + folder;
        if (!paths_.destination(folder, &entry.holder_real))
            return refuse_entry(entry);
        if (own.empty() || own == ".") {
            // The folder itself.
            entry.real = entry.holder_real;
            return true;
        }
        entry.real = entry.holder_real + '/' + own;
        if (entry.real.size() >= PATH_MAX || !paths_.lands_well(entry.real))
            return refuse_entry(entry);
        return true;
    }

    bool plan_link(Entry& entry)
    {
        if (entry.target.empty())
            return fail(QStringLiteral("link without a target: ") + text(entry.name));
        if (!place(entry))
            return false;
        if (entry.real == entry.holder_real)
            return fail(QStringLiteral("link without a name: ") + text(entry.name));
        if (paths_.kind_at(entry.real) == HomePaths::Kind::Folder)
            return fail(QStringLiteral("a folder stands where the link goes: ") + text(entry.name));
        if (!paths_.plan_folders(entry.holder_real))
            return fail(QStringLiteral("something other than a folder stands where the link's folder goes: ")
                        + text(entry.name));
        paths_.plan_link(entry.real, entry.target);
        return true;
    }

    // A link there is replaced, as a file is; a folder, home itself
    // included, never is, nor anything that is no file.
    bool plan_file(Entry& entry)
    {
        if (!place(entry))
            return false;
        switch (paths_.kind_at(entry.real)) {
        case HomePaths::Kind::Folder:
            return fail(QStringLiteral("a folder stands where the file goes: ") + text(entry.name));
        case HomePaths::Kind::Other: {
            struct stat st {};
            const bool known = ::lstat(entry.real.c_str(), &st) == 0;
            return fail(QStringLiteral("%1 stands where the file goes: ").arg(what_is(known ? st.st_mode : 0))
                        + text(entry.name));
        }
        default:
            return true;
        }
    }

    // Whether every name that `real` adds below the nearest folder there is
    // fits the file system that folder is on: no later try makes a longer
    // one fit.
    bool names_fit(const std::string& real)
    {
        std::string folder = real;
        struct stat st {};
        while (folder.size() > 1 && (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            folder = parent_of(folder);
        if (folder.size() >= real.size())
            return true;
        long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (longest <= 0)
            longest = NAME_MAX;
        for (size_t start = folder == "/" ? 1 : folder.size() + 1; start < real.size();) {
            const size_t end = std::min(real.find('/', start), real.size());
            if (end - start > static_cast<size_t>(longest)) {
                errno = ENAMETOOLONG;
                return fail_write(QStringLiteral("cannot make ") + text(real));
            }
            start = end + 1;
        }
        return true;
    }

    static std::string parent_of(const std::string& real)
    {
        const size_t slash = real.rfind('/');
        return slash == 0 || slash == std::string::npos ? std::string("/") : real.substr(0, slash);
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
        size_t index = 0;
        while (next(a.get(), &header, &end)) {
            const char* name = archive_entry_pathname(header);
            if (index >= entries_.size() || !name || entries_[index].name != name)
                return fail(QStringLiteral("the archive changed while it was read"));
            const Entry& entry = entries_[index++];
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
                return fail_archive(a, QStringLiteral("damaged entry ") + text(entry.name));
            if (offset != count || size > static_cast<size_t>(entry.size - count))
                return fail(QStringLiteral("entry holds more than it declares: ") + text(entry.name));
            count += static_cast<qint64>(size);
            if (size > 0 && !sink(static_cast<const char*>(block), size))
                return false;
        }
        if (count != entry.size)
            return fail(QStringLiteral("entry holds less than it declares: ") + text(entry.name));
        return true;
    }

    bool check_data()
    {
        return for_each_file([this](archive* a, const Entry& entry) {
            return read_data(a, entry, [](const char*, size_t) { return true; });
        });
    }

    // Makes every missing folder of `real` below home. Only folders made by
    // this unpack get a mode: `mode` for the last, kParentFolderMode for the
    // others; an existing folder keeps its own, unless `entry`: a folder
    // entry gives its mode to a folder this unpack made as a parent before.
    bool make_folders(const std::string& real, mode_t mode, bool entry)
    {
        const std::string& home = paths_.home_real();
        for (size_t end = home.size() + 1; end <= real.size(); ++end) {
            if (end < real.size() && real[end] != '/')
                continue;
            const std::string path = real.substr(0, end);
            const bool last = end == real.size();
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) {
                    errno = ENOTDIR;
                    return fail_write(QStringLiteral("not a folder: ") + text(path));
                }
                if (entry && last && made_.contains(QByteArray::fromStdString(path)) && ::chmod(path.c_str(), mode) != 0)
                    return fail_write(QStringLiteral("cannot set the mode of ") + text(path));
                continue;
            }
            // Owner-only until its mode is set, so it is never wider on the way.
            if (::mkdir(path.c_str(), 0700) != 0) {
                // A second run unpacking beside this one made it first: it
                // sets the mode.
                if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    continue;
                return fail_write(QStringLiteral("cannot make ") + text(path));
            }
            made_.insert(QByteArray::fromStdString(path));
            if (::chmod(path.c_str(), last ? mode : kParentFolderMode) != 0)
                return fail_write(QStringLiteral("cannot set the mode of ") + text(path));
            if (!made_one())
                return false;
        }
        return true;
    }

    // A link already there with the same target counts as made, whoever
    // made it (a second run may be unpacking the same archive); another
    // link, or a file, there is replaced in one rename. Its folder is there.
    bool make_link(const Entry& entry)
    {
        const char* path = entry.real.c_str();
        struct stat st {};
        if (::lstat(path, &st) != 0) {
            if (::symlink(entry.target.c_str(), path) == 0)
                return made_one();
            if (errno != EEXIST || ::lstat(path, &st) != 0)
                return fail_write(QStringLiteral("cannot make the link ") + text(entry.name));
        }
        if (S_ISLNK(st.st_mode)) {
            std::string current(entry.target.size() + 1, '\0');
            const ssize_t length = ::readlink(path, current.data(), current.size());
            if (length >= 0 && static_cast<size_t>(length) == entry.target.size()
                && current.compare(0, entry.target.size(), entry.target) == 0)
                return made_one();
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return fail_write(QStringLiteral("cannot make the link ") + text(entry.name));
        }
        if (!put_link(QByteArray::fromStdString(entry.holder_real), QByteArray::fromStdString(entry.real),
                      QByteArray::fromStdString(entry.target)))
            return fail_write(QStringLiteral("cannot put in place the link ") + text(entry.name));
        return made_one();
    }

    // Written beside its destination and renamed onto it only when all its
    // data arrived with the right CRC: a damaged entry never replaces a file.
    bool write_file(archive* a, const Entry& entry)
    {
        const std::string folder = parent_of(entry.real);
        struct stat st {};
        // The archive names no folder for it, and none is there.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(QStringLiteral("no folder for ") + text(entry.name));
        const bool exists = ::lstat(entry.real.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return fail_write(QStringLiteral("not a file: ") + text(entry.name));
        }
        if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return fail(QStringLiteral("%1 stands where the file goes: ").arg(what_is(st.st_mode)) + text(entry.name));
        // A file that is there keeps its own mode; a link there is replaced.
        const mode_t mode = safe_mode(exists && S_ISREG(st.st_mode) ? st.st_mode : entry.mode);

        TempFile temp(QByteArray::fromStdString(folder));
        if (!temp.valid()) {
            errno = temp.error();
            return fail_write(QStringLiteral("cannot write beside ") + text(entry.name));
        }
        const bool written = read_data(a, entry, [this, &temp, &entry](const char* data, size_t size) {
            while (size > 0) {
                const ssize_t done = ::write(temp.fd(), data, size);
                if (done < 0 && errno == EINTR)
                    continue;
                if (done <= 0) {
                    if (done == 0)
                        errno = ENOSPC;
                    return fail_write(QStringLiteral("cannot write ") + text(entry.name));
                }
                data += done;
                size -= static_cast<size_t>(done);
            }
            return true;
        });
        if (!written)
            return false;
        if (!temp.set_mode(mode) || !temp.commit(QByteArray::fromStdString(entry.real)))
            return fail_write(QStringLiteral("cannot put in place ") + text(entry.name));
        return made_one();
    }

    // What an earlier run, killed while it wrote links or files here, left
    // behind.
    void remove_stale_temporaries()
    {
        QSet<QByteArray> folders;
        for (const Entry& entry : entries_)
            if (entry.kind != Kind::Folder)
                folders.insert(QByteArray::fromStdString(parent_of(entry.real)));
        for (const QByteArray& folder : folders)
            remove_stale_temp_files(folder);
    }

    bool write_files()
    {
        return for_each_file([this](archive* a, const Entry& entry) { return write_file(a, entry); });
    }

    HomePaths paths_;
    QString* error_;
    const int stop_after_;
    int changes_ = 0;
    Outcome failure_ = Outcome::Refused;
    int fd_ = -1;
    std::vector<Entry> entries_;
    QSet<QByteArray> made_;  // folders this unpack created
};

} // namespace

FontArchive::FontArchive(const QString& home, const QString& install_folder)
    : home_(home), install_folder_(install_folder)
{
}

FontArchive::Outcome FontArchive::unpack(const QString& archive_path)
{
    error_.clear();
    const Utf8Names utf8_names;
    Unpacker unpacker(home_, install_folder_, stop_after_, &error_);
    return unpacker.run(archive_path);
}
