// A CONNECT tunnel through an HTTP proxy, for a TLS server behind it:
//
//   -> CONNECT host:port HTTP/1.1 CRLF Host: host:port CRLF
//      [Proxy-Authorization: Basic credentials CRLF] CRLF
//   <- *(interim) final
//      interim = head with a 1xx status
//      final   = head
//
// Each head is read by ReplyHead with lines ending in LF or CR LF
// (reply_head_p.h gives its grammar). Interim replies are skipped. After a
// final 2xx the connection carries the TLS handshake with the server itself;
// any other status fails the request with that status and reason.

#include "net/limits.h"
#include "net/messages.h"
#include "net/reply_head_p.h"
#include "net/socket.h"
#include "net/socket_p.h"

#include <algorithm>
#include <string>

using net_limits::kHeaderRoom;

void CSocket::tunnel_to(const QString& host, unsigned short port, const std::string& credentials)
{
    tunnel = Tunnel { host, port, credentials };
}

bool CSocket::open_tunnel()
{
    // The proxy resolves this name itself: its ASCII form, which every
    // resolver takes.
    const std::string authority = ascii_host_name(tunnel->host).toStdString() + ':' + std::to_string(tunnel->port);
    std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!tunnel->credentials.empty())
        text += "Proxy-Authorization: Basic " + tunnel->credentials + "\r\n";
    text += "\r\n";
    start_phase(timeout_);
    if (!send_plain(text.data(), text.size()))
        return false;

    // Read no further than the final reply's blank line: after it come the
    // server's bytes. The proxy sends nothing more until the handshake
    // starts, so reading in small parts and finding anything beyond that
    // line is a fault. The room bounds all replies together, interim ones
    // included.
    std::string reply;
    size_t reply_start = 0;
    ReplyHead head(LineEnds::CrlfOrLf);
    start_phase(timeout_);
    for (;;) {
        const ReplyHead::Verdict verdict = head.read(reply.data() + reply_start, reply.size() - reply_start);
        if (verdict == ReplyHead::Verdict::Malformed) {
            last_error = QString::fromUtf8(net_text::kProxyBadReply);
            return false;
        }
        if (verdict == ReplyHead::Verdict::Incomplete) {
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
        reply_start += head.offset();
        const unsigned long code = head.status();
        if (code >= 100 && code <= 199) {
            head = ReplyHead(LineEnds::CrlfOrLf); // interim: the real reply follows
            continue;
        }
        if (code < 200 || code > 299) {
            // Told like any other reply: "(407) Proxy Authentication Required".
            status = code;
            reason = head.reason();
            return false;
        }
        if (reply_start != reply.size()) {
            last_error = QString::fromUtf8(net_text::kProxyBadReply);
            return false;
        }
        return true;
    }
}
