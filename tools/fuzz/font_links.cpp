// Fonts archives fetched by runs one after another, any of them stopped
// part-way as a killed run would be, into a home the user has filled with
// folders, files and links: some leading out of home, some into the install
// folder, some through each other. After every unpack, each link that an
// archive made leads inside home and outside the install folder, and
// nothing outside home or inside the install folder has changed.
//
// The input is text, one archive after another:
//
//   -- [K]            a new archive; K: stop it after K changes
//   d NAME [MODE]     a folder (MODE in octal)
//   f NAME [TEXT]     a file
//   l NAME TARGET     a link; $HOME and $ROOT stand for those folders
//
// The first archive needs no "--" line. Lines that say nothing of these are
// skipped.
#include "app/font_archive.h"
#include "tools/fuzz/fuzz_home.h"

#include <archive.h>
#include <archive_entry.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QList>
#include <QMap>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kMaxArchives = 3;
constexpr int kMaxEntries = 24;
// Room for a name part longer than any file system takes.
constexpr int kMaxLineBytes = 600;
constexpr int kMaxLinkHops = 40;

struct Entry {
    char kind = 'f';
    QByteArray name;
    QByteArray data;  // a file's bytes, a link's target
    int mode = 0;
};

struct Archive {
    int stop_after = 0;
    std::vector<Entry> entries;
};

// The user's home as the fuzzer finds it before every input. Links that
// leave home, or reach the install folder or home itself, sit in home
// itself: the promise holds as long as no link of the user's below that
// does (see HomePaths::link_leads_well).
const char* const kFolders[] = {"pelmora", "myfonts", "data/fonts", "a/b", "u/v", ".local/share/fonts"};
const char* const kFiles[] = {"myfonts/D.ttf", "data/fonts/x.ttf", "u/v/note.txt", ".local/share/fonts/L.ttf"};
struct FixtureLink {
    const char* name;
    const char* target;  // ROOT and HOME as in the input
};
const FixtureLink kLinks[] = {
    {".fonts", "myfonts"},         // the common advice
    {"share", "data"},             // a folder of home that is a link to another
    {"out", "$ROOT/outside"},      // out of home
    {"dangle", "$ROOT/outside/new.ttf"},
    {"inst", "pelmora"},           // into the install folder
    {"prod", "$HOME/pelmora/pelmora"},
    {"me", "."},                   // home itself
    {"loop1", "loop2"},
    {"loop2", "loop1"},
    {"a/b/c", "../../data"},       // inside, through each other
    {"a/to-fonts", "../share/fonts"},
    {"u/v/w", "../../a/b/c/fonts"},
};

const QByteArray kProduct("the product");
const QByteArray kOutside("outside home");

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QByteArray expand(QByteArray text, const FuzzHome& box)
{
    text.replace("$HOME", native(box.home));
    text.replace("$ROOT", native(box.root.path()));
    return text;
}

std::vector<Archive> parse(const QByteArray& input)
{
    std::vector<Archive> archives(1);
    for (const QByteArray& line : input.split('\n')) {
        if (line.size() > kMaxLineBytes)
            continue;
        if (line.startsWith("--")) {
            if (int(archives.size()) == kMaxArchives)
                break;
            archives.emplace_back();
            archives.back().stop_after = qBound(0, line.mid(2).trimmed().toInt(), 1000);
            continue;
        }
        // A name holds no NUL byte, as a ZIP tool writes it; libarchive's
        // writer, asked for one, fails and leaks its buffers.
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 2 || words[0].size() != 1 || words[1].isEmpty() || line.contains('\0')
            || int(archives.back().entries.size()) == kMaxEntries)
            continue;
        Entry entry;
        entry.kind = words[0][0];
        entry.name = words[1];
        const QByteArray rest = words.size() > 2 ? line.mid(words[0].size() + words[1].size() + 2) : QByteArray();
        switch (entry.kind) {
        case 'd': {
            bool octal = false;
            entry.mode = rest.toInt(&octal, 8);
            if (!octal)
                entry.mode = 0755;
            break;
        }
        case 'f':
            entry.data = rest;
            entry.mode = 0644;
            break;
        case 'l':
            if (rest.isEmpty())
                continue;
            entry.data = rest;
            entry.mode = 0777;
            break;
        default:
            continue;
        }
        archives.back().entries.push_back(entry);
    }
    return archives;
}

struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

