/*
 * Reads one HTTP request from a Connection and writes replies to it. read_request_line gathers
 * bytes until the blank line that ends the head, and parse_request_line turns its first line into
 * a Request with a path and decoded query fields. reply_head gives an exact Content-Length, so a
 * caller can stream a long body through write_all after it.
 */
#include "tools/update_server/http.h"

#include <QByteArray>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Largest head read before a request is refused; the check comes before each read, so a head can
// pass this by up to one read buffer before that happens.
constexpr size_t kRequestRoom = 16384;
// SSL_write takes an int: replies go out in pieces of at most this size.
constexpr size_t kWritePiece = 256 * 1024;

// Splits on '&', then each piece at its first '='; a piece with no '=' gets an empty value. For a
// repeated key emplace keeps the first, so "a=1&a=2" gives a="1". An empty query still yields one
// field with an empty key.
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

} // namespace

Connection::Connection(int fd, SSL* ssl)
    : fd_(fd)
    , ssl_(ssl)
{
}

Connection::~Connection()
{
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

long Connection::read(char* dst, size_t room)
{
    if (ssl_)
        return SSL_read(ssl_, dst, static_cast<int>(room));
    return ::recv(fd_, dst, room, 0);
}

bool Connection::write_all(const char* data, size_t len)
{
    while (len > 0) {
        const size_t part = std::min(len, kWritePiece);
        // Either path may send less than asked, and the loop moves on by what went out; zero or a
        // negative count, as after a send timeout, ends the reply.
        long n = ssl_ ? SSL_write(ssl_, data, static_cast<int>(part)) : ::send(fd_, data, part, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_request_line(Connection& c, std::string& line)
{
    std::string request;
    char room[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (request.size() > kRequestRoom)
            return false;
        const long n = c.read(room, sizeof room);
        if (n <= 0)
            return false;
        request.append(room, static_cast<size_t>(n));
    }
    // The headers and anything after the head are dropped.
    line = request.substr(0, request.find("\r\n"));
    return true;
}

bool parse_request_line(const std::string& line, Request& request)
{
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    // The first and last spaces bound the target, so "GET /a HTTP/1.1" gives "/a"; a line with
    // only one space fails.
    if (sp1 == std::string::npos || sp2 <= sp1 || line.compare(0, sp1, "GET") != 0)
        return false;
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (const char* scheme : { "http://", "https://" }) {
        if (target.compare(0, std::strlen(scheme), scheme) == 0) {
            const size_t slash = target.find('/', std::strlen(scheme));
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
    }
    const size_t question = target.find('?');
    request.path = target.substr(0, question);
    request.fields = query_fields(question == std::string::npos ? std::string() : target.substr(question + 1));
    return true;
}

std::string reply_head(const std::string& status, uint64_t length)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: rawxml\r\nContent-Length: " + std::to_string(length)
        + "\r\nConnection: close\r\n\r\n";
}

void reply(Connection& c, const std::string& status, const std::string& body)
{
    const std::string head = reply_head(status, body.size());
    // The body is not sent once the head fails to go out.
    c.write_all(head.data(), head.size()) && c.write_all(body.data(), body.size());
}
