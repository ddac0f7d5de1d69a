// A CONNECT tunnel through an HTTP proxy, for a TLS server behind it:
//
//   -> CONNECT host:port HTTP/1.1 CRLF Host: host:port CRLF
//      [Proxy-Authorization: Basic credentials CRLF] CRLF
//   <- *(interim) final
//      interim = status-line(1xx) *(header-line) EOL
//      final   = status-line *(header-line) EOL
//      status  = HTTP/1.x SP 1*DIGIT [SP reason] EOL   (parse_status_line)
//      EOL     = CRLF / LF
//
// Interim replies are skipped. After a final 2xx the connection carries the
// TLS handshake with the server itself; any other status fails the request
// with that status and reason.

#include "net/http_syntax_p.h"
#include "net/limits.h"
#include "net/messages.h"
#include "net/socket.h"

#include <QUrl>

#include <algorithm>
#include <optional>
#include <string>

using net_limits::kHeaderRoom;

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
            const std::optional<StatusLine> status_line = parse_status_line(line.data(), line.size());
            if (!status_line) {
                last_error = QString::fromUtf8(net_text::kProxyBadReply);
                return false;
            }
            code = status_line->code;
            phrase = line.substr(status_line->reason_begin, status_line->reason_end - status_line->reason_begin);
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
