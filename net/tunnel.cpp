// A CONNECT tunnel through an HTTP proxy, for a TLS server behind it:
//
//   -> CONNECT host:port HTTP/1.1 CRLF Host: host:port CRLF
//      [Proxy-Authorization: Basic credentials CRLF] CRLF
//   <- *(interim) final
//      interim = status-line(1xx) *(header-line) EOL
//      final   = status-line *(header-line) EOL
//      status  = HTTP/1.x SP 3DIGIT [SP reason] EOL
//      EOL     = CRLF / LF
//
// Interim replies are skipped. After a final 2xx the connection carries the
// TLS handshake with the server itself; any other status fails the request
// with that status and reason.

#include "net/limits.h"
#include "net/messages.h"
#include "net/socket.h"

#include <QUrl>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

using net_limits::kHeaderRoom;

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// "HTTP/1.x 200 reason", its line end removed: the code must be three
// digits, followed by a blank or by nothing.
bool parse_status_line(const std::string& line, unsigned long* code, std::string* phrase)
{
    size_t i = 0;
    while (i < line.size() && !is_space(line[i]))
        ++i;
    while (i < line.size() && is_space(line[i]))
        ++i;
    unsigned long value = 0;
    size_t digits = 0;
    for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && digits < 3; ++i, ++digits)
        value = value * 10 + static_cast<unsigned long>(line[i] - '0');
    if (digits != 3 || (i < line.size() && line[i] != ' '))
        return false;
    *code = value;
    *phrase = i < line.size() ? line.substr(i + 1) : std::string();
    return true;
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
    start_phase(timeout);
    if (!send_plain(text.data(), text.size()))
        return false;

    // Read no further than the final reply's blank line: after it come the
    // server's bytes. The proxy sends nothing more until the handshake
    // starts, so reading in small parts and finding anything beyond that
    // line is a fault. The room bounds all replies together, interim ones
    // included.
    std::string reply;
    size_t line_start = 0;
    bool in_reply = false;
    unsigned long code = 0;
    std::string phrase;
    start_phase(timeout);
    for (;;) {
        const size_t line_feed = reply.find('\n', line_start);
        if (line_feed == std::string::npos) {
            if (reply.size() >= kHeaderRoom) {
                last_error = QString::fromUtf8(net_text::kProxyBadReply);
                return false;
            }
            char room[512];
            const long n = read_plain(room, std::min(sizeof room, kHeaderRoom - reply.size()));
            if (n <= 0)
                return false;
            reply.append(room, static_cast<size_t>(n));
            continue;
        }
        std::string line = reply.substr(line_start, line_feed - line_start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line_start = line_feed + 1;

        if (!in_reply) {
            if (!parse_status_line(line, &code, &phrase)) {
                last_error = QString::fromUtf8(net_text::kProxyBadReply);
                return false;
            }
            in_reply = true;
            continue;
        }
        if (!line.empty())
            continue; // a header line: nothing in it matters here
        in_reply = false;
        if (code >= 100 && code <= 199)
            continue; // interim: the real reply follows
        if (code < 200 || code > 299) {
            // Told like any other reply: "(407) Proxy Authentication Required".
            status = code;
            reason = phrase;
            return false;
        }
        if (line_start != reply.size()) {
            last_error = QString::fromUtf8(net_text::kProxyBadReply);
            return false;
        }
        return true;
    }
}
