#include "tests/common/temp_home.h"
#include "app/font_archive.h"
#include "app/main_window.h"
#include "app/pelm_run.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <memory>

#include <sys/stat.h>
#include <time.h>

// The fonts archive step: what lands where in the home folder, what is
// refused before anything is written, and the font-cache refresh.
class FontsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void unpacks_and_refreshes_cache();
    void refused_archives_write_nothing_data();
    void refused_archives_write_nothing();
    void existing_link_leading_out_data();
    void existing_link_leading_out();
    void link_into_home_is_made();
    void links_made_by_the_archive_are_followed_when_checking();
    void second_unpacking_with_link_fails_in_second_pass();
    void file_without_folder_fails_at_that_entry();
    void missing_archive_logs_failure();
    void non_zip_file_unpacks_nothing();
    void oversized_archive_is_refused_whole_data();
    void oversized_archive_is_refused_whole();
    void large_entry_streams_in_bounded_memory();
    void damaged_entry_never_replaces_installed_file_data();
    void damaged_entry_never_replaces_installed_file();
    void archive_is_kept_only_after_success();
    void permissions_never_loosened_data();
    void permissions_never_loosened();
    void install_folder_is_refused_data();
    void install_folder_is_refused();
    void non_ascii_names_data();
    void non_ascii_names();

private:
    QString make_zip(const QString& name, const QJsonArray& entries);
    // Runs the step; returns what it added to the log.
    QString unpack(const QString& archive);
    QStringList snapshot() const;
    bool fc_cache_ran() const { return QFileInfo::exists(fc_record); }

    TempHome temp;
    QString home;
    QString fc_record;
    std::unique_ptr<MainWindow> window;
    PelmRun* run = nullptr;
};

namespace {

const QString kFailureLine = QStringLiteral("Ошибка при распаковке шрифтов");

QJsonObject file_entry(const QString& name, const QString& data, bool deflated = false, int mode = 0644)
{
    return {{"kind", "file"}, {"name", name}, {"data", data}, {"deflated", deflated}, {"mode", mode}};
}

QJsonObject dir_entry(const QString& name, int mode = 0755)
{
    return {{"kind", "dir"}, {"name", name}, {"mode", mode}};
}

QJsonObject link_entry(const QString& name, const QString& target)
{
    return {{"kind", "link"}, {"name", name}, {"target", target}};
}

// A deflated file of `count` zero bytes: about a thousandth of that in the archive.
QJsonObject zeros_entry(const QString& name, qint64 count)
{
    return {{"kind", "file"}, {"name", name}, {"zeros", count}, {"deflated", true}, {"mode", 0644}};
}

// The entry with one of the writer's header patches.
QJsonObject patched(QJsonObject entry, const QString& field, const QJsonValue& value)
{
    entry[field] = value;
    return entry;
}

int mode_of(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

qint64 cpu_ms()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The kB of the /proc/self/status line `name` ("VmRSS", "VmHWM").
qint64 status_kb(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(name) + ':'))
            return line.mid(int(qstrlen(name)) + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Writes names exactly as given: zipfile keeps "../" and leading slashes
// when handed a ZipInfo. Hostile archives are made by patching the headers
// afterwards: "declare" (uncompressed size), "claim" (compressed size) and
// "crc_xor" change both the local and the central header; "corrupt" damages
// the deflate data; "zeros" stands for that many zero bytes of data.
const char kZipWriter[] = R"(
import json, struct, sys, zipfile
job = json.load(sys.stdin)
with zipfile.ZipFile(job["out"], "w") as z:
    for e in job["entries"]:
        info = zipfile.ZipInfo(e["name"])
        info.create_system = 3
        if e["kind"] == "dir":
            info.external_attr = ((0o040000 | e["mode"]) << 16) | 0x10
            data = b""
        elif e["kind"] == "link":
            info.external_attr = 0o120777 << 16
            data = e["target"].encode()
        else:
            info.external_attr = (0o100000 | e["mode"]) << 16
            data = bytes(e["zeros"]) if "zeros" in e else e["data"].encode()
        info.compress_type = zipfile.ZIP_DEFLATED if e.get("deflated") else zipfile.ZIP_STORED
        z.writestr(info, data, compresslevel=9)
names = zipfile.ZipFile(job["out"]).namelist()
assert names == [e["name"] for e in job["entries"]], names

raw = bytearray(open(job["out"], "rb").read())
central = struct.unpack_from("<I", raw, len(raw) - 6)[0]
for e, info in zip(job["entries"], zipfile.ZipFile(job["out"]).infolist()):
    local = info.header_offset
    at = central
    central += 46 + sum(struct.unpack_from("<HHH", raw, at + 28))
    for field, local_at, central_at in (("crc_xor", 14, 16), ("claim", 18, 20), ("declare", 22, 24)):
        if field not in e:
            continue
        for base in (local + local_at, at + central_at):
            old = struct.unpack_from("<I", raw, base)[0]
            new = old ^ e[field] if field == "crc_xor" else e[field]
            struct.pack_into("<I", raw, base, new)
    if e.get("corrupt"):
        data = local + 30 + sum(struct.unpack_from("<HH", raw, local + 26))
        for i in range(2, 10):
            raw[data + i] ^= 0x5a
open(job["out"], "wb").write(raw)
)";
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void FontsTest::initTestCase()
{
    QVERIFY(temp.valid());
    // The home folder lies inside the test root, so that siblings such as
    // "home-evil" can be made beside it.
    home = temp.home();
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QDir().mkpath(temp.root() + "/bin"));
    QVERIFY(QDir().mkpath(temp.root() + "/archives"));

