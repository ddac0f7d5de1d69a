/*
 * Serves one loopback connection per start() on a thread of its own. run() waits up to ten seconds
 * for a client, may act as a proxy answering a CONNECT, may accept TLS, then reads the request up
 * to its blank line, writes the script, and closes or holds the connection. The test thread and
 * run() share acks_, stopping_, request_ and connect_request_ under mutex_, and wake_ rouses the
 * lockstep and hold waits. Setters and use_tls() belong before start(), since run() reads those
 * fields without the mutex.
 */
#include "scripted_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Up to 10 s for a client, in 100 ms polls; up to 5 s for each lockstep ack; up to 30 s holding a
// connection open; 10 s for any single socket read or write.
constexpr int kAcceptWaitMs = 10000;
constexpr int kAckWaitMs = 5000;
constexpr int kHoldMs = 30000;
constexpr int kIoTimeoutSeconds = 10;

// Whether a proxy's answer ends in agreement: its last status line, after
// any interim ones, carries a 2xx.
bool agrees(const QByteArray& reply)
{
    QByteArray last;
    for (const QByteArray& line : reply.split('\n')) {
        if (line.startsWith("HTTP/"))
            last = line;
    }
    // With no status line, last is empty, indexOf gives -1 and mid(0) is empty, so there is no
    // agreement. For "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", last is "HTTP/1.1 200
    // OK\r", and the text after its first space starts with 2.
    return last.mid(last.indexOf(' ') + 1).startsWith('2');
}

} // namespace

ScriptedServer::ScriptedServer(QList<Chunk> script, End end)
    : script_(std::move(script))
    , end_(end)
{
}

ScriptedServer::~ScriptedServer()
{
    // Joins the thread first, so run() is no longer polling or accepting on listener_ when it is
    // closed.
    stop();
    if (listener_ >= 0)
        ::close(listener_);
    SSL_CTX_free(tls_);
}

bool ScriptedServer::use_tls(const QString& chain, const QString& key, int min_version, int max_version)
{
    tls_ = SSL_CTX_new(TLS_server_method());
    return tls_ && SSL_CTX_set_min_proto_version(tls_, min_version) == 1
        && SSL_CTX_set_max_proto_version(tls_, max_version) == 1
        && SSL_CTX_use_certificate_chain_file(tls_, chain.toLocal8Bit().constData()) == 1
        && SSL_CTX_use_PrivateKey_file(tls_, key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) == 1;
}

bool ScriptedServer::start()
{
    // sin_port stays 0, so bind takes any free port and getsockname reads back which one.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Set before listen(): accepted connections take it, window included.
    if (listener_ >= 0 && pace_bytes_ > 0)
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &pace_bytes_, sizeof pace_bytes_);
    // A failed step leaves listener_ open for the destructor to close, and no thread runs.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port_ = ntohs(address.sin_port);
    // port_ is set before the thread starts, so port() holds the number once start() returns true.
    thread_ = std::thread([this] { run(); });
    return true;
}

void ScriptedServer::ack()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Chunk i waits until acks_ reaches i, so the first ack releases chunk 1 and the second
    // releases chunk 2; extra acks release later chunks early.
    ++acks_;
    wake_.notify_all();
}

void ScriptedServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a lockstep or hold wait sees it at once; the accept loop
        // sees it within one 100 ms poll.
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

// Copied under the mutex because run() writes it from the server thread.
QByteArray ScriptedServer::request() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

QByteArray ScriptedServer::connect_request() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connect_request_;
}

