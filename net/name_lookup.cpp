/*
 * Resolves a name to an IPv4 address on a detached thread. The thread and the NameLookup share one
 * State through a shared_ptr, so whichever outlives the other frees it. The thread stores the
 * answer and sets done under the mutex, then wakes the waiters; wait() and address() read under
 * the same mutex.
 */
#include "net/name_lookup.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

struct NameLookup::State {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::optional<uint32_t> address;

    void run(const std::string& name)
    {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // Only the first entry of the list is used.
        const bool ok = ::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0 && list && list->ai_addr;
        std::lock_guard<std::mutex> lock(mutex);
        if (ok)
            address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
        if (list)
            ::freeaddrinfo(list);
        done = true;
        done_signal.notify_all();
    }
};

NameLookup::NameLookup(const std::string& name)
    : state_(std::make_shared<State>())
{
    try {
        // The lambda holds its own copies of the shared state and the name, so the thread needs
        // nothing of this object.
        std::thread([state = state_, name] { state->run(name); }).detach();
    } catch (const std::system_error&) {
        // Here the lookup blocks the constructor, and the first wait() returns true at once.
        state_->run(name);
    }
}

bool NameLookup::wait(std::chrono::steady_clock::duration slice)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->done_signal.wait_for(lock, slice, [this] { return state_->done; });
}

std::optional<uint32_t> NameLookup::address() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->address;
}
