#include "tests/common/ordinary_file_access.h"
#include "tests/common/sha1_upper.h"
#include "tests/common/temp_home.h"
#include "tests/common/zlib_data.h"
#include "app/install.h"
#include "app/received_file.h"
#include "streams/node.h"

#include <QDir>
#include <QtTest>

#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <sys/statvfs.h>

// One received file from its reply tree and its list entry to its place:
// payload kinds, the hash check, modes, read-only files, the expansion
// bound and names the file system cannot store. Whole runs against a
// server keep a few of these rows for the wiring (tests/app/tst_update_run).
class ReceivedFileTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void expansion_limit_data();
    void expansion_limit();
    void free_space_is_the_file_system_s();
    void writes_data();
    void writes();
    void storable_data();
    void storable();

private:
    TempHome home;
};

namespace {

QByteArray elf(char type)
{
    QByteArray h("\x7f" "ELF", 4);
    return h + QByteArray(12, '\x02') + QByteArray(1, type) + QByteArray(1, '\0') + QByteArray(30, 'x');
}

const QByteArray kOld = "old content";

QString damaged(const QString& name)
{
    return QStringLiteral("Файл %1 пришёл повреждённым").arg(name);
}

QString hash_differs(const QString& name)
{
    return QStringLiteral("Файл %1 пришёл с ошибкой: контрольная сумма не совпадает").arg(name);
}

QString empty_file(const QString& name)
{
    return QStringLiteral("Сервер прислал пустой файл %1").arg(name);
}

} // namespace

void ReceivedFileTest::initTestCase()
{
    QVERIFY(home.valid());
    QVERIFY(QDir().mkpath(home.install()));
}

void ReceivedFileTest::cleanup()
{
    // Whatever happened, no received file stays behind in a temporary.
    QCOMPARE(QDir(home.install()).entryList({".pelmrun.*"}, QDir::Files | QDir::Hidden), QStringList());
    for (const QString& name : QDir(home.install()).entryList(QDir::Files | QDir::Hidden)) {
        ::chmod(QFile::encodeName(home.install() + name).constData(), 0600);
        QFile::remove(home.install() + name);
    }
}

void ReceivedFileTest::expansion_limit_data()
{
    QTest::addColumn<int>("listed");
    QTest::addColumn<quint64>("free_bytes");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<bool>("by_free_space");

    const quint64 plenty = quint64(1) << 50;
    const quint64 mib = 1 << 20;
    QTest::newRow("a Size of 1000") << 1000 << plenty << 2000 + 64 * mib << false;
    QTest::newRow("a Size a little low") << 99999 << plenty << 199998 + 64 * mib << false;
    QTest::newRow("no Size") << 0 << plenty << quint64(0xFFFFFFFFu) << false;
    // Read as negative, as no Size: that bound still holds every file a
    // 32-bit Size can state.
    QTest::newRow("a Size between 2 and 4 GiB, read as negative")
        << int(0xC0000000u) << plenty << quint64(0xFFFFFFFFu) << false;
    QTest::newRow("the largest Size") << -1 << plenty << quint64(0xFFFFFFFFu) << false;
    QTest::newRow("less free than the headroom allows") << 1000 << 80 * mib << 64 * mib << true;
    QTest::newRow("no Size, a small disk") << 0 << 256 * mib << 240 * mib << true;
    QTest::newRow("no Size, just the reserve free") << 0 << 16 * mib << quint64(0) << true;
    QTest::newRow("no Size, less than the reserve free") << 0 << mib << quint64(0) << true;
    // The reserve bounds only what goes beyond the Size: within it a file
    // is written as long as the disk holds it, as a plain one is.
    QTest::newRow("less free than the Size") << 100000000 << 80 * mib << quint64(100000000) << true;
    QTest::newRow("a Size of 50 000, 15 MiB free") << 50000 << 15 * mib << quint64(50000) << true;
    QTest::newRow("just the reserve free") << 1000 << 16 * mib << quint64(1000) << true;
    QTest::newRow("less than the reserve free") << 1000 << mib << quint64(1000) << true;
    // A Size below zero cannot be told from a wrong one: it lifts no reserve.
    QTest::newRow("Size -1, a small disk") << -1 << 80 * mib << 64 * mib << true;
    QTest::newRow("Size -1, less than the reserve free") << -1 << mib << quint64(0) << true;
    QTest::newRow("the lowest Size, a small disk") << int(INT_MIN) << 17 * mib << mib << true;
    QTest::newRow("a Size between 2 and 4 GiB, a small disk") << int(0xC0000000u) << 256 * mib << 240 * mib << true;
}

