#include "app/main_window.h"
#include "app/pelm_run.h"

#include <QtGui/private/qzipreader_p.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <climits>
#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The entry names exactly as the archive stores them. QZipReader reports
// names with every leading '.' and '/' eaten ("../x" becomes "x", ".fonts/a"
// becomes "fonts/a"), which would both hide a path that leads out of the
// home folder and move real entries elsewhere; its fileData() looks entries
// up by the stored name. This walks the central directory the same way the
// reader does, so the two lists line up entry for entry.
struct StoredName {
    QByteArray bytes;
    bool utf8 = false;
};

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfDirSig = 0x06054b50;
constexpr qint64 kEndOfDirSize = 22;
constexpr qint64 kCentralHeaderSize = 46;
constexpr int kMaxCommentLength = 65535;
constexpr uint16_t kUtf8NamesFlag = 0x0800;

uint16_t le16(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

uint32_t le32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16)
           | (static_cast<uint32_t>(u[3]) << 24);
}

QVector<StoredName> stored_names(const QString& archive_path)
{
    QVector<StoredName> names;
    QFile file(archive_path);
    if (!file.open(QIODevice::ReadOnly))
        return names;
    const QByteArray magic = file.read(4);
    if (magic.size() != 4 || le32(magic.constData()) != kLocalHeaderSig)
        return names;

    QByteArray eod;
    for (int back = 0;; ++back) {
        const qint64 pos = file.size() - kEndOfDirSize - back;
        if (pos < 0 || back > kMaxCommentLength)
            return names;
        file.seek(pos);
        eod = file.read(kEndOfDirSize);
        if (eod.size() == kEndOfDirSize && le32(eod.constData()) == kEndOfDirSig)
            break;
    }
    const int entries = le16(eod.constData() + 10);
    if (!file.seek(le32(eod.constData() + 16)))
        return names;
    for (int i = 0; i < entries; ++i) {
        const QByteArray header = file.read(kCentralHeaderSize);
        if (header.size() != kCentralHeaderSize || le32(header.constData()) != kCentralHeaderSig)
            break;
        const int name_length = le16(header.constData() + 28);
        const int extra_length = le16(header.constData() + 30);
        const int comment_length = le16(header.constData() + 32);
        StoredName name;
        name.bytes = file.read(name_length);
        name.utf8 = (le16(header.constData() + 8) & kUtf8NamesFlag) != 0;
        if (name.bytes.size() != name_length || file.read(extra_length).size() != extra_length
            || file.read(comment_length).size() != comment_length)
            break;
        names.append(name);
    }
    return names;
}

// What the reader makes of a stored name, to match the two lists.
QString reader_name(const StoredName& name)
{
    QString text = name.utf8 ? QString::fromUtf8(name.bytes) : QString::fromLocal8Bit(name.bytes);
    int from = 0;
    while (from < text.size() && (text.at(from) == QLatin1Char('.') || text.at(from) == QLatin1Char('/')))
        ++from;
    int to = text.size();
    while (to > from && text.at(to - 1) == QLatin1Char('/'))
        --to;
    return text.mid(from, to - from);
}

constexpr int kMaxLinkHops = 40;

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
        const QByteArray native = QFile::encodeName(QLatin1Char('/') + (done + QStringList{part}).join(QLatin1Char('/')));
        struct stat st {};
        if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops)
                return false;
            char target[PATH_MAX];
            const ssize_t length = ::readlink(native.constData(), target, sizeof target);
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
bool is_within(const QStringList& path, const QStringList& home)
{
    if (path.size() < home.size())
        return false;
    for (int i = 0; i < home.size(); ++i)
        if (path.at(i) != home.at(i))
            return false;
    return true;
}

