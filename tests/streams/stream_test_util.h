#pragma once

// Small byte helpers shared by the stream and tree tests.

#include "streams/node.h"

#include <cstdint>
#include <cstring>
#include <string>

inline std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    std::memcpy(&s[0], &v, 4);
    return s;
}

// Every byte the stream holds, whatever its position.
inline std::string contents(const CStream& s)
{
    return std::string(s.buffer.data(), s.buffer.size());
}

// How deep the first-child chain below `root` goes; iterative, since the
// depth tests build trees far too deep to recurse over.
inline size_t depth_of(const CNode& root)
{
    size_t depth = 0;
    const CNode* node = &root;
    while (node->children && !node->children->nodes.empty()) {
        node = node->children->nodes.front();
        ++depth;
    }
    return depth;
}
