#pragma once

#include "streams/stream.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CNode;
class CNodeList;

// Case-insensitive byte comparison through the C library's tolower.
bool equal_nocase(const std::string& a, const std::string& b);

// One attribute; the constructor splits its text at the first '='.
class CNodeAttr {
public:
    explicit CNodeAttr(const std::string& text, int64_t tag = 0);

    std::string name;
    std::string value;
    int64_t tag = 0;
};

// A node's child list; owns its nodes.
class CNodeList {
public:
    explicit CNodeList(CNode* parent);
    ~CNodeList();

    CNodeList(const CNodeList&) = delete;
    CNodeList& operator=(const CNodeList&) = delete;

    // Creates a node owned by this list and appends it.
    CNode* append(const std::string& name = std::string());
    // Destroys every node, first to last; the list stays.
    void clear();

    std::vector<CNode*> nodes;
    CNode* parent = nullptr;
};

// Finds the node named by the last component, creating every missing node on
// the way. Consumes the queue down to its last component.
CNode* find_or_create(CNodeList& list, std::deque<std::string>& components);

// A node of the data tree in which every server reply arrives. Lookups never
// fail: what they do not find they create, empty, append and return.
class CNode {
public:
    explicit CNode(CNodeList* owner = nullptr);
    ~CNode();

    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    CNodeAttr& attr(const std::string& key);
    CNodeList& child_list();
    CNode& child(const std::string& path);
    const std::string& value_at(const std::string& path, const std::string& attr_name);
    void clear();
    bool is_empty() const;
    // Reads one node of the binary form from the stream's position.
    void read(CStream& stream);
    // As read(), but a non-empty payload keeps the stream's own bytes rather
    // than a copy of them, so a large reply is held once: the stream's
    // buffer moves into `data`, whose position then marks the payload's
    // first byte and whose size its end, and the stream is left empty.
    // When `data` already holds bytes, exactly as read().
    void read_in_place(CStream& stream);

    std::vector<CNodeAttr> attributes;
    CNodeList* owner = nullptr;
    std::unique_ptr<CNodeList> children;
    std::string name;
    std::string value;
    CStream data;
    double number = 0.0;
    int32_t int_value = 0;
    int32_t kind = 0;
};
