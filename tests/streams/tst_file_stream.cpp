/*
 * Tests CFileStream, a stream over a stdio FILE handle, against real files. init gives each test a
 * fresh TempHome directory, and the put and get helpers write and read files there through QFile,
 * independently of the stream under test. The tests check the handle, position, size, eof flag and
 * typed reads and writes. Edge cases covered: a null handle after a failed open, short reads that
 * still consume bytes, seeking or skipping past the end, and recovery through clear after a failed
 * reopen or a write error. A memory CStream serves as the reference for the byte layout of typed
 * writes.
 */
#include "tests/streams/stream_test_util.h"
#include "tests/common/temp_home.h"
#include "streams/file_stream.h"
#include "streams/stream.h"

#include <QtTest>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

// Lets data-driven tests carry std::string through QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(std::string)

class TestFileStream : public QObject {
    Q_OBJECT

private:
    // Resolves a name inside the current test's directory, so it is only usable between init and
    // cleanup.
    std::string path(const char* name) const { return dir->file(name).toStdString(); }
    // When a QVERIFY or QCOMPARE inside this helper fails, the failure is recorded but only the
    // helper returns; the calling test goes on.
    void put(const char* name, const std::string& data) const
    {
        QFile f(QString::fromStdString(path(name)));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(data.data(), qint64(data.size())), qint64(data.size()));
    }
    // Returns the marker "<missing>" for a file that cannot be opened, so a missing file never
    // compares equal to an empty one.
    std::string get(const char* name) const
    {
        QFile f(QString::fromStdString(path(name)));
        if (!f.open(QIODevice::ReadOnly))
            return "<missing>";
        return f.readAll().toStdString();
    }

    // Replaced before each test function and released after it, so no test sees another test's
    // files.
    std::unique_ptr<TempHome> dir;

private slots:
    void init();
    void cleanup();

    void creates_missing_file();
    void existing_file_kept_until_clear();
    void open_failure_gives_null_handle();
    void null_handle_does_nothing();
    void typed_round_trip_matches_memory_form();
    void short_typed_read_consumes_and_sets_eof();
    void read_string_data();
    void read_string();
    void read_stream_short_blob();
    void write_stream_announces_what_follows_data();
    void write_stream_announces_what_follows();
    void size_keeps_offset_and_clears_eof();
    void eof_only_after_running_into_end();
    void seek_beyond_end_extends_on_write();
    void skip_rules_data();
    void skip_rules();
    void clear_empties_file();
    void clear_after_failed_reopen_drops_handle();
    void write_error_ends_loops_and_clear_resets();
    void reserve_and_kind();
};

void TestFileStream::init()
{
    dir.reset(new TempHome);
    QVERIFY(dir->valid());
}

void TestFileStream::cleanup()
{
    dir.reset();
}

void TestFileStream::creates_missing_file()
{
    {
        // The inner block ends the stream's lifetime before get opens the file, because the test
        // expects the written bytes to be on disk by then.
        CFileStream s(path("new.bin"));
        QVERIFY(s.file);
        s.write("abc", 3);
    }
    QCOMPARE(get("new.bin"), std::string("abc"));
}

void TestFileStream::existing_file_kept_until_clear()
{
    put("old.bin", "0123456789");
    CFileStream s(path("old.bin"));
    QVERIFY(s.file);
    QCOMPARE(s.size(), size_t(10));
    QCOMPARE(s.read_char(), '0');
    // read_char moved the offset to 1, so the write overwrites bytes 1 and 2 in place, giving
    // "0XY3456789", rather than truncating or appending.
    s.write("XY", 2);
    // stdio buffers the write, and get reads through a separate QFile, so the buffer must be
    // flushed first.
    std::fflush(s.file);
    QCOMPARE(get("old.bin"), std::string("0XY3456789"));
}

void TestFileStream::open_failure_gives_null_handle()
{
    // The parent folders do not exist; the check below shows the stream does not create them.
    CFileStream s(path("no/such/folder/file.bin"));
    QVERIFY(!s.file);
    QVERIFY(!QFileInfo::exists(QString::fromStdString(path("no"))));
}

