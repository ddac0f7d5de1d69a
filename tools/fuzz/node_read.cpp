// Feeds arbitrary bytes to the data-tree reader, then walks the tree the way
// the update run does.
#include "streams/node.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStream stream(std::string(reinterpret_cast<const char*>(data), size));
    CNode root;
    root.read(stream);
    if (stream.pos() > size)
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