    // A stand-in font-cache tool that records its arguments, one a line.
    fc_record = temp.root() + "/fc-record";
    const QString tool = temp.root() + "/bin/fc-cache";
    QFile script(tool);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(fc_record) + "'\n");
    script.close();
    QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("PATH", QFile::encodeName(temp.root() + "/bin:") + qgetenv("PATH"));

    window = std::make_unique<MainWindow>();
    run = window->run;
    // The window schedules an update run; should any event processing serve
    // it, it must end at once without reaching out.
    run->host = QStringLiteral("127.0.0.1");
    run->port = 1;
    run->path.clear();
    run->use_proxy = false;
    run->use_tls = false;
    window->closed = true;
}

void FontsTest::cleanupTestCase()
{
    window.reset();
}

void FontsTest::init()
{
    // Everything the previous case made, in the home folder and beside it.
    const QStringList keep{"pelmora", ".config", ".local", ".cache"};
    for (const QFileInfo& info : QDir(home).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (keep.contains(info.fileName()))
            continue;
        if (info.isDir() && !info.isSymLink())
            QVERIFY(QDir(info.filePath()).removeRecursively());
        else
            QVERIFY(QFile::remove(info.filePath()));
    }
    for (const char* name : {"home-evil", "outside", "foo", "bar", "slip", "x"})
        QDir(temp.root() + "/" + QLatin1String(name)).removeRecursively();
    QFile::remove(temp.root() + "/bar");
    QFile::remove(temp.root() + "/x");
    QFile::remove(fc_record);
    QVERIFY(QDir().mkpath(temp.root() + "/outside"));
}

QString FontsTest::make_zip(const QString& name, const QJsonArray& entries)
{
    const QString out = temp.root() + "/archives/" + name;
    QFile::remove(out);
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kZipWriter)});
    if (!python.waitForStarted(5000))
        return QString();
    python.write(QJsonDocument(QJsonObject{{"out", out}, {"entries", entries}}).toJson());
    python.closeWriteChannel();
    if (!python.waitForFinished(10000) || python.exitCode() != 0) {
        qWarning() << python.readAllStandardError();
        return QString();
    }
    return out;
}

