#include "net/socket.h"

#include "net/scope_guard.h"

#include <QTextCodec>
#include <QUrl>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kReceiveBuffer = 8192;

// The TLS library's own socket BIO writes with write(), which raises SIGPIPE
// when the peer has gone. This one sends with MSG_NOSIGNAL, like the plain
// path, and puts the system error into the library's queue so that the
// failure has a text. It never closes the descriptor: abort() owns it.
int fd_of(BIO* bio)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int nosignal_write(BIO* bio, const char* data, int len)
{
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(fd_of(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        ERR_raise(ERR_LIB_SYS, errno);
    return static_cast<int>(n);
}

int nosignal_read(BIO* bio, char* data, int len)
{
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(fd_of(bio), data, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        ERR_raise(ERR_LIB_SYS, errno);
    return static_cast<int>(n);
}

int nosignal_puts(BIO* bio, const char* text)
{
    return nosignal_write(bio, text, static_cast<int>(std::strlen(text)));
}

long nosignal_ctrl(BIO* bio, int cmd, long, void* ptr)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_C_GET_FD:
        if (ptr)
            *static_cast<int*>(ptr) = fd_of(bio);
        return fd_of(bio);
    default:
        return 0;
    }
}

int nosignal_create(BIO* bio)
{
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int nosignal_destroy(BIO*)
{
    return 1;
}

struct BioMethodFree {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

const BIO_METHOD* nosignal_method()
{
    static const std::unique_ptr<BIO_METHOD, BioMethodFree> method([] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "pelm socket");
        if (m) {
            BIO_meth_set_write(m, nosignal_write);
            BIO_meth_set_read(m, nosignal_read);
            BIO_meth_set_puts(m, nosignal_puts);
            BIO_meth_set_ctrl(m, nosignal_ctrl);
            BIO_meth_set_create(m, nosignal_create);
            BIO_meth_set_destroy(m, nosignal_destroy);
        }
        return m;
    }());
    return method.get();
}

void set_blocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

} // namespace

QString errno_text()
{
    const int code = errno;
    if (code == 0)
        return QStringLiteral("Неизвестная ошибка");
    return QString::fromUtf8(std::strerror(code));
}

QString openssl_errors()
{
    QByteArray collected;
    while (const unsigned long code = ERR_get_error()) {
        collected += ERR_error_string(code, nullptr);
        collected += '\n';
    }
    return from_cp1251(collected.constData(), collected.size());
}

QString from_cp1251(const char* text, int length)
{
    if (!text || length == 0)
        return QString();
    QTextCodec* codec = QTextCodec::codecForName("CP1251");
    if (!codec)
        return QString();
    return codec->toUnicode(text, length < 0 ? static_cast<int>(std::strlen(text)) : length);
}

CSocket::CSocket(QObject* parent)
    : QObject(parent)
    , CStream(kReceiveBuffer)
{
}

CSocket::~CSocket()
{
    if (ssl) {
        SSL_free(ssl);
        SSL_CTX_free(ssl_ctx);
    }
}

bool CSocket::init_tls()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();
    ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!ssl_ctx) {
        last_error = openssl_errors();
        return false;
    }
    // TLS 1.2 and nothing else; the chain must lead to a trusted authority
    // (the system's store, or SSL_CERT_FILE / SSL_CERT_DIR when set).
    if (SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION) != 1
        || SSL_CTX_set_max_proto_version(ssl_ctx, TLS1_2_VERSION) != 1
        || SSL_CTX_set_default_verify_paths(ssl_ctx) != 1) {
        last_error = openssl_errors();
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
        return false;
    }
    SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ssl_ctx);
    if (!ssl) {
        last_error = openssl_errors();
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
        return false;
    }
    return true;
}