QStringList lexical_parts(const QString& path)
{
    return QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

struct Entry {
    QString path;                    // as stored, relative to home
    QZipReader::FileInfo info;
    QByteArray data;
};

class Unpacker {
public:
    explicit Unpacker(const QString& home) : home_(home)
    {
        home_ok_ = resolve(home_, &home_real_);
        home_lexical_ = lexical_parts(home_);
    }

    bool run(const QString& archive_path)
    {
        QZipReader reader(archive_path, QIODevice::ReadOnly);
        if (reader.status() != QZipReader::NoError || !home_ok_)
            return false;
        const QVector<QZipReader::FileInfo> infos = reader.fileInfoList();
        const QVector<StoredName> names = stored_names(archive_path);
        if (names.size() != infos.size())
            return false;
        for (int i = 0; i < infos.size(); ++i) {
            if (infos.at(i).isValid() && reader_name(names.at(i)) != infos.at(i).filePath)
                return false;
            Entry entry;
            entry.path = QString::fromLocal8Bit(names.at(i).bytes);
            entry.info = infos.at(i);
            if (entry.info.isSymLink)
                entry.data = reader.fileData(entry.path);
            entries_.append(entry);
        }

        // Everything is checked before the first byte is written.
        for (const Entry& entry : entries_)
            if (!acceptable(entry))
                return false;

        for (const Entry& entry : entries_)
            if (entry.info.isDir && !make_folder(entry))
                return false;
        for (const Entry& entry : entries_)
            if (entry.info.isSymLink && !make_link(entry))
                return false;
        for (const Entry& entry : entries_)
            if (entry.info.isFile && !make_file(entry, reader))
                return false;
        return true;
    }

private:
    QString destination(const Entry& entry) const { return home_ + QLatin1Char('/') + entry.path; }

    static QString link_target(const Entry& entry) { return QFile::decodeName(entry.data.constData()); }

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
    bool acceptable(const Entry& entry) const
    {
        if (!name_allowed(entry.path))
            return false;
        QStringList parts = entry.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.removeAll(QStringLiteral("."));
        if (!entry.info.isSymLink) {
            QStringList real;
            return resolve(destination(entry), &real) && is_within(real, home_real_);
        }
        // A link is made in its folder without following its own name.
        const QString name = parts.isEmpty() ? QString() : parts.takeLast();
        const QString holder = home_ + QLatin1Char('/') + parts.join(QLatin1Char('/'));
        QStringList holder_real;
        if (!resolve(holder, &holder_real) || !is_within(holder_real, home_real_))
            return false;
        const QString target = link_target(entry);
        if (target.isEmpty())
            return true;  // refused when the link is made
        const bool absolute = target.startsWith(QLatin1Char('/'));
        const QString lexical = absolute ? target : holder + QLatin1Char('/') + target;
        if (!is_within(lexical_parts(lexical), home_lexical_))
            return false;
        const QString physical =
            absolute ? target : QLatin1Char('/') + holder_real.join(QLatin1Char('/')) + QLatin1Char('/') + target;
        QStringList target_real;
        return resolve(physical, &target_real) && is_within(target_real, home_real_);
    }

    bool make_folder(const Entry& entry) const
    {
        const QString path = destination(entry);
        if (!acceptable(entry) || !QDir().mkpath(path))
            return false;
        return QFile::setPermissions(path, entry.info.permissions);
    }

    bool make_link(const Entry& entry) const
    {
        const QString target = link_target(entry);
        if (target.isEmpty())
            return false;
        const QString path = destination(entry);
        const QString folder = QFileInfo(path).absolutePath();
        if (!acceptable(entry))
            return false;
        if (!QFileInfo::exists(folder))
            QDir().mkpath(folder);
        if (!acceptable(entry))
            return false;
        return QFile::link(target, path);
    }

    bool make_file(const Entry& entry, const QZipReader& reader) const
    {
        if (!acceptable(entry))
            return false;
        QFile file(destination(entry));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(reader.fileData(entry.path));
        file.setPermissions(entry.info.permissions);
        file.close();
        return true;
    }

    QString home_;
    QStringList home_real_;
    QStringList home_lexical_;
    bool home_ok_ = false;
    QVector<Entry> entries_;
};

} // namespace

void MainWindow::extract_fonts(const QString& archive_path)
{
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    Unpacker unpacker(home);
    if (!unpacker.run(archive_path)) {
        run->log(QCoreApplication::translate("PelmRun", "Ошибка при распаковке шрифтов"));
        return;
    }
    QProcess::execute(QStringLiteral("fc-cache"), {QStringLiteral("-f"), home + QStringLiteral("/.fonts")});
}