QString FontsTest::unpack(const QString& archive)
{
    const QByteArray before = read_all(run->log_path);
    window->extract_fonts(archive);
    return QString::fromLocal8Bit(read_all(run->log_path).mid(before.size()));
}

// Every path under the test root, links listed but not followed.
QStringList FontsTest::snapshot() const
{
    QStringList paths;
    QDirIterator it(temp.root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The archives are the test's input; a failed unpack removes its archive.
        if (!path.startsWith(home + "/pelmora") && !path.startsWith(home + "/.local") && !path.startsWith(home + "/.config")
            && !path.startsWith(home + "/.cache") && !path.startsWith(temp.root() + "/archives/"))
            paths << path;
    }
    paths.sort();
    return paths;
}

void FontsTest::unpacks_and_refreshes_cache()
{
    // The file comes before its folder in the list: folders are made first.
    const QString zip = make_zip("normal.zip", {file_entry(".fonts/sub/b.ttf", "deflated font data", true, 0640),
                                                dir_entry(".fonts/"), dir_entry(".fonts/sub/", 0750),
                                                file_entry(".fonts/a.ttf", "stored font data"),
                                                file_entry("other.txt", "lands in home")});
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), QString());
    QCOMPARE(read_all(home + "/.fonts/a.ttf"), QByteArray("stored font data"));
    QCOMPARE(read_all(home + "/.fonts/sub/b.ttf"), QByteArray("deflated font data"));
    QCOMPARE(read_all(home + "/other.txt"), QByteArray("lands in home"));
    QVERIFY(!QFileInfo::exists(home + "/fonts"));
    // Owner, group and others only; the "user" flags depend on who runs the test.
    const QFile::Permissions mode_bits(0x7077);
    QCOMPARE(QFileInfo(home + "/.fonts/sub/b.ttf").permissions() & mode_bits,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QCOMPARE(QFileInfo(home + "/.fonts/sub").permissions() & mode_bits,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);

    QVERIFY(fc_cache_ran());
    QCOMPARE(read_all(fc_record), "-f\n" + QFile::encodeName(home) + "/.fonts\n");
}

void FontsTest::refused_archives_write_nothing_data()
{
    QTest::addColumn<QJsonObject>("bad");

    QTest::newRow("parent first") << file_entry("../foo/bar", "x");
    QTest::newRow("parent inside") << file_entry("foo/../../bar", "x");
    QTest::newRow("parent as folder entry") << dir_entry("foo/../../x/");
    QTest::newRow("absolute") << file_entry("/foo/bar", "x");
    QTest::newRow("absolute, double slash") << file_entry("//foo/bar", "x");
    QTest::newRow("absolute into the test root") << file_entry(temp.root() + "/outside/bar", "x");
    QTest::newRow("zip-slip, forty parents")
        << file_entry(QString("../").repeated(40) + temp.root().mid(1) + "/slip/evil.txt", "x");
    QTest::newRow("link to an absolute path outside") << link_entry(".fonts/out", temp.root() + "/outside");
    QTest::newRow("link to the root folder") << link_entry("l", "/");
    QTest::newRow("relative link above home") << link_entry(".fonts/out", "../../outside");
    QTest::newRow("relative link into a sibling named like home") << link_entry("l", "../home-evil/x");
    QTest::newRow("absolute link into a sibling named like home") << link_entry("l", temp.root() + "/home-evil");
    QTest::newRow("link named with a parent") << link_entry("../l", "home/x");
}

void FontsTest::refused_archives_write_nothing()
{
    QFETCH(QJsonObject, bad);
    // Good entries on both sides of the bad one: none may be written.
    const QString zip = make_zip("bad.zip", {dir_entry(".fonts/"), file_entry(".fonts/good.ttf", "good"), bad,
                                             link_entry(".fonts/alias", "good.ttf"), file_entry("later.txt", "later")});
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
    QVERIFY(!QFileInfo::exists("/foo/bar"));
}