void ReceivedFileTest::expansion_limit()
{
    QFETCH(int, listed);
    QFETCH(quint64, free_bytes);
    QFETCH(quint64, bytes);
    QFETCH(bool, by_free_space);

    const ExpansionLimit limit = ::expansion_limit(listed, free_bytes);
    QCOMPARE(quint64(limit.bytes), bytes);
    QCOMPARE(limit.by_free_space, by_free_space);
}

// The figure the bound is taken from is what the file system says for the
// folder, read here a second time: other tests may write meanwhile, so the
// two may differ a little.
void ReceivedFileTest::free_space_is_the_file_system_s()
{
    for (const QString& folder : {home.install(), home.root()}) {
        struct statvfs fs {};
        QCOMPARE(::statvfs(QFile::encodeName(folder).constData(), &fs), 0);
        const qint64 expected = qint64(fs.f_bavail * fs.f_frsize);
        const qint64 used = qint64(free_bytes_in(folder));
        QVERIFY2(qAbs(used - expected) <= (qint64(64) << 20), qPrintable(QStringLiteral("%1 for %2").arg(used).arg(expected)));
    }
    QCOMPARE(free_bytes_in(home.root() + QStringLiteral("/missing")), UINT64_MAX);
}

void ReceivedFileTest::writes_data()
{
    QTest::addColumn<QString>("name");          // the installed file's name
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("archive");     // the reply's Archive attribute; null: none
    QTest::addColumn<QByteArray>("hash");        // the list's Hash
    QTest::addColumn<qint64>("listed");          // the list's Size
    QTest::addColumn<qint64>("free_bytes");      // -1: what the file system says
    QTest::addColumn<int>("installed_mode");     // of an installed file holding kOld; -1: none
    QTest::addColumn<int>("mask");               // umask while it is written
    QTest::addColumn<bool>("ordinary");          // permission bits hold even for root
    QTest::addColumn<QByteArray>("content");     // expected in place afterwards (null: nothing there)
    QTest::addColumn<int>("mode");               // expected mode afterwards; -1: not checked
    QTest::addColumn<QString>("failure");        // empty: counted as fetched

    const QByteArray fresh = QByteArray("new content ").repeated(5000);
    const QByteArray zlib = zlib_of(fresh);
    const QByteArray right = sha1_upper(fresh);
    const qint64 size = fresh.size();
    const QString t = QStringLiteral("t.dat");
    const QByteArray none;
    auto row = [](const char* name) { return &QTest::newRow(name); };

    // Payload kinds and the hash check; the installed t.dat is 0640.
    *row("plain") << t << fresh << none << right << size << qint64(-1) << 0640 << 022 << false << fresh << 0640 << QString();
    *row("zlib") << t << zlib << QByteArray("zip") << right << size << qint64(-1) << 0640 << 022 << false << fresh << 0640
                 << QString();
    *row("gzip") << t << gzip_of(fresh) << QByteArray("zip") << right << size << qint64(-1) << 0640 << 022 << false
                 << fresh << 0640 << QString();
    *row("plain, no hash in the list") << t << fresh << none << QByteArray() << size << qint64(-1) << 0640 << 022
                                       << false << fresh << 0640 << QString();
    *row("Archive ZIP is no archive: stored as sent") << t << zlib << QByteArray("ZIP") << sha1_upper(zlib) << size
                                                      << qint64(-1) << 0640 << 022 << false << zlib << 0640 << QString();
    *row("plain, wrong hash") << t << fresh << none << sha1_upper("other") << size << qint64(-1) << 0640 << 022 << false
                              << kOld << 0640 << hash_differs(t);
    // The received file is hashed in blocks: the check must see all of them.
    const QByteArray longer = fresh.repeated(4) + "tail";
    *row("plain, several hash blocks") << t << longer << none << sha1_upper(longer) << size << qint64(-1) << 0640 << 022
                                       << false << longer << 0640 << QString();
    *row("plain, several hash blocks, last one differs")
        << t << longer << none << sha1_upper(fresh.repeated(4) + "tall") << size << qint64(-1) << 0640 << 022 << false
        << kOld << 0640 << hash_differs(t);
    *row("zlib, wrong hash") << t << zlib << QByteArray("zip") << sha1_upper("other") << size << qint64(-1) << 0640
                             << 022 << false << kOld << 0640 << hash_differs(t);
    *row("hash in lower case") << t << fresh << none << right.toLower() << size << qint64(-1) << 0640 << 022 << false
                               << kOld << 0640 << hash_differs(t);
    *row("zlib truncated") << t << zlib.left(zlib.size() / 2) << QByteArray("zip") << right << size << qint64(-1)
                           << 0640 << 022 << false << kOld << 0640 << damaged(t);
    *row("zlib, last byte missing") << t << zlib.left(zlib.size() - 1) << QByteArray("zip") << right << size
                                    << qint64(-1) << 0640 << 022 << false << kOld << 0640 << damaged(t);
    *row("corrupt zlib") << t << QByteArray("definitely not zlib").repeated(10) << QByteArray("zip") << right << size
                         << qint64(-1) << 0640 << 022 << false << kOld << 0640 << damaged(t);
    *row("empty zlib payload") << t << QByteArray() << QByteArray("zip") << sha1_upper(QByteArray()) << size
                               << qint64(-1) << 0640 << 022 << false << kOld << 0640 << damaged(t);
    *row("empty plain payload") << t << QByteArray() << QByteArray("none") << sha1_upper(QByteArray()) << size
                                << qint64(-1) << 0640 << 022 << false << kOld << 0640 << empty_file(t);
    *row("empty plain payload, no hash") << t << QByteArray() << QByteArray("none") << QByteArray() << size
                                         << qint64(-1) << 0640 << 022 << false << kOld << 0640 << empty_file(t);

    // Programs become 0755; what is no program keeps what creation gives.
    const int program = 0755;
    const int created = 0644;
    struct Program {
        const char* row;
        const char* name;
        QByteArray content;
        int mode;
    };
    for (const Program& p : {Program{"executable, no suffix", "t_prog", elf(2), program},
                             Program{"shared object, no suffix", "t_pie", elf(3), program},
                             Program{"shared object named .so", "t_libx.so", elf(3), created},
                             Program{"named .SO", "t_x.SO", elf(2), created},
                             Program{"named .sort", "t_x.sort", elf(2), created},
                             Program{"relocatable object", "t_rel", elf(1), created},
                             Program{"shorter than a header", "t_short", elf(2).left(17), created},
                             Program{"no ELF", "t_text", QByteArray("#!/bin/sh\necho not elf\n"), created}})
        *row(p.row) << QString::fromLatin1(p.name) << zlib_of(p.content) << QByteArray("zip") << sha1_upper(p.content)
                    << qint64(p.content.size()) << qint64(-1) << -1 << 022 << false << p.content << p.mode << QString();

    // As an ordinary user: a read-only installed file is replaced all the
    // same, and the new file gets the old one's mode; a new file's mode
    // comes from the umask, read-only too.
    const QByteArray content = "new content";
    for (const int mode : {0444, 0555, 0400}) {
        for (const bool plain : {false, true}) {
            const QByteArray name = "installed 0" + QByteArray::number(mode, 8) + (plain ? ", plain reply" : ", compressed reply");
            *row(name.constData()) << QStringLiteral("ro.txt") << (plain ? content : zlib_of(content))
                                   << (plain ? none : QByteArray("zip")) << sha1_upper(content) << qint64(content.size())
                                   << qint64(-1) << mode << 022 << true << content << mode << QString();
        }
    }
    for (const bool plain : {false, true})
        *row(plain ? "new file, umask 0277, plain reply" : "new file, umask 0277, compressed reply")
            << QStringLiteral("ro.txt") << (plain ? content : zlib_of(content)) << (plain ? none : QByteArray("zip"))
            << sha1_upper(content) << qint64(content.size()) << qint64(-1) << -1 << 0277 << true << content << 0400
            << QString();

    // The expansion bound: zeros deflate about a thousandfold, the hash is
    // right, so only the Size (and the free space) can stop them.
    const QByteArray file(8 << 20, '\0');
    const QByteArray bomb(72 << 20, '\0');
    const QByteArray small(100000, '\0');
    const QString b = QStringLiteral("bomb.bin");
    struct Expansion {
        const char* row;
        const QByteArray* data;
        qint64 listed;
        bool installed;
    };
    for (const Expansion& e : {Expansion{"a bomb listed as 1000 bytes", &bomb, 1000, false},
                               Expansion{"listed a little low: 99 999 for 100 000", &small, 99999, true},
                               Expansion{"listed one byte less", &file, file.size() - 1, true},
                               Expansion{"listed one block less", &file, file.size() - 32768, true},
                               Expansion{"listed as it is", &file, file.size(), true},
                               Expansion{"listed larger", &file, 2 * file.size(), true},
                               Expansion{"listed 0: bounded by what a Size can state", &file, 0, true}})
        *row(e.row) << b << zlib_of(*e.data) << QByteArray("zip") << sha1_upper(*e.data) << e.listed << qint64(-1) << 0644
                    << 022 << false << (e.installed ? *e.data : kOld) << -1 << (e.installed ? QString() : damaged(b));
    // What the disk has free but for its reserve: the disk is short, not the data.
    const QString disk_full = QStringLiteral("Не удалось записать файл %1: %2").arg(b, QString::fromUtf8(std::strerror(ENOSPC)));
    *row("expansion that meets the free-space reserve")
        << b << zlib_of(file) << QByteArray("zip") << sha1_upper(file) << qint64(0)
        << qint64(kFreeSpaceReserve) + 4096 << 0644 << 022 << false << kOld << -1 << disk_full;
    *row("within its Size, less free than the reserve")
        << b << zlib_of(file) << QByteArray("zip") << sha1_upper(file) << qint64(file.size())
        << qint64(kFreeSpaceReserve) - (1 << 20) << 0644 << 022 << false << file << -1 << QString();
    *row("beyond its Size, less free than the reserve")
        << b << zlib_of(file) << QByteArray("zip") << sha1_upper(file) << qint64(file.size() - 32768)
        << qint64(kFreeSpaceReserve) - (1 << 20) << 0644 << 022 << false << kOld << -1 << disk_full;
    *row("Size -1, the reserve and a little more free")
        << b << zlib_of(file) << QByteArray("zip") << sha1_upper(file) << qint64(-1)
        << qint64(kFreeSpaceReserve) + 4096 << 0644 << 022 << false << kOld << -1 << disk_full;
    *row("Size -1, room enough") << b << zlib_of(file) << QByteArray("zip") << sha1_upper(file) << qint64(-1)
                                 << qint64(kFreeSpaceReserve) + 2 * file.size() << 0644 << 022 << false << file << -1
                                 << QString();
}

