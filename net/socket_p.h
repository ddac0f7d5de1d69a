#pragma once

// Small helpers that the socket's own files share.

#include <cerrno>

// A non-blocking call that found nothing to do, not a failure.
inline bool would_block(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}
