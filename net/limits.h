#pragma once

// Every limit of the connection, in one place, each with the reason for its
// figure. A peer is a stranger: what it sends is held to these before it
// costs time or memory.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace net_limits {

// How long one phase of a request (lookup, connect, handshake, sending, a
// read) may go without progress: a slow proxy passes, a dead peer does not.
inline constexpr int kWaitSeconds = 60;

// The longest the event loop waits while a request waits: the window must
// repaint and take a cancel within a blink.
inline constexpr std::chrono::milliseconds kEventSlice(100);

// Room for a reply's header up to its blank line, and for a proxy's whole
// answer to a tunnel request: a peer that says more before it comes to the
// point is not one we speak to. The receive buffer starts at this size.
inline constexpr size_t kHeaderRoom = 8192;

// The longest body a reply can carry: a file reply holds its file in one
// blob with a 32-bit length, and the rest of its tree (its name and a few
// attributes) takes far less than 1 MiB.
inline constexpr uint64_t kMaxBodyLength = 0xFFFFFFFFull + (uint64_t(1) << 20);

// How much of a server's content type a failure text quotes: enough to
// recognise it, too little to flood the box.
inline constexpr int kShownTypeRoom = 64;

} // namespace net_limits
