#include "tests/streams/stream_test_util.h"
#include "streams/node.h"

#include <QtTest>

#include <cstring>
#include <functional>

Q_DECLARE_METATYPE(std::string)

namespace {

std::string le64(int64_t v)
{
    std::string s(8, '\0');
    std::memcpy(&s[0], &v, 8);
    return s;
}

std::string f64(double v)
{
    std::string s(8, '\0');
    std::memcpy(&s[0], &v, 8);
    return s;
}

std::string str(const std::string& s)
{
    return le32(uint32_t(s.size())) + s;
}

// A complete node form, spelled out here field by field instead of taken
// from the shared tree writer: it is the reader's oracle in these tests, cut
// at chosen offsets and sized byte by byte, so it shares no code with
// anything they check. Children are given as complete forms.
struct Form {
    int32_t kind = 0;
    std::string name;
    std::string value;
    int32_t int_value = 0;
    double number = 0.0;
    std::string payload;
    std::vector<std::pair<std::string, int64_t>> attrs;
    std::vector<std::string> children;

    std::string bytes() const
    {
        std::string s = le32(uint32_t(kind)) + str(name) + str(value) + le32(uint32_t(int_value))
            + f64(number) + str(payload) + le32(uint32_t(attrs.size()));
        for (const auto& a : attrs)
            s += str(a.first) + le64(a.second);
        s += le32(uint32_t(children.size()));
        for (const auto& c : children)
            s += c;
        return s;
    }
};

std::string leaf(const std::string& name)
{
    Form f;
    f.name = name;
    return f.bytes();
}

// A readable dump of a tree, to compare whole trees at once. With
// `root_from_position`, the root's payload shows as the bytes from its
// position on, at position 0: where they are stored does not show.
std::string dump(const CNode& node, bool root_from_position = false)
{
    const CStream& p = node.data;
    const size_t from = root_from_position ? p.position : 0;
    std::string s = "{k=" + std::to_string(node.kind) + " n=" + node.name + " v=" + node.value
        + " i=" + std::to_string(node.int_value) + " d=" + std::to_string(node.number)
        + " p=" + std::string(p.buffer.data() + from, p.buffer.size() - from)
        + " @" + std::to_string(p.position - from);
    for (const CNodeAttr& a : node.attributes)
        s += " [" + a.name + "|" + a.value + "|" + std::to_string(a.tag) + "]";
    if (node.children) {
        s += " (";
        for (const CNode* c : node.children->nodes)
            s += dump(*c);
        s += ")";
    }
    return s + "}";
}

// The form's rules written out plainly and recursively, as an independent
// oracle for the reader (used on shallow forms only).
void reference_read(CNode& node, CStream& s)
{
    node.kind = s.read_int();
    node.name = s.read_string();
    node.value = s.read_string();
    node.int_value = 0;
    node.number = 0.0;
    if (s.remaining() >= 4) {
        node.int_value = s.read_int();
        node.number = s.read_double();
    }
    s.read_stream(node.data);
    node.data.position = 0;
    if (s.remaining() < 4)
        return;
    const uint32_t a = s.read_uint();
    for (uint32_t i = 0; i < a && s.remaining() >= 4; ++i) {
        const std::string text = s.read_string();
        node.attributes.emplace_back(text, s.read_int64());
    }
    if (s.remaining() < 4)
        return;
    const uint32_t c = s.read_uint();
    if (c == 0)
        return;
    CNodeList& list = node.child_list();
    for (uint32_t i = 0; i < c && s.remaining() >= 4; ++i)
        reference_read(*list.append(), s);
}

size_t count_entries(const CNode& node)
{
    size_t n = node.attributes.size();
    if (node.children)
        for (const CNode* c : node.children->nodes)
            n += 1 + count_entries(*c);
    return n;
}

// A chain `levels` deep below the root, built straight into one buffer.
void write_chain(CStream& s, size_t levels, const std::string& bottom_name)
{
    const std::string link = Form{}.bytes().substr(0, 32) + le32(1);
    for (size_t i = 0; i < levels; ++i)
        s.write(link.data(), link.size());
    const std::string last = leaf(bottom_name);
    s.write(last.data(), last.size());
}

} // namespace

