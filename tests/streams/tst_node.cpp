/*
 * Tests the node tree from streams/node.h. Covered areas: case-insensitive name comparison,
 * attribute text splitting and lookup, child lists that link nodes to their owning list and lists
 * to their parent, path-based find-or-create, value_at lookups and their side effects, clear,
 * is_empty, and teardown. The global operator new and delete are replaced to count live heap
 * blocks, so a test can compare the count before and after a tree's lifetime and see that
 * destroying it frees every block. Hand-built chains of hundreds of thousands of levels check that
 * clearing and destroying do not need stack per level.
 */
#include "tests/streams/stream_test_util.h"
#include "streams/node.h"

#include <QtTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <new>

// Lets data-driven tests carry std::string through addColumn and QFETCH.
Q_DECLARE_METATYPE(std::string)

// Counts live heap blocks, to see that destroying a tree frees everything
// it allocated.
namespace {
// Net count of blocks from the replaced operator new still not deleted; atomic because any thread
// may allocate.
std::atomic<long> g_live_blocks{0};
}

// Replaces the global allocator for the whole test binary. A zero-byte request still gets a block,
// failure throws bad_alloc as a throwing new must, and every success is counted.
void* operator new(size_t n)
{
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    ++g_live_blocks;
    return p;
}
// Deleting null is a no-op and must not change the count.
void operator delete(void* p) noexcept
{
    if (p) {
        --g_live_blocks;
        std::free(p);
    }
}
// Sized deallocation forwards to the unsized form, so it is counted the same way.
void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}

class TestNode : public QObject {
    Q_OBJECT

private slots:
    void equal_nocase_data();
    void equal_nocase();
    void attr_text_split_data();
    void attr_text_split();
    void attr_lookup_creates_once();
    void attr_first_of_equal_names();
    void attr_key_with_equals_appends_each_time();
    void list_append_owns_and_links();
    void find_or_create_builds_path();
    void find_or_create_empty_queue();
    void child_paths_data();
    void child_paths();
    void value_at_own_name_creates_nothing();
    void value_at_missing_child();
    void value_at_attribute();
    void clear_keeps_list_and_name();
    void is_empty_data();
    void is_empty();
    void destruction_frees_everything();
    void deep_hand_built_trees();
};

void TestNode::equal_nocase_data()
{
    QTest::addColumn<std::string>("a");
    QTest::addColumn<std::string>("b");
    QTest::addColumn<bool>("equal");
    QTest::newRow("both empty") << std::string() << std::string() << true;
    QTest::newRow("FILES vs Files") << std::string("FILES") << std::string("Files") << true;
    QTest::newRow("trailing space") << std::string("Files") << std::string("Files ") << false;
    QTest::newRow("different letters") << std::string("Filez") << std::string("Files") << false;
    QTest::newRow("empty vs text") << std::string() << std::string("a") << false;
    // Only letters compare without case: '/', '1' and '=' must match exactly.
    QTest::newRow("non-letters exact") << std::string("a/1=") << std::string("A/1=") << true;
    QTest::newRow("high bytes exact") << std::string("\xc0\xff") << std::string("\xc0\xff") << true;
    // 0xC0 and 0xE0 differ by the same bit as ASCII case, yet count as different, so bytes outside
    // ASCII are never case-folded.
    QTest::newRow("high bytes differ") << std::string("\xc0") << std::string("\xe0") << false;
}

void TestNode::equal_nocase()
{
    QFETCH(std::string, a);
    QFETCH(std::string, b);
    QFETCH(bool, equal);
    QCOMPARE(::equal_nocase(a, b), equal);
    // Both orders are checked, because the comparison must be symmetric.
    QCOMPARE(::equal_nocase(b, a), equal);
}

void TestNode::attr_text_split_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("name");
    QTest::addColumn<std::string>("value");
    // The text is split at the first '=' only. The name comes before it and the value is the rest,
    // further '=' signs included; text with no '=' becomes all name.
    QTest::newRow("a=b=c") << std::string("a=b=c") << std::string("a") << std::string("b=c");
    QTest::newRow("=x") << std::string("=x") << std::string() << std::string("x");
    QTest::newRow("a=") << std::string("a=") << std::string("a") << std::string();
    QTest::newRow("no equals sign") << std::string("Hash") << std::string("Hash") << std::string();
    QTest::newRow("empty") << std::string() << std::string() << std::string();
}

