// Unpacks arbitrary bytes as the fonts archive into a throw-away home folder:
// headers, names, links, limits and the writes themselves. Nothing may
// appear beside that home, and the install folder inside it stays as it was.
#include "app/font_archive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>

#include <sys/stat.h>

namespace {

const QByteArray kProduct("the product");

// In memory where the system offers it: every input writes and removes a
// folder tree, several times faster there than on disk.
QString sandbox_parent()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
}

struct Sandbox {
    QTemporaryDir root{sandbox_parent() + QStringLiteral("/fuzz_font_archive-XXXXXX")};
    QString home = root.path() + QStringLiteral("/home");
    QString install = home + QStringLiteral("/pelmora/");
    QString archive = root.path() + QStringLiteral("/fonts.zip");
    QString outside = root.path() + QStringLiteral("/outside");
};

// What the unpack must leave alone, with modes: everything but the home
// folder's contents, the install folder and its files included.
QStringList guarded(const Sandbox& box)
{
    QStringList paths;
    QDirIterator it(box.root.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.startsWith(box.home + QLatin1Char('/')) && !(path + QLatin1Char('/')).startsWith(box.install))
            continue;
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        paths << path + QStringLiteral(" %1").arg(st.st_mode, 0, 8);
    }
    paths.sort();
    return paths;
}

// Folders the archive made unreadable are opened up before removal, for a
// fuzzer not run as root.
void clear(const QString& home)
{
    QDirIterator it(home, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (!info.isSymLink())
            ::chmod(QFile::encodeName(info.filePath()).constData(), 0700);
    }
    QDir(home).removeRecursively();
}

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Sandbox box;
    if (!box.root.isValid())
        __builtin_trap();
    clear(box.home);
    if (!QDir().mkpath(box.install) || !QDir().mkpath(box.outside)
        || !write_file(box.install + QStringLiteral("pelmora"), kProduct)
        || !write_file(box.archive, QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size))))
        __builtin_trap();
    const QStringList before = guarded(box);

    FontArchive archive(box.home, box.install);
    (void)archive.unpack(box.archive);

    if (guarded(box) != before)
        __builtin_trap();
    QFile product(box.install + QStringLiteral("pelmora"));
    if (!product.open(QIODevice::ReadOnly) || product.readAll() != kProduct)
        __builtin_trap();
    return 0;
}