class TestNodeReader : public QObject {
    Q_OBJECT

private slots:
    void documented_example();
    void short_input_data();
    void short_input();
    void attributes_data();
    void attributes();
    void appends_to_existing_content();
    void child_count_and_list();
    void huge_counts_bounded_data();
    void huge_counts_bounded();
    void depth_first_children();
    void leaves_trailing_bytes();
    void payload_written_at_position();
    void every_prefix_reads_sanely();
    void in_place_reads_as_read();
    void in_place_into_existing_payload();
    void depth_limit_boundary_data();
    void depth_limit_boundary();
    void million_levels_deep();
};

void TestNodeReader::documented_example()
{
    Form f;
    f.name = "error";
    f.value = "abc";
    const std::string full = f.bytes();
    QCOMPARE(full.size(), size_t(44));
    QCOMPARE(Form{}.bytes().size(), size_t(36));

    CNode whole;
    CStream s(full);
    whole.read(s);
    QVERIFY(s.eof());
    QCOMPARE(whole.name, std::string("error"));
    QCOMPARE(whole.value, std::string("abc"));

    CNode cut;
    CStream s20(full.substr(0, 20));
    cut.read(s20);
    QVERIFY(s20.eof());
    QCOMPARE(dump(cut), dump(whole));
    QVERIFY(!cut.children);
}

void TestNodeReader::short_input_data()
{
    QTest::addColumn<std::string>("input");
    QTest::addColumn<std::string>("expected");
    QTest::addColumn<int>("consumed");
    const std::string empty_node = "{k=0 n= v= i=0 d=0.000000 p= @0}";
    QTest::newRow("empty stream") << std::string() << empty_node << 0;
    QTest::newRow("3 bytes") << std::string("\x07\0\0", 3) << empty_node << 0;
    QTest::newRow("exactly 4 bytes: kind only") << le32(7) << std::string("{k=7 n= v= i=0 d=0.000000 p= @0}")
                                                << 4;
    QTest::newRow("name length 0, value follows")
        << le32(1) + le32(0) + str("val") << std::string("{k=1 n= v=val i=0 d=0.000000 p= @0}") << 15;
    QTest::newRow("name length beyond what follows")
        << le32(1) + le32(100) + str("v") + le32(9)
        << std::string("{k=1 n= v=v i=9 d=0.000000 p= @0}") << 17;
    QTest::newRow("int_value with fewer than 8 bytes after it: payload length from them")
        << le32(0) + str("n") + str("") + le32(5) + str("pay")
        << std::string("{k=0 n=n v= i=5 d=0.000000 p=pay @0}") << 24;
    QTest::newRow("payload length beyond what follows")
        << le32(0) + str("") + str("") + le32(0) + f64(1.5) + le32(1000) + "rest of it"
        << std::string("{k=0 n= v= i=0 d=1.500000 p=rest of it @0}") << 38;
    QTest::newRow("no attribute count: node ends")
        << le32(0) + str("") + str("") + le32(0) + f64(0) + le32(0) + "abc"
        << std::string("{k=0 n= v= i=0 d=0.000000 p= @0}") << 28;
    QTest::newRow("no child count: node ends")
        << le32(0) + str("") + str("") + le32(0) + f64(0) + le32(0) + le32(0) + "ab"
        << std::string("{k=0 n= v= i=0 d=0.000000 p= @0}") << 32;
}

// Every field a short input cannot supply takes its default.
void TestNodeReader::short_input()
{
    QFETCH(std::string, input);
    QFETCH(std::string, expected);
    QFETCH(int, consumed);
    CNode node;
    CStream s(input);
    node.read(s);
    QCOMPARE(dump(node), expected);
    QCOMPARE(s.pos(), size_t(consumed));
    if (input.size() <= 4)
        QCOMPARE(node.is_empty(), input.size() < 4);
}

void TestNodeReader::attributes_data()
{
    QTest::addColumn<std::string>("tail");
    QTest::addColumn<std::string>("expected");
    QTest::newRow("no equals sign") << le32(1) + str("Archive") + le64(3)
                                    << std::string("[Archive||3]");
    QTest::newRow("a=b=c") << le32(1) + str("a=b=c") + le64(-1) << std::string("[a|b=c|-1]");
    QTest::newRow("last tag cut short") << le32(2) + str("x=1") + le64(4) + str("y=2") + "\x01\x02"
                                        << std::string("[x|1|4] [y|2|0]");
    QTest::newRow("equal names kept in order")
        << le32(3) + str("Hash=1") + le64(0) + str("HASH=2") + le64(0) + str("hash=3") + le64(0)
        << std::string("[Hash|1|0] [HASH|2|0] [hash|3|0]");
    QTest::newRow("count beyond the entries present") << le32(5) + str("only=1") + le64(2)
                                                     << std::string("[only|1|2]");
}