void FontsTest::existing_link_leading_out_data()
{
    QTest::addColumn<QString>("link");        // made in home before unpacking
    QTest::addColumn<QString>("link_target");
    QTest::addColumn<QJsonObject>("entry");

    const QString outside = temp.root() + "/outside";
    QTest::newRow("file through a linked folder") << "linked" << outside << file_entry("linked/evil.ttf", "x");
    QTest::newRow("folder through a linked folder") << "linked" << outside << dir_entry("linked/sub/");
    QTest::newRow("link through a linked folder") << "linked" << outside << link_entry("linked/l", "x");
    QTest::newRow("relative link leading out through a linked folder")
        << "linked" << outside << link_entry("l", "linked/x");
    QTest::newRow("file onto a dangling link out") << "dangle" << outside + "/new.ttf" << file_entry("dangle", "x");
    QTest::newRow("file through a link into a sibling named like home")
        << "sib" << temp.root() + "/home-evil" << file_entry("sib/x.ttf", "x");
    QTest::newRow("relative link via a parent step")
        << "up" << "../home-evil" << file_entry("up/x.ttf", "x");
}

void FontsTest::existing_link_leading_out()
{
    QFETCH(QString, link);
    QFETCH(QString, link_target);
    QFETCH(QJsonObject, entry);

    QVERIFY(QDir().mkpath(temp.root() + "/home-evil"));
    QVERIFY(QFile::link(link_target, home + "/" + link));
    const QString zip = make_zip("through.zip", {file_entry("first.txt", "first"), entry});
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::link_into_home_is_made()
{
    QVERIFY(QDir().mkpath(home + "/shared"));
    // An existing link that stays inside the home folder is fine to write through.
    QVERIFY(QFile::link(home + "/shared", home + "/via"));
    const QString zip = make_zip("links.zip", {dir_entry(".fonts/"), file_entry(".fonts/real.ttf", "font"),
                                               link_entry(".fonts/alias.ttf", "real.ttf"),
                                               link_entry("abs", home + "/.fonts"),
                                               file_entry("via/through.txt", "through")});
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), QString());
    QCOMPARE(QFileInfo(home + "/.fonts/alias.ttf").symLinkTarget(), home + "/.fonts/real.ttf");
    QCOMPARE(read_all(home + "/.fonts/alias.ttf"), QByteArray("font"));
    QVERIFY(QFileInfo(home + "/abs").isSymLink());
    QCOMPARE(read_all(home + "/shared/through.txt"), QByteArray("through"));
    QVERIFY(fc_cache_ran());
}

void FontsTest::links_made_by_the_archive_are_followed_when_checking()
{
    // "d" becomes the home folder itself, so "d/l" -> "../x" would point
    // beside home although it reads as home/x.
    const QString zip = make_zip("chain.zip", {link_entry("d", "."), link_entry("d/l", "../x")});
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QVERIFY(!QFileInfo(home + "/l").isSymLink());
    QVERIFY(!fc_cache_ran());
}

void FontsTest::second_unpacking_with_link_fails_in_second_pass()
{
    const QString zip = make_zip("twice.zip", {dir_entry(".fonts/"), file_entry(".fonts/a.ttf", "original"),
                                               link_entry(".fonts/b.ttf", "a.ttf")});
    QVERIFY(!zip.isEmpty());
    QCOMPARE(unpack(zip), QString());
    QVERIFY(fc_cache_ran());
    QFile::remove(fc_record);

    QFile changed(home + "/.fonts/a.ttf");
    QVERIFY(changed.open(QIODevice::WriteOnly));
    changed.write("changed");
    changed.close();

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(read_all(home + "/.fonts/a.ttf"), QByteArray("changed"));
    QVERIFY(!fc_cache_ran());
}