void ReceivedFileTest::writes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, archive);
    QFETCH(QByteArray, hash);
    QFETCH(qint64, listed);
    QFETCH(qint64, free_bytes);
    QFETCH(int, installed_mode);
    QFETCH(int, mask);
    QFETCH(bool, ordinary);
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QString, failure);

    const QString target = local_file_path(name);
    if (installed_mode >= 0) {
        QVERIFY(TempHome::write_file(target, kOld));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(installed_mode)), 0);
    }
    CNode reply;
    reply.name = "file";
    if (!archive.isNull())
        reply.attr("Archive").value = archive.toStdString();
    reply.data.write(payload.constData(), size_t(payload.size()));
    reply.data.seek(0);
    const FileEntry entry{name.toStdString(), target, "01.02.2024 10:11:12", int(listed), hash.toStdString()};

    bool counted = false;
    QString said;
    {
        std::optional<OrdinaryFileAccess> access;
        if (ordinary) {
            access.emplace();
            if (installed_mode >= 0)
                QVERIFY2(!QFile(target).open(QIODevice::WriteOnly | QIODevice::Append),
                         "permission bits must hold for this row");
        }
        const mode_t old_mask = ::umask(mode_t(mask));
        ReceivedFile received(reply, entry,
                              free_bytes >= 0 ? std::optional<uint64_t>(quint64(free_bytes)) : std::nullopt);
        counted = received.ok() && received.put_in_place();
        said = received.failure();
        ::umask(old_mask);
    }

    QCOMPARE(counted, failure.isEmpty());
    QCOMPARE(said, failure);
    QCOMPARE(TempHome::read_file(target), content);
    if (mode >= 0)
        QCOMPARE(QString::number(TempHome::mode(target), 8), QString::number(mode, 8));
}

void ReceivedFileTest::storable_data()
{
    QTest::addColumn<QString>("name");  // as the server gives it
    QTest::addColumn<bool>("storable");

    QTest::newRow("a plain name") << QStringLiteral("plain.txt") << true;
    QTest::newRow("a name in Cyrillic") << QStringLiteral("Шрифт №1.txt") << true;
    // What a NUL would cut the name to is another file's name.
    QTest::newRow("NUL inside the name") << QString::fromLatin1("nul\0evil.txt", 12) << false;
    QTest::newRow("NUL at the end") << QString::fromLatin1("evil.txt\0", 9) << false;
    QTest::newRow("NUL in the folder part") << QString::fromLatin1("x\0/evil.txt", 11) << false;
    QTest::newRow("a character the file-name encoding cannot keep") << QString(QChar(0xd800)) + "x.txt" << false;
}

void ReceivedFileTest::storable()
{
    QFETCH(QString, name);
    QFETCH(bool, storable);
    const FileEntry entry{name.toStdString(), local_file_path(name), std::string(), 0, std::string()};
    QCOMPARE(::storable(entry), storable);
}

QTEST_MAIN(ReceivedFileTest)
#include "tst_received_file.moc"