void TestNodeReader::attributes()
{
    QFETCH(std::string, tail);
    QFETCH(std::string, expected);
    const std::string head = Form{}.bytes().substr(0, 28);
    CNode node;
    CStream s(head + tail);
    node.read(s);
    std::string seen;
    for (const CNodeAttr& a : node.attributes)
        seen += (seen.empty() ? "[" : " [") + a.name + "|" + a.value + "|" + std::to_string(a.tag)
            + "]";
    QCOMPARE(seen, expected);
    QVERIFY(!node.children);
    if (node.attributes.size() == 3)
        QCOMPARE(&node.attr("hAsH"), &node.attributes[0]);
}

void TestNodeReader::appends_to_existing_content()
{
    Form f;
    f.name = "new";
    f.attrs = {{"b=2", 0}};
    f.children = {leaf("second")};
    CNode node;
    node.attributes.emplace_back("a=1");
    node.child_list().append("first");
    CStream s(f.bytes());
    node.read(s);
    QCOMPARE(node.name, std::string("new"));
    QCOMPARE(node.attributes.size(), size_t(2));
    QCOMPARE(node.attributes[0].name, std::string("a"));
    QCOMPARE(node.attributes[1].name, std::string("b"));
    QCOMPARE(node.children->nodes.size(), size_t(2));
    QCOMPARE(node.children->nodes[0]->name, std::string("first"));
    QCOMPARE(node.children->nodes[1]->name, std::string("second"));
    QCOMPARE(node.children->nodes[1]->owner, node.children.get());
}

void TestNodeReader::child_count_and_list()
{
    CNode none;
    CStream zero(Form{}.bytes());
    none.read(zero);
    QVERIFY(!none.children);

    CNode announced;
    CStream one(Form{}.bytes().substr(0, 32) + le32(1));
    announced.read(one);
    QVERIFY(announced.children);
    QCOMPARE(announced.children->parent, &announced);
    QVERIFY(announced.children->nodes.empty());
    QVERIFY(announced.is_empty());
}

void TestNodeReader::huge_counts_bounded_data()
{
    QTest::addColumn<bool>("children");
    QTest::addColumn<std::string>("following");
    QTest::addColumn<int>("created");
    // An attribute of zero bytes is an empty text and its 8-byte tag; the
    // last one may have its tag cut off. A child of zero bytes takes 36.
    QTest::newRow("attributes, 3 bytes follow") << false << std::string(3, '\0') << 0;
    QTest::newRow("attributes, 40 bytes follow") << false << std::string(40, '\0') << 4;
    QTest::newRow("attributes, 12000 bytes follow") << false << std::string(12000, '\0') << 1000;
    QTest::newRow("attributes, one long text follows") << false << str(std::string(12000, 'a')) << 1;
    QTest::newRow("children, 3 bytes follow") << true << std::string(3, '\0') << 0;
    QTest::newRow("children, 40 bytes follow") << true << std::string(40, '\0') << 2;
    QTest::newRow("children, 36000 bytes follow") << true << std::string(36000, '\0') << 1000;
    QTest::newRow("children, one long payload follows") << true << (le32(0) + str("") + str("") + le32(0) + f64(0)
                                                                    + str(std::string(36000, 'p'))) << 1;
}

// A count of 4294967295 reserves no more entries than the bytes that follow
// could hold at the fewest bytes an entry takes (12 for an attribute, 36 for
// a child, the last ones of either cut short), and creates only the entries
// they do begin.
void TestNodeReader::huge_counts_bounded()
{
    QFETCH(bool, children);
    QFETCH(std::string, following);
    QFETCH(int, created);
    const std::string head = Form{}.bytes().substr(0, 28);
    const std::string& rest = following;
    const std::string input = children ? head + le32(0) + le32(0xFFFFFFFFu) + rest
                                       : head + le32(0xFFFFFFFFu) + rest;
    CNode node;
    CStream s(input);
    node.read(s);
    // Two attributes may end in a 4-byte text without a tag, one child in
    // its 4-byte kind alone.
    const size_t bound = rest.size() < 4 ? 0 : children ? (rest.size() + 32) / 36 : (rest.size() + 16) / 12;
    if (children) {
        QVERIFY(node.children);
        QVERIFY(node.children->nodes.capacity() <= bound);
        QVERIFY(node.children->nodes.size() <= bound);
        QCOMPARE(node.children->nodes.size(), size_t(created));
    } else {
        QVERIFY(node.attributes.capacity() <= bound);
        QCOMPARE(node.attributes.size(), size_t(created));
    }
    QVERIFY(count_entries(node) <= input.size() / 4);
}

