// One HTTP/1.1 exchange on a CSocket. The reply is received into the
// socket's own buffer, and its head read by ReplyHead with CR LF line ends
// (reply_head_p.h gives its grammar).
//
// The blank line must lie within the first kHeaderRoom bytes; afterwards the
// buffer is resized once, to header + content-length, and the exchange
// succeeds only for status 200 with exactly that many bytes. The length is
// the run of digits after any white space and one optional "+"; what follows
// them is ignored, so "5abc" is 5 (read_length). No digit there, or a length
// above kMaxBodyLength, fails at once. Both limits are in limits.h.

#include "net/socket.h"

#include "net/error_text.h"
#include "net/http_syntax_p.h"
#include "net/limits.h"
#include "net/messages.h"
#include "net/out_of_memory_p.h"
#include "net/reply_head_p.h"
#include "common/scope_guard.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <string>

namespace {

using net_limits::kMaxBodyLength;

enum class Length { Valid, Malformed, TooLong };

// Reads a content length as strtoul would (leading white space skipped, one
// "+" taken, text after the digits ignored), but a "-" gives no length:
// strtoul would wrap "-1000" to just below its maximum.
Length read_length(const std::string& text, uint64_t& length)
{
    size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    if (i == text.size() || !is_digit(text[i]))
        return Length::Malformed;
    uint64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > kMaxBodyLength)
            return Length::TooLong;
    }
    length = value;
    return Length::Valid;
}

std::string trim_left(const std::string& value)
{
    size_t i = 0;
    while (i < value.size() && is_space(value[i]))
        ++i;
    return value.substr(i);
}

const std::string& field(const ReplyHead& head, const char* name)
{
    static const std::string none;
    const auto found = head.fields().find(name);
    return found == head.fields().end() ? none : found->second;
}

// Takes the status and the body's framing from a head that has been read.
// False on a reply that cannot be framed, with a text saying why; a
// refusal's status says enough, so its framing faults add none.
bool take_head(CSocket& s, const ReplyHead& head, ReplyHead::Verdict verdict)
{
    const auto unframed = [&s](const char* text) {
        if (s.status == 200 || s.status == 0)
            s.last_error = QString::fromUtf8(text);
        return false;
    };
    if (verdict == ReplyHead::Verdict::Malformed)
        return unframed(net_text::kBadReply);
    s.status = head.status();
    s.reason = head.reason();

    // Only a body of announced length is read; a chunked one would be taken
    // for its own framing.
    std::string coding = field(head, "transfer-encoding");
    for (char& c : coding)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (coding.find("chunked") != std::string::npos)
        return unframed(net_text::kChunked);
    const auto length_field = head.fields().find("content-length");
    if (length_field == head.fields().end())
        return unframed(net_text::kNoLength);
    uint64_t length = 0;
    switch (read_length(length_field->second, length)) {
    case Length::Valid:
        break;
    case Length::Malformed:
        return unframed(net_text::kBadLength);
    case Length::TooLong:
        return unframed(net_text::kTooLong);
    }
    static_assert(kMaxBodyLength < SIZE_MAX / 2, "header and body together must fit in size_t");
    s.expected = static_cast<size_t>(length) + head.offset();
    s.resize(s.expected);

    s.content_type = trim_left(field(head, "content-type"));
    s.content_encoding = trim_left(field(head, "content-encoding"));
    return true;
}

} // namespace

bool CSocket::exec(const QString& host, unsigned short port, const CStream& request, int timeout)
{
    last_error.clear();
    status = 0;
    ScopeGuard close_rule([this] { abort(); });
    // The connection sets the request's time-out, for the exchange too.
    if (!connect_to(host, port, timeout))
        return false;
    return run_exchange(host, request);
}

bool CSocket::exchange(const QString& host, const CStream& request, int timeout)
{
    set_timeouts(timeout);
    return run_exchange(host, request);
}

bool CSocket::run_exchange(const QString& host, const CStream& request)
{
    body_complete = false;
    bool done = false;
    try {
        if (!fits_in_memory([&] { done = exchange_steps(host, request); }))
            last_error = QString::fromUtf8(net_text::kOutOfMemory);
    } catch (const std::exception& e) {
        last_error = from_cp1251(e.what(), -1);
    } catch (...) {
    }
    return done;
}

bool CSocket::exchange_steps(const QString& host, const CStream& request)
{
    if (tunnel && !open_tunnel())
        return false;
    if (!start_tls(tunnel ? tunnel->host : host))
        return false;
    header_end.reset();
    if (!send_request(request.buffer.data(), request.buffer.size()))
        return false;

    // The buffer as the socket made it, kHeaderRoom bytes, is the room
    // for the header.
    CStream::clear();
    resize(buffer.capacity());
    expected = buffer.size();
    ReplyHead head(LineEnds::Crlf);
    size_t received = 0;
    bool parsed = false;
    while (received < expected) {
        if (fd < 0) {
            last_error = QString::fromUtf8(net_text::kCancelled);
            return false;
        }
        const long n = receive_some(buffer.data() + received, expected - received, timeout_);
        if (n <= 0)
            return false;
        received += static_cast<size_t>(n);
        emit bytesReceived(n);
        // A receiver may have cancelled the run: stop before looking at
        // or waiting on anything more.
        if (fd < 0) {
            last_error = QString::fromUtf8(net_text::kCancelled);
            return false;
        }
        if (parsed)
            continue;
        // The stream's position holds where the search for the blank line
        // goes on, and once it is found, where the body begins.
        const ReplyHead::Verdict verdict = head.read(buffer.data(), received);
        position = head.offset();
        if (verdict == ReplyHead::Verdict::Incomplete)
            continue;
        header_end = head.lines_end();
        if (!take_head(*this, head, verdict))
            return false;
        parsed = true;
        if (reply_announced)
            reply_announced(static_cast<qint64>(expected));
    }
    if (!parsed) {
        // The buffer filled up without a blank line.
        last_error = QString::fromUtf8(net_text::kBadReply);
        return false;
    }
    if (received > expected) {
        if (status == 200)
            last_error = QString::fromUtf8(net_text::kExtraBytes);
        return false;
    }
    body_complete = true;
    return status == 200;
}
