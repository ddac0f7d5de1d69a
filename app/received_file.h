#pragma once

#include <cstdint>

// How far a received file that arrives compressed may expand. The bound
// stops a bomb (a few KiB that inflate to gigabytes) without judging honest
// files by their list entry's Size, which may be a little off.
//
// A Size given: twice it, and this much more.
inline constexpr uint64_t kExpansionHeadroom = uint64_t(64) << 20;
// No Size (0): the most a Size can state, as the list's 32-bit count.
inline constexpr uint64_t kUnlistedExpansionBytes = 0xFFFFFFFFu;
// Whatever the Size, an expansion leaves this much of its file system free,
// so that the system and the product can still write.
inline constexpr uint64_t kFreeSpaceReserve = uint64_t(16) << 20;

struct ExpansionLimit {
    uint64_t bytes = 0;
    // The free space, not the Size, is what bounds it.
    bool by_free_space = false;
};

// `listed_size` as the list gives it (a signed 32-bit value: a file between
// 2 and 4 GiB reads as negative); `free_bytes` what the file system has free.
ExpansionLimit expansion_limit(int listed_size, uint64_t free_bytes);