void TestNodeReader::depth_first_children()
{
    Form grandchild;
    grandchild.name = "a1";
    Form a;
    a.name = "a";
    a.children = {grandchild.bytes(), leaf("a2")};
    Form root;
    root.name = "root";
    root.children = {a.bytes(), leaf("b")};
    CNode node;
    CStream s(root.bytes());
    node.read(s);
    QVERIFY(s.eof());
    QCOMPARE(node.children->nodes.size(), size_t(2));
    const CNode* first = node.children->nodes[0];
    QCOMPARE(first->name, std::string("a"));
    QCOMPARE(first->owner, node.children.get());
    QCOMPARE(first->children->nodes.size(), size_t(2));
    QCOMPARE(first->children->nodes[0]->name, std::string("a1"));
    QCOMPARE(first->children->nodes[1]->name, std::string("a2"));
    QCOMPARE(node.children->nodes[1]->name, std::string("b"));
    QVERIFY(!node.children->nodes[1]->children);
}

void TestNodeReader::leaves_trailing_bytes()
{
    CNode node;
    CStream s(leaf("x") + "TRAIL");
    s.seek(0);
    node.read(s);
    QCOMPARE(s.pos(), leaf("x").size());
    QCOMPARE(s.remaining(), size_t(5));
}

void TestNodeReader::payload_written_at_position()
{
    Form f;
    f.payload = "NEW";
    CNode node;
    node.data.write("old-", 4);
    CStream s(f.bytes());
    node.read(s);
    QCOMPARE(std::string(node.data.buffer.data(), node.data.size()), std::string("old-NEW"));
    QCOMPARE(node.data.pos(), size_t(0));
}

// Every prefix of a rich form reads without fault, exactly as the plain
// recursive statement of the rules reads it, and never yields more entries
// than its bytes could begin.
void TestNodeReader::every_prefix_reads_sanely()
{
    Form deep;
    deep.kind = -3;
    deep.name = "deep";
    deep.payload = std::string("\0\x01\x02", 3);
    deep.attrs = {{"Size=12", 1}};
    Form file;
    file.name = "file";
    file.value = "v";
    file.int_value = 17;
    file.number = 2.5;
    file.attrs = {{"FileName=a.bin", 7}, {"Hash=AB12", -2}, {"flag", 0}};
    file.children = {deep.bytes(), leaf("")};
    Form root;
    root.kind = 9;
    root.name = "Files";
    root.payload = "payload bytes";
    root.attrs = {{"a=b=c", 42}};
    root.children = {file.bytes(), leaf("second"), Form{}.bytes()};
    const std::string full = root.bytes();

    for (size_t n = 0; n <= full.size(); ++n) {
        const std::string prefix = full.substr(0, n);
        CNode node;
        CStream s(prefix);
        node.read(s);
        CNode expected;
        CStream r(prefix);
        reference_read(expected, r);
        if (dump(node) != dump(expected) || s.pos() != r.pos())
            QFAIL(qPrintable(QString("prefix of %1 bytes read differently").arg(n)));
        if (count_entries(node) > n / 4)
            QFAIL(qPrintable(QString("prefix of %1 bytes made too many entries").arg(n)));
        QCOMPARE(node.kind, n >= 4 ? 9 : 0);
        QCOMPARE(node.name, std::string(n >= 13 ? "Files" : ""));
    }
    CNode whole;
    CStream s(full);
    whole.read(s);
    QVERIFY(s.eof());
    QCOMPARE(whole.children->nodes.size(), size_t(3));
    QCOMPARE(whole.child("file/deep").attr("size").value, std::string("12"));
}

