// Development update server: serves a folder to the updater over HTTP/1.1,
// plain or TLS, one request per connection, one thread per connection.
//
//   GET [http://authority][/prefix~]project(~|/)ClientFiles?...       file list
//   GET [http://authority][/prefix~]project(~|/)downloadFile?...&ArchTypes=zip&FileName=NAME
//
// Replies are data trees in their binary form with content type "rawxml".
// Files are streamed from disk; a compressed reply is deflated into an
// unnamed temporary file first, so no reply is ever held in memory whole.
// That file is kept for later requests of the same unchanged file, as long
// as it is among the most recently used few (each one holds a descriptor).

#include "tree_writer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kRequestRoom = 16384;
constexpr size_t kChunk = 256 * 1024;
constexpr int kMaxConnections = 64;
constexpr int kIoTimeoutSeconds = 60;
// Deflated files kept open for later requests: at most this many, and no
// more than a quarter of the descriptors the process may hold, so that a
// folder of thousands of files cannot exhaust them.
constexpr size_t kMaxCachedZips = 64;
// When accept fails for want of descriptors or memory, the connection
// stays queued and accept would fail again at once: wait, doubling up to
// the longest pause, until a finished connection frees something.
constexpr int kFirstAcceptPauseMs = 10;
constexpr int kLongestAcceptPauseMs = 500;
constexpr char kOptionalList[] = ".optional";

const char kUsage[] = R"(usage: pelmora-update-server --root DIR [options]

Serves the files below DIR to the pelmrun updater.

  --root DIR        folder to serve (required)
  --port N          port to listen on; 0 (the default) picks a free port
  --bind ADDR       IPv4 address to listen on (default 127.0.0.1)
  --cert FILE       PEM certificate chain (leaf first): serve TLS
  --key FILE        PEM private key for --cert
  --port-file FILE  also write the chosen port into FILE
  --plain           never compress, whatever ArchTypes asks for
  --help            this text

The chosen port is printed on the first line of standard output. Every
request line is logged to standard error.

The file list holds every regular file below DIR, with "/" separators,
except DIR/.optional: that file names, one per line relative to DIR, the
files listed as optional (Options "1"); all others are mandatory (Options
"0"). A download whose ArchTypes field holds "zip" is sent zlib-compressed
with the attribute Archive "zip"; otherwise the payload is the plain file.
)";

std::mutex log_mutex;

void log_line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

struct Options {
    QString root;
    quint16 port = 0;
    QString bind = QStringLiteral("127.0.0.1");
    QString cert;
    QString key;
    QString port_file;
    bool plain = false;
};

// One accepted connection, plain or TLS.
class Connection {
public:
    Connection(int fd, SSL* ssl)
        : fd_(fd)
        , ssl_(ssl)
    {
    }
    ~Connection()
    {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }

    long read(char* dst, size_t room)
    {
        if (ssl_)
            return SSL_read(ssl_, dst, static_cast<int>(room));
        return ::recv(fd_, dst, room, 0);
    }