// With a null handle every operation answers 0 / empty and touches nothing.
void TestFileStream::null_handle_does_nothing()
{
    CFileStream s(path("missing/x.bin"));
    QVERIFY(!s.file);
    // Prefilled so that the check below can tell that read left the buffer untouched.
    char buf[4] = {1, 2, 3, 4};
    QCOMPARE(s.read(buf, 4), size_t(0));
    QCOMPARE(buf[0], char(1));
    s.write("abcd", 4);
    QCOMPARE(s.size(), size_t(0));
    QCOMPARE(s.pos(), size_t(0));
    s.seek(10);
    s.skip(5);
    QCOMPARE(s.pos(), size_t(0));
    QVERIFY(s.eof());
    QVERIFY(s.is_empty());
    QCOMPARE(s.read_int(), 0);
    QCOMPARE(s.read_double(), 0.0);
    QCOMPARE(s.read_int64(), int64_t(0));
    s.write_int(5);
    s.write_string("text");
    QCOMPARE(s.read_string(), std::string());
    CStream dst;
    QCOMPARE(s.copy_to(dst, 100), size_t(0));
    s.read_stream(dst);
    QVERIFY(dst.is_empty());
    CStream src(std::string("payload"));
    s.copy_from(src, 7);
    s.write_stream(src);
    s.clear();
    s.reserve(100);
    QVERIFY(!s.file);
    QVERIFY(!s.uncompress(dst));
}

void TestFileStream::typed_round_trip_matches_memory_form()
{
    CStream mem;
    {
        CFileStream s(path("typed.bin"));
        QVERIFY(s.file);
        // The same sequence is written to the file and to the memory stream through base pointers,
        // so both go through the CBaseStream writers; the last line compares the file's bytes with
        // the memory form.
        for (CBaseStream* out : {static_cast<CBaseStream*>(&s), static_cast<CBaseStream*>(&mem)}) {
            out->write_char('c');
            out->write_uchar(250);
            out->write_short(-2);
            out->write_int(-300000);
            out->write_uint(0xDEADBEEF);
            out->write_double(3.25);
            out->write_int64(-5000000000LL);
            // An embedded NUL must survive, so strings are stored with a length rather than a
            // terminator.
            out->write_string(std::string("na\0me", 5));
            out->write_string(std::string());
        }
        s.seek(0);
        QCOMPARE(s.read_char(), 'c');
        QCOMPARE(s.read_uchar(), static_cast<unsigned char>(250));
        QCOMPARE(s.read_short(), short(-2));
        QCOMPARE(s.read_int(), -300000);
        QCOMPARE(s.read_uint(), 0xDEADBEEFu);
        QCOMPARE(s.read_double(), 3.25);
        QCOMPARE(s.read_int64(), int64_t(-5000000000LL));
        QCOMPARE(s.read_string(), std::string("na\0me", 5));
        QCOMPARE(s.read_string(), std::string());
        // Reading exactly to the end does not set eof; the extra read_char that finds no byte
        // returns '\0' and sets it.
        QVERIFY(!s.eof());
        QCOMPARE(s.read_char(), '\0');
        QVERIFY(s.eof());
    }
    QCOMPARE(get("typed.bin"), contents(mem));
}

void TestFileStream::short_typed_read_consumes_and_sets_eof()
{
    put("short.bin", "abcdef");
    CFileStream s(path("short.bin"));
    // Only 2 bytes remain after offset 4. read_int still returns 0, consumes both bytes to reach
    // position 6, and sets eof.
    s.seek(4);
    QCOMPARE(s.read_int(), 0);
    QCOMPARE(s.pos(), size_t(6));
    QVERIFY(s.eof());
}

void TestFileStream::read_string_data()
{
    QTest::addColumn<std::string>("file");
    QTest::addColumn<std::string>("expected");
    QTest::newRow("whole string") << le32(3) + "abcdef" << std::string("abc");
    // A count of 10 with 4 bytes present gives the 4 bytes followed by 6 zero bytes, 10 in all.
    QTest::newRow("count 10, 4 left: zero-padded")
        << le32(10) + "wxyz" << std::string("wxyz") + std::string(6, '\0');
    QTest::newRow("count 0") << le32(0) + "abc" << std::string();
    QTest::newRow("no count") << std::string("ab") << std::string();
    // Padding only fills a shortfall of up to 32768 bytes. A count of 32772 with 4 bytes present
    // gives wxyz plus 32768 zeros; one more byte of shortfall returns only the 4 present bytes.
    QTest::newRow("shortfall of exactly 32 KiB: padded")
        << le32(4 + 32768) + "wxyz" << std::string("wxyz") + std::string(32768, '\0');
    QTest::newRow("shortfall beyond 32 KiB: only what is there")
        << le32(4 + 32769) + "wxyz" << std::string("wxyz");
    QTest::newRow("count 4294967295, 4 left") << le32(0xFFFFFFFFu) + "wxyz" << std::string("wxyz");
    QTest::newRow("long string across blocks")
        << le32(100000) + std::string(100000, 'L') << std::string(100000, 'L');
}

