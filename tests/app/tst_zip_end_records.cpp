/*
 * Checks two readers of a ZIP file's tail against bytes written to temporary files:
 * declared_entries, which gives the entry count the end record (or a zip64 record behind it)
 * declares, and central_signatures, which counts central signatures up to a limit. Each data
 * function builds archives with zip_archive from entries() and a ZipEnd that can change the
 * declared count, switch on zip64 or repeat central records, then lists rows of bytes and expected
 * results. The matching test function writes the row to an OnDisk file and passes the reader its
 * descriptor and size. -1 marks a failed read, while 0 marks bytes that hold nothing to find.
 */
#include "tests/common/zip_writer.h"
#include "app/zip_end_records.h"

#include <QTemporaryFile>
#include <QtTest>

// What the end of a ZIP file declares, read before libarchive opens it.
class ZipEndRecordsTest : public QObject {
    Q_OBJECT
private slots:
    void declared_entries_data();
    void declared_entries();
    void central_signatures_data();
    void central_signatures();
    void unreadable_file();
};

namespace {

// The bytes in a file of their own, for as long as the object lives.
class OnDisk {
public:
    // ok_ is true only when the file opened, every byte was written and the flush succeeded; each
    // test verifies ok() before using fd(), so a half-written file never reaches a reader.
    explicit OnDisk(const QByteArray& bytes)
    {
        ok_ = file_.open() && file_.write(bytes) == bytes.size() && file_.flush();
    }
    bool ok() const { return ok_; }
    // The handle belongs to file_ and is valid only while this object lives.
    int fd() { return file_.handle(); }
    qint64 size() const { return file_.size(); }

private:
    QTemporaryFile file_;
    bool ok_ = false;
};

// The four bytes the counting rows place and count; bytes.count() of it also bounds the result in
// the past-the-limit row.
const QByteArray kCentral("PK\1\2", 4);

// Entries named f0.ttf, f1.ttf and so on, each with the same content, so archives differ only in
// how many entries they hold.
ZipEntries entries(int count)
{
    ZipEntries list;
    for (int i = 0; i < count; ++i)
        list.push_back(ZipEntry::file("f" + QByteArray::number(i) + ".ttf", "font"));
    return list;
}

} // namespace

void ZipEndRecordsTest::declared_entries_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("declared");

    ZipEnd lying;
    // Declares far more entries than the one written: the reader reports the declared count and
    // does not check it against the archive.
    lying.declared_entries = 50000;
    ZipEnd zip64;
    zip64.zip64 = true;
    zip64.declared_entries = 70000;
    // zip64 on, count left unset; with two entries written, row 66 expects 0xFFFF.
    ZipEnd zip64_honest;
    zip64_honest.zip64 = true;
    QTest::newRow("one entry") << zip_archive(entries(1)) << qint64(1);
    QTest::newRow("three entries") << zip_archive(entries(3)) << qint64(3);
    QTest::newRow("a count that lies") << zip_archive(entries(1), lying) << qint64(50000);
    // The plain record says 0xFFFF; the zip64 one says how many.
    QTest::newRow("behind a zip64 locator") << zip_archive(entries(1), zip64) << qint64(70000);
    QTest::newRow("behind a zip64 locator, honest") << zip_archive(entries(2), zip64_honest) << qint64(0xFFFF);
    // 1000 bytes follow the end record, so the record must be searched for back from the end
    // instead of assumed to close the file.
    QTest::newRow("bytes after the end record") << zip_archive(entries(2)) + QByteArray(1000, 'c') << qint64(2);
    // These three rows expect 0, not -1: a file without an end record is not a failed read.
    QTest::newRow("no end record") << QByteArray(4096, 'x') << qint64(0);
    QTest::newRow("shorter than an end record") << QByteArray("PK\5\6", 4) << qint64(0);
    QTest::newRow("empty") << QByteArray() << qint64(0);
    // No room for a zip64 locator before the record.
    ZipEnd nine;
    nine.declared_entries = 9;
    const QByteArray alone = zip_archive({}, nine);
    QTest::newRow("an end record alone") << alone << qint64(9);
    // Only ten bytes precede the record, too few for a locator, so the signature there is ignored
    // and the plain count 9 comes back.
    QTest::newRow("an end record 10 bytes in, a locator's signature before it")
        << QByteArray("PK\6\7", 4) + QByteArray(6, '\xff') + alone << qint64(9);
}

void ZipEndRecordsTest::declared_entries()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, declared);
    OnDisk file(bytes);
    QVERIFY(file.ok());
    // The :: prefix reaches the free function, which the slot of the same name would otherwise
    // hide.
    QCOMPARE(::declared_entries(file.fd(), file.size()), declared);
}

void ZipEndRecordsTest::central_signatures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("counted");  // at least this many; exactly, when not past the limit

    // 1 MiB; the split rows put a signature 1 to 3 bytes before this boundary so that it straddles
    // two blocks, and the count must still be 1.
    const int block = 1 << 20;
    ZipEnd copies;
    // Seven central records for one entry: signatures are counted, not entries.
    copies.central_copies = 7;
    QTest::newRow("one record per entry") << zip_archive(entries(5)) << qint64(100) << qint64(5);
    QTest::newRow("records written over") << zip_archive(entries(1), copies) << qint64(100) << qint64(7);
    QTest::newRow("at the start and at the end") << kCentral + QByteArray(100, '\0') + kCentral << qint64(100)
                                                 << qint64(2);
    for (int split = 1; split < 4; ++split)
        QTest::addRow("split %d bytes before a block's end", split)
            << QByteArray(block - split, '\0') + kCentral + QByteArray(10, '\0') << qint64(100) << qint64(1);
    // Signatures inside arbitrary bytes count too: the search matches bytes rather than parsing
    // records.
    QTest::newRow("in stored data too") << QByteArray("xxPK\1\2yyPK\1\2", 12) << qint64(100) << qint64(2);
    // Three blocks of 'P' give 0; a lone first byte of the signature is not a match.
    QTest::newRow("none") << QByteArray(3 * block, 'P') << qint64(100) << qint64(0);
    // Past the limit the count goes no further than the block it is in.
    QTest::newRow("past the limit") << kCentral.repeated(50) + QByteArray(3 * block, '\0') + kCentral.repeated(50)
                                    << qint64(10) << qint64(11);
}

void ZipEndRecordsTest::central_signatures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, limit);
    QFETCH(qint64, counted);
    OnDisk file(bytes);
    QVERIFY(file.ok());
    const qint64 got = ::central_signatures(file.fd(), file.size(), limit);
    // Past the limit the exact count is open, so only its bounds are checked.
    if (counted > limit)
        QVERIFY2(got > limit && got < bytes.count(kCentral), qPrintable(QString::number(got)));
    else
        QCOMPARE(got, counted);
}

void ZipEndRecordsTest::unreadable_file()
{
    OnDisk file(zip_archive(entries(1)));
    QVERIFY(file.ok());
    // More than the file holds: its tail, or a block of it, cannot be read.
    QCOMPARE(::declared_entries(file.fd(), file.size() + 100000), qint64(-1));
    QCOMPARE(::central_signatures(file.fd(), file.size() + 100, 10), qint64(-1));
    // An invalid descriptor also gives -1.
    QCOMPARE(::declared_entries(-1, 100), qint64(-1));
}

QTEST_GUILESS_MAIN(ZipEndRecordsTest)
#include "tst_zip_end_records.moc"