void FontsTest::file_without_folder_fails_at_that_entry()
{
    const QString zip = make_zip("nofolder.zip", {file_entry("a.txt", "a"), file_entry("missing/b.txt", "b"),
                                                  file_entry("c.txt", "c")});
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(read_all(home + "/a.txt"), QByteArray("a"));
    QVERIFY(!QFileInfo::exists(home + "/missing"));
    QVERIFY(!QFileInfo::exists(home + "/c.txt"));
    QVERIFY(!fc_cache_ran());
}

void FontsTest::missing_archive_logs_failure()
{
    QCOMPARE(unpack(temp.root() + "/archives/none.zip"), kFailureLine + "\n");
    QVERIFY(!fc_cache_ran());
}

void FontsTest::non_zip_file_unpacks_nothing()
{
    const QString path = temp.root() + "/archives/plain.zip";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is not a zip archive at all");
    file.close();
    const QStringList before = snapshot();

    QCOMPARE(unpack(path), QString());
    QVERIFY(fc_cache_ran());
    QFile::remove(fc_record);
    QCOMPARE(snapshot(), before);
}

void FontsTest::oversized_archive_is_refused_whole_data()
{
    QTest::addColumn<QJsonArray>("bad");
    // Refused within a bounded CPU time: a spinning inflate runs for minutes.
    // Not for the crowd of entries, which costs about as much in the
    // sanitizers' slow stack unwinding on every allocation.
    QTest::addColumn<bool>("timed");

    const qint64 over = kMaxFontEntryBytes + 1;
    QTest::newRow("entry declares more than an entry may hold") << QJsonArray{zeros_entry("big.ttf", over)} << true;
    QTest::newRow("bomb under a header claiming 1000 bytes")
        << QJsonArray{patched(zeros_entry("big.ttf", over), "declare", 1000)} << true;
    QTest::newRow("bomb under a header claiming exactly the limit")
        << QJsonArray{patched(zeros_entry("big.ttf", 2 * kMaxFontEntryBytes), "declare", double(kMaxFontEntryBytes))} << true;
    QJsonArray many_large;
    for (qint64 sum = 0; sum <= kMaxFontArchiveBytes; sum += kMaxFontEntryBytes)
        many_large.append(patched(file_entry(QStringLiteral("l%1.ttf").arg(sum), "x"), "declare",
                                  double(kMaxFontEntryBytes)));
    QTest::newRow("entries together declare more than an archive may hold") << many_large << true;
    QTest::newRow("compressed size claimed near 2 GiB")
        << QJsonArray{patched(file_entry("a.ttf", "font", true), "claim", 0x7ffffff0)} << true;
    QTest::newRow("compressed size claimed near 4 GiB, stored")
        << QJsonArray{patched(file_entry("a.ttf", "font"), "claim", double(0xfffffff0u))} << true;
    QTest::newRow("name longer than a path may be")
        << QJsonArray{file_entry(QString(kMaxFontNameBytes + 1, 'n'), "x")} << true;
    QTest::newRow("link target longer than a path may be")
        << QJsonArray{link_entry(".fonts/l", QString("./").repeated(kMaxFontNameBytes / 2 + 1))} << true;
    QJsonArray crowd;
    for (int i = 0; i <= kMaxFontArchiveEntries; ++i)
        crowd.append(file_entry(QStringLiteral("n%1.ttf").arg(i), "x"));
    QTest::newRow("more entries than an archive may hold") << crowd << false;
}

