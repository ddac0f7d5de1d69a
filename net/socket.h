#pragma once

#include "streams/stream.h"

#include <QObject>
#include <QString>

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
    // reply. Leaves closing to the caller (exec's close rule); a seam for
    // driving the reply parser over a socket pair.
    [[nodiscard]] bool exchange(const QString& host, const CStream& request, int timeout);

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

signals:
    void bytesReceived(qint64);
    // The reply's whole size, header and Content-Length, once the header is
    // read: what the received counts add up to when the reply is complete.
    void replyAnnounced(qint64);

public slots:
    void abort();
};

QString errno_text();
QString openssl_errors();
QString from_cp1251(const char* text, int length);
