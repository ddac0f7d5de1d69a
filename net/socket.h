#pragma once

#include "net/limits.h"
#include "streams/stream.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// One connection to the update server (or to the HTTP proxy in front of it),
// for exactly one HTTP/1.1 exchange. Its CStream base is the receive buffer.
class CSocket : public QObject, public CStream {
    Q_OBJECT
public:
    explicit CSocket(QObject* parent = nullptr);
    ~CSocket() override;

    [[nodiscard]] bool init_tls();
    // Sets the request's time-out to `timeout` (set_timeouts) once the
    // socket exists, for the connection and all that follows it.
    [[nodiscard]] bool connect_to(const QString& host, unsigned short port, int timeout);
    void set_timeouts(int timeout);
    [[nodiscard]] bool start_tls(const QString& host);
    [[nodiscard]] bool send_request(const char* data, size_t len);
    long receive_some(char* dst, size_t room, int timeout);

    // Sends the request and receives the whole reply; true for status 200
    // with exactly the announced number of bytes. The connection is closed
    // on every way out.
    [[nodiscard]] bool exec(const QString& host, unsigned short port, const CStream& request, int timeout);
    // The part of exec after the connection is made: handshake, request,
    // reply, on `timeout` as the request's time-out. Leaves closing to the
    // caller (exec's close rule); a seam for driving the reply parser over a
    // socket pair.
    [[nodiscard]] bool exchange(const QString& host, const CStream& request, int timeout);

    // Through an HTTP proxy to a TLS server: exec's peer is the proxy, and
    // before the handshake a CONNECT tunnel is opened to host:port there;
    // the handshake and the certificate then name `host`. `credentials` is
    // the Base64 user:password, empty for none.
    void tunnel_to(const QString& host, unsigned short port, const std::string& credentials);
    [[nodiscard]] bool open_tunnel();

    int fd = -1;
    std::string reason;
    std::string content_type;
    std::string content_encoding;
    QString last_error;
    unsigned long status = 0;
    SSL* ssl = nullptr;
    SSL_CTX* ssl_ctx = nullptr;
    // Offset of the blank line that ends the reply header, once found (an
    // offset, since the buffer is reallocated right after the header).
    std::optional<size_t> header_end;
    size_t expected = 0;
    // The peer has ended its side of the stream: a read returned 0, or (with
    // TLS) a close notification came. An early close is told from this
    // alone, plain or TLS, whatever the library queued for it.
    bool peer_closed = false;
    // All announced bytes arrived, whatever the status: the body can be read.
    bool body_complete = false;

    struct Tunnel {
        QString host;
        unsigned short port = 0;
        std::string credentials;
    };
    std::optional<Tunnel> tunnel;

    // Told the reply's whole size, header and Content-Length, once the
    // header is read: what the received counts add up to when the reply is
    // complete. A callback, not a signal: moc puts every signal before every
    // slot, and abort() keeps the index it has always had.
    std::function<void(qint64)> reply_announced;

signals:
    void bytesReceived(qint64);

public slots:
    void abort();

private:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, TimedOut, Failed, Cancelled };
    enum class Direction { Read, Write };
    // How a time-out reads: ours, or the system's ETIMEDOUT, which the
    // lookup and the connection give like any other failure to connect.
    enum class TimeOutText { Ours, System };

    // A phase (lookup, connect, handshake, sending, one read) may go
    // `seconds` without progress. Bytes moved either way are progress and
    // start the count again, as a socket time-out would: a slow peer that
    // keeps going is waited for, a silent one is not.
    void start_phase(int seconds);
    void made_progress();
    Clock::duration time_left() const;

    // Every wait of a request goes through here. Between slices of at most
    // kEventSlice it serves the event loop, so that the window lives, and
    // ends at once on a cancel (which closes the socket) or when the phase
    // has no time left. `ready(slice)` waits at most `slice` for what the
    // phase waits on and answers as select() does: above 0 ready, 0 not yet,
    // below 0 failed (errno says why).
    template <typename Ready>
    Wait wait_until(Ready ready);
    // wait_until on select(): until the socket can be read or written.
    Wait wait_for(Direction direction);
    // The event loop's turn before a call that may go on without waiting;
    // Cancelled when a cancel among the events has closed the socket.
    Wait checkpoint();
    void serve_events();
    // Sets last_error for a wait that did not end ready; false always.
    bool wait_failed(Wait result, TimeOutText text = TimeOutText::Ours);

    // exchange() on the request's time-out as set: its steps, with what
    // they throw turned into a text.
    bool run_exchange(const QString& host, const CStream& request);
    bool exchange_steps(const QString& host, const CStream& request);
    bool resolve(const QByteArray& name, unsigned int* address);
    long read_plain(char* dst, size_t room);
    bool send_plain(const char* data, size_t len);
    // Runs one TLS call until it neither wants to read nor to write.
    template <typename Call>
    int tls_call(Call call);
    QString tls_failure_text();

    Clock::time_point events_served_ = Clock::now();
    Clock::duration phase_length_ = std::chrono::seconds(net_limits::kWaitSeconds);
    Clock::time_point progress_at_ = Clock::now();
    // The request's time-out, in seconds: how long each of its phases may go
    // without progress. Set once per request, by set_timeouts() alone
    // (connect_to and exchange call it); every wait of the request reads it.
    int timeout_ = net_limits::kWaitSeconds;
};
