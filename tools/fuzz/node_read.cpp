// Feeds arbitrary bytes to the data-tree reader, then walks the tree the way
// the update run does.
#include "streams/node.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStream stream(std::string(reinterpret_cast<const char*>(data), size));
    CNode root;
    root.read(stream);
    if (stream.pos() > size)
        __builtin_trap();

    // The reply reader keeps the payload in the received buffer; it must see
    // the same payload and leave the node as empty or not as read() does.
    CStream received(std::string(reinterpret_cast<const char*>(data), size));
    CNode in_place;
    in_place.read_in_place(received);
    const CStream& a = root.data;
    const CStream& b = in_place.data;
    if (a.buffer.size() - a.position != b.buffer.size() - b.position
        || !std::equal(a.buffer.begin() + long(a.position), a.buffer.end(), b.buffer.begin() + long(b.position))
        || root.is_empty() != in_place.is_empty() || root.attributes.size() != in_place.attributes.size())
        __builtin_trap();

    if (!root.is_empty() && equal_nocase(root.name, "error"))
        (void)root.value_at("error", std::string());
    for (CNode* file : root.child("Files").child_list().nodes) {
        (void)file->attr("FileName");
        (void)file->attr("Hash");
    }
    root.clear();
    return 0;
}
