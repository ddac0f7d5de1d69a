#include "app/received_file.h"

#include <algorithm>

ExpansionLimit expansion_limit(int listed_size, uint64_t free_bytes)
{
    const uint64_t listed = static_cast<uint32_t>(listed_size);
    const uint64_t by_size = listed != 0 ? 2 * listed + kExpansionHeadroom : kUnlistedExpansionBytes;
    const uint64_t by_space = free_bytes > kFreeSpaceReserve ? free_bytes - kFreeSpaceReserve : 0;
    return by_space < by_size ? ExpansionLimit{by_space, true} : ExpansionLimit{by_size, false};
}
