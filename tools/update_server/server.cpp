/*
 * Answers the updater's two requests from the served folder: serve checks the path, then either
 * file_list builds a tree of every file with size, optional flag, SHA-1 and time, or download
 * streams one file, plain or deflated through DeflateCache. SHA-1 sums are cached by path and kept
 * while size and modification time stay the same. Errors go back as an "error" tree.
 */
#include "tools/update_server/server.h"

#include "tools/update_server/http.h"
#include "tools/common/tree_writer.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr char kOptionalList[] = ".optional";

std::mutex log_mutex;

} // namespace

void log_line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Stored canonical, since download accepts a file only when its canonical path starts with this
// followed by "/".
Server::Server(const QString& root, bool plain)
    : root_(QDir(root).canonicalPath())
    , plain_(plain)
{
}

void Server::reply_tree(Connection& c, const TreeNode& tree)
{
    reply(c, "200 OK", write_tree(tree));
}

// The text goes out in CP1251 when that codec is available, and as Latin-1 otherwise.
void Server::reply_error(Connection& c, const QString& text)
{
    TreeNode tree;
    tree.name = "error";
    QTextCodec* codec = QTextCodec::codecForName("CP1251");
    tree.value = (codec ? codec->fromUnicode(text) : text.toLatin1()).toStdString();
    reply_tree(c, tree);
}

// A missing or unreadable list makes every file mandatory. Lines are read as UTF-8, trimmed, and
// blank ones skipped; a name matches only when it equals the file's "/"-separated path relative to
// the root.
QStringList Server::optional_names()
{
    QFile list(root_ + QLatin1Char('/') + QLatin1String(kOptionalList));
    QStringList names;
    if (list.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : list.readAll().split('\n')) {
            const QString name = QString::fromUtf8(line.trimmed());
            if (!name.isEmpty())
                names << name;
        }
    }
    return names;
}

