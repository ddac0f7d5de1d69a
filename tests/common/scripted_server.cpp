/*
 * Implements ScriptedServer: start() binds a loopback listener and runs run() on its own thread,
 * which hands either one accepted connection (script mode) or each connection until stopped
 * (by-target mode) to serve(). serve() may first act as a CONNECT proxy, then runs the TLS
 * handshake, reads the request up to its blank line, and either answers through reply_for() or
 * writes the script's chunks, optionally waiting for ack() between them. Replies, the recorded
 * request and targets, acks_ and stopping_ are shared with the test thread under mutex_, and wake_
 * lets stop() and ack() cut short every wait. set_list and set_file lock; the plain setters'
 * fields are read by the thread without a lock.
 */
#include "tests/common/scripted_server.h"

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

// Script mode gives up waiting for its single connection after 10 s.
constexpr int kAcceptWaitMs = 10000;
// In lockstep mode each chunk waits at most 5 s for its ack before the script ends.
constexpr int kAckWaitMs = 5000;
// End::Hold keeps the connection open at most 30 s unless stopped.
constexpr int kHoldMs = 30000;
// Bounds both the sockets' send and receive timeouts and ready()'s poll loop.
constexpr int kIoTimeoutSeconds = 10;
// How often a wait looks whether the server was stopped.
constexpr int kPollMs = 50;

// The by-target answer for any target without a reply.
const QByteArray kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Whether a proxy's answer ends in agreement: its last status line, after
// any interim ones, carries a 2xx.
bool agrees(const QByteArray& reply)
{
    QByteArray last;
    // Example: "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" leaves last as the 200 line, so
    // the text after its first space starts with '2'.
    for (const QByteArray& line : reply.split('\n')) {
        if (line.startsWith("HTTP/"))
            last = line;
    }
    // With no status line, last is empty, indexOf gives -1, mid(0) is empty and the answer is
    // false.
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
    // The thread is joined before the listener and TLS context it uses are released.
    stop();
    if (listener_ >= 0)
        ::close(listener_);
    SSL_CTX_free(tls_);
}

bool ScriptedServer::use_tls(const QString& chain, const QString& key, int min_version, int max_version)
{
    tls_ = SSL_CTX_new(TLS_server_method());
    // Stops at the first failing step; version 0 lets OpenSSL apply no limit on that side.
    return tls_ && SSL_CTX_set_min_proto_version(tls_, min_version) == 1
        && SSL_CTX_set_max_proto_version(tls_, max_version) == 1
        && SSL_CTX_use_certificate_chain_file(tls_, chain.toLocal8Bit().constData()) == 1
        && SSL_CTX_use_PrivateKey_file(tls_, key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) == 1;
}

bool ScriptedServer::start()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen(): accepted connections take it, window included.
    if (listener_ >= 0 && pace_bytes_ > 0)
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &pace_bytes_, sizeof pace_bytes_);
    // A failed socket or bind both leave bound at 0, and start() then reports failure.
    const quint16 bound = listener_ < 0 ? 0 : bind_loopback(listener_);
    if (bound == 0 || ::listen(listener_, 8) != 0)
        return false;
    port_ = bound;
    // The thread starts only after port_ is set, so port() is valid once start() returns true.
    thread_ = std::thread([this] { run(); });
    return true;
}

void ScriptedServer::set_list(const Reply& reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = reply;
}

void ScriptedServer::set_file(const QByteArray& escaped_name, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    files_[escaped_name] = reply;
}

void ScriptedServer::ack()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Lockstep chunk i is sent once acks_ reaches i.
    ++acks_;
    wake_.notify_all();
}

void ScriptedServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that no waiter can miss it between checking its predicate and
        // sleeping.
        stopping_ = true;
        wake_.notify_all();
    }
    // The joinable check makes a second stop(), or one without start(), harmless.
    if (thread_.joinable())
        thread_.join();
}

QByteArray ScriptedServer::request() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

QByteArrayList ScriptedServer::targets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

QByteArrayList ScriptedServer::download_targets() const
{
    QByteArrayList out;
    for (const QByteArray& target : targets())
        if (target.contains("downloadFile"))
            out << target;
    return out;
}

QByteArray ScriptedServer::connect_request() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connect_request_;
}

bool ScriptedServer::stopping() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool ScriptedServer::ready(int fd, short events) const
{
    // What a client sent before the test stopped the server is still read:
    // only a wait for more gives way.
    pollfd waiting { fd, events, 0 };
    // Polls in 50 ms slices for up to 10 s; readiness is checked before the stop flag, so pending
    // data is still taken after stop().
    for (int waited = 0; waited < kIoTimeoutSeconds * 1000; waited += kPollMs) {
        if (::poll(&waiting, 1, kPollMs) > 0)
            return true;
        if (stopping())
            return false;
    }
    return false;
}

bool ScriptedServer::pause(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns true when stopping_ became true, so the negation is false exactly when
    // stopped.
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

ScriptedServer::Reply ScriptedServer::reply_for(const QByteArray& target)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the lookup, so a target answered with 404 still shows in targets().
    targets_ << target;
    const int at = target.indexOf("FileName=");
    // Checked before FileName=, so a target holding both gets the list's reply.
    if (target.contains("ClientFiles"))
        return list_;
    if (at >= 0) {
        // +9 skips "FileName="; everything after it must equal the key, e.g. "/d?FileName=a%20b"
        // looks up "a%20b".
        const auto file = files_.find(target.mid(at + 9));
        if (file != files_.end())
            return file->second;
    }
    return Reply { kNotFound };
}

