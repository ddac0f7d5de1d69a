#include "net/socket.h"

#include "net/error_text.h"
#include "net/limits.h"
#include "net/messages.h"
#include "net/name_lookup.h"
#include "net/socket_p.h"
#include "net/tls_bio.h"

#include <QCoreApplication>
#include <QTextCodec>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using net_limits::kEventSlice;

void set_blocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Bytes the TLS library has moved through the socket, either way.
uint64_t bytes_moved(SSL* ssl)
{
    return BIO_number_read(SSL_get_rbio(ssl)) + BIO_number_written(SSL_get_wbio(ssl));
}

} // namespace

CSocket::CSocket(QObject* parent)
    : QObject(parent)
    , CStream(net_limits::kHeaderRoom)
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

void CSocket::start_phase(int seconds)
{
    phase_length_ = std::chrono::seconds(seconds);
    made_progress();
}

void CSocket::made_progress()
{
    progress_at_ = Clock::now();
}

CSocket::Clock::duration CSocket::time_left() const
{
    return progress_at_ + phase_length_ - Clock::now();
}

void CSocket::serve_events()
{
    events_served_ = Clock::now();
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    events_served_ = Clock::now();
}

CSocket::Wait CSocket::checkpoint()
{
    if (Clock::now() - events_served_ >= kEventSlice)
        serve_events();
    return fd < 0 ? Wait::Cancelled : Wait::Ready;
}

template <typename Ready>
CSocket::Wait CSocket::wait_until(Ready ready)
{
    for (;;) {
        if (const Wait turn = checkpoint(); turn != Wait::Ready)
            return turn;
        const Clock::duration left = time_left();
        if (left <= Clock::duration::zero())
            return Wait::TimedOut;
        // Back when the event loop is next due; never a busy loop.
        const Clock::duration until_events = kEventSlice - (Clock::now() - events_served_);
        const int answer = ready(std::max<Clock::duration>(std::min(left, until_events), std::chrono::milliseconds(1)));
        if (answer > 0)
            return Wait::Ready;
        if (answer < 0)
            return Wait::Failed;
    }
}

CSocket::Wait CSocket::wait_for(Direction direction)
{
    return wait_until([this, direction](Clock::duration slice) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
        timeval wait { static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000) };
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        const int ready = direction == Direction::Read ? ::select(fd + 1, &set, nullptr, nullptr, &wait)
                                                       : ::select(fd + 1, nullptr, &set, nullptr, &wait);
        return ready < 0 && errno == EINTR ? 0 : ready;
    });
}

bool CSocket::wait_failed(Wait result, TimeOutText text)
{
    switch (result) {
    case Wait::TimedOut:
        if (text == TimeOutText::System) {
            errno = ETIMEDOUT;
            last_error = errno_text();
        } else {
            last_error = QString::fromUtf8(net_text::kTimedOut);
        }
        break;
    case Wait::Cancelled:
        last_error = QString::fromUtf8(net_text::kCancelled);
        break;
    case Wait::Failed:
        last_error = errno_text();
        break;
    case Wait::Ready:
        break;
    }
    return false;
}

// False only for a cancel or a lookup that outlasted the time-out; a name
// that does not resolve leaves INADDR_NONE, and the connection attempt
// then says what the system says.
bool CSocket::resolve(const QByteArray& name, unsigned int* address)
{
    in_addr literal {};
    if (::inet_aton(name.constData(), &literal) != 0) {
        *address = literal.s_addr;
        return true;
    }
    start_phase(timeout_);
    NameLookup lookup(name.toStdString());
    const Wait done = wait_until([&lookup](Clock::duration slice) { return lookup.wait(slice) ? 1 : 0; });
    if (done != Wait::Ready)
        return wait_failed(done, TimeOutText::System);
    *address = lookup.address().value_or(::inet_addr(name.constData()));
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
    // The request's time-out, for every wait from the lookup on.
    set_timeouts(timeout);
    if (host.isEmpty())
        return false;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);

    QTextCodec* codec = QTextCodec::codecForName("CP1251");
    const QByteArray name = codec ? codec->fromUnicode(host) : QByteArray();
    unsigned int resolved = INADDR_NONE;
    if (!resolve(name, &resolved))
        return false;
    address.sin_addr.s_addr = resolved;

    // The socket stays non-blocking for the whole exchange: every wait is
    // wait_until's, with the event loop running.
    set_blocking(fd, false);
    start_phase(timeout_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // Interrupted, a non-blocking connection goes on in the background.
    if (errno != EINPROGRESS && errno != EINTR) {
        last_error = errno_text();
        return false;
    }
    const Wait ready = wait_for(Direction::Write);
    if (ready != Wait::Ready)
        return wait_failed(ready, TimeOutText::System);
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

// The one place that sets the request's time-out. The socket is
// non-blocking, so its own time-outs bind nothing any more; the waits keep
// the same figure.
void CSocket::set_timeouts(int timeout)
{
    timeout_ = timeout;
    const timeval value { timeout, 0 };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

QString CSocket::tls_failure_text()
{
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        switch (verified) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return QString::fromUtf8(net_text::kCertExpired);
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return QString::fromUtf8(net_text::kCertNotYetValid);
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return QString::fromUtf8(net_text::kCertUnknownAuthority);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return QString::fromUtf8(net_text::kCertWrongHost);
        default:
            return QString::fromUtf8(net_text::kCertRefused)
                .arg(QString::fromUtf8(X509_verify_cert_error_string(verified)));
        }
    }
    if (peer_closed) {
        ERR_clear_error();
        return QString::fromUtf8(net_text::kPeerClosed);
    }
    const QString queued = openssl_errors();
    return queued.isEmpty() ? QString::fromUtf8(net_text::kUnknownError) : queued;
}