// The lock is released while hashing, so different files hash at once; two requests for the same
// changed file may both hash it and store the same result. A file that cannot be opened gets an
// empty hash, which is not cached.
std::string Server::file_hash(const QFileInfo& info)
{
    const QString path = info.absoluteFilePath();
    const qint64 mtime = info.lastModified().toMSecsSinceEpoch();
    {
        std::lock_guard<std::mutex> lock(hash_mutex_);
        auto it = hashes_.find(path);
        if (it != hashes_.end() && it->second.size == info.size() && it->second.mtime == mtime)
            return it->second.hash;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(&file);
    const std::string hash = sha1.result().toHex().toUpper().toStdString();
    std::lock_guard<std::mutex> lock(hash_mutex_);
    hashes_[path] = HashEntry { info.size(), mtime, hash };
    return hash;
}

void Server::file_list(Connection& c)
{
    const QStringList optional = optional_names();
    TreeNode tree;
    tree.name = "ClientFiles";
    TreeNode& files = tree.add_child("Files");
    // Hidden files are listed too, and symbolic links are skipped.
    QDirIterator it(root_, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    QStringList names;
    while (it.hasNext()) {
        it.next();
        const QString name = QDir(root_).relativeFilePath(it.filePath());
        if (name != QLatin1String(kOptionalList))
            names << name;
    }
    // Sorted, so the list comes out in the same order on each request.
    names.sort();
    for (const QString& name : names) {
        const QFileInfo info(root_ + QLatin1Char('/') + name);
        QDateTime time = info.birthTime();
        if (!time.isValid())
            time = info.lastModified();
        files.add_child("File")
            .attr("FileName", name.toUtf8().toStdString())
            .attr("Size", std::to_string(info.size()))
            .attr("Options", optional.contains(name) ? "1" : "0")
            .attr("Hash", file_hash(info))
            .attr("Time", time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toStdString());
    }
    reply_tree(c, tree);
}

void Server::download(Connection& c, const QString& name, bool zip)
{
    zip = zip && !plain_;
    const QString cleaned = QDir::cleanPath(name);
    const QString path = QDir::cleanPath(root_ + QLatin1Char('/') + cleaned);
    const QFileInfo info(path);
    // Only regular files inside the served folder, never the side file.
    const QString canonical = info.canonicalFilePath();
    // "../x" and "a/../../x" both clean to a path starting with "..", and a link leading outside
    // the root resolves to a canonical path without the root's prefix; each of these is refused.
    // The trailing "/" keeps a root such as "/srv/r" from also accepting "/srv/r2/x".
    if (name.isEmpty() || QDir::isAbsolutePath(name) || cleaned.startsWith(QLatin1String(".."))
        || canonical.isEmpty() || !canonical.startsWith(root_ + QLatin1Char('/')) || !info.isFile()
        || cleaned == QLatin1String(kOptionalList)) {
        reply_error(c, QStringLiteral("Файл не найден: ") + name);
        return;
    }
    FilePtr opened(std::fopen(QFile::encodeName(canonical).constData(), "rb"));
    if (!opened) {
        reply_error(c, QStringLiteral("Файл не может быть прочитан: ") + name);
        return;
    }
    // For a deflated reply, the source stays owned by `opened` and is closed when this method
    // returns; the reply sends the cache's temporary file instead.
    const SharedFile file = zip ? zips_.compressed(info, opened.get()) : SharedFile(std::move(opened));
    if (!file) {
        reply_error(c, QStringLiteral("Файл не удалось сжать: ") + name);
        return;
    }
    // The size of the file actually sent, so a deflated reply gets the deflated length.
    struct stat st {};
    if (::fstat(fileno(file.get()), &st) != 0) {
        reply_error(c, QStringLiteral("Файл не может быть прочитан: ") + name);
        return;
    }
    const off_t size = st.st_size;
    // tree_head takes a 32-bit size, so anything larger is refused before any of the reply goes
    // out.
    if (size < 0 || static_cast<uint64_t>(size) > UINT32_MAX) {
        reply_error(c, QStringLiteral("Файл слишком велик: ") + name);
        return;
    }

    TreeNode tree;
    tree.name = "downloadFile";
    tree.attr("FileName", name.toUtf8().toStdString());
    if (zip)
        tree.attr("Archive", "zip");
    const std::string head = tree_head(tree, static_cast<uint32_t>(size));
    const std::string tail = tree_tail(tree);
    // Content-Length covers the tree's head, the payload and its tail, written in that order
    // below.
    const std::string http = reply_head("200 OK", head.size() + static_cast<uint64_t>(size) + tail.size());
    if (!c.write_all(http.data(), http.size()) || !c.write_all(head.data(), head.size()))
        return;
    std::string chunk(kChunk, '\0');
    for (off_t sent = 0; sent < size;) {
        const size_t part = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), size - sent));
        // pread reads at an explicit offset, so replies sending the same cached file at once never
        // move each other's position.
        const ssize_t got = ::pread(fileno(file.get()), &chunk[0], part, sent);
        if (got <= 0 || !c.write_all(chunk.data(), static_cast<size_t>(got)))
            return; // the client sees a short reply and fails it
        sent += got;
    }
    c.write_all(tail.data(), tail.size());
}

void Server::serve(Connection& c, const std::string& peer)
{
    std::string line;
    if (!read_request_line(c, line))
        return;
    // Logged before parsing, so malformed request lines show up in the log too.
    log_line(peer + " " + line);

    Request request;
    if (!parse_request_line(line, request)) {
        reply(c, "400 Bad Request", std::string());
        return;
    }
    // The method is the last component; the one before it must end in
    // "project", whatever prefix the configured address put in front.
    const std::string& path = request.path;
    // The last '~' or '/' splits the path: "/app~project~ClientFiles" gives method "ClientFiles"
    // and "/app~project" before it, which passes; "/ClientFiles" leaves "" before it and gets 404.
    const size_t sep = path.find_last_of("~/");
    const std::string method = sep == std::string::npos ? path : path.substr(sep + 1);
    const std::string before = sep == std::string::npos ? std::string() : path.substr(0, sep);
    if (before.size() < 7 || before.compare(before.size() - 7, 7, "project") != 0) {
        reply(c, "404 Not Found", std::string());
        return;
    }
    auto& fields = request.fields;
    if (method == "ClientFiles") {
        file_list(c);
    } else if (method == "downloadFile") {
        // A missing field reads as empty: no ArchTypes means a plain reply, and no FileName leads
        // to the not-found error.
        const bool zip = fields["ArchTypes"].find("zip") != std::string::npos;
        download(c, QString::fromStdString(fields["FileName"]), zip);
    } else {
        reply_error(c, QStringLiteral("Неизвестный метод: ") + QString::fromStdString(method));
    }
}
