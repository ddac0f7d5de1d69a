#pragma once

// The server's side of HTTP/1.1, as much as the updater speaks: one GET per
// connection, plain or TLS, every reply with its length and the connection
// closed after it.
//
//   request = "GET" SP target SP version CRLF *(header CRLF) CRLF
//   target  = ["http://" / "https://" authority] path ["?" query]
//   query   = field *("&" field),  field = key ["=" percent-encoded value]

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

typedef struct ssl_st SSL; // OpenSSL's own declaration, without its headers

// One accepted connection, plain or TLS; closed with the object.
class Connection {
public:
    Connection(int fd, SSL* ssl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    long read(char* dst, size_t room);
    bool write_all(const char* data, size_t len);

private:
    int fd_;
    SSL* ssl_;
};

struct Request {
    std::string path;
    std::map<std::string, std::string> fields; // decoded values
};

// The request line once the whole head has arrived; false when the client
// closes or fails first, or sends a head larger than the server reads.
bool read_request_line(Connection& c, std::string& line);
// False for anything but a GET with a target.
bool parse_request_line(const std::string& line, Request& request);

std::string reply_head(const std::string& status, uint64_t length);
void reply(Connection& c, const std::string& status, const std::string& body);
