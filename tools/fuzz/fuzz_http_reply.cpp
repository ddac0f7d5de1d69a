// Feeds arbitrary bytes as a server's reply through the real exchange, over
// a socket pair: header search, header parse, resize and framing.
#include "net/socket.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxInput = 65536;         // stays within the socket pair's buffer
constexpr unsigned long kMaxNumber = 1 << 24; // see below

// Under the sanitizers a failed huge allocation ends the process instead of
// throwing std::bad_alloc, so inputs that announce more than kMaxNumber bytes
// are left to the unit tests. Any number in the input counts: the content
// length is one of them.
bool has_big_number(const uint8_t* data, size_t size)
{
    unsigned long value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (std::isdigit(data[i])) {
            value = value * 10 + (data[i] - '0');
            if (value > kMaxNumber)
                return true;
        } else {
            value = 0;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput || has_big_number(data, size))
        return 0;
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