void FontsTest::oversized_archive_is_refused_whole()
{
    QFETCH(QJsonArray, bad);
    QFETCH(bool, timed);
    QJsonArray entries{dir_entry(".fonts/"), file_entry(".fonts/good.ttf", "good")};
    for (const QJsonValue& entry : bad)
        entries.append(entry);
    entries.append(file_entry("later.txt", "later"));
    const QString zip = make_zip("big.zip", entries);
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    // CPU time, not wall time: a loaded machine must not fail the test.
    const qint64 cpu_before = cpu_ms();
    QCOMPARE(unpack(zip), kFailureLine + "\n");
    const qint64 cpu_spent = cpu_ms() - cpu_before;
    if (timed)
        QVERIFY2(cpu_spent < 10000, qPrintable(QStringLiteral("%1 ms").arg(cpu_spent)));
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::large_entry_streams_in_bounded_memory()
{
    // Just under the limit: whole in one array it would cost as much again.
    const qint64 size = kMaxFontEntryBytes - 1;
    const QString zip = make_zip("large.zip", {dir_entry(".fonts/"), zeros_entry(".fonts/large.ttf", size)});
    QVERIFY(!zip.isEmpty());

    // Writing 5 resets the peak, so it shows only what the unpacking costs.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    QVERIFY(clear.open(QIODevice::WriteOnly));
    QCOMPARE(clear.write("5"), qint64(1));
    clear.close();
    const qint64 resident = status_kb("VmRSS");
    QVERIFY(resident > 0);

    QCOMPARE(unpack(zip), QString());
    const qint64 growth_kb = status_kb("VmHWM") - resident;
    QVERIFY2(growth_kb < 16 * 1024, qPrintable(QStringLiteral("%1 kB").arg(growth_kb)));

    QFile file(home + "/.fonts/large.ttf");
    QCOMPARE(file.size(), size);
    QVERIFY(file.open(QIODevice::ReadOnly));
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 20);
        QCOMPARE(block.count('\0'), block.size());
    }
    QVERIFY(fc_cache_ran());
}

void FontsTest::damaged_entry_never_replaces_installed_file_data()
{
    QTest::addColumn<QJsonObject>("damaged");

    QString font;
    for (int i = 0; i < 400; ++i)
        font += QStringLiteral("glyph %1 ").arg(i * 7919 % 1000);
    const QJsonObject deflated = file_entry(".fonts/A.ttf", font, true);
    const QJsonObject stored = file_entry(".fonts/A.ttf", font);
    QTest::newRow("corrupt deflate data") << patched(deflated, "corrupt", true);
    QTest::newRow("CRC mismatch, deflated") << patched(deflated, "crc_xor", 1);
    QTest::newRow("CRC mismatch, stored") << patched(stored, "crc_xor", double(0x80000000u));
    QTest::newRow("declared shorter than the data, stored") << patched(patched(stored, "declare", 100), "claim", 100);
    QTest::newRow("declared longer than the data, deflated") << patched(deflated, "declare", font.size() + 1);
    QTest::newRow("compressed data cut short") << patched(deflated, "claim", 20);
}

