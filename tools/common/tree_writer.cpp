/*
 * Builds a tree's binary form in a std::string, each scalar copied as its raw bytes and each
 * string as a u32 length and its bytes. write_tree joins a node's head, its payload and its tail,
 * and the tail appends every child by calling write_tree on it, so children follow depth-first.
 * tree_head and tree_tail can also be used apart, around a payload the caller writes itself.
 */
#include "tools/common/tree_writer.h"

#include <cstring>

namespace {

template <typename T>
void put_raw(std::string& out, T v)
{
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v); // little-endian hosts only, like the reader
    out.append(bytes, sizeof v);
}

} // namespace

void put_u32(std::string& out, uint32_t v)
{
    put_raw(out, v);
}

void put_string(std::string& out, const std::string& s)
{
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

TreeNode& TreeNode::attr(const std::string& key, const std::string& text, int64_t tag)
{
    // Key and text are joined into one string, so attr("Size", "123456") stores "Size=123456" with
    // tag 0.
    attributes.emplace_back(key + '=' + text, tag);
    return *this;
}

TreeNode& TreeNode::add_child(const std::string& child_name)
{
    // This may reallocate children, which invalidates references returned by earlier calls on the
    // same node.
    children.emplace_back();
    children.back().name = child_name;
    return children.back();
}

std::string tree_head(const TreeNode& node, uint32_t payload_size)
{
    std::string out;
    put_raw(out, node.kind);
    put_string(out, node.name);
    put_string(out, node.value);
    put_raw(out, node.int_value);
    put_raw(out, node.number);
    put_u32(out, payload_size);
    return out;
}

std::string tree_tail(const TreeNode& node)
{
    std::string out;
    put_u32(out, static_cast<uint32_t>(node.attributes.size()));
    for (const auto& [text, tag] : node.attributes) {
        put_string(out, text);
        put_raw(out, tag);
    }
    put_u32(out, static_cast<uint32_t>(node.children.size()));
    // Each child is written in full, its own payload and subtree included, before the next one.
    for (const TreeNode& child : node.children)
        out += write_tree(child);
    return out;
}

std::string write_tree(const TreeNode& node)
{
    return tree_head(node, static_cast<uint32_t>(node.payload.size())) + node.payload + tree_tail(node);
}