void ScriptedServer::run()
{
    // Writes to a client that has gone must not raise SIGPIPE in the test
    // process: the client's own freedom from SIGPIPE is under test there.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Affects this thread only; MSG_NOSIGNAL covers plain sends but not SSL_write.
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    if (!by_target_) {
        const int fd = accept_next(kAcceptWaitMs);
        if (fd >= 0)
            serve(fd);
        return;
    }
    // Short accept waits let a stop() be noticed within about one poll.
    while (!stopping()) {
        const int fd = accept_next(kPollMs);
        if (fd >= 0)
            serve(fd);
    }
}

int ScriptedServer::accept_next(int wait_ms)
{
    pollfd waiting { listener_, POLLIN, 0 };
    for (int waited = 0; waited < wait_ms; waited += kPollMs) {
        if (stopping())
            return -1;
        if (::poll(&waiting, 1, kPollMs) > 0)
            break;
    }
    // revents is checked, not poll's result, because a wait that ran out leaves it 0.
    if (!(waiting.revents & POLLIN))
        return -1;
    // Not inherited by the programs a test's program starts, which could
    // otherwise hold a connection open after the test let it go.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        ++accepted_;
    return fd;
}

void ScriptedServer::serve(int fd)
{
    const int one = 1;
    // Small chunks leave at once instead of being held back to merge with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout { kIoTimeoutSeconds, 0 };
    // These bound the byte-by-byte CONNECT read, which does not go through ready().
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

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
            // After a failed send the rest are skipped, but their delays are still slept.
            sent = sent && ::send(fd, part.bytes.constData(), size_t(part.bytes.size()), MSG_NOSIGNAL) == part.bytes.size();
            whole += part.bytes;
        }
        // A refusal from the proxy, or a failed send, ends the connection before any TLS.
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
            // The error queue is cleared so that later OpenSSL calls on this thread see no stale
            // error.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    // Every wait for the client gives way to stop(), so that a test ends at
    // once however its client left the connection.
    auto read_some = [&](char* dst, int room) {
        // Bytes already decrypted in the SSL buffer do not make the socket readable, so poll is
        // skipped while SSL_pending reports some.
        if ((!ssl || SSL_pending(ssl) == 0) && !ready(fd, POLLIN))
            return -1;
        return ssl ? SSL_read(ssl, dst, room) : int(::recv(fd, dst, size_t(room), 0));
    };
    auto write_all = [&](const char* bytes, int size) {
        for (int done = 0; done < size;) {
            if (!ready(fd, POLLOUT))
                return false;
            const int n = ssl ? SSL_write(ssl, bytes + done, size - done)
                              : int(::send(fd, bytes + done, size_t(size - done), MSG_NOSIGNAL));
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
    // Example: pace 1000 makes every read take at most 1000 bytes; without pacing, up to the 64
    // KiB buffer.
    const qsizetype part = pace_bytes_ > 0 ? std::min<qsizetype>(pace_bytes_, sizeof room) : qsizetype(sizeof room);
    while (!close_at_once_ && !complete && received.size() < request_room_) {
        if (pace_delay_ms_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pace_delay_ms_));
        // Capped by the room left too, so received never grows past request_room_.
        const int n = read_some(room, int(std::min<qsizetype>(part, request_room_ - received.size())));
        if (n <= 0)
            break;
        received.append(room, n);
        // Example: 20 bytes held after a read of 8 start the search at index 9.
        complete = received.indexOf("\r\n\r\n", std::max(0, received.size() - n - 3)) >= 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int end = received.indexOf("\r\n\r\n");
        // Overwritten on each connection, so in by-target mode it holds the last request; without
        // a blank line all received bytes are kept.
        request_ = end < 0 ? received : received.left(end + 4);
    }

    if (by_target_) {
        // A client that left before its blank line is not answered.
        const Reply reply = complete ? reply_for(received.left(received.indexOf("\r\n")).split(' ').value(1)) : Reply {};
        // A cut of 0 sends nothing at all before closing.
        const QByteArray bytes = reply.cut >= 0 ? reply.bytes.left(reply.cut) : reply.bytes;
        // A chunk of 0 sends the whole reply as one piece.
        const int piece = reply.chunk > 0 ? reply.chunk : bytes.size();
        bool open = complete;
        for (int sent = 0; open && sent < bytes.size(); sent += piece) {
            // The pause follows every piece, the last included; a stop during it ends the reply.
            open = write_all(bytes.constData() + sent, std::min(piece, bytes.size() - sent))
                && (reply.pause_ms <= 0 || pause(reply.pause_ms));
        }
        // No time limit: a held connection ends only with stop().
        if (open && reply.hold) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_; });
        }
    }
    for (int i = 0; !by_target_ && !close_at_once_ && i < script_.size(); ++i) {
        if (lockstep_ && i > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Example: chunk 2 needs two acks; a timeout or a stop ends the script.
            if (!wake_.wait_for(lock, std::chrono::milliseconds(kAckWaitMs), [&] { return acks_ >= i || stopping_; })
                || stopping_)
                break;
        }
        if (script_[i].delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script_[i].delay_ms));
        if (!write_all(script_[i].bytes.constData(), script_[i].bytes.size()))
            break;
    }
    if (!by_target_ && end_ == End::Hold && !close_at_once_) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(kHoldMs), [&] { return stopping_; });
    }
    if (ssl) {
        // Sends the TLS close before the socket is shut; errors from either call are then cleared.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