template <typename Call>
int CSocket::tls_call(Call call)
{
    for (;;) {
        // A peer that keeps the bytes coming never makes us wait; the window
        // still gets its turn.
        if (const Wait turn = checkpoint(); turn != Wait::Ready) {
            wait_failed(turn);
            return -1;
        }
        ERR_clear_error();
        const uint64_t moved = bytes_moved(ssl);
        const int n = call();
        // A call that ends wanting more may still have moved bytes: part of
        // a record, part of the request.
        if (bytes_moved(ssl) != moved)
            made_progress();
        if (n > 0)
            return n;
        const int reason = SSL_get_error(ssl, n);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            // A close notification is an early close as much as a bare one.
            if (reason == SSL_ERROR_ZERO_RETURN)
                peer_closed = true;
            last_error = tls_failure_text();
            return n;
        }
        const Wait ready = wait_for(reason == SSL_ERROR_WANT_READ ? Direction::Read : Direction::Write);
        if (ready != Wait::Ready) {
            wait_failed(ready);
            return -1;
        }
    }
}

bool CSocket::start_tls(const QString& host)
{
    if (!ssl)
        return true;
    ERR_clear_error();
    BIO* bio = new_socket_bio(this);
    if (!bio) {
        last_error = openssl_errors();
        return false;
    }
    SSL_set_bio(ssl, bio, bio);

    // Certificates carry host names in their ASCII form. An IP address is
    // checked against the certificate's IP entries and sent without SNI.
    // The library's own host check: a certificate without any DNS name is
    // matched by its common name, which servers of a private authority
    // rely on.
    const QByteArray name = ascii_host_name(host);
    in_addr ipv4;
    const bool is_ip = inet_pton(AF_INET, name.constData(), &ipv4) == 1;
    if (SSL_set1_host(ssl, name.constData()) != 1
        || (!is_ip && SSL_set_tlsext_host_name(ssl, name.constData()) != 1)) {
        last_error = openssl_errors();
        return false;
    }
    start_phase(timeout_);
    return tls_call([this] { return SSL_connect(ssl); }) > 0;
}

bool CSocket::send_plain(const char* data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        if (const Wait turn = checkpoint(); turn != Wait::Ready)
            return wait_failed(turn);
        const ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            made_progress();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !would_block(errno)) {
            last_error = errno_text();
            return false;
        }
        const Wait ready = wait_for(Direction::Write);
        if (ready != Wait::Ready)
            return wait_failed(ready);
    }
    return true;
}

bool CSocket::send_request(const char* data, size_t len)
{
    start_phase(timeout_);
    if (!ssl)
        return send_plain(data, len);
    size_t done = 0;
    while (done < len) {
        // The library counts in int; a larger request goes in parts.
        const int part = static_cast<int>(std::min<size_t>(len - done, INT_MAX));
        const int n = tls_call([&] { return SSL_write(ssl, data + done, part); });
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

long CSocket::read_plain(char* dst, size_t room)
{
    for (;;) {
        const Wait ready = wait_for(Direction::Read);
        if (ready != Wait::Ready) {
            wait_failed(ready);
            return 0;
        }
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) < 0) {
            last_error = errno_text();
            return 0;
        }
        const ssize_t n = ::recv(fd, dst, room, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            made_progress();
            return static_cast<long>(n);
        }
        if (n == 0) {
            // The peer closed before the reply was complete; no error number.
            peer_closed = true;
            last_error = QString::fromUtf8(net_text::kPeerClosed);
            return 0;
        }
        if (errno != EINTR && !would_block(errno)) {
            last_error = errno_text();
            return 0;
        }
    }
}

long CSocket::receive_some(char* dst, size_t room, int timeout)
{
    if (fd < 0) {
        wait_failed(Wait::Cancelled);
        return 0;
    }
    start_phase(timeout);
    if (!ssl)
        return read_plain(dst, room);
    // SSL_read first takes what the library already holds decrypted, which
    // would never wake select().
    const int n = tls_call([&] { return SSL_read(ssl, dst, static_cast<int>(std::min<size_t>(room, INT_MAX))); });
    return n > 0 ? n : 0;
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