void FontsTest::damaged_entry_never_replaces_installed_file()
{
    QFETCH(QJsonObject, damaged);
    QVERIFY(QDir().mkpath(home + "/.fonts"));
    QVERIFY(TempHome::write_file(home + "/.fonts/A.ttf", "installed font"));
    const QString zip = make_zip("damaged.zip", {dir_entry(".fonts/"), file_entry(".fonts/B.ttf", "other"),
                                                 damaged, file_entry("later.txt", "later")});
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(read_all(home + "/.fonts/A.ttf"), QByteArray("installed font"));
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::archive_is_kept_only_after_success()
{
    // A failed unpack must not leave an archive whose hash matches the file
    // list, or the next run would never fetch and unpack it again.
    const QString good = make_zip("good.zip", {dir_entry(".fonts/"), file_entry(".fonts/a.ttf", "font")});
    QVERIFY(!good.isEmpty());
    QCOMPARE(unpack(good), QString());
    QVERIFY(QFileInfo::exists(good));

    const QString bad = make_zip("bad.zip", {patched(file_entry("a.ttf", "font", true), "crc_xor", 1)});
    QVERIFY(!bad.isEmpty());
    QCOMPARE(unpack(bad), kFailureLine + "\n");
    QVERIFY(!QFileInfo::exists(bad));
}

void FontsTest::permissions_never_loosened_data()
{
    QTest::addColumn<QJsonArray>("entries");
    QTest::addColumn<QString>("existing");   // made first, relative to home; "." is home; a final "/" a folder
    QTest::addColumn<int>("existing_mode");
    QTest::addColumn<bool>("open_umask");    // unpack under umask 0
    QTest::addColumn<QString>("checked");    // relative to home
    QTest::addColumn<int>("mode");

    QTest::newRow("./ with 0777 keeps home's mode") << QJsonArray{dir_entry("./", 0777)} << "." << 0750 << false
                                                    << "." << 0750;
    QTest::newRow("existing .ssh/ keeps its mode") << QJsonArray{dir_entry(".ssh/", 0777)} << ".ssh/" << 0700
                                                   << false << ".ssh" << 0700;
    QTest::newRow("existing folder keeps a narrower mode than the entry's")
        << QJsonArray{dir_entry(".fonts/", 0755), file_entry(".fonts/a.ttf", "a")} << ".fonts/" << 0700 << false
        << ".fonts" << 0700;
    QTest::newRow("new folder from a 0777 entry") << QJsonArray{dir_entry(".fonts/", 0777)} << "" << 0 << false
                                                  << ".fonts" << 0755;
    QTest::newRow("new folder named after its child") << QJsonArray{dir_entry("d/sub/", 0700), dir_entry("d/", 0750)}
                                                       << "" << 0 << false << "d" << 0750;
    QTest::newRow("missing parents of a folder, open umask") << QJsonArray{dir_entry("deep/er/", 0755)} << "" << 0
                                                             << true << "deep" << 0755;
    QTest::newRow("missing holder of a link, open umask") << QJsonArray{link_entry("lk/l", "x")} << "" << 0 << true
                                                          << "lk" << 0755;
    QTest::newRow("new file from a 0666 entry") << QJsonArray{file_entry("a.ttf", "a", false, 0666)} << "" << 0
                                                << false << "a.ttf" << 0644;
    QTest::newRow("new file from a 0664 entry, open umask")
        << QJsonArray{file_entry("a.ttf", "a", true, 0664)} << "" << 0 << true << "a.ttf" << 0644;
    QTest::newRow("set-user-id dropped") << QJsonArray{file_entry("a.ttf", "a", false, 04755)} << "" << 0 << false
                                         << "a.ttf" << 0755;
    QTest::newRow("existing file keeps its mode") << QJsonArray{file_entry("a.ttf", "new", false, 0644)} << "a.ttf"
                                                  << 0600 << false << "a.ttf" << 0600;
}

void FontsTest::permissions_never_loosened()
{
    QFETCH(QJsonArray, entries);
    QFETCH(QString, existing);
    QFETCH(int, existing_mode);
    QFETCH(bool, open_umask);
    QFETCH(QString, checked);
    QFETCH(int, mode);

    const int home_mode = mode_of(home);
    if (existing.endsWith('/') || existing == ".")
        QVERIFY(QDir().mkpath(home + "/" + existing));
    else if (!existing.isEmpty())
        QVERIFY(TempHome::write_file(home + "/" + existing, "old"));
    if (!existing.isEmpty())
        QCOMPARE(::chmod(QFile::encodeName(home + "/" + existing).constData(), mode_t(existing_mode)), 0);
    const QString zip = make_zip("modes.zip", entries);
    QVERIFY(!zip.isEmpty());

    const mode_t old_umask = ::umask(open_umask ? 0 : 022);
    const QString log = unpack(zip);
    ::umask(old_umask);
    const int got = mode_of(home + "/" + checked);
    ::chmod(QFile::encodeName(home).constData(), mode_t(home_mode));

    QCOMPARE(log, QString());
    QCOMPARE(QString::number(got, 8), QString::number(mode, 8));
}

void FontsTest::install_folder_is_refused_data()
{
    QTest::addColumn<QString>("link");        // made in home before unpacking, when not empty
    QTest::addColumn<QString>("link_target");
    QTest::addColumn<QJsonArray>("entries");

    QTest::newRow("file onto the product") << "" << "" << QJsonArray{file_entry("pelmora/pelmora", "evil", false, 0755)};
    QTest::newRow("file onto the product, via ./")
        << "" << "" << QJsonArray{file_entry("./pelmora/./pelmora", "evil", true, 0755)};
    QTest::newRow("new file in the install folder") << "" << "" << QJsonArray{file_entry("pelmora/new.so", "evil")};
    QTest::newRow("the install folder as a folder entry") << "" << "" << QJsonArray{dir_entry("pelmora/", 0777)};
    QTest::newRow("folder below the install folder") << "" << "" << QJsonArray{dir_entry("pelmora/sub/")};
    QTest::newRow("link inside the install folder") << "" << "" << QJsonArray{link_entry("pelmora/l", "../x")};
    QTest::newRow("link made to the install folder, file through it")
        << "" << "" << QJsonArray{link_entry("p", "pelmora"), file_entry("p/pelmora", "evil", false, 0755)};
    QTest::newRow("file through an existing link to the install folder")
        << "prod" << home + "/pelmora" << QJsonArray{file_entry("prod/pelmora", "evil", false, 0755)};
    QTest::newRow("file onto an existing link to the product")
        << "run" << home + "/pelmora/pelmora" << QJsonArray{file_entry("run", "evil", false, 0755)};
}

void FontsTest::install_folder_is_refused()
{
    QFETCH(QString, link);
    QFETCH(QString, link_target);
    QFETCH(QJsonArray, entries);

    const QString product = home + "/pelmora/pelmora";
    QVERIFY(TempHome::write_file(product, "the product"));
    QCOMPARE(::chmod(QFile::encodeName(product).constData(), 0755), 0);
    if (!link.isEmpty())
        QVERIFY(QFile::link(link_target, home + "/" + link));
    QJsonArray all{file_entry("first.txt", "first")};
    for (const QJsonValue& entry : entries)
        all.append(entry);
    const QString zip = make_zip("install.zip", all);
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();
    const QStringList install_before = QDir(home + "/pelmora").entryList(QDir::AllEntries | QDir::Hidden);
    const int install_mode = mode_of(home + "/pelmora");

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(read_all(product), QByteArray("the product"));
    QCOMPARE(mode_of(product), 0755);
    QCOMPARE(QDir(home + "/pelmora").entryList(QDir::AllEntries | QDir::Hidden), install_before);
    QCOMPARE(mode_of(home + "/pelmora"), install_mode);
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
    QFile::remove(product);
}

void FontsTest::non_ascii_names_data()
{
    QTest::addColumn<QByteArray>("ctype");  // the character type while unpacking; empty: as the test runs
    QTest::newRow("as the test runs") << QByteArray();
    QTest::newRow("C locale") << QByteArray("C");
}

void FontsTest::non_ascii_names()
{
    QFETCH(QByteArray, ctype);
    // zipfile marks a non-ASCII name as UTF-8.
    const QString name = QStringLiteral(".fonts/Шрифт №1.ttf");
    const QString zip = make_zip("names.zip", {dir_entry(".fonts/"), file_entry(name, "font")});
    QVERIFY(!zip.isEmpty());

    const QByteArray old_ctype = std::setlocale(LC_CTYPE, nullptr);
    if (!ctype.isEmpty())
        QVERIFY(std::setlocale(LC_CTYPE, ctype.constData()));
    const QString log = unpack(zip);
    std::setlocale(LC_CTYPE, old_ctype.constData());

    QCOMPARE(log, QString());
    QCOMPARE(read_all(home + "/" + name), QByteArray("font"));
}

QTEST_MAIN(FontsTest)
#include "tst_fonts.moc"