void TestFileStream::read_string()
{
    QFETCH(std::string, file);
    QFETCH(std::string, expected);
    put("string.bin", file);
    CFileStream s(path("string.bin"));
    QCOMPARE(s.read_string(), expected);
}

void TestFileStream::read_stream_short_blob()
{
    // Unlike read_string, read_stream does not zero-pad: a count of 10 with 4 bytes present copies
    // just those 4 and leaves eof set.
    put("blob.bin", le32(10) + "wxyz");
    CFileStream s(path("blob.bin"));
    CStream dst;
    s.read_stream(dst);
    QCOMPARE(contents(dst), std::string("wxyz"));
    QVERIFY(s.eof());
}

void TestFileStream::write_stream_announces_what_follows_data()
{
    QTest::addColumn<int>("source_position");
    QTest::newRow("source at start") << 0;
    QTest::newRow("source in the middle") << 3;
    // At position 8 nothing is left, so the expected form is le32(0) with no bytes after it.
    QTest::newRow("source at end") << 8;
}

void TestFileStream::write_stream_announces_what_follows()
{
    QFETCH(int, source_position);
    const std::string data("abcdefgh");
    {
        CFileStream s(path("ws.bin"));
        CStream src(data);
        src.seek(source_position);
        s.write_stream(src);
    }
    // write_stream writes only what lies at and after the source's position, preceded by its
    // length; from position 3 that is le32(5) followed by "defgh".
    QCOMPARE(get("ws.bin"), le32(data.size() - source_position) + data.substr(source_position));

    // And with a file as the source.
    put("src.bin", data);
    // The same rule, with a file as the source and memory as the destination.
    CFileStream src(path("src.bin"));
    src.seek(source_position);
    CStream blob;
    blob.write_stream(src);
    QCOMPARE(contents(blob), le32(data.size() - source_position) + data.substr(source_position));
}

void TestFileStream::size_keeps_offset_and_clears_eof()
{
    put("size.bin", "0123456789");
    CFileStream s(path("size.bin"));
    s.seek(3);
    // size reports the whole file, 10 bytes, and leaves the offset at 3.
    QCOMPARE(s.size(), size_t(10));
    QCOMPARE(s.pos(), size_t(3));
    char buf[16];
    QCOMPARE(s.read(buf, 16), size_t(7));
    QVERIFY(s.eof());
    // Besides leaving the position at 10, size clears the eof flag that the short read set.
    QCOMPARE(s.size(), size_t(10));
    QVERIFY(!s.eof());
    QCOMPARE(s.pos(), size_t(10));
}

void TestFileStream::eof_only_after_running_into_end()
{
    put("eof.bin", "abcd");
    CFileStream s(path("eof.bin"));
    char buf[4];
    QCOMPARE(s.read(buf, 4), size_t(4));
    QCOMPARE(s.pos(), size_t(4));
    QVERIFY(!s.eof());
    // Only a read that finds no byte at all sets eof.
    QCOMPARE(s.read(buf, 1), size_t(0));
    QVERIFY(s.eof());
}

void TestFileStream::seek_beyond_end_extends_on_write()
{
    put("gap.bin", "ab");
    {
        CFileStream s(path("gap.bin"));
        s.seek(5);
        QCOMPARE(s.pos(), size_t(5));
        // Seeking past the end is allowed; writing at offset 5 of a 2-byte file fills offsets 2 to
        // 4 with zeros.
        s.write("Z", 1);
    }
    QCOMPARE(get("gap.bin"), std::string("ab\0\0\0Z", 6));
}

void TestFileStream::skip_rules_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<qlonglong>("delta");
    QTest::addColumn<int>("expected");
    QTest::newRow("forward") << 2 << 3LL << 5;
    QTest::newRow("back") << 8 << -3LL << 5;
    // 4 - 10 gives -6, so the skip is refused and the position stays at 4.
    QTest::newRow("negative target refused") << 4 << -10LL << 4;
    QTest::newRow("beyond end allowed") << 4 << 100LL << 104;
    QTest::newRow("overflowing target refused") << 4
                                                << qlonglong(std::numeric_limits<long>::max()) << 4;
}