// The reply reader keeps the payload in the received buffer: the same tree
// as read() gives, for every prefix of a form that follows other bytes (as a
// body follows its HTTP header), without a copy of a non-empty payload.
void TestNodeReader::in_place_reads_as_read()
{
    Form child;
    child.name = "child";
    child.payload = "child payload is copied";
    Form root;
    root.kind = 4;
    root.name = "file";
    root.value = "v";
    static const char payload[] = "\0payload\r\n\r\nbytes";
    root.payload = std::string(payload, sizeof payload - 1);
    root.attrs = {{"Archive=zip", 5}};
    root.children = {child.bytes(), leaf("second")};
    const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string full = header + root.bytes();

    for (size_t n = header.size(); n <= full.size(); ++n) {
        const std::string prefix = full.substr(0, n);
        CNode expected;
        CStream r(prefix);
        r.seek(header.size());
        expected.read(r);

        CNode node;
        CStream s(prefix);
        s.seek(header.size());
        const char* received = s.buffer.data();
        node.read_in_place(s);
        if (dump(node, true) != dump(expected))
            QFAIL(qPrintable(QString("prefix of %1 bytes: %2 instead of %3")
                                 .arg(n)
                                 .arg(QString::fromStdString(dump(node, true)), QString::fromStdString(dump(expected)))));
        if (expected.data.is_empty()) {
            // Nothing to keep: the stream stays as read() leaves it.
            QVERIFY(node.data.is_empty());
            QCOMPARE(s.pos(), r.pos());
            QCOMPARE(static_cast<const void*>(s.buffer.data()), static_cast<const void*>(received));
        } else {
            QCOMPARE(static_cast<const void*>(node.data.buffer.data()), static_cast<const void*>(received));
            QCOMPARE(node.data.remaining(), expected.data.size());
            QVERIFY(s.is_empty());
            QCOMPARE(s.pos(), size_t(0));
        }
    }
}

// A payload that already holds bytes is written to as read() writes to it.
void TestNodeReader::in_place_into_existing_payload()
{
    Form f;
    f.payload = "NEW";
    f.attrs = {{"a=1", 0}};
    CNode node;
    node.data.write("old-", 4);
    CStream s(f.bytes());
    node.read_in_place(s);
    QCOMPARE(std::string(node.data.buffer.data(), node.data.size()), std::string("old-NEW"));
    QCOMPARE(node.data.pos(), size_t(0));
    QVERIFY(s.eof());
    QCOMPARE(node.attr("a").value, std::string("1"));
}

void TestNodeReader::depth_limit_boundary_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("depth");
    QTest::newRow("255 levels") << 255 << 255;
    QTest::newRow("256 levels: bottom at the limit") << 256 << 256;
    QTest::newRow("257 levels: bottom beyond") << 257 << 256;
    QTest::newRow("300 levels") << 300 << 256;
}

// Nodes deeper than 256 levels are absent, but their bytes are consumed so
// that what follows them in the form still reads right.
void TestNodeReader::depth_limit_boundary()
{
    QFETCH(int, levels);
    QFETCH(int, depth);
    CStream s;
    s.write(Form{}.bytes().data(), 32);
    s.write_uint(2);
    write_chain(s, size_t(levels - 1), "bottom");
    const std::string sibling = leaf("sibling");
    s.write(sibling.data(), sibling.size());
    s.seek(0);

    CNode root;
    root.read(s);
    QVERIFY(s.eof());
    QCOMPARE(depth_of(root), size_t(depth));
    QCOMPARE(root.children->nodes.size(), size_t(2));
    QCOMPARE(root.children->nodes[1]->name, std::string("sibling"));
    const CNode* node = &root;
    while (node->children && !node->children->nodes.empty())
        node = node->children->nodes.front();
    QCOMPARE(node->name, std::string(levels <= 256 ? "bottom" : ""));
    QVERIFY(!node->children);
}

// A reply nested a million levels deep must neither exhaust the stack while
// it is read nor when it is cleared or destroyed.
void TestNodeReader::million_levels_deep()
{
    CStream s;
    s.reserve(36 * 1000001);
    write_chain(s, 1000000, "bottom");
    s.seek(0);
    {
        CNode root;
        root.read(s);
        QVERIFY(s.eof());
        QCOMPARE(depth_of(root), size_t(256));
        root.clear();
        QVERIFY(root.children->nodes.empty());
        s.seek(0);
        root.read(s);
        QCOMPARE(depth_of(root), size_t(256));
    }
    // A form that announces a million nested levels but stops halfway.
    s.resize(s.size() / 2);
    s.seek(0);
    CNode cut;
    cut.read(s);
    QVERIFY(s.remaining() < 4);
    QCOMPARE(depth_of(cut), size_t(256));
}

QTEST_APPLESS_MAIN(TestNodeReader)
#include "tst_node_reader.moc"