void TestNode::attr_text_split()
{
    QFETCH(std::string, text);
    QFETCH(std::string, name);
    QFETCH(std::string, value);
    CNodeAttr a(text, -9);
    QCOMPARE(a.name, name);
    QCOMPARE(a.value, value);
    QCOMPARE(a.tag, int64_t(-9));
    // The tag defaults to 0 when none is given.
    QCOMPARE(CNodeAttr(text).tag, int64_t(0));
}

void TestNode::attr_lookup_creates_once()
{
    CNode node;
    node.attributes.emplace_back("Size=10");
    // No attribute matches, so attr appends one with an empty value and tag 0 and returns it.
    CNodeAttr& created = node.attr("Hash");
    QCOMPARE(node.attributes.size(), size_t(2));
    QCOMPARE(created.name, std::string("Hash"));
    QCOMPARE(created.value, std::string());
    QCOMPARE(created.tag, int64_t(0));
    created.value = "ABC";
    // The lookup ignores case and finds the attribute created above, adding nothing.
    CNodeAttr& again = node.attr("HASH");
    QCOMPARE(&again, &node.attributes[1]);
    QCOMPARE(again.value, std::string("ABC"));
    QCOMPARE(node.attributes.size(), size_t(2));
}

void TestNode::attr_first_of_equal_names()
{
    CNode node;
    node.attributes.emplace_back("name=first");
    node.attributes.emplace_back("NAME=second");
    // With two names that are equal apart from case, the first in order always wins.
    QCOMPARE(node.attr("NAME").value, std::string("first"));
    QCOMPARE(node.attr("name").value, std::string("first"));
    QCOMPARE(node.attributes.size(), size_t(2));
}

void TestNode::attr_key_with_equals_appends_each_time()
{
    CNode node;
    // A key containing '=' is split like constructor text, but the lookup never matches an
    // existing attribute, so each such call appends another one.
    CNodeAttr& a = node.attr("k=v=w");
    QCOMPARE(a.name, std::string("k"));
    QCOMPARE(a.value, std::string("v=w"));
    node.attr("k=v=w");
    QCOMPARE(node.attributes.size(), size_t(2));
    // A plain-name lookup finds the first of the two "k" entries and appends nothing.
    QCOMPARE(node.attr("k").value, std::string("v=w"));
    QCOMPARE(node.attributes.size(), size_t(2));
}

void TestNode::list_append_owns_and_links()
{
    CNode root;
    // child_list creates the list on first use, with the node as its parent, and returns the same
    // list afterwards.
    CNodeList& list = root.child_list();
    QCOMPARE(list.parent, &root);
    QCOMPARE(&root.child_list(), &list);
    CNode* first = list.append("one");
    CNode* second = list.append();
    QCOMPARE(list.nodes.size(), size_t(2));
    QCOMPARE(list.nodes[0], first);
    QCOMPARE(list.nodes[1], second);
    QCOMPARE(first->owner, &list);
    QCOMPARE(first->name, std::string("one"));
    QCOMPARE(second->name, std::string());
    QVERIFY(!first->children);
    QVERIFY(second->is_empty());
}

void TestNode::find_or_create_builds_path()
{
    CNode root;
    CNodeList& list = root.child_list();
    std::deque<std::string> path{"a", "b"};
    // Descends through "a", creating it, and returns the "b" node below it. Afterwards the deque
    // still holds the last component.
    CNode* b = find_or_create(list, path);
    QCOMPARE(path, std::deque<std::string>{"b"});
    QCOMPARE(list.nodes.size(), size_t(1));
    CNode* a = list.nodes[0];
    QCOMPARE(a->name, std::string("a"));
    QVERIFY(a->children);
    QCOMPARE(a->children->parent, a);
    QCOMPARE(b->name, std::string("b"));
    QCOMPARE(b->owner, a->children.get());

    std::deque<std::string> again{"A", "B"};
    // The names are matched without case, so the existing nodes are reused and no new node is
    // created.
    QCOMPARE(find_or_create(list, again), b);
    QCOMPARE(list.nodes.size(), size_t(1));
    QCOMPARE(a->children->nodes.size(), size_t(1));
}

