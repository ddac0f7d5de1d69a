/*
 * Unit tests for the byte stream CStream, run as Qt Test slots: each check builds a stream from a
 * string or by writes, drives one group of operations and compares size, position, capacity or
 * contents against numbers worked out from its growth and clamping rules. Each slot with a
 * matching _data slot runs once per row, fetching the row's columns with QFETCH. RecordingStream
 * sits between a source and its own buffer so the copy tests can see how many writes a copy makes
 * and how large each is.
 */
#include "tests/streams/stream_test_util.h"
#include "streams/stream.h"

#include <QtTest>

#include <cstring>
#include <limits>

// Registered so that std::string can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(std::string)

namespace {

// Builds a string of raw bytes; each int is truncated to a char, so 0 and values above 127 such as
// 0xC7 can be written without escapes.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// A destination that records every write, to see how copies are cut.
class RecordingStream : public CStream {
public:
    // Keeps the size of each write, then hands it to CStream::write so the bytes still land in the
    // buffer and contents() can check them.
    void write(const void* src, size_t n) override
    {
        writes.push_back(n);
        CStream::write(src, n);
    }
    std::vector<size_t> writes;
};

} // namespace

class TestStream : public QObject {
    Q_OBJECT

private slots:
    void construction();
    void typed_round_trip();
    void short_typed_reads_data();
    void short_typed_reads();
    void read_string_data();
    void read_string();
    void read_stream_data();
    void read_stream();
    void positioning_data();
    void positioning();
    void writes_overwrite_and_extend_data();
    void writes_overwrite_and_extend();
    void null_and_empty_io();
    void eof_and_is_empty();
    void growth_doubles_or_fits();
    void growth_never_zero_fills();
    void large_buffers_keep_contents();
    void resize_shrinks_and_clamps();
    void length_prefixed_writes_reserve_exactly();
    void clear_keeps_capacity();
    void copy_from_in_blocks_data();
    void copy_from_in_blocks();
    void copy_to_single_write();
    void write_stream_announces_what_follows_data();
    void write_stream_announces_what_follows();
    void kind();
};

// A sized stream has size and capacity equal to the given count, and a string copy keeps every
// byte, including the embedded NUL and the byte after it (18 bytes in all), with the position left
// at 0.
void TestStream::construction()
{
    CStream empty;
    QCOMPARE(empty.size(), size_t(0));
    QCOMPARE(empty.buffer.capacity(), size_t(0));
    QCOMPARE(empty.pos(), size_t(0));

    CStream sized(8192);
    QCOMPARE(sized.size(), size_t(8192));
    QCOMPARE(sized.buffer.capacity(), size_t(8192));
    QCOMPARE(sized.pos(), size_t(0));

    const std::string text("GET / HTTP/1.1\r\n\0x", 18);
    CStream copy(text);
    QCOMPARE(contents(copy), text);
    QCOMPARE(copy.pos(), size_t(0));
}

void TestStream::typed_round_trip()
{
    CStream s;
    s.write_char('x');
    s.write_uchar(200);
    s.write_short(-12345);
    s.write_int(-2000000000);
    s.write_uint(4000000000u);
    s.write_double(-1.5e300);
    s.write_int64(std::numeric_limits<int64_t>::min() + 7);
    s.write_string("Files");
    // 1+1+2+4+4+8+8 bytes for the numbers, then a 4-byte count and 5 characters for the string: 37
    // bytes.
    QCOMPARE(s.size(), size_t(1 + 1 + 2 + 4 + 4 + 8 + 8 + 4 + 5));
    // Little-endian, no padding.
    QCOMPARE(contents(s).substr(2, 2), bytes({0xC7, 0xCF}));

    s.seek(0);
    QCOMPARE(s.read_char(), 'x');
    QCOMPARE(s.read_uchar(), static_cast<unsigned char>(200));
    QCOMPARE(s.read_short(), short(-12345));
    QCOMPARE(s.read_int(), -2000000000);
    QCOMPARE(s.read_uint(), 4000000000u);
    QCOMPARE(s.read_double(), -1.5e300);
    QCOMPARE(s.read_int64(), std::numeric_limits<int64_t>::min() + 7);
    QCOMPARE(s.read_string(), std::string("Files"));
    QVERIFY(s.eof());
}

