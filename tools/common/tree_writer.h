#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Writer of the data tree's binary form, for the development server and the
// tests; the program itself only reads the form. Independent of the
// program's stream classes on purpose, so that tests check the reader
// against a second implementation.
//
//   node = kind:i32 name:str value:str int_value:i32 number:f64
//          payload:blob count:u32 *(attr:str tag:i64) count:u32 *node
//   str, blob = length:u32 bytes     (all little-endian)
struct TreeNode {
    int32_t kind = 0;
    std::string name;
    std::string value;
    int32_t int_value = 0;
    double number = 0.0;
    std::string payload;
    std::vector<std::pair<std::string, int64_t>> attributes; // "name=value", tag
    std::vector<TreeNode> children;

    TreeNode& attr(const std::string& key, const std::string& text, int64_t tag = 0);
    TreeNode& add_child(const std::string& child_name);
};

// The whole node, payload included.
std::string write_tree(const TreeNode& node);

// The node around a payload of `payload_size` bytes that the caller sends
// itself (node.payload is ignored): head + payload bytes + tail.
std::string tree_head(const TreeNode& node, uint32_t payload_size);
std::string tree_tail(const TreeNode& node);

void put_u32(std::string& out, uint32_t v);
void put_string(std::string& out, const std::string& s);
