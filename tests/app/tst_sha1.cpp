/*
 * Checks the Sha1 class and installed_file_hash against fixed digests and against sha1_upper as
 * the reference, all compared as upper-case hex text. Feeding the same bytes through add in pieces
 * of different sizes must give the same digest as a single call. File hashing is tried at sizes
 * around its read block, and a missing file, an empty file or a folder must give an empty result.
 */
#include "tests/common/sha1_upper.h"
#include "tests/common/temp_home.h"
#include "app/sha1.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// SHA-1 of bytes and of installed files, against published vectors and Qt's
// own implementation.
class Sha1Test : public QObject {
    Q_OBJECT
private slots:
    void vectors_data();
    void vectors();
    void split_input_data();
    void split_input();
    void installed_file_data();
    void installed_file();
    void installed_file_unreadable_data();
    void installed_file_unreadable();

private:
    // One home is shared by every test function and row, so files written earlier stay;
    // installed_file_unreadable remakes empty.bin and the folder on each row.
    TempHome home;
};

namespace {

// Bytes that differ from block to block, so that a block read twice or
// skipped changes the digest.
QByteArray counting_bytes(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 131 + i / 4096) & 0xff);
    return out;
}

} // namespace

void Sha1Test::vectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");

    // FIPS 180 examples.
    QTest::newRow("empty") << QByteArray("") << QByteArray("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("A9993E364706816ABA3E25717850C26C9CD0D89D");
    QTest::newRow("448 bits") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                              << QByteArray("84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    QTest::newRow("a million a") << QByteArray(1000000, 'a') << QByteArray("34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

void Sha1Test::vectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);

    Sha1 sha1;
    sha1.add(input.constData(), size_t(input.size()));
    QCOMPARE(sha1.hex_upper(), digest);
    QCOMPARE(sha1_upper(input), digest);
}

void Sha1Test::split_input_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");

    QTest::newRow("one byte at a time") << 1000 << 1;
    // 63-byte pieces never line up with the 64-byte rounds: 4099 = 65 × 63 + 4, so the last piece
    // is 4 bytes.
    QTest::newRow("pieces across the 64-byte rounds") << 4099 << 63;
    QTest::newRow("pieces of 64 bytes") << 4096 << 64;
    QTest::newRow("all in one piece") << 100000 << 100000;
}

void Sha1Test::split_input()
{
    QFETCH(int, size);
    QFETCH(int, piece);

    const QByteArray data = counting_bytes(size);
    Sha1 sha1;
    for (int at = 0; at < data.size(); at += piece)
        sha1.add(data.constData() + at, size_t(std::min(piece, data.size() - at)));
    // An add of zero bytes after the data must leave the digest unchanged.
    sha1.add(data.constData(), 0);
    QCOMPARE(sha1.hex_upper(), sha1_upper(data));
}

void Sha1Test::installed_file_data()
{
    QTest::addColumn<int>("size");

    // The file is read in blocks of 256 KiB.
    const int block = 256 * 1024;
    QTest::newRow("one byte") << 1;
    QTest::newRow("one block less a byte") << block - 1;
    QTest::newRow("one block") << block;
    QTest::newRow("one block and a byte") << block + 1;
    QTest::newRow("several blocks and a part") << 3 * block + 4321;
}

void Sha1Test::installed_file()
{
    QFETCH(int, size);

    const QByteArray data = counting_bytes(size);
    const QString path = home.file("installed.bin");
    QVERIFY(TempHome::write_file(path, data));
    QCOMPARE(installed_file_hash(path), sha1_upper(data));
}

void Sha1Test::installed_file_unreadable_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("missing") << "missing.bin";
    // An empty file gives an empty result, unlike Sha1 over no bytes, which gives the "empty"
    // vector's digest.
    QTest::newRow("empty") << "empty.bin";
    QTest::newRow("a folder") << "folder";
}

void Sha1Test::installed_file_unreadable()
{
    QFETCH(QString, name);

    QVERIFY(TempHome::write_file(home.file("empty.bin"), QByteArray()));
    QVERIFY(QDir().mkpath(home.file("folder")));
    const QByteArray hash = installed_file_hash(home.file(name));
    QVERIFY(hash.isEmpty());
}

QTEST_MAIN(Sha1Test)
#include "tst_sha1.moc"
