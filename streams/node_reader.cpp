// Reader of the binary form of a data tree. One node is:
//
//   kind      int32     (0 when fewer than 4 bytes remain)
//   name      string    (uint32 length + bytes)
//   value     string
//   int_value int32     (absent: int_value and number are 0)
//   number    double    (only when int_value was read)
//   payload   blob      (uint32 length + bytes, cut to what is there)
//   A         uint32    then A x (string "name=value", int64 tag)
//   C         uint32    then C child nodes in this same form, depth-first
//
// The form may stop after any field; what is missing takes its default.
// Counts come from the server: room is reserved for no more entries than the
// bytes left could encode (see room_for_*), and every entry loop stops once
// fewer than 4 bytes remain.
//
// read_in_place takes the root's payload by moving the stream's buffer into
// it instead of copying the bytes; every other field is read the same way.
//
// Depth: the reader keeps its own stack of open child lists on the heap
// instead of recursing. Children deeper than kMaxDepth levels below the node
// being read are treated as absent: their bytes are consumed (so the rest of
// the form still reads right) but no node is created for them.

#include "streams/node.h"

#include <algorithm>

namespace {

// Field widths of the form: a length or a count, an int32 field, the double
// and an attribute's tag.
constexpr size_t kCountWidth = 4;
constexpr size_t kIntWidth = 4;
constexpr size_t kDoubleWidth = 8;
constexpr size_t kTagWidth = 8;
constexpr size_t kMaxDepth = 256;

// Fewest bytes an entry takes when another entry can still follow it: an
// attribute is at least an empty text and its tag, a child at least every
// fixed field of a node. An entry cut shorter leaves too few bytes for more
// than one further attribute, or for any further child.
constexpr size_t kMinAttribute = kCountWidth + kTagWidth;
constexpr size_t kMinChild = kIntWidth        // kind
                             + kCountWidth    // name, empty
                             + kCountWidth    // value, empty
                             + kIntWidth      // int_value
                             + kDoubleWidth   // number
                             + kCountWidth    // payload, empty
                             + kCountWidth    // attribute count
                             + kCountWidth;   // child count
static_assert(kMinChild == 36, "the smallest complete node");

// A hostile count must not reserve more than the reply could fill: each
// reserved attribute costs far more memory than its 12 bytes on the wire.
size_t room_for_attributes(uint32_t count, const CStream& s)
{
    const size_t left = s.remaining();
    if (left < kCountWidth)
        return 0;
    // Up to the last two attributes may be a bare 4-byte text.
    const size_t most = (left + 2 * (kMinAttribute - kCountWidth)) / kMinAttribute;
    return std::min<size_t>(count, most);
}

size_t room_for_children(uint32_t count, const CStream& s)
{
    const size_t left = s.remaining();
    if (left < kCountWidth)
        return 0;
    // The last child may be a bare 4-byte kind.
    const size_t most = (left + kMinChild - kCountWidth) / kMinChild;
    return std::min<size_t>(count, most);
}

// Where a payload lies in the stream's buffer.
struct Span {
    size_t offset = 0;
    size_t length = 0;
};

// Passes over a blob, cut to what is there, as read_stream would read it.
Span skip_blob(CStream& s)
{
    const uint32_t length = s.remaining() >= kCountWidth ? s.read_uint() : 0;
    const Span span{static_cast<size_t>(s.position), std::min<size_t>(length, s.remaining())};
    s.position += span.length;
    return span;
}

// Reads steps 1-5 of one node (everything but its children) into `node`, or
// skips them when `node` is null. With `kept`, the payload is left in the
// stream and only its place noted there. Returns the child count, 0 when
// absent.
uint32_t read_body(CNode* node, CStream& s, Span* kept = nullptr)
{
    const int32_t kind = s.read_int();
    std::string name = s.read_string();
    std::string value = s.read_string();
    int32_t int_value = 0;
    double number = 0.0;
    if (s.remaining() >= kIntWidth) {
        int_value = s.read_int();
        number = s.read_double();
    }
    if (node) {
        node->kind = kind;
        node->name = std::move(name);
        node->value = std::move(value);
        node->int_value = int_value;
        node->number = number;
        if (kept)
            *kept = skip_blob(s);
        else
            s.read_stream(node->data);
        node->data.position = 0;
    } else {
        skip_blob(s);
    }

    if (s.remaining() < kCountWidth)
        return 0;
    const uint32_t attr_count = s.read_uint();
    if (attr_count > 0 && node)
        node->attributes.reserve(node->attributes.size() + room_for_attributes(attr_count, s));
    for (uint32_t i = 0; i < attr_count && s.remaining() >= kCountWidth; ++i) {
        std::string text = s.read_string();
        const int64_t tag = s.remaining() >= kTagWidth ? s.read_int64() : 0;
        if (node)
            node->attributes.emplace_back(text, tag);
    }

    if (s.remaining() < kCountWidth)
        return 0;
    return s.read_uint();
}

// Opens the child list of `node` for `count` children; a null node (one
// beyond the depth limit) gets none.
CNode* open_children(CNode* node, uint32_t count, const CStream& s)
{
    if (!node)
        return nullptr;
    std::vector<CNode*>& nodes = node->child_list().nodes;
    nodes.reserve(nodes.size() + room_for_children(count, s));
    return node;
}

struct Level {
    CNode* node;    // whose children are being read; null when dropped
    uint32_t left;  // children the count still announces
};

// The whole form of `root` and its children; `kept` as for read_body, for
// the root's payload only.
void read_tree(CNode* root, CStream& stream, Span* kept)
{
    const uint32_t count = read_body(root, stream, kept);
    if (count == 0)
        return;
    std::vector<Level> levels;
    levels.push_back({open_children(root, count, stream), count});

    while (!levels.empty()) {
        Level& top = levels.back();
        if (top.left == 0 || stream.remaining() < kCountWidth) {
            levels.pop_back();
            continue;
        }
        --top.left;
        // levels.size() is the depth of the child about to be read.
        CNode* child = nullptr;
        if (top.node && levels.size() <= kMaxDepth)
            child = top.node->children->append();
        const uint32_t grandchildren = read_body(child, stream);
        if (grandchildren > 0) {
            CNode* parent = levels.size() < kMaxDepth ? child : nullptr;
            levels.push_back({open_children(parent, grandchildren, stream), grandchildren});
        }
    }
}

} // namespace

void CNode::read(CStream& stream)
{
    read_tree(this, stream, nullptr);
}

void CNode::read_in_place(CStream& stream)
{
    if (!data.buffer.empty()) {
        read(stream);
        return;
    }
    Span payload;
    read_tree(this, stream, &payload);
    // An empty payload leaves `data` empty, so the node's emptiness is what
    // read() would give.
    if (payload.length == 0)
        return;
    data.buffer.swap(stream.buffer);
    data.resize(payload.offset + payload.length);
    data.position = payload.offset;
    stream.position = 0;
}
