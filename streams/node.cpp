#include "streams/node.h"

#include <algorithm>
#include <cctype>

// Trees can be arbitrarily deep (a reply, or paths built through child()),
// so nothing here recurses per level: destruction and clear walk the subtree
// with a heap work list instead of the call stack.

namespace {

// Takes the nodes out of `nodes` and destroys them with all their
// descendants. Each node's own child list is emptied into the work list
// before the node is deleted, so ~CNode never finds children left to free.
void destroy_nodes(std::vector<CNode*>& nodes)
{
    std::vector<CNode*> pending;
    pending.swap(nodes);
    std::reverse(pending.begin(), pending.end()); // first to last
    while (!pending.empty()) {
        CNode* node = pending.back();
        pending.pop_back();
        if (node->children && !node->children->nodes.empty()) {
            std::vector<CNode*>& kids = node->children->nodes;
            pending.insert(pending.end(), kids.rbegin(), kids.rend());
            kids.clear();
        }
        delete node;
    }
}

} // namespace

bool equal_nocase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<signed char>(a[i]))
            != std::tolower(static_cast<signed char>(b[i])))
            return false;
    }
    return true;
}

CNodeAttr::CNodeAttr(const std::string& text, int64_t tag)
    : tag(tag)
{
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        name = text;
    } else {
        name = text.substr(0, eq);
        value = text.substr(eq + 1);
    }
}

CNodeList::CNodeList(CNode* parent)
    : parent(parent)
{
}

CNodeList::~CNodeList()
{
    destroy_nodes(nodes);
}

CNode* CNodeList::append(const std::string& name)
{
    std::unique_ptr<CNode> node(new CNode(this));
    node->name = name;
    nodes.push_back(node.get());
    return node.release();
}

void CNodeList::clear()
{
    destroy_nodes(nodes);
}

CNode* find_or_create(CNodeList& list, std::deque<std::string>& components)
{
    CNodeList* current = &list;
    for (;;) {
        const std::string component = components.empty() ? std::string() : components.front();
        CNode* found = nullptr;
        for (CNode* node : current->nodes) {
            if (equal_nocase(node->name, component)) {
                found = node;
                break;
            }
        }
        if (!found)
            found = current->append(component);
        if (components.size() <= 1)
            return found;
        components.pop_front();
        current = &found->child_list();
    }
}

CNode::CNode(CNodeList* owner)
    : owner(owner)
{
}

CNode::~CNode()
{
    if (children)
        destroy_nodes(children->nodes);
}

CNodeAttr& CNode::attr(const std::string& key)
{
    for (CNodeAttr& a : attributes) {
        if (equal_nocase(a.name, key))
            return a;
    }
    attributes.emplace_back(key);
    return attributes.back();
}

CNodeList& CNode::child_list()
{
    if (!children)
        children.reset(new CNodeList(this));
    return *children;
}

CNode& CNode::child(const std::string& path)
{
    CNodeList& list = child_list();
    std::deque<std::string> components;
    if (!path.empty()) {
        size_t start = 0;
        for (;;) {
            const size_t sep = path.find_first_of("\\/", start);
            if (sep == std::string::npos) {
                components.push_back(path.substr(start));
                break;
            }
            components.push_back(path.substr(start, sep - start));
            start = sep + 1;
        }
    }
    return *find_or_create(list, components);
}

const std::string& CNode::value_at(const std::string& path, const std::string& attr_name)
{
    CNode& target = (path.empty() || equal_nocase(path, name)) ? *this : child(path);
    return attr_name.empty() ? target.value : target.attr(attr_name).value;
}

void CNode::clear()
{
    attributes.clear();
    value.clear();
    data.clear();
    number = 0.0;
    int_value = 0;
    kind = 0;
    if (children)
        children->clear();
}

bool CNode::is_empty() const
{
    // NaN is neither below nor above zero, so it counts as zero.
    return attributes.empty() && (!children || children->nodes.empty()) && value.empty()
        && data.buffer.empty() && !(number < 0.0) && !(number > 0.0) && int_value == 0
        && kind == 0;
}