void TestNode::find_or_create_empty_queue()
{
    CNode root;
    CNodeList& list = root.child_list();
    list.append("x");
    std::deque<std::string> none;
    // An empty queue resolves to an unnamed node in the list: it is created once and then found
    // again, and child("") reaches the same node.
    CNode* unnamed = find_or_create(list, none);
    QCOMPARE(unnamed->name, std::string());
    QCOMPARE(list.nodes.size(), size_t(2));
    QCOMPARE(find_or_create(list, none), unnamed);
    QCOMPARE(&root.child(""), unnamed);
    QCOMPARE(list.nodes.size(), size_t(2));
}

void TestNode::child_paths_data()
{
    QTest::addColumn<std::string>("path");
    QTest::addColumn<QStringList>("names");
    // Both '/' and '\\' separate components, and each empty component becomes an unnamed level of
    // its own; an empty path gives one unnamed child.
    QTest::newRow("a//b") << std::string("a//b") << QStringList{"a", "", "b"};
    QTest::newRow("/Files") << std::string("/Files") << QStringList{"", "Files"};
    QTest::newRow("Files/") << std::string("Files/") << QStringList{"Files", ""};
    QTest::newRow("backslash") << std::string("a\\b/c") << QStringList{"a", "b", "c"};
    QTest::newRow("single") << std::string("Files") << QStringList{"Files"};
    QTest::newRow("empty path") << std::string() << QStringList{""};
}

// Each component is one level, empty ones included.
void TestNode::child_paths()
{
    QFETCH(std::string, path);
    QFETCH(QStringList, names);
    CNode root;
    CNode& target = root.child(path);
    QStringList seen;
    const CNode* node = &root;
    // Walks down the chain collecting names, requiring exactly one child on every level.
    while (node->children && !node->children->nodes.empty()) {
        QCOMPARE(node->children->nodes.size(), size_t(1));
        node = node->children->nodes.front();
        seen << QString::fromStdString(node->name);
    }
    QCOMPARE(seen, names);
    QCOMPARE(node, &target);
    // Resolving the same path again creates nothing and returns the same node.
    QCOMPARE(&root.child(path), &target);
}

void TestNode::value_at_own_name_creates_nothing()
{
    CNode root;
    root.name = "error";
    root.value = "message";
    // A path equal to the node's own name, in any case, answers the node's own value without
    // creating a child.
    QCOMPARE(root.value_at("ERROR", std::string()), std::string("message"));
    // An empty path returns a reference to the root's value member itself, not to a copy.
    QCOMPARE(&root.value_at(std::string(), std::string()), &root.value);
    QVERIFY(!root.children);
    QVERIFY(root.attributes.empty());
}

void TestNode::value_at_missing_child()
{
    CNode root;
    root.name = "reply";
    // A missing child is created, empty and named "Files", so value_at is not free of side
    // effects.
    QCOMPARE(root.value_at("Files", std::string()), std::string());
    QVERIFY(root.children);
    QCOMPARE(root.children->nodes.size(), size_t(1));
    QCOMPARE(root.children->nodes[0]->name, std::string("Files"));
    QVERIFY(root.children->nodes[0]->is_empty());
}

void TestNode::value_at_attribute()
{
    CNode root;
    root.child("Files/one").attributes.emplace_back("Hash=ABCD");
    QCOMPARE(root.value_at("files/ONE", "hash"), std::string("ABCD"));
    const std::string& missing = root.value_at("files/one", "Time");
    QCOMPARE(missing, std::string());
    // The missing attribute "Time" was appended by the lookup, so one attribute has become two.
    QCOMPARE(root.child("Files/one").attributes.size(), size_t(2));
}

void TestNode::clear_keeps_list_and_name()
{
    CNode root;
    root.name = "root";
    root.value = "v";
    root.attributes.emplace_back("a=b", 5);
    root.data.write_int(1);
    root.number = 2.5;
    root.int_value = 3;
    root.kind = 4;
    root.child("x/y/z").value = "deep";
    CNodeList* list = root.children.get();
    // clear drops the whole subtree but keeps the list object and its parent link. It keeps the
    // name, empties the payload, and resets every field that is_empty looks at.
    root.clear();
    QCOMPARE(root.children.get(), list);
    QCOMPARE(list->parent, &root);
    QVERIFY(list->nodes.empty());
    QCOMPARE(root.name, std::string("root"));
    QCOMPARE(root.data.size(), size_t(0));
    QCOMPARE(root.data.pos(), size_t(0));
    QVERIFY(root.is_empty());
    QCOMPARE(root.number, 0.0);
}

