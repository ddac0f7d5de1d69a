// Feeds arbitrary bytes as a server's reply: to the reply head reader under
// either line-end rule, and through the real exchange over a socket pair
// (header search, header parse, resize and framing).
#include "net/reply_head_p.h"
#include "net/socket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

// Any content length is fed, the largest ones included: the exchange must
// refuse what no reply can carry before it allocates, and fail with a text
// when an allowed length cannot be allocated.

namespace {

constexpr size_t kMaxInput = 65536; // stays within the socket pair's buffer

// The reader must come to the same head whether the bytes arrive at once or
// one at a time, and never point outside them.
void read_head(const char* data, size_t size, LineEnds line_ends)
{
    ReplyHead whole(line_ends);
    const ReplyHead::Verdict verdict = whole.read(data, size);
    ReplyHead bytewise(line_ends);
    ReplyHead::Verdict last = ReplyHead::Verdict::Incomplete;
    for (size_t n = 0; n <= size; ++n)
        last = bytewise.read(data, n);
    if (last != verdict || whole.offset() > size)
        std::abort();
    switch (verdict) {
    case ReplyHead::Verdict::Complete:
        if (whole.lines_end() >= whole.offset() || whole.offset() != bytewise.offset()
            || whole.lines_end() != bytewise.lines_end() || whole.status() != bytewise.status()
            || whole.reason() != bytewise.reason() || whole.fields() != bytewise.fields())
            std::abort();
        break;
    case ReplyHead::Verdict::Incomplete:
        if (whole.offset() != bytewise.offset())
            std::abort();
        break;
    case ReplyHead::Verdict::Malformed:
        break;
    }
}

} // namespace

// A receive buffer above 48 MiB is refused by the allocator, so that lengths
// up to the exchange's own limit take its out-of-memory path (the buffer
// comes from aligned_alloc, which may return null, and the exchange throws
// std::bad_alloc for it) instead of filling gigabytes byte by byte under
// the sanitizers.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=48";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    read_head(reinterpret_cast<const char*>(data), size, LineEnds::Crlf);
    read_head(reinterpret_cast<const char*>(data), size, LineEnds::CrlfOrLf);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    if (size > 0 && ::write(pair[1], data, size) != static_cast<ssize_t>(size)) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);

    static const CStream request(std::string("GET /project~ClientFiles HTTP/1.1\r\nHost: fuzz:1\r\n\r\n"));
    CSocket socket;
    socket.fd = pair[0];
    (void)socket.exchange(QString(), request, 1);
    socket.abort();
    ::close(pair[1]);
    return 0;
}
