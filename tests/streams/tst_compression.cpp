/*
 * Tests CStream and CFileStream compress and uncompress against zlib itself, the external gzip
 * tool and hand-built deflate streams. The helpers make the inputs: seeded random bytes,
 * repetitive text, gzip output from the tool, and single-block zlib streams assembled bit by bit
 * with BitWriter. expand() runs uncompress from a fresh CStream and returns both the success flag
 * and the output. initTestCase fills `gz` and `zl` from `sample` once, and the data functions read
 * them, so they depend on it having run. Each test gets a fresh TempHome from init, which cleanup
 * drops.
 */
#include "tests/streams/stream_test_util.h"
#include "tests/common/temp_home.h"
#include "tests/common/zlib_data.h"
#include "streams/file_stream.h"
#include "streams/stream.h"

#include <QtTest>

#include <zlib.h>

#include <cstring>

// Registers std::string as a metatype, which QTest needs before it can be used as a data column in
// addColumn and QFETCH.
Q_DECLARE_METATYPE(std::string)

namespace {

std::string random_bytes(size_t n, quint32 seed)
{
    // A fixed seed makes every run see the same bytes, so a failing row can be reproduced.
    QRandomGenerator gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen.bounded(256));
    return s;
}

std::string text_bytes(size_t n)
{
    std::string s;
    // i * 7919 % 1000 varies the numbers (i=1 gives 919, i=2 gives 838) while the words repeat, so
    // the text compresses well; resize then cuts it to exactly n, possibly mid-line.
    for (size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the file list\n";
    s.resize(n);
    return s;
}

// Runs the real gzip tool over `data`, from stdin or from a named file.
std::string run_gzip(const std::string& data, const QStringList& args, const QString& file = {})
{
    QProcess gzip;
    gzip.setProgram("gzip");
    // With a file, gzip reads it and can store its name; otherwise the data is piped through
    // stdin.
    gzip.setArguments(file.isEmpty() ? args : args + QStringList{file});
    gzip.start();
    if (!gzip.waitForStarted(10000))
        return std::string();
    if (file.isEmpty())
        gzip.write(data.data(), qint64(data.size()));
    // Closing stdin gives gzip its end of input; without it, gzip would wait until the time-out.
    gzip.closeWriteChannel();
    if (!gzip.waitForFinished(10000)) {
        // A hung gzip is killed and reaped so that no child outlives the test.
        gzip.kill();
        gzip.waitForFinished(1000);
        return std::string();
    }
    // Any failure yields an empty string, which the callers' size checks then reject.
    if (gzip.exitStatus() != QProcess::NormalExit || gzip.exitCode() != 0)
        return std::string();
    return gzip.readAllStandardOutput().toStdString();
}

// Writes deflate bits: fields LSB first, Huffman codes MSB first.
class BitWriter {
public:
    void field(unsigned value, int bits)
    {
        // Low bit first: field(2, 2) writes 0, then 1.
        for (int i = 0; i < bits; ++i)
            bit((value >> i) & 1);
    }
    void code(unsigned value, int bits)
    {
        // High bit first, the order in which deflate packs Huffman codes.
        for (int i = bits - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    std::string bytes() const { return out; }

private:
    void bit(unsigned b)
    {
        // A new zero byte starts whenever `used` wraps to 0; bits fill each byte from bit 0
        // upward, and the unused top bits of the last byte stay zero as padding.
        if (used == 0)
            out.push_back('\0');
        out.back() = static_cast<char>(out.back() | (b << used));
        used = (used + 1) % 8;
    }
    std::string out;
    int used = 0;
};

std::string be32(uint32_t v)
{
    // Big-endian, the order of the Adler-32 in the zlib trailer.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A zlib stream of one fixed-Huffman block: `literals`, then a match of
// length 3 at `distance`, then end of block.
std::string fixed_block_with_match(const std::string& literals, unsigned distance,
                                   const std::string& expected_output)
{
    BitWriter w;
    w.field(1, 1); // last block
    w.field(1, 2); // fixed Huffman codes
    // In the fixed code, literals 0 to 143 have 8-bit codes starting at 0x30, hence the assert.
    for (unsigned char c : literals) {
        Q_ASSERT(c < 144);
        w.code(0x30 + c, 8);
    }
    w.code(257 - 256, 7); // length 3
    Q_ASSERT(distance >= 1 && distance <= 4);
    w.code(distance - 1, 5); // distance codes 0-3 are distances 1-4
    w.code(0, 7);            // end of block
    // 0x78 0x01 is a valid zlib header: 0x7801 = 30721 = 31 * 991. The trailer is the Adler-32 of
    // `expected_output`, so only the match can be at fault.
    return std::string("\x78\x01", 2) + w.bytes()
        + be32(adler32(1, reinterpret_cast<const Bytef*>(expected_output.data()),
                       uInt(expected_output.size())));
}

// A zlib stream of one stored block whose NLEN is `nlen`.
std::string stored_block(const std::string& data, uint16_t nlen)
{
    // Truncated to 16 bits, so `data` must stay under 65536 bytes. Header byte 0x01 sets BFINAL
    // with BTYPE 00 (stored), and the rest of that byte is padding.
    const uint16_t len = uint16_t(data.size());
    std::string s("\x78\x01\x01", 3);
    // LEN and NLEN are little-endian; NLEN must be the one's complement of LEN, so for "hello" (5)
    // it is 0xFFFA.
    s += {char(len & 0xFF), char(len >> 8), char(nlen & 0xFF), char(nlen >> 8)};
    return s + data
        + be32(adler32(1, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

// Adds an FHCRC field to gzip data that has no optional header fields.
std::string with_header_crc(std::string gz, bool correct)
{
    // Sets FLG bit 0x02 (FHCRC) before computing the CRC, since the CRC covers the header
    // including that flag.
    gz[3] = static_cast<char>(gz[3] | 0x02);
    // The header CRC is the low 16 bits of the CRC-32 of the 10 fixed header bytes; the field goes
    // right after them, which is only valid with no other optional fields.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(gz.data()), 10) & 0xFFFF;
    // Flipping one bit in each byte makes the stored value wrong.
    if (!correct)
        crc ^= 0x0101;
    return gz.substr(0, 10) + std::string{char(crc & 0xFF), char(crc >> 8)} + gz.substr(10);
}

bool expand(const std::string& input, std::string* output = nullptr)
{
    CStream in(input);
    CStream out;
    const bool ok = in.uncompress(out);
    if (output)
        *output = contents(out);
    return ok;
}

} // namespace

class TestCompression : public QObject {
    Q_OBJECT

private:
    // Recreated for each test by init, so files never carry over.
    std::unique_ptr<TempHome> dir;
    std::string sample = text_bytes(6000);
    std::string gz;   // gzip of `sample` made by the gzip tool, no name
    std::string zl;   // zlib of `sample`

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void compress_empty();
    void round_trip_data();
    void round_trip();
    void round_trip_through_files();
    void gzip_from_tool_data();
    void gzip_from_tool();
    void every_truncated_prefix_fails_data();
    void every_truncated_prefix_fails();
    void truncated_keeps_partial_output();
    void corrupt_streams_fail_data();
    void corrupt_streams_fail();
    void controls_of_hand_made_streams();
    void trailing_bytes_ignored();
    void reads_from_position();
    void unreadable_input_fails_compress();
    void bounded_expansion_data();
    void bounded_expansion();
};

void TestCompression::initTestCase()
{
    if (QStandardPaths::findExecutable("gzip").isEmpty())
        QFAIL("the gzip tool is needed");
    // -c writes to stdout; -n leaves out the name and time, so the flags byte stays zero.
    gz = run_gzip(sample, {"-c", "-n"});
    // 18 bytes is the bare minimum: a 10-byte header plus an 8-byte trailer.
    QVERIFY(gz.size() > 18);
    // with_header_crc relies on this.
    QCOMPARE(gz[3], '\0'); // no optional header fields
    zl = zlib_of(sample);
    QVERIFY(!zl.empty());
}

void TestCompression::init()
{
    dir.reset(new TempHome);
    QVERIFY(dir->valid());
}

void TestCompression::cleanup()
{
    dir.reset();
}

void TestCompression::compress_empty()
{
    CStream in;
    CStream out;
    QVERIFY(in.compress(out));
    // An 8-byte output matches the smallest zlib stream: a 2-byte header, a 2-byte empty final
    // block and the 4-byte Adler-32.
    QCOMPARE(out.size(), size_t(8));
    // Starts as "x" to show that expand really overwrote it.
    std::string back = "x";
    QVERIFY(expand(contents(out), &back));
    QCOMPARE(back, std::string());
}

void TestCompression::round_trip_data()
{
    QTest::addColumn<std::string>("data");
    QTest::newRow("one byte") << std::string("a");
    // These three rows sit one byte either side of 32768, so a boundary at that size is missed,
    // met and crossed.
    QTest::newRow("block - 1") << text_bytes(32767);
    QTest::newRow("exactly one block") << text_bytes(32768);
    QTest::newRow("block + 1") << text_bytes(32769);
    QTest::newRow("compressible 1 MiB") << text_bytes(1 << 20);
    // Incompressible: the compressed form spans several output blocks.
    QTest::newRow("random 200000") << random_bytes(200000, 7);
}

void TestCompression::round_trip()
{
    QFETCH(std::string, data);
    CStream in(data);
    CStream packed;
    QVERIFY(in.compress(packed));
    // compress reads its input through to the end.
    QVERIFY(in.eof());
    if (data.size() == 200000)
        QVERIFY(packed.size() > 32768);
    // Real zlib data: zlib itself reads it back.
    std::string check(data.size(), '\0');
    // The buffer is exactly the original size; zlib's uncompress fails if the output would not
    // fit, so surplus bytes would show too.
    uLongf check_len = uLongf(check.size());
    QCOMPARE(::uncompress(reinterpret_cast<Bytef*>(&check[0]), &check_len,
                          reinterpret_cast<const Bytef*>(packed.buffer.data()),
                          uLong(packed.size())),
             Z_OK);
    QCOMPARE(check, data);

    // compress leaves `packed` at its end; it must be rewound before it is read.
    packed.seek(0);
    CStream out;
    QVERIFY(packed.uncompress(out));
    QCOMPARE(contents(out), data);
}

// Both sides as files: the update run expands payloads into a CFileStream.
void TestCompression::round_trip_through_files()
{
    const std::string data = random_bytes(100000, 3) + text_bytes(70000);
    const std::string src_path = dir->file("src").toStdString();
    const std::string packed_path = dir->file("packed").toStdString();
    const std::string out_path = dir->file("out").toStdString();
    {
        CFileStream src(src_path);
        src.write(data.data(), data.size());
        // Rewound after writing, so compress reads the data it just wrote.
        src.seek(0);
        CFileStream packed(packed_path);
        QVERIFY(src.compress(packed));
    }
    {
        CFileStream packed(packed_path);
        CFileStream out(out_path);
        out.clear();
        QVERIFY(packed.uncompress(out));
    }
    QFile f(QString::fromStdString(out_path));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll().toStdString(), data);
}

void TestCompression::gzip_from_tool_data()
{
    QTest::addColumn<std::string>("data");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("from_file");
    // Even empty input gets a header and trailer from gzip.
    QTest::newRow("empty, no name") << std::string() << QStringList{"-c", "-n"} << false;
    QTest::newRow("text, no name") << text_bytes(50000) << QStringList{"-c", "-n"} << false;
    QTest::newRow("text, fast") << text_bytes(50000) << QStringList{"-c", "-1"} << false;
    // -N stores the input file's name and time; the name exists only because gzip reads from a
    // file here.
    QTest::newRow("random, with file name and time") << random_bytes(90000, 11)
                                                     << QStringList{"-c", "-N"} << true;
}

void TestCompression::gzip_from_tool()
{
    QFETCH(std::string, data);
    QFETCH(QStringList, args);
    QFETCH(bool, from_file);
    QString file;
    if (from_file) {
        // The space makes the stored name a little less trivial to skip.
        file = dir->file("input name.bin");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data.data(), qint64(data.size()));
    }
    const std::string packed = run_gzip(data, args, file);
    QVERIFY(packed.size() >= 18);
    // FLG bit 0x08 marks a zero-terminated name that the decoder must skip.
    if (from_file)
        QVERIFY(packed[3] & 0x08); // FNAME present
    std::string out;
    QVERIFY(expand(packed, &out));
    QCOMPARE(out, data);

    // Into a file as well.
    CStream in(packed);
    CFileStream dst(dir->file("expanded").toStdString());
    QVERIFY(in.uncompress(dst));
    QCOMPARE(dst.size(), data.size());
}

void TestCompression::every_truncated_prefix_fails_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("zlib") << "zlib";
    QTest::newRow("gzip") << "gzip";
}

void TestCompression::every_truncated_prefix_fails()
{
    QFETCH(QString, format);
    const std::string& whole = format == "gzip" ? gz : zl;
    QVERIFY(expand(whole));
    // Every strict prefix is tried, from empty up to one byte short, so a stream missing any part
    // of its trailer must fail too.
    for (size_t n = 0; n < whole.size(); ++n) {
        if (expand(whole.substr(0, n)))
            QFAIL(qPrintable(QString("prefix of %1 of %2 bytes accepted").arg(n).arg(whole.size())));
    }
}

void TestCompression::truncated_keeps_partial_output()
{
    // Random data barely compresses, so half of the packed stream holds about 50000 bytes of
    // output, more than 32768.
    const std::string data = random_bytes(100000, 5);
    const std::string packed = zlib_of(data);
    std::string out;
    QVERIFY(!expand(packed.substr(0, packed.size() / 2), &out));
    QVERIFY(out.size() > 32768);
    // Whatever was written before the failure must be a correct prefix.
    QCOMPARE(out, data.substr(0, out.size()));
}

void TestCompression::corrupt_streams_fail_data()
{
    QTest::addColumn<std::string>("input");
    const std::string& g = gz;
    const size_t n = g.size();
    // Takes `s` by value, so each row patches its own copy.
    auto patched = [](std::string s, size_t at, char xor_mask) {
        s[at] = static_cast<char>(s[at] ^ xor_mask);
        return s;
    };
    std::string bad_method = g;
    // Byte 2 is CM, and only 8 (deflate) is defined.
    bad_method[2] = 7;
    std::string reserved_flags = g;
    // 0xE0 sets FLG bits 5 to 7, which are reserved.
    reserved_flags[3] = static_cast<char>(0xE0);

    QTest::newRow("empty input") << std::string();
    QTest::newRow("neither zlib nor gzip") << std::string("plain text, no header at all");
    QTest::newRow("gzip: bad method") << bad_method;
    QTest::newRow("gzip: reserved flags set") << reserved_flags;
    QTest::newRow("gzip: bad header crc") << with_header_crc(g, false);
    // n - 8 starts the CRC-32 trailer and n - 4 the ISIZE.
    QTest::newRow("gzip: wrong data check") << patched(g, n - 8, 0x01);
    QTest::newRow("gzip: wrong length check") << patched(g, n - 4, 0x01);
    // Flipping a bit in FLG breaks the rule that CMF * 256 + FLG divides by 31.
    QTest::newRow("zlib: bad header check") << patched(zl, 1, 0x01);
    QTest::newRow("zlib: wrong data check") << patched(zl, zl.size() - 1, 0x01);
    // A preset dictionary sets FDICT, and expand has no dictionary to supply.
    QTest::newRow("zlib: asks for a dictionary") << zlib_of(sample, "dictionary of words");
    QTest::newRow("invalid stored block lengths") << stored_block("hello", 0x0000);
    // Distance 1 before any output exists.
    QTest::newRow("distance too far back") << fixed_block_with_match(std::string(), 1, "aaa");
    // After "ab", distance 3 reaches one byte before the start.
    QTest::newRow("distance beyond the output") << fixed_block_with_match("ab", 3, "ababa");
}

void TestCompression::corrupt_streams_fail()
{
    QFETCH(std::string, input);
    QVERIFY(!expand(input));
}

// The hand-made corrupt streams differ from valid ones only in the fault
// they carry: their valid twins expand.
void TestCompression::controls_of_hand_made_streams()
{
    std::string out;
    QVERIFY(expand(with_header_crc(gz, true), &out));
    QCOMPARE(out, sample);
    // 0xFFFA is the complement of 5, which the corrupt row replaces with 0x0000.
    QVERIFY(expand(stored_block("hello", 0xFFFA), &out));
    QCOMPARE(out, std::string("hello"));
    // Distance 1 after "a" copies it three times: "aaaa".
    QVERIFY(expand(fixed_block_with_match("a", 1, "aaaa"), &out));
    QCOMPARE(out, std::string("aaaa"));
    // Distance 2 after "ab" copies "aba", giving "ababa".
    QVERIFY(expand(fixed_block_with_match("ab", 2, "ababa"), &out));
    QCOMPARE(out, std::string("ababa"));
}

void TestCompression::trailing_bytes_ignored()
{
    std::string out;
    // Bytes after the Adler-32 trailer are left unread.
    QVERIFY(expand(zl + "garbage after the end", &out));
    QCOMPARE(out, sample);
    // A second gzip member is not expanded.
    const std::string second = run_gzip("second member", {"-c", "-n"});
    QVERIFY(!second.empty());
    // Only the first member lands in `out`, which is overwritten and equals `sample` alone.
    QVERIFY(expand(gz + second, &out));
    QCOMPARE(out, sample);
}

void TestCompression::reads_from_position()
{
    CStream in("JUNK" + zl);
    // uncompress starts at the stream's position, past the 4 junk bytes.
    in.seek(4);
    CStream out(std::string("head:"));
    // Output goes at the position, after "head:", and the existing bytes stay.
    out.seek(5);
    QVERIFY(in.uncompress(out));
    QCOMPARE(contents(out), "head:" + sample);

    CStream from_middle(sample);
    // Only the bytes from position 1000 on are compressed.
    from_middle.seek(1000);
    CStream packed;
    QVERIFY(from_middle.compress(packed));
    std::string back;
    QVERIFY(expand(contents(packed), &back));
    QCOMPARE(back, sample.substr(1000));
}

// A file whose reads fail while it is not at its end: compress must end.
void TestCompression::unreadable_input_fails_compress()
{
    const std::string path = dir->file("wo").toStdString();
    CFileStream in(path);
    QVERIFY(in.file);
    in.write("abc", 3);
    in.seek(0);
    // Reopen write-only: reads fail with the error indicator set.
    in.file = std::freopen(nullptr, "ab", in.file);
    QVERIFY(in.file);
    CStream out;
    // The read error must be reported as a failure, not taken for the end of the data.
    QVERIFY(!in.compress(out));
}

void TestCompression::bounded_expansion_data()
{
    QTest::addColumn<std::string>("data");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("expanded");

    // A mebibyte of zeros packs very small, so the limit, not the input, decides the outcome.
    const std::string zeros(1 << 20, '\0');
    QTest::newRow("limit is the size") << zeros << qint64(zeros.size()) << true;
    QTest::newRow("limit above the size") << zeros << qint64(zeros.size() + 1) << true;
    QTest::newRow("one byte over the limit") << zeros << qint64(zeros.size() - 1) << false;
    QTest::newRow("far over the limit") << zeros << qint64(1000) << false;
    QTest::newRow("limit 0, some data") << std::string("a") << qint64(0) << false;
    // The limit is inclusive: zero bytes of output fit under a limit of 0.
    QTest::newRow("limit 0, no data") << std::string() << qint64(0) << true;
    // The last byte falls inside the final deflate block, so the limit is hit mid-block.
    QTest::newRow("limit inside the last block") << text_bytes(100000) << qint64(99999) << false;
}

// Output never passes the limit: expansion stops before writing past it.
void TestCompression::bounded_expansion()
{
    QFETCH(std::string, data);
    QFETCH(qint64, limit);
    QFETCH(bool, expanded);

    CStream packed(zlib_of(data));
    CStream out;
    QCOMPARE(packed.uncompress(out, uint64_t(limit)), expanded);
    // Holds on failure too: nothing past the limit is ever written.
    QVERIFY(out.size() <= uint64_t(limit));
    if (expanded)
        QCOMPARE(contents(out), data);
    else
        QCOMPARE(contents(out), data.substr(0, out.size()));
}

QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression.moc"