bool CSocket::connect_to(const QString& host, unsigned short port, int timeout)
{
    fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        last_error = errno_text();
        fd = -1;
        return false;
    }
    // select() cannot watch a descriptor beyond its set; marking one would
    // write past the set's end.
    if (fd >= FD_SETSIZE) {
        errno = EMFILE;
        last_error = errno_text();
        return false;
    }
    if (host.isEmpty())
        return false;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);

    QTextCodec* codec = QTextCodec::codecForName("CP1251");
    const QByteArray name = codec ? codec->fromUnicode(host) : QByteArray();
    const hostent* entry = gethostbyname(name.constData());
    if (entry && entry->h_addrtype == AF_INET && entry->h_addr_list && entry->h_addr_list[0]) {
        in_addr first;
        std::memcpy(&first, entry->h_addr_list[0], sizeof first);
        address.sin_addr.s_addr = inet_addr(inet_ntoa(first));
    } else {
        address.sin_addr.s_addr = inet_addr(name.constData());
    }

    set_blocking(fd, false);
    const int socket_fd = fd;
    ScopeGuard back_to_blocking([socket_fd] { set_blocking(socket_fd, true); });

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0)
        return true;
    if (errno != EINPROGRESS) {
        last_error = errno_text();
        return false;
    }

    fd_set write_set;
    fd_set error_set;
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    FD_SET(fd, &write_set);
    FD_SET(fd, &error_set);
    timeval wait { timeout, 0 };
    const int ready = ::select(fd + 1, nullptr, &write_set, &error_set, &wait);
    if (ready == 0) {
        errno = ETIMEDOUT;
        last_error = errno_text();
        return false;
    }
    if (ready < 0 || !FD_ISSET(fd, &write_set) || FD_ISSET(fd, &error_set)) {
        last_error = errno_text();
        return false;
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) < 0) {
        last_error = errno_text();
        return false;
    }
    if (so_error != 0) {
        errno = so_error;
        last_error = errno_text();
        return false;
    }
    return true;
}

void CSocket::set_timeouts(int timeout)
{
    const timeval value { timeout, 0 };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

bool CSocket::start_tls(const QString& host)
{
    if (!ssl)
        return true;
    ERR_clear_error();
    BIO* bio = BIO_new(nosignal_method());
    if (!bio) {
        last_error = openssl_errors();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);

    // Certificates carry host names in their ASCII form. An IP address is
    // checked against the certificate's IP entries and sent without SNI.
    QByteArray name = QUrl::toAce(host);
    if (name.isEmpty())
        name = host.toUtf8();
    in_addr ipv4;
    const bool is_ip = inet_pton(AF_INET, name.constData(), &ipv4) == 1;
    if (SSL_set1_host(ssl, name.constData()) != 1
        || (!is_ip && SSL_set_tlsext_host_name(ssl, name.constData()) != 1)) {
        last_error = openssl_errors();
        return false;
    }
    if (SSL_connect(ssl) <= 0) {
        last_error = openssl_errors();
        return false;
    }
    return true;
}

bool CSocket::send_request(const char* data, size_t len)
{
    if (ssl) {
        ERR_clear_error();
        if (SSL_write(ssl, data, static_cast<int>(len)) <= 0) {
            last_error = openssl_errors();
            return false;
        }
        return true;
    }
    if (::send(fd, data, len, MSG_NOSIGNAL) < 0) {
        last_error = errno_text();
        return false;
    }
    return true;
}

long CSocket::receive_some(char* dst, size_t room, int timeout)
{
    if (fd < 0) {
        last_error = QStringLiteral("Соединение прервано");
        return 0;
    }
    // Bytes the TLS library has already decrypted would never wake select().
    const bool buffered = ssl && SSL_pending(ssl) > 0;
    if (!buffered) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(fd, &read_set);
        timeval wait { timeout, 0 };
        const int ready = ::select(fd + 1, &read_set, nullptr, nullptr, &wait);
        if (ready == 0) {
            last_error = QStringLiteral("Превышено время ожидания ответа");
            return 0;
        }
        if (ready < 0) {
            last_error = errno_text();
            return 0;
        }
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) < 0) {
            last_error = errno_text();
            return 0;
        }
    }
    if (ssl) {
        ERR_clear_error();
        // The library counts in int; a larger room is simply read in parts.
        const int n = SSL_read(ssl, dst, static_cast<int>(std::min<size_t>(room, INT_MAX)));
        if (n <= 0) {
            last_error = openssl_errors();
            return 0;
        }
        return n;
    }
    const ssize_t n = ::recv(fd, dst, room, MSG_NOSIGNAL);
    if (n < 0) {
        last_error = errno_text();
        return 0;
    }
    if (n == 0) {
        // The peer closed before the reply was complete; no error number.
        last_error = QStringLiteral("Сервер закрыл соединение");
        return 0;
    }
    return static_cast<long>(n);
}

void CSocket::abort()
{
    if (fd < 0)
        return;
    if (ssl && SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl);
        // A close notification to a peer that has gone leaves errors in the
        // thread's queue; they must not show up in the next request's text.
        ERR_clear_error();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
}
