// A CONNECT tunnel through an HTTP proxy, for a TLS server behind it:
//
//   -> CONNECT host:port HTTP/1.1 CRLF Host: host:port CRLF
//      [Proxy-Authorization: Basic credentials CRLF] CRLF
//   <- HTTP/1.x SP 2xx [SP reason] CRLF *(header-line) CRLF
//
// After a 2xx the connection carries the TLS handshake with the server
// itself; any other status fails the request with that status and reason.

#include "net/messages.h"
#include "net/socket.h"

#include <QUrl>

#include <cctype>
#include <string>

namespace {

// The proxy's answer must fit in the room the reply header gets.
constexpr size_t kTunnelReplyRoom = 8192;

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

void CSocket::tunnel_to(const QString& host, unsigned short port, const std::string& credentials)
{
    tunnel = Tunnel { host, port, credentials };
}

bool CSocket::open_tunnel(int timeout)
{
    // The proxy resolves this name itself: its ASCII form, which every
    // resolver takes (an international name as its xn-- labels).
    QByteArray name = QUrl::toAce(tunnel->host);
    if (name.isEmpty())
        name = tunnel->host.toUtf8();
    const std::string authority = name.toStdString() + ':' + std::to_string(tunnel->port);
    std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!tunnel->credentials.empty())
        text += "Proxy-Authorization: Basic " + tunnel->credentials + "\r\n";
    text += "\r\n";
    if (!send_plain(text.data(), text.size(), timeout))
        return false;

    // Read no further than the blank line: after it come the server's bytes.
    // The proxy sends nothing more until the handshake starts, so reading in
    // small parts and finding anything beyond the blank line is a fault.
    std::string reply;
    size_t end = std::string::npos;
    while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
        if (reply.size() >= kTunnelReplyRoom) {
            last_error = QString::fromUtf8(net_text::kProxyBadReply);
            return false;
        }
        char room[512];
        const long n = read_plain(room, std::min(sizeof room, kTunnelReplyRoom - reply.size()), timeout);
        if (n <= 0)
            return false;
        reply.append(room, static_cast<size_t>(n));
    }

    size_t i = 0;
    while (i < end && !is_space(reply[i]))
        ++i;
    while (i < end && is_space(reply[i]))
        ++i;
    unsigned long code = 0;
    size_t digits = 0;
    for (; i < end && std::isdigit(static_cast<unsigned char>(reply[i])) && digits < 3; ++i, ++digits)
        code = code * 10 + static_cast<unsigned long>(reply[i] - '0');
    if (digits != 3 || (i < end && reply[i] != ' ' && reply[i] != '\r')) {
        last_error = QString::fromUtf8(net_text::kProxyBadReply);
        return false;
    }
    if (code < 200 || code > 299) {
        // Told like any other reply: "(407) Proxy Authentication Required".
        status = code;
        const size_t line_end = reply.find("\r\n");
        const size_t reason_start = i < line_end && reply[i] == ' ' ? i + 1 : i;
        reason = reply.substr(reason_start, line_end - reason_start);
        return false;
    }
    if (reply.size() != end + 4) {
        last_error = QString::fromUtf8(net_text::kProxyBadReply);
        return false;
    }
    return true;
}
