#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

typedef struct ssl_ctx_st SSL_CTX;

// A port on 127.0.0.1 that refuses connections: bound, never listening.
struct RefusingPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 port = 0;
    RefusingPort()
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
};

// A port on 127.0.0.1 whose connections are never taken up: listening, never
// accepting, so a client connects and then sends into a buffer nobody reads.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 port = 0;
    explicit SilentListener(int backlog = 4)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0
            && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

// A port on 127.0.0.1 where a connection attempt hangs: its listener's
// backlog is full of connections nobody accepts, so new handshakes are
// dropped and connect() waits for an answer that never comes.
struct BlackHolePort {
    SilentListener listener { 0 };
    QList<int> fillers;
    quint16 port = 0;
    BlackHolePort()
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener.port);
        for (int i = 0; i < 3; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers << f;
            ::usleep(20000);
        }
        port = listener.port;
    }
    ~BlackHolePort()
    {
        for (int f : fillers)
            ::close(f);
    }
    BlackHolePort(const BlackHolePort&) = delete;
    BlackHolePort& operator=(const BlackHolePort&) = delete;
};

// A one-connection server on a free loopback port, in its own thread. It
// reads the request up to its blank line, then plays a script of chunks,
// each after an optional delay, plain or inside TLS. In lockstep mode each
// chunk after the first waits for ack(), which a bytesReceived receiver
// calls, so that every chunk arrives in a read of its own.
class ScriptedServer {
public:
    struct Chunk {
        QByteArray bytes;
        int delay_ms = 0;
    };
    enum class End { Close, Hold };

    explicit ScriptedServer(QList<Chunk> script = {}, End end = End::Close);
    ~ScriptedServer();

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // TLS with the given PEM chain (leaf first) and key, limited to the given
    // protocol versions (TLS1_2_VERSION, TLS1_3_VERSION...; 0 = no limit).
    bool use_tls(const QString& chain, const QString& key, int min_version = 0, int max_version = 0);
    void set_lockstep(bool on) { lockstep_ = on; }
    // Closes right after accepting (and the handshake), reading nothing.
    void set_close_at_once(bool on) { close_at_once_ = on; }
    // Acts as an HTTP proxy first: reads a CONNECT request, answers it with
    // `reply`, and only when its last status line (after any interim 1xx
    // ones) is a 2xx goes on (TLS handshake, request, script).
    void set_tunnel_reply(const QByteArray& reply) { tunnel_reply_ = { { reply, 0 } }; }
    // The same answer in parts, each sent after its delay.
    void set_tunnel_reply(QList<Chunk> parts) { tunnel_reply_ = std::move(parts); }
    // Reads requests up to this many bytes (64 KiB unless set).
    void set_request_room(int bytes) { request_room_ = bytes; }
    // A slow reader: takes the request at most `bytes` at a time, `delay_ms`
    // apart, with a receive buffer of about that size, so that a client's
    // send keeps having to wait for room.
    void set_read_pace(int bytes, int delay_ms)
    {
        pace_bytes_ = bytes;
        pace_delay_ms_ = delay_ms;
    }

    // Starts listening and serving; false when no port could be bound.
    bool start();
    quint16 port() const { return port_; }
    void ack();
    // Stops the thread (ending a held connection); idempotent.
    void stop();

    // What the client sent, up to and including the blank line.
    QByteArray request() const;
    // The CONNECT request of the tunnel mode, up to and including its blank line.
    QByteArray connect_request() const;
    int connections() const { return accepted_.load(); }
    bool handshake_failed() const { return handshake_failed_.load(); }

private:
    void run();

    QList<Chunk> script_;
    End end_;
    bool lockstep_ = false;
    bool close_at_once_ = false;
    QList<Chunk> tunnel_reply_;
    int request_room_ = 65536;
    int pace_bytes_ = 0;
    int pace_delay_ms_ = 0;
    QByteArray connect_request_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    int acks_ = 0;
    bool stopping_ = false;
    QByteArray request_;
    std::atomic<int> accepted_ { 0 };
    std::atomic<bool> handshake_failed_ { false };
};
