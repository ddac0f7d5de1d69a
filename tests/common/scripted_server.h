#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

typedef struct ssl_ctx_st SSL_CTX;

// A whole HTTP reply around `body`, its length announced.
inline QByteArray http_reply(const QByteArray& body, const QByteArray& type = "rawxml",
                             const QByteArray& status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// Binds `fd` to a free port on 127.0.0.1; that port, or 0.
inline quint16 bind_loopback(int fd)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
struct RefusingPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 port = bind_loopback(fd);
    RefusingPort() = default;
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
        const quint16 bound = bind_loopback(fd);
        if (bound != 0 && ::listen(fd, backlog) == 0)
            port = bound;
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

// A server on a free loopback port, in its own thread, plain or inside TLS,
// optionally behind a CONNECT tunnel; it reads each request up to its blank
// line. It serves in one of two ways:
//
//   script     one connection, answered with a script of chunks, each after
//              an optional delay. In lockstep mode each chunk after the first
//              waits for ack(), which a bytesReceived receiver calls, so that
//              every chunk arrives in a read of its own.
//   by target  connection after connection until stopped, each answered with
//              the reply its request target chooses: the list's for targets
//              holding "ClientFiles", a file's for targets whose text after
//              "FileName=" is that file's escaped name, 404 otherwise. The
//              targets are recorded; a client that leaves before its blank
//              line leaves none and gets no answer. The thread keeps serving
//              while the test blocks in the program's own requests.
class ScriptedServer {
public:
    struct Chunk {
        QByteArray bytes;
        int delay_ms = 0;
    };
    enum class End { Close, Hold };
    // A reply of the by-target mode.
    struct Reply {
        QByteArray bytes;   // status line, header and body, sent as they are
        int cut = -1;       // send only this many bytes, then close
        int chunk = 0;      // send in pieces of this size...
        int pause_ms = 0;   // ...with this pause after each
        bool hold = false;  // then keep the connection open, silent, until stopped
    };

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
    // ones) is a 2xx goes on (TLS handshake, request, answer).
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

    // Serves by target instead of playing the script; set before start().
    void set_by_target(bool on) { by_target_ = on; }
    // The replies of the by-target mode; they may change while it serves.
    // Until the list's is set, a list request is answered with nothing.
    void set_list(const Reply& reply);
    void set_file(const QByteArray& escaped_name, const Reply& reply);

    // Starts listening and serving; false when no port could be bound.
    bool start();
    quint16 port() const { return port_; }
    void ack();
    // Stops the thread (ending a held connection); idempotent.
    void stop();

    // What the client sent, up to and including the blank line (the last
    // request in the by-target mode).
    QByteArray request() const;
    // The CONNECT request of the tunnel mode, up to and including its blank line.
    QByteArray connect_request() const;
    // The targets of the by-target mode, in the order they came, and those
    // of them that asked for a file.
    QByteArrayList targets() const;
    QByteArrayList download_targets() const;
    int connections() const { return accepted_.load(); }
    bool handshake_failed() const { return handshake_failed_.load(); }

private:
    void run();
    int accept_next(int wait_ms);
    void serve(int fd);
    bool stopping() const;
    // Waits until `fd` is ready for `events`; false after the I/O timeout,
    // or when stopped while it is not ready.
    bool ready(int fd, short events) const;
    // Waits `ms`, or less when stopped; false when stopped.
    bool pause(int ms);
    Reply reply_for(const QByteArray& target);

    QList<Chunk> script_;
    End end_;
    bool lockstep_ = false;
    bool close_at_once_ = false;
    bool by_target_ = false;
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
    Reply list_;
    std::map<QByteArray, Reply> files_;
    QByteArrayList targets_;
    std::atomic<int> accepted_ { 0 };
    std::atomic<bool> handshake_failed_ { false };
};

// Replies as columns of data tables.
Q_DECLARE_METATYPE(ScriptedServer::Reply)
