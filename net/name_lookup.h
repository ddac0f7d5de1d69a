#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A name lookup has no time-out and no form that select() can wait on, so it
// runs on a short-lived thread of its own while the GUI thread waits with the
// event loop running. The thread touches nothing but the state it shares with
// this object: a lookup given up on (cancel, time-out) ends on its own and
// frees it. getaddrinfo, unlike gethostbyname, is safe beside such a leftover.
class NameLookup {
public:
    // Starts looking up the IPv4 address of `name`; where no thread can be
    // started, looks it up at once instead.
    explicit NameLookup(const std::string& name);

    // Waits at most `slice` for the answer; true once it is there.
    bool wait(std::chrono::steady_clock::duration slice);
    // Once wait() said true: the address in network byte order, or nothing
    // when the name did not resolve.
    std::optional<uint32_t> address() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