bool write_zip(const Archive& zip, const FuzzHome& box)
{
    const std::unique_ptr<archive, WriterFree> a(archive_write_new());
    if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK
        || archive_write_set_options(a.get(), "zip:compression=store") != ARCHIVE_OK
        || archive_write_open_filename(a.get(), native(box.archive).constData()) != ARCHIVE_OK)
        return false;
    for (const Entry& entry : zip.entries) {
        const std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
        archive_entry_copy_pathname(header.get(), entry.name.constData());
        archive_entry_set_perm(header.get(), mode_t(entry.mode & 07777));
        if (entry.kind == 'd') {
            archive_entry_set_filetype(header.get(), AE_IFDIR);
        } else if (entry.kind == 'l') {
            archive_entry_set_filetype(header.get(), AE_IFLNK);
            archive_entry_copy_symlink(header.get(), expand(entry.data, box).constData());
        } else {
            archive_entry_set_filetype(header.get(), AE_IFREG);
            archive_entry_set_size(header.get(), entry.data.size());
        }
        if (archive_write_header(a.get(), header.get()) < ARCHIVE_WARN)
            return false;
        if (entry.kind == 'f' && archive_write_data(a.get(), entry.data.constData(), size_t(entry.data.size())) < 0)
            return false;
    }
    return archive_write_close(a.get()) == ARCHIVE_OK;
}

bool make_fixture(const FuzzHome& box)
{
    clear_folder(box.home);
    clear_folder(box.outside);
    if (!QDir().mkpath(box.outside) || !write_file(box.outside + QStringLiteral("/secret"), kOutside))
        return false;
    for (const char* folder : kFolders)
        if (!QDir().mkpath(box.home + QLatin1Char('/') + QLatin1String(folder)))
            return false;
    for (const char* file : kFiles)
        if (!write_file(box.home + QLatin1Char('/') + QLatin1String(file), QByteArray(file)))
            return false;
    for (const FixtureLink& link : kLinks)
        if (::symlink(expand(link.target, box).constData(), native(box.home + QLatin1Char('/') + QLatin1String(link.name)).constData()) != 0)
            return false;
    return write_file(box.install + QStringLiteral("pelmora"), kProduct);
}

// Where an absolute path leads, every link followed as the system follows
// it, and every missing name taken as a folder that may yet be made there:
// what a link can come to lead to. Empty for a loop.
std::string leads_to(const std::string& path)
{
    std::vector<std::string> pending;  // the next part at the back
    const auto push = [&pending](const std::string& text) {
        size_t end = text.size();
        while (end > 0) {
            const size_t slash = text.rfind('/', end - 1);
            const size_t start = slash == std::string::npos ? 0 : slash + 1;
            if (end > start)
                pending.push_back(text.substr(start, end - start));
            if (slash == std::string::npos)
                break;
            end = slash;
        }
    };
    push(path);
    std::vector<std::string> done;
    int hops = 0;
    while (!pending.empty()) {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        std::string at;
        for (const std::string& step : done)
            at += '/' + step;
        at += '/' + part;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
        if (length < 0) {
            done.push_back(part);
            continue;
        }
        if (++hops > kMaxLinkHops || size_t(length) >= sizeof target)
            return std::string();
        const std::string text(target, size_t(length));
        if (!text.empty() && text.front() == '/')
            done.clear();
        push(text);
    }
    std::string out;
    for (const std::string& step : done)
        out += '/' + step;
    return out.empty() ? std::string("/") : out;
}

bool within(const std::string& path, const std::string& folder)
{
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Links below home that no archive has touched: the fixture's, by name
// and target.
QMap<QString, QByteArray> user_links(const FuzzHome& box)
{
    QMap<QString, QByteArray> links;
    for (const FixtureLink& link : kLinks)
        links.insert(box.home + QLatin1Char('/') + QLatin1String(link.name), expand(link.target, box));
    return links;
}

// Traps on a link an archive made that leads out of home or into the
// install folder.
void check_links(const FuzzHome& box, const QMap<QString, QByteArray>& user)
{
    const std::string home = leads_to(native(box.home).toStdString());
    const std::string install = leads_to(native(box.install).toStdString());
    QDirIterator it(box.home, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink())
            continue;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(native(path).constData(), target, sizeof target);
        if (length < 0)
            __builtin_trap();
        if (user.value(path) == QByteArray(target, int(length)))
            continue;
        const std::string real = leads_to(native(path).toStdString());
        if (!real.empty() && (!within(real, home) || within(real, install)))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzHome box(QStringLiteral("fuzz_font_links"));
    if (!box.root.isValid())
        __builtin_trap();
    const std::vector<Archive> archives = parse(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!make_fixture(box))
        __builtin_trap();
    const QMap<QString, QByteArray> user = user_links(box);
    const QStringList before = guarded(box);

    for (const Archive& zip : archives) {
        // Names libarchive will not write make no archive; the next one runs.
        if (!write_zip(zip, box))
            continue;
        FontArchive archive(box.home, box.install);
        archive.stop_after(zip.stop_after);
        (void)archive.unpack(box.archive);
        check_links(box, user);
        if (guarded(box) != before)
            __builtin_trap();
    }
    return 0;
}