void TestFileStream::skip_rules()
{
    QFETCH(int, start);
    QFETCH(qlonglong, delta);
    QFETCH(int, expected);
    put("skip.bin", "0123456789");
    CFileStream s(path("skip.bin"));
    s.seek(start);
    s.skip(static_cast<long>(delta));
    QCOMPARE(s.pos(), size_t(expected));
}

void TestFileStream::clear_empties_file()
{
    put("clear.bin", std::string(100, 'x'));
    CFileStream s(path("clear.bin"));
    s.seek(60);
    // Truncates the file to zero bytes but keeps a working handle at position 0, as the write and
    // read afterwards show.
    s.clear();
    QVERIFY(s.file);
    QCOMPARE(s.pos(), size_t(0));
    QCOMPARE(s.size(), size_t(0));
    QCOMPARE(get("clear.bin"), std::string());
    s.write_int(42);
    s.seek(0);
    QCOMPARE(s.read_int(), 42);
}

// Provokes a failed reopen: while the stream's own descriptor is closed and
// reopened, no descriptor below the limit is free. The stream must drop the
// handle rather than hand stdio a dead one.
void TestFileStream::clear_after_failed_reopen_drops_handle()
{
    put("reopen.bin", "data");
    CFileStream s(path("reopen.bin"));
    QVERIFY(s.file);
    const int fd = fileno(s.file);

    std::vector<int> fillers;
    // Every closed descriptor below fd gets a /dev/null filler (fcntl F_GETFD fails only on closed
    // ones). With the limit then set to fd, the reopen inside clear finds no usable descriptor.
    for (int i = 0; i < fd; ++i) {
        if (fcntl(i, F_GETFD) != -1)
            continue;
        const int filler = ::open("/dev/null", O_RDONLY);
        // open takes the lowest free descriptor, so each filler must land below fd.
        QVERIFY(filler >= 0 && filler < fd);
        fillers.push_back(filler);
    }
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = rlim_t(fd);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Kept only so the sanitizer can be told to ignore the object glibc leaves behind.
    FILE* const dead = s.file;
    s.clear();
    // The limit is restored, and the fillers are closed, right after clear and before any check,
    // so a failing check cannot leave the process short of descriptors.
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int filler : fillers)
        ::close(filler);

    QVERIFY(!s.file);
#ifdef __SANITIZE_ADDRESS__
    // glibc keeps the object of a stream whose freopen failed; the stream
    // is closed and may not be touched again, not even by fclose.
    __lsan_ignore_object(dead);
#else
    Q_UNUSED(dead);
#endif
    // With the handle dropped, the stream behaves like the null-handle case: every call does
    // nothing and answers 0.
    s.clear();
    s.write("x", 1);
    QCOMPARE(s.read_int(), 0);
    QCOMPARE(s.size(), size_t(0));
}

// /dev/full fails every flush: the write loop must stop at the first failed
// call, typed writes must give up, and clear must give a usable handle back.
void TestFileStream::write_error_ends_loops_and_clear_resets()
{
    // On Linux, writes to /dev/full fail with ENOSPC once stdio flushes.
    CFileStream s("/dev/full");
    if (!s.file)
        QSKIP("/dev/full cannot be opened here");
    // 1 MiB is larger than a stdio buffer, so the write forces flushes that fail and set the error
    // flag.
    const std::string block(1 << 20, 'f');
    s.write(block.data(), block.size());
    QVERIFY(std::ferror(s.file));
    s.write_int(7);
    s.write_string("abc");
    QCOMPARE(s.read_int(), 0);
    // clear must return a handle whose error flag is reset.
    s.clear();
    QVERIFY(s.file);
    QVERIFY(!std::ferror(s.file));
}

void TestFileStream::reserve_and_kind()
{
    put("r.bin", "abc");
    CFileStream s(path("r.bin"));
    // Reserving on a file stream does not change the file's size.
    s.reserve(1 << 20);
    QCOMPARE(s.size(), size_t(3));
    QCOMPARE(s.kind(), 1);
}

// Builds main with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestFileStream)
#include "tst_file_stream.moc"