void ScriptedServer::run()
{
    // Writes to a client that has gone must not raise SIGPIPE in the test
    // process: the client's own freedom from SIGPIPE is under test there.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    pollfd waiting { listener_, POLLIN, 0 };
    // At most 100 polls of 100 ms, with stopping_ checked between them.
    for (int waited = 0; waited < kAcceptWaitMs; waited += 100) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
        }
        if (::poll(&waiting, 1, 100) > 0)
            break;
    }
    // A timeout or a stop leaves no POLLIN, and the thread ends with nothing accepted.
    if (!(waiting.revents & POLLIN))
        return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0)
        return;
    // Counted before any tunnel or handshake, so a connection refused there still counts.
    ++accepted_;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout { kIoTimeoutSeconds, 0 };
    // With these, a client that stops reading or writing makes recv or send fail after 10 s
    // instead of blocking the thread.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    // Up to 64 KiB of CONNECT request is read; the recv timeout or a closed client ends the read
    // early with whatever came.
    if (!tunnel_reply_.isEmpty()) {
        QByteArray asked;
        char byte;
        // Byte by byte: what follows the blank line is the TLS handshake.
        while (!asked.endsWith("\r\n\r\n") && asked.size() < 65536 && ::recv(fd, &byte, 1, 0) == 1)
            asked.append(byte);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connect_request_ = asked;
        }
        QByteArray whole;
        bool sent = true;
        for (const Chunk& part : tunnel_reply_) {
            if (part.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(part.delay_ms));
            // Once a send fails, the && skips later sends, but every part still joins whole.
            sent = sent && ::send(fd, part.bytes.constData(), size_t(part.bytes.size()), MSG_NOSIGNAL) == part.bytes.size();
            whole += part.bytes;
        }
        // A failed send or a non-2xx answer ends the connection before any TLS.
        if (!sent || !agrees(whole)) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return;
        }
    }

    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            handshake_failed_ = true;
            // Clears this thread's OpenSSL error queue so the failure does not show up in later
            // calls.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    // Both return 0 or less at end of stream, timeout or error, and that ends the read loop.
    auto read_some = [&](char* dst, int room) { return ssl ? SSL_read(ssl, dst, room) : int(::recv(fd, dst, size_t(room), 0)); };
    auto write_all = [&](const QByteArray& bytes) {
        // Loops over partial writes; with MSG_NOSIGNAL, a client that has gone yields an error
        // return rather than a signal.
        for (int done = 0; done < bytes.size();) {
            const int n = ssl ? SSL_write(ssl, bytes.constData() + done, bytes.size() - done)
                              : int(::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    };

    QByteArray received;
    char room[65536];
    // Only the new bytes (and the three before them) can complete the blank
    // line: a request of many megabytes is not scanned again at every read.
    bool complete = false;
    // With a pace of 1000 bytes, each read asks for at most 1000; without a pace, it asks for the
    // whole 64 KiB buffer.
    const qsizetype part = pace_bytes_ > 0 ? std::min<qsizetype>(pace_bytes_, sizeof room) : qsizetype(sizeof room);
    while (!close_at_once_ && !complete && received.size() < request_room_) {
        if (pace_delay_ms_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pace_delay_ms_));
        // Also held to the room left: with 100 bytes of room and 90 received, at most 10 are asked
        // for, so received never passes request_room_.
        const int n = read_some(room, int(std::min<qsizetype>(part, request_room_ - received.size())));
        if (n <= 0)
            break;
        received.append(room, n);
        // Example: 10 bytes end in \r\n\r, then a read of 5 starts with \n. The search starts at
        // 15 - 5 - 3 = 7, exactly where the blank line begins.
        complete = received.indexOf("\r\n\r\n", std::max(0, received.size() - n - 3)) >= 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int end = received.indexOf("\r\n\r\n");
        // Without a blank line (room used up, client gone, timeout), everything received is kept.
        request_ = end < 0 ? received : received.left(end + 4);
    }

    for (int i = 0; !close_at_once_ && i < script_.size(); ++i) {
        if (lockstep_ && i > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // No ack within 5 s, or a stop, ends the script without the remaining chunks.
            if (!wake_.wait_for(lock, std::chrono::milliseconds(kAckWaitMs), [&] { return acks_ >= i || stopping_; })
                || stopping_)
                break;
        }
        if (script_[i].delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script_[i].delay_ms));
        if (!write_all(script_[i].bytes))
            break;
    }
    // Hold keeps the connection open until stop() or 30 s, so the client sees no end of stream.
    if (end_ == End::Hold && !close_at_once_) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(kHoldMs), [&] { return stopping_; });
    }
    if (ssl) {
        // Sends TLS close_notify before the TCP shutdown.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