void TestNode::is_empty_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("empty");
    // A name alone does not count as content.
    QTest::newRow("new node") << "none" << true;
    QTest::newRow("name only") << "name" << true;
    // NaN and -0.0 count as no number, while 1e-300 and -1.0 below do count.
    QTest::newRow("number NaN") << "nan" << true;
    QTest::newRow("number -0.0") << "negzero" << true;
    QTest::newRow("empty child list") << "emptylist" << true;
    // The node is not empty even though its read position sits past the only payload byte.
    QTest::newRow("one payload byte, position at its end") << "payload" << false;
    QTest::newRow("value") << "value" << false;
    QTest::newRow("attribute") << "attr" << false;
    QTest::newRow("child") << "child" << false;
    QTest::newRow("number") << "number" << false;
    QTest::newRow("negative number") << "negnumber" << false;
    QTest::newRow("int_value") << "int" << false;
    QTest::newRow("kind") << "kind" << false;
}

void TestNode::is_empty()
{
    QFETCH(QString, field);
    QFETCH(bool, empty);
    CNode node;
    if (field == "name") node.name = "error";
    if (field == "nan") node.number = std::numeric_limits<double>::quiet_NaN();
    if (field == "negzero") node.number = -0.0;
    if (field == "emptylist") node.child_list();
    if (field == "payload") node.data.write_char('p');
    if (field == "value") node.value = "v";
    // An attribute made from empty text still makes the node non-empty.
    if (field == "attr") node.attributes.emplace_back("");
    if (field == "child") node.child_list().append();
    if (field == "number") node.number = 1e-300;
    if (field == "negnumber") node.number = -1.0;
    if (field == "int") node.int_value = -1;
    if (field == "kind") node.kind = 1;
    QCOMPARE(node.is_empty(), empty);
}

void TestNode::destruction_frees_everything()
{
    const long before = g_live_blocks.load();
    {
        CNode root;
        for (int i = 0; i < 50; ++i) {
            CNode& file = root.child("Files/file" + std::to_string(i));
            file.attr("Hash").value = std::string(100, 'h');
            file.data.write_string(std::string(1000, 'd'));
            file.child("a/b/c").attributes.emplace_back("x=" + std::string(64, 'y'));
        }
        // 50 file subtrees, each with attributes, payload and a three-level chain, must show up as
        // more than 300 live blocks, which proves the counter sees the tree's allocations.
        QVERIFY(g_live_blocks.load() > before + 50 * 6);
        // A subtree is cleared and a new path added while the tree is alive, so both teardown
        // paths are covered by the final count.
        root.child("Files").clear();
        root.child("More/x");
    }
    QCOMPARE(g_live_blocks.load(), before);
}

// Trees built by hand can be as deep as anyone likes: clearing and
// destroying them must not need stack per level. 300000 levels are far
// beyond what a recursion per level could survive on an 8 MiB stack.
void TestNode::deep_hand_built_trees()
{
    const int levels = 300000;
    const long before = g_live_blocks.load();
    {
        CNode root;
        CNode* node = &root;
        // Each level allocates a node and a child list, so the chain is built iteratively.
        for (int i = 0; i < levels; ++i)
            node = node->child_list().append("n");
        QCOMPARE(depth_of(root), size_t(levels));
        // Clearing the 300000-level chain must leave the root's list in place and empty.
        root.clear();
        QVERIFY(root.children->nodes.empty());

        node = &root;
        // A second chain, this time of unnamed nodes, is left for the destructor to free.
        for (int i = 0; i < levels; ++i)
            node = node->child_list().append();
    }
    // Both chains, the cleared one and the destroyed one, must have returned every block.
    QCOMPARE(g_live_blocks.load(), before);

    // Declared outside the counted block, so its allocations do not affect the check above.
    CNode by_path;
    std::string path = "a";
    for (int i = 0; i < 100000; ++i)
        path += "/a";
    // child splits the 100001 components and creates one level per "a".
    by_path.child(path).value = "bottom";
    QCOMPARE(depth_of(by_path), size_t(100001));
    // value_at walks the same 100001 components back down to the bottom node's value.
    QCOMPARE(by_path.value_at(path, std::string()), std::string("bottom"));
}

// Builds main without any QCoreApplication instance.
QTEST_APPLESS_MAIN(TestNode)
#include "tst_node.moc"
