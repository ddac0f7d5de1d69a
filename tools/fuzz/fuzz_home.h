#pragma once

// The throw-away home folder the fonts fuzz targets unpack into, and what
// they check of it: nothing outside home, nor in the install folder, may
// change.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

// In memory where the system offers it: every input writes and removes a
// folder tree, several times faster there than on disk.
inline QString fuzz_home_parent()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
}

struct FuzzHome {
    explicit FuzzHome(const QString& name)
        : root(fuzz_home_parent() + QLatin1Char('/') + name + QStringLiteral("-XXXXXX"))
    {
    }

    QTemporaryDir root;
    QString home = root.path() + QStringLiteral("/home");
    QString install = home + QStringLiteral("/pelmora/");
    QString archive = root.path() + QStringLiteral("/fonts.zip");
    QString outside = root.path() + QStringLiteral("/outside");
};

// Folders an archive made unreadable are opened up before removal, for a
// fuzzer not run as root.
inline void clear_folder(const QString& folder)
{
    QDirIterator it(folder, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (!info.isSymLink())
            ::chmod(QFile::encodeName(info.filePath()).constData(), 0700);
    }
    QDir(folder).removeRecursively();
}

inline bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What no unpack may change, with modes and the files' contents:
// everything but the home folder's contents and the archive, the install
// folder and its files included.
inline QStringList guarded(const FuzzHome& box)
{
    QStringList paths;
    QDirIterator it(box.root.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == box.archive
            || (path.startsWith(box.home + QLatin1Char('/')) && !(path + QLatin1Char('/')).startsWith(box.install)))
            continue;
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        QString line = path + QStringLiteral(" %1").arg(st.st_mode, 0, 8);
        if (S_ISREG(st.st_mode)) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                line += QLatin1Char(' ') + QString::fromLatin1(file.readAll().toHex());
        }
        paths << line;
    }
    paths.sort();
    return paths;
}
