// One HTTP/1.1 exchange on a CSocket. The reply is received into the
// socket's own buffer:
//
//   reply   = status-line *(header-line) CRLF body
//   status  = <anything up to white space> 1*SP 1*DIGIT [SP reason] CRLF
//   header  = name [":" value] CRLF          (name lower-cased, first wins)
//
// The blank line must lie within the first kHeaderRoom bytes; afterwards
// the buffer is resized once, to header + content-length, and the exchange
// succeeds only for status 200 with exactly that many bytes.

#include "net/socket.h"

#include "net/scope_guard.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <exception>
#include <map>

namespace {

const char kBlankLine[] = "\r\n\r\n";

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trim_left(const std::string& value)
{
    size_t i = 0;
    while (i < value.size() && is_space(value[i]))
        ++i;
    return value.substr(i);
}

// Looks for the blank line from the remembered scan offset (the stream's
// position) on; a blank line split across two reads is found by the next
// search because the scan stops 4 bytes short of what has arrived.
bool find_header_end(CSocket& s, size_t received)
{
    if (received < 4)
        return false;
    const char* data = s.buffer.data();
    size_t offset = s.position;
    for (; offset + 4 <= received; ++offset) {
        if (data[offset] == '\r' && data[offset + 1] == '\n' && data[offset + 2] == '\r'
            && data[offset + 3] == '\n') {
            s.header_end = offset;
            s.position = offset + 4;
            return true;
        }
    }
    s.position = offset;
    return false;
}

// Parses status line and header lines in [0, h). False on a reply that
// cannot be framed; the caller turns that into a failure without text.
bool parse_header(CSocket& s, size_t h)
{
    if (h == 0)
        return false;
    const char* data = s.buffer.data();

    size_t i = 0;
    while (i < h && !is_space(data[i]))
        ++i;
    while (i < h && is_space(data[i]))
        ++i;
    if (i >= h || !std::isdigit(static_cast<unsigned char>(data[i])))
        return false;
    unsigned long code = 0;
    while (i < h && std::isdigit(static_cast<unsigned char>(data[i]))) {
        const unsigned digit = static_cast<unsigned>(data[i] - '0');
        if (code > (ULONG_MAX - digit) / 10)
            return false;
        code = code * 10 + digit;
        ++i;
    }
    s.status = code;

    const std::string head(data, h + 2); // up to and including the first CR LF of the blank line
    size_t line_end = head.find(kBlankLine, i, 2);
    if (line_end == std::string::npos || line_end > h)
        line_end = h;
    size_t reason_start = i;
    if (reason_start < line_end && head[reason_start] == ' ')
        ++reason_start;
    s.reason.assign(head, reason_start, line_end - reason_start);

    std::map<std::string, std::string> fields;
    for (size_t start = line_end + 2; start < h;) {
        size_t end = start;
        while (end < h && head[end] != '\0' && !(head[end] == '\r' && head[end + 1] == '\n'))
            ++end;
        const std::string line(head, start, end - start);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fields.emplace(std::move(name), colon == std::string::npos ? std::string() : line.substr(colon + 1));
        start = end + 2;
    }

    const std::string& length_text = fields["content-length"];
    const char* first = length_text.c_str();
    char* last = nullptr;
    errno = 0;
    const unsigned long length = std::strtoul(first, &last, 10);
    if (last == first || errno == ERANGE)
        return false;
    // A length near the top of the range would wrap once the header is
    // added; such a reply is as unusable as one without a length.
    const size_t body_offset = h + 4;
    if (length > SIZE_MAX - body_offset)
        return false;
    s.expected = length + body_offset;
    s.resize(s.expected);

    s.content_type = trim_left(fields["content-type"]);
    s.content_encoding = trim_left(fields["content-encoding"]);
    return true;
}

} // namespace

bool CSocket::exec(const QString& host, unsigned short port, const CStream& request, int timeout)
{
    last_error.clear();
    status = 0;
    ScopeGuard close_rule([this] { abort(); });
    if (!connect_to(host, port, timeout))
        return false;
    set_timeouts(timeout);
    return exchange(host, request, timeout);
}

bool CSocket::exchange(const QString& host, const CStream& request, int timeout)
{
    try {
        if (!start_tls(host))
            return false;
        header_end.reset();
        if (!send_request(request.buffer.data(), request.buffer.size()))
            return false;

        CStream::clear();
        resize(buffer.capacity());
        expected = buffer.size();
        size_t received = 0;
        bool parsed = false;
        while (received < expected) {
            if (fd < 0) {
                last_error = QStringLiteral("Соединение прервано");
                return false;
            }
            const long n = receive_some(buffer.data() + received, expected - received, timeout);
            if (n <= 0)
                return false;
            received += static_cast<size_t>(n);
            emit bytesReceived(n);
            // A receiver may have cancelled the run: stop before looking at
            // or waiting on anything more.
            if (fd < 0) {
                last_error = QStringLiteral("Соединение прервано");
                return false;
            }
            if (!parsed && find_header_end(*this, received)) {
                if (!parse_header(*this, *header_end))
                    return false;
                parsed = true;
                emit replyAnnounced(static_cast<qint64>(expected));
            }
        }
        return parsed && status == 200 && received == expected;
    } catch (const std::exception& e) {
        last_error = from_cp1251(e.what(), -1);
    } catch (...) {
    }
    return false;
}