    bool write_all(const char* data, size_t len)
    {
        while (len > 0) {
            const size_t part = std::min(len, kChunk);
            long n = ssl_ ? SSL_write(ssl_, data, static_cast<int>(part)) : ::send(fd_, data, part, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

struct HashEntry {
    qint64 size;
    qint64 mtime;
    std::string hash;
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct ZipEntry {
    qint64 size;
    qint64 mtime;
    FilePtr file;
    uint64_t last_use;
};

size_t zip_cache_room()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxCachedZips;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), 1, kMaxCachedZips);
}

class Server {
public:
    explicit Server(const Options& options)
        : root_(QDir(options.root).canonicalPath())
        , plain_(options.plain)
        , zip_room_(zip_cache_room())
    {
    }

    void serve(Connection& connection, const std::string& peer);
    SSL_CTX* tls = nullptr;

private:
    void reply(Connection& c, const std::string& status, const std::string& body);
    void reply_tree(Connection& c, const TreeNode& tree) { reply(c, "200 OK", write_tree(tree)); }
    void reply_error(Connection& c, const QString& text);
    void file_list(Connection& c);
    void download(Connection& c, const QString& name, bool zip);
    std::string file_hash(const QFileInfo& info);
    FilePtr compressed(const QFileInfo& info, FILE* in);
    QStringList optional_names();

    QString root_;
    std::mutex hash_mutex_;
    std::map<QString, HashEntry> hashes_;
    bool plain_;
    const size_t zip_room_;
    std::mutex zip_mutex_;
    std::map<QString, ZipEntry> zips_;
    uint64_t zip_uses_ = 0;
};

std::string header(const std::string& status, uint64_t length)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: rawxml\r\nContent-Length: " + std::to_string(length)
        + "\r\nConnection: close\r\n\r\n";
}

void Server::reply(Connection& c, const std::string& status, const std::string& body)
{
    const std::string head = header(status, body.size());
    c.write_all(head.data(), head.size()) && c.write_all(body.data(), body.size());
}

void Server::reply_error(Connection& c, const QString& text)
{
    TreeNode tree;
    tree.name = "error";
    QTextCodec* codec = QTextCodec::codecForName("CP1251");
    tree.value = (codec ? codec->fromUnicode(text) : text.toLatin1()).toStdString();
    reply_tree(c, tree);
}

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
    QDirIterator it(root_, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    QStringList names;
    while (it.hasNext()) {
        it.next();
        const QString name = QDir(root_).relativeFilePath(it.filePath());
        if (name != QLatin1String(kOptionalList))
            names << name;
    }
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

// Deflates `in` into a new unnamed temporary file (zlib format, as compress()
// writes it); null on failure.
FilePtr deflate_to_temp(FILE* in)
{
    FilePtr out(std::tmpfile());
    if (!out)
        return nullptr;
    z_stream z {};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        return nullptr;
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);
    std::string input(kChunk, '\0');
    std::string output(kChunk, '\0');
    int flush = Z_NO_FLUSH;
    do {
        const size_t got = std::fread(&input[0], 1, input.size(), in);
        if (std::ferror(in))
            return nullptr;
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(&input[0]);
        z.avail_in = static_cast<uInt>(got);
        do {
            z.next_out = reinterpret_cast<Bytef*>(&output[0]);
            z.avail_out = static_cast<uInt>(output.size());
            deflate(&z, flush);
            const size_t have = output.size() - z.avail_out;
            if (std::fwrite(output.data(), 1, have, out.get()) != have)
                return nullptr;
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    if (std::fflush(out.get()) != 0 || std::fseek(out.get(), 0, SEEK_SET) != 0)
        return nullptr;
    return out;
}

// The deflated form of the file, from the cache while the file keeps its
// size and time; every caller gets its own read position. Deflating runs
// under the lock, so that two requests never deflate the same file twice.
// Past the cache's room the least recently used entry is closed.
FilePtr Server::compressed(const QFileInfo& info, FILE* in)
{
    const QString path = info.canonicalFilePath();
    const qint64 mtime = info.lastModified().toMSecsSinceEpoch();
    std::lock_guard<std::mutex> lock(zip_mutex_);
    auto it = zips_.find(path);
    if (it == zips_.end() || it->second.size != info.size() || it->second.mtime != mtime) {
        if (it != zips_.end())
            zips_.erase(it);
        while (!zips_.empty() && zips_.size() >= zip_room_) {
            zips_.erase(std::min_element(zips_.begin(), zips_.end(), [](const auto& a, const auto& b) {
                return a.second.last_use < b.second.last_use;
            }));
        }
        FilePtr made = deflate_to_temp(in);
        if (!made)
            return nullptr;
        it = zips_.emplace(path, ZipEntry { info.size(), mtime, std::move(made), 0 }).first;
    }
    it->second.last_use = ++zip_uses_;
    const std::string own = "/proc/self/fd/" + std::to_string(fileno(it->second.file.get()));
    return FilePtr(std::fopen(own.c_str(), "rb"));
}

void Server::download(Connection& c, const QString& name, bool zip)
{
    zip = zip && !plain_;
    const QString cleaned = QDir::cleanPath(name);
    const QString path = QDir::cleanPath(root_ + QLatin1Char('/') + cleaned);
    const QFileInfo info(path);
    // Only regular files inside the served folder, never the side file.
    const QString canonical = info.canonicalFilePath();
    if (name.isEmpty() || QDir::isAbsolutePath(name) || cleaned.startsWith(QLatin1String(".."))
        || canonical.isEmpty() || !canonical.startsWith(root_ + QLatin1Char('/')) || !info.isFile()
        || cleaned == QLatin1String(kOptionalList)) {
        reply_error(c, QStringLiteral("Файл не найден: ") + name);
        return;
    }
    FilePtr file(std::fopen(QFile::encodeName(canonical).constData(), "rb"));
    if (!file) {
        reply_error(c, QStringLiteral("Файл не может быть прочитан: ") + name);
        return;
    }
    if (zip) {
        file = compressed(info, file.get());
        if (!file) {
            reply_error(c, QStringLiteral("Файл не удалось сжать: ") + name);
            return;
        }
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        reply_error(c, QStringLiteral("Файл не может быть прочитан: ") + name);
        return;
    }
    const long size = std::ftell(file.get());
    std::rewind(file.get());
    if (size < 0 || static_cast<unsigned long>(size) > UINT32_MAX) {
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
    const std::string http = header("200 OK", head.size() + static_cast<uint64_t>(size) + tail.size());
    if (!c.write_all(http.data(), http.size()) || !c.write_all(head.data(), head.size()))
        return;
    std::string chunk(kChunk, '\0');
    long left = size;
    while (left > 0) {
        const size_t got = std::fread(&chunk[0], 1, std::min<size_t>(chunk.size(), static_cast<size_t>(left)), file.get());
        if (got == 0 || !c.write_all(chunk.data(), got))
            return; // the client sees a short reply and fails it
        left -= static_cast<long>(got);
    }
    c.write_all(tail.data(), tail.size());
}

std::map<std::string, std::string> query_fields(const std::string& query)
{
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        const std::string key = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        fields.emplace(key, QByteArray::fromPercentEncoding(QByteArray::fromStdString(value)).toStdString());
        start = end + 1;
    }
    return fields;
}

void Server::serve(Connection& c, const std::string& peer)
{
    std::string request;
    char room[4096];
    size_t end;
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        if (request.size() > kRequestRoom)
            return;
        const long n = c.read(room, sizeof room);
        if (n <= 0)
            return;
        request.append(room, static_cast<size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    log_line(peer + " " + line);

    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1 || line.compare(0, sp1, "GET") != 0) {
        reply(c, "400 Bad Request", std::string());
        return;
    }
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (const char* scheme : { "http://", "https://" }) {
        if (target.compare(0, std::strlen(scheme), scheme) == 0) {
            const size_t slash = target.find('/', std::strlen(scheme));
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
    }
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

    // The method is the last component; the one before it must end in
    // "project", whatever prefix the configured address put in front.
    const size_t sep = path.find_last_of("~/");
    const std::string method = sep == std::string::npos ? path : path.substr(sep + 1);
    const std::string before = sep == std::string::npos ? std::string() : path.substr(0, sep);
    if (before.size() < 7 || before.compare(before.size() - 7, 7, "project") != 0) {
        reply(c, "404 Not Found", std::string());
        return;
    }
    auto fields = query_fields(query);
    if (method == "ClientFiles") {
        file_list(c);
    } else if (method == "downloadFile") {
        const bool zip = fields["ArchTypes"].find("zip") != std::string::npos;
        download(c, QString::fromStdString(fields["FileName"]), zip);
    } else {
        reply_error(c, QStringLiteral("Неизвестный метод: ") + QString::fromStdString(method));
    }
}

bool parse_options(const QStringList& args, Options& o)
{
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help")) {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (a == QLatin1String("--plain")) {
            o.plain = true;
            continue;
        }
        if (i + 1 >= args.size())
            return false;
        const QString v = args[++i];
        bool ok = true;
        if (a == QLatin1String("--root"))
            o.root = v;
        else if (a == QLatin1String("--port"))
            o.port = v.toUShort(&ok);
        else if (a == QLatin1String("--bind"))
            o.bind = v;
        else if (a == QLatin1String("--cert"))
            o.cert = v;
        else if (a == QLatin1String("--key"))
            o.key = v;
        else if (a == QLatin1String("--port-file"))
            o.port_file = v;
        else
            return false;
        if (!ok)
            return false;
    }
    return !o.root.isEmpty() && o.cert.isEmpty() == o.key.isEmpty();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parse_options(app.arguments(), options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!QFileInfo(options.root).isDir()) {
        std::fprintf(stderr, "not a folder: %s\n", qPrintable(options.root));
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    Server server(options);
    if (!options.cert.isEmpty()) {
        server.tls = SSL_CTX_new(TLS_server_method());
        if (!server.tls || SSL_CTX_set_min_proto_version(server.tls, TLS1_2_VERSION) != 1
            || SSL_CTX_use_certificate_chain_file(server.tls, QFile::encodeName(options.cert).constData()) != 1
            || SSL_CTX_use_PrivateKey_file(server.tls, QFile::encodeName(options.key).constData(), SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.bind.toLatin1().constData(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", qPrintable(options.bind));
        return 2;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned port = ntohs(address.sin_port);
    if (!options.port_file.isEmpty()) {
        QFile file(options.port_file);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(QByteArray::number(port) + '\n') < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(options.port_file));
            return 1;
        }
    }
    std::printf("%u\n", port);
    std::fflush(stdout);

    std::atomic<int> active { 0 };
    int pause_ms = 0;
    const auto pause = [&pause_ms](const std::string& why) {
        if (pause_ms == 0)
            log_line(why + "; waiting for connections to end");
        pause_ms = pause_ms == 0 ? kFirstAcceptPauseMs : std::min(2 * pause_ms, kLongestAcceptPauseMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    };
    for (;;) {
        sockaddr_in from {};
        socklen_t from_length = sizeof from;
        const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (fd < 0) {
            // These end one connection only; anything else fails the same
            // way on the next try.
            if (errno != EINTR && errno != ECONNABORTED)
                pause(std::string("accept: ") + std::strerror(errno));
            continue;
        }
        pause_ms = 0;
        if (active.load() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        const timeval timeout { kIoTimeoutSeconds, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        const std::string peer = std::string(ip) + ':' + std::to_string(ntohs(from.sin_port));
        ++active;
        const auto work = [&server, &active, fd, peer] {
            SSL* ssl = nullptr;
            if (server.tls) {
                ssl = SSL_new(server.tls);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) <= 0) {
                    log_line(peer + " TLS handshake failed");
                    ERR_clear_error();
                    SSL_free(ssl);
                    ::close(fd);
                    --active;
                    return;
                }
            }
            {
                Connection connection(fd, ssl);
                server.serve(connection, peer);
            }
            ERR_clear_error();
            --active;
        };
        try {
            std::thread(work).detach();
        } catch (const std::system_error& e) {
            ::close(fd);
            --active;
            pause(std::string("thread: ") + e.what());
        }
    }
}
