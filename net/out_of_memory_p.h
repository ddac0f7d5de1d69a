#pragma once

#include <new>
#include <stdexcept>
#include <utility>

// Runs `work`; false when it ran out of memory: an allocation failed, or a
// size was asked of a container beyond what it can hold. A server decides
// how large a reply is, so either fails the one request that met it, never
// the program. Every other exception passes on.
template <typename Work>
[[nodiscard]] bool fits_in_memory(Work&& work)
{
    try {
        std::forward<Work>(work)();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}
