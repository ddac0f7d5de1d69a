// Development update server: serves a folder to the updater over HTTP/1.1,
// plain or TLS, one request per connection, one thread per connection.
// server.h says what it answers, http.h how much HTTP it speaks.

#include "tools/update_server/http.h"
#include "tools/update_server/server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Connections accepted past this many at once are closed without a reply.
constexpr int kMaxConnections = 64;
// Applied to both reads and writes, so a silent or stalled client frees its thread after this
// long.
constexpr int kIoTimeoutSeconds = 60;
// When accept fails for want of descriptors or memory, the connection
// stays queued and accept would fail again at once: wait, doubling up to
// the longest pause, until a finished connection frees something.
constexpr int kFirstAcceptPauseMs = 10;
constexpr int kLongestAcceptPauseMs = 500;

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

struct Options {
    QString root;
    quint16 port = 0;
    QString bind = QStringLiteral("127.0.0.1");
    QString cert;
    QString key;
    QString port_file;
    bool plain = false;
};

// Only --help and --plain stand alone; every other option takes the next argument, and an unknown
// option, a missing value or a port outside 0..65535 fails the parse.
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
    // --root is required, and --cert and --key must be given together or not at all.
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
    // Writes to a client that has closed must fail with an error rather than end the process;
    // plain sends pass MSG_NOSIGNAL, but TLS writes go through OpenSSL's own socket calls.
    std::signal(SIGPIPE, SIG_IGN);

    Server server(options.root, options.plain);
    SSL_CTX* tls = nullptr;
    if (!options.cert.isEmpty()) {
        tls = SSL_CTX_new(TLS_server_method());
        // TLS 1.2 is the lowest version accepted; any failure here prints OpenSSL's queued errors
        // and stops before the socket is opened.
        if (!tls || SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1
            || SSL_CTX_use_certificate_chain_file(tls, QFile::encodeName(options.cert).constData()) != 1
            || SSL_CTX_use_PrivateKey_file(tls, QFile::encodeName(options.key).constData(), SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Lets a restarted server bind the same port while old connections on it are still closing.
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
    // With --port 0 the kernel picks the port; it is read back here, so the file and standard
    // output carry the real one.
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
    // Printed after the port file is written, and flushed at once, so a reader of standard output
    // sees the port even when output is a pipe.
    std::printf("%u\n", port);
    std::fflush(stdout);

    // Connections in flight, shared with every worker thread; each worker lowers it exactly once,
    // on whichever path it ends.
    std::atomic<int> active { 0 };
    int pause_ms = 0;
    // The first pause of a run is logged, and later ones are not; the wait then doubles from 10
    // ms: 10, 20, 40, 80, 160, 320, then 500 ms each time until an accept succeeds.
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
        // Only this thread raises the count, so between this check and the increment below it can
        // only fall.
        if (active.load() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        const timeval timeout { kIoTimeoutSeconds, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Stays "?" if the address cannot be written out.
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        const std::string peer = std::string(ip) + ':' + std::to_string(ntohs(from.sin_port));
        // Raised before the thread exists, so the limit counts a connection from the moment it is
        // accepted.
        ++active;
        // The server and the counter are captured by reference; both live in main, whose loop
        // never ends.
        const auto work = [&server, tls, &active, fd, peer] {
            SSL* ssl = nullptr;
            if (tls) {
                ssl = SSL_new(tls);
                SSL_set_fd(ssl, fd);
                // A failed handshake never makes a Connection, so the session and socket are freed
                // by hand here.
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
                // The scope ends the Connection, closing its socket, before the count drops.
                Connection connection(fd, ssl);
                server.serve(connection, peer);
            }
            // OpenSSL keeps its error queue per thread; it is emptied before the detached thread
            // ends.
            ERR_clear_error();
            --active;
        };
        try {
            // Thread creation failing throws; the socket is closed, the count undone, and
            // accepting waits as it does when descriptors run out.
            std::thread(work).detach();
        } catch (const std::system_error& e) {
            ::close(fd);
            --active;
            pause(std::string("thread: ") + e.what());
        }
    }
}