// A negative width marks the unsigned or 64-bit variant of a read whose width matches another
// row's.
void TestStream::short_typed_reads_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("available");
    QTest::newRow("short from 1 byte") << 2 << 1;
    QTest::newRow("int from 3 bytes") << 4 << 3;
    QTest::newRow("uint from 0 bytes") << -4 << 0;
    QTest::newRow("double from 7 bytes") << 8 << 7;
    QTest::newRow("int64 from 4 bytes") << -8 << 4;
    QTest::newRow("char from 0 bytes") << 1 << 0;
}

// A value the remaining bytes cannot hold reads as zero and consumes nothing;
// the next narrower read still sees the same bytes.
void TestStream::short_typed_reads()
{
    QFETCH(int, width);
    QFETCH(int, available);
    CStream s(bytes({0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    // The 9-byte buffer is positioned so exactly "available" bytes remain; for 0 the position is
    // the end.
    s.seek(s.size() - available);
    const size_t before = s.pos();
    switch (width) {
    case 1: QCOMPARE(s.read_char(), '\0'); break;
    case 2: QCOMPARE(s.read_short(), short(0)); break;
    case 4: QCOMPARE(s.read_int(), 0); break;
    case -4: QCOMPARE(s.read_uint(), 0u); break;
    case 8: QCOMPARE(s.read_double(), 0.0); break;
    case -8: QCOMPARE(s.read_int64(), int64_t(0)); break;
    }
    QCOMPARE(s.pos(), before);
    // With bytes left, a one-byte read returns the byte at the old position, showing that the
    // failed wider read consumed none.
    if (available > 0)
        QCOMPARE(s.read_uchar(), static_cast<unsigned char>(s.buffer[before]));
}

// A 4-byte little-endian count comes first; with fewer than 4 bytes nothing is consumed, and a
// count larger than what follows yields an empty string but still consumes the 4 count bytes.
void TestStream::read_string_data()
{
    QTest::addColumn<std::string>("input");
    QTest::addColumn<std::string>("expected");
    QTest::addColumn<int>("consumed");
    QTest::newRow("3 bytes: nothing consumed") << bytes({5, 0, 0}) << std::string() << 0;
    QTest::newRow("count 0") << le32(0) + "abc" << std::string() << 4;
    QTest::newRow("count 10, 5 follow") << le32(10) + "12345" << std::string() << 4;
    QTest::newRow("count exactly what follows") << le32(5) + "12345" << std::string("12345") << 9;
    QTest::newRow("count 4294967295, 3 follow") << le32(0xFFFFFFFFu) + "abc" << std::string() << 4;
    QTest::newRow("binary bytes kept") << le32(3) + std::string("\0\xff=", 3) + "tail"
                                       << std::string("\0\xff=", 3) << 7;
}

void TestStream::read_string()
{
    QFETCH(std::string, input);
    QFETCH(std::string, expected);
    QFETCH(int, consumed);
    CStream s(input);
    QCOMPARE(s.read_string(), expected);
    QCOMPARE(s.pos(), size_t(consumed));
}

// Unlike read_string, a count larger than what follows copies whatever remains: a count of 10 over
// 5 bytes copies 5 and consumes 4 + 5 = 9.
void TestStream::read_stream_data()
{
    QTest::addColumn<std::string>("input");
    QTest::addColumn<std::string>("copied");
    QTest::addColumn<int>("consumed");
    QTest::newRow("3 bytes: count 0, nothing consumed") << bytes({5, 0, 0}) << std::string() << 0;
    QTest::newRow("count 10, 5 follow") << le32(10) + "12345" << std::string("12345") << 9;
    QTest::newRow("count 3, more follow") << le32(3) + "12345" << std::string("123") << 7;
    QTest::newRow("count 0") << le32(0) + "12345" << std::string() << 4;
    QTest::newRow("count 4294967295, 2 follow") << le32(0xFFFFFFFFu) + "ab" << std::string("ab") << 6;
}

void TestStream::read_stream()
{
    QFETCH(std::string, input);
    QFETCH(std::string, copied);
    QFETCH(int, consumed);
    CStream s(input);
    // dst starts as "XY" at position 1, so a copied blob overwrites the Y and then extends, giving
    // "X123" for "123"; an empty blob leaves "XY".
    CStream dst(std::string("XY"));
    dst.seek(1);
    s.read_stream(dst);
    QCOMPARE(s.pos(), size_t(consumed));
    // The blob lands at the destination's own position.
    const std::string expected = copied.empty() ? std::string("XY") : "X" + copied;
    QCOMPARE(contents(dst), expected);
}

// seek clamps to the 20-byte size; skip clamps to 0..20 from the start position, even for LONG_MIN
// and LONG_MAX, where a plain pos + offset would overflow.
void TestStream::positioning_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("is_seek");
    QTest::addColumn<qlonglong>("arg");
    QTest::addColumn<int>("expected");
    QTest::newRow("seek inside") << 0 << true << 7LL << 7;
    QTest::newRow("seek to size") << 0 << true << 20LL << 20;
    QTest::newRow("seek beyond size stops at size") << 0 << true << 1000LL << 20;
    QTest::newRow("seek huge stops at size") << 0 << true << qlonglong(-1) << 20;
    QTest::newRow("skip -1000 from 10") << 10 << false << -1000LL << 0;
    QTest::newRow("skip 1000 from 10") << 10 << false << 1000LL << 20;
    QTest::newRow("skip -3 from 10") << 10 << false << -3LL << 7;
    QTest::newRow("skip LONG_MIN from 10") << 10 << false
                                           << qlonglong(std::numeric_limits<long>::min()) << 0;
    QTest::newRow("skip LONG_MAX from 10") << 10 << false
                                           << qlonglong(std::numeric_limits<long>::max()) << 20;
}

void TestStream::positioning()
{
    QFETCH(int, start);
    QFETCH(bool, is_seek);
    QFETCH(qlonglong, arg);
    QFETCH(int, expected);
    CStream s(std::string(20, 'z'));
    s.seek(start);
    if (is_seek)
        s.seek(static_cast<size_t>(arg));
    else
        s.skip(static_cast<long>(arg));
    QCOMPARE(s.pos(), size_t(expected));
}

void TestStream::writes_overwrite_and_extend_data()
{
    QTest::addColumn<std::string>("initial");
    QTest::addColumn<int>("position");
    QTest::addColumn<std::string>("written");
    QTest::addColumn<std::string>("expected");
    // Writing 4 bytes at position 2 of "abcd" overwrites "cd" and extends the stream to 6 bytes.
    QTest::newRow("write_int at 2 of 4 bytes") << std::string("abcd") << 2 << le32(0x04030201)
                                         << std::string("ab\x01\x02\x03\x04");
    QTest::newRow("3 bytes at 0 of 10") << std::string("0123456789") << 0 << std::string("XYZ")
                                        << std::string("XYZ3456789");
    QTest::newRow("append at end") << std::string("ab") << 2 << std::string("cd")
                                   << std::string("abcd");
    QTest::newRow("into empty") << std::string() << 0 << std::string("q") << std::string("q");
}

void TestStream::writes_overwrite_and_extend()
{
    QFETCH(std::string, initial);
    QFETCH(int, position);
    QFETCH(std::string, written);
    QFETCH(std::string, expected);
    CStream s(initial);
    s.seek(position);
    // The write_int row is picked by its tag; its written column holds the same 4 bytes, so the
    // position check below works for every row.
    if (QByteArray(QTest::currentDataTag()).startsWith("write_int"))
        s.write_int(0x04030201);
    else
        s.write(written.data(), written.size());
    QCOMPARE(contents(s), expected);
    QCOMPARE(s.pos(), size_t(position) + written.size());
}

void TestStream::null_and_empty_io()
{
    CStream s(std::string("abc"));
    // A null source and a zero length both leave contents and position unchanged.
    s.write(nullptr, 5);
    s.write("xyz", 0);
    QCOMPARE(contents(s), std::string("abc"));
    QCOMPARE(s.pos(), size_t(0));
    QCOMPARE(s.read(nullptr, 2), size_t(0));
    QCOMPARE(s.pos(), size_t(0));

    char out[8] = {};
    // A read asks for 8 bytes but gets only the 3 that remain; a second read at the end returns 0.
    QCOMPARE(s.read(out, 8), size_t(3));
    QCOMPARE(std::string(out, 3), std::string("abc"));
    QCOMPARE(s.read(out, 8), size_t(0));
}

// eof means the position reached the size, is_empty means the size is 0, so a fully read stream is
// at eof but not empty.
void TestStream::eof_and_is_empty()
{
    CStream empty;
    QVERIFY(empty.eof());
    QVERIFY(empty.is_empty());

    CStream full(std::string("ab"));
    QVERIFY(!full.eof());
    full.seek(2);
    QVERIFY(full.eof());
    QVERIFY(!full.is_empty());
    // The same answer must come through a CBaseStream reference.
    QVERIFY(!static_cast<CBaseStream&>(full).is_empty());
}

// When a write does not fit, capacity becomes size + max(size, bytes needed): 0 + max(0, 3) = 3,
// then 3 + max(3, 1) = 6, then 6 + max(6, 20) = 26.
void TestStream::growth_doubles_or_fits()
{
    CStream s;
    s.write("abc", 3); // exactly enough when doubling an empty buffer is not
    QCOMPARE(s.buffer.capacity(), size_t(3));
    s.write("d", 1); // doubles
    QCOMPARE(s.buffer.capacity(), size_t(6));
    s.write("ef", 2); // fits
    QCOMPARE(s.buffer.capacity(), size_t(6));
    const std::string big(20, 'x'); // doubling to 12 is short: exactly 26
    s.write(big.data(), big.size());
    QCOMPARE(s.buffer.capacity(), size_t(26));
    QCOMPARE(s.size(), size_t(26));
    QCOMPARE(contents(s), std::string("abcdef") + big);
}

// The receive buffer is sized before the bytes arrive; the allocator must
// leave those bytes as they are instead of writing zeros over them.
void TestStream::growth_never_zero_fills()
{
    CStream s;
    // The bytes are written straight into reserved storage past the size, as a receiver would, so
    // resize must keep both the block and its bytes.
    s.reserve(64);
    char* block = s.buffer.data();
    std::memset(block, 0x5A, 64);
    s.resize(64);
    QCOMPARE(static_cast<const void*>(s.buffer.data()), static_cast<const void*>(block));
    QCOMPARE(contents(s), std::string(64, '\x5A'));
    // Shrinking to 10 and growing back to 40 within capacity must not clear bytes 10 to 39 either.
    s.resize(10);
    s.resize(40);
    QCOMPARE(contents(s), std::string(40, '\x5A'));
}

// Growing from an ordinary allocation into a large one and on to a larger
// one moves every byte; large buffers start on a huge-page boundary.
void TestStream::large_buffers_keep_contents()
{
    // Three quarters of kLargeBuffer: the first write stays below it, and each later write pushes
    // the capacity past it.
    const size_t step = kLargeBuffer * 3 / 4;
    std::string pattern(step, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i * 131 + i / 4099);
    CStream s;
    s.write(pattern.data(), pattern.size());
    QVERIFY(s.buffer.capacity() < kLargeBuffer);
    for (int round = 1; round <= 3; ++round) {
        s.write(pattern.data(), pattern.size());
        QVERIFY(s.buffer.capacity() >= kLargeBuffer);
        // (2 << 20) is 2 MiB; every large buffer's address must be a multiple of it.
        QCOMPARE(reinterpret_cast<uintptr_t>(s.buffer.data()) % (uintptr_t(2) << 20), uintptr_t(0));
    }
    QCOMPARE(s.size(), 4 * step);
    for (size_t at = 0; at < s.size(); at += step)
        QVERIFY(std::memcmp(s.buffer.data() + at, pattern.data(), step) == 0);
    CStream copy;
    s.seek(0);
    // copy_to from position 0 with the full size must give a byte-identical buffer.
    s.copy_to(copy, s.size());
    QVERIFY(copy.buffer == s.buffer);
}

// Shrinking clamps the position from 80 to 50 but keeps capacity 100; growing uses size, not
// capacity, so 101 bytes give 50 + max(50, 51) = 101 rather than a doubled capacity.
void TestStream::resize_shrinks_and_clamps()
{
    CStream s(std::string(100, 'a'));
    s.seek(80);
    s.resize(50);
    QCOMPARE(s.size(), size_t(50));
    QCOMPARE(s.pos(), size_t(50));
    QCOMPARE(s.buffer.capacity(), size_t(100));
    s.resize(101);
    QCOMPARE(s.buffer.capacity(), size_t(50 + 51)); // size + max(size, growth)
    QCOMPARE(s.size(), size_t(101));
    QCOMPARE(s.pos(), size_t(50));
}

// Each expected capacity is exactly the prefix, count and payload: 2 + 4 + 1000 = 1006, and 4 +
// 777 = 781.
void TestStream::length_prefixed_writes_reserve_exactly()
{
    CStream s(std::string("ab"));
    s.seek(2);
    const std::string text(1000, 't');
    s.write_string(text);
    QCOMPARE(s.buffer.capacity(), size_t(2 + 4 + 1000));
    QCOMPARE(s.size(), size_t(1006));

    CStream blob_dst;
    CStream src(std::string(777, 'b'));
    blob_dst.write_stream(src);
    QCOMPARE(blob_dst.buffer.capacity(), size_t(4 + 777));
    QCOMPARE(contents(blob_dst), le32(777) + std::string(777, 'b'));

    CStream empty_string;
    empty_string.write_string(std::string());
    // An empty string is still written as its 4-byte zero count.
    QCOMPARE(contents(empty_string), le32(0));
}

void TestStream::clear_keeps_capacity()
{
    CStream s;
    const std::string block(5000, 'c');
    s.write(block.data(), block.size());
    s.seek(100);
    const size_t capacity = s.buffer.capacity();
    const char* storage = s.buffer.data();
    // clear resets size and position but keeps the allocation, so writing up to the old capacity
    // afterwards must reuse the same storage.
    s.clear();
    QCOMPARE(s.size(), size_t(0));
    QCOMPARE(s.pos(), size_t(0));
    QCOMPARE(s.buffer.capacity(), capacity);
    s.write(block.data(), capacity);
    QCOMPARE(static_cast<const void*>(s.buffer.data()), static_cast<const void*>(storage));
    QCOMPARE(s.buffer.capacity(), capacity);
}

void TestStream::copy_from_in_blocks_data()
{
    QTest::addColumn<int>("available");
    QTest::addColumn<int>("asked");
    QTest::addColumn<QList<int>>("reads");
    // Each row lists the write sizes expected: 40000 asked from 100000 gives 32768 then 7232; with
    // only 1000 available there is one write of 1000.
    QTest::newRow("40000 of 100000") << 100000 << 40000 << QList<int>{32768, 7232};
    QTest::newRow("40000 of 1000") << 1000 << 40000 << QList<int>{1000};
    QTest::newRow("exactly one block") << 32768 << 32768 << QList<int>{32768};
    QTest::newRow("nothing asked") << 1000 << 0 << QList<int>{};
}

// copy_from is the default body: the source is read in blocks of at most
// 32 KiB and each block is written to the destination as it arrives.
void TestStream::copy_from_in_blocks()
{
    QFETCH(int, available);
    QFETCH(int, asked);
    QFETCH(QList<int>, reads);
    std::string data(available, '\0');
    for (int i = 0; i < available; ++i)
        data[i] = static_cast<char>(i * 7);
    CStream src(data);
    RecordingStream dst;
    dst.copy_from(src, asked);
    QList<int> seen;
    for (size_t n : dst.writes)
        seen << int(n);
    QCOMPARE(seen, reads);
    // The copy stops at whichever is smaller, what the source holds or what was asked, and the
    // source position advances by that much.
    const size_t copied = std::min(available, asked);
    QCOMPARE(src.pos(), copied);
    QCOMPARE(contents(dst), data.substr(0, copied));
}

// copy_to hands the destination one write of the whole amount, clamped to what remains: 100000 -
// 70010 = 29990, then 0 at the end and 0 from an empty stream.
void TestStream::copy_to_single_write()
{
    CStream src(std::string(100000, 'q'));
    src.seek(10);
    RecordingStream dst;
    QCOMPARE(src.copy_to(dst, 70000), size_t(70000));
    QCOMPARE(dst.writes, std::vector<size_t>{70000});
    QCOMPARE(src.pos(), size_t(70010));
    QCOMPARE(src.copy_to(dst, 1000000), size_t(29990));
    QCOMPARE(src.copy_to(dst, 5), size_t(0));
    CStream empty;
    QCOMPARE(empty.copy_to(dst, 5), size_t(0));
}

void TestStream::write_stream_announces_what_follows_data()
{
    QTest::addColumn<int>("source_position");
    QTest::newRow("source at start") << 0;
    QTest::newRow("source in the middle") << 4;
    QTest::newRow("source at end") << 10;
}

// The count always equals the bytes that follow it, so the blob reads back
// whole; for a source at its start that is its whole content.
void TestStream::write_stream_announces_what_follows()
{
    QFETCH(int, source_position);
    const std::string data("0123456789");
    CStream src(data);
    src.seek(source_position);
    CStream s;
    // The source is read from its position, so from 4 the count is 6 and from 10 it is 0.
    s.write_stream(src);
    s.write_int(0x7777);
    s.seek(0);
    CStream back;
    s.read_stream(back);
    QCOMPARE(contents(back), data.substr(source_position));
    // The int written after the blob reads back intact only if the count matched the bytes that
    // followed it.
    QCOMPARE(s.read_int(), 0x7777);
}

void TestStream::kind()
{
    CStream s;
    // A plain CStream reports kind 0.
    QCOMPARE(s.kind(), 0);
}

// Runs the tests without creating a QApplication.
QTEST_APPLESS_MAIN(TestStream)
#include "tst_stream.moc"
