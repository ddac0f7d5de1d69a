#include "tests/common/temp_home.h"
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

#include <memory>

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

// Writes names exactly as given: zipfile keeps "../" and leading slashes
// when handed a ZipInfo.
const char kZipWriter[] = R"(
import json, sys, zipfile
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
            data = e["data"].encode()
        info.compress_type = zipfile.ZIP_DEFLATED if e.get("deflated") else zipfile.ZIP_STORED
        z.writestr(info, data)
names = zipfile.ZipFile(job["out"]).namelist()
assert names == [e["name"] for e in job["entries"]], names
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
        if (!path.startsWith(home + "/pelmora") && !path.startsWith(home + "/.local") && !path.startsWith(home + "/.config")
            && !path.startsWith(home + "/.cache"))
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

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("QZip"));
    QCOMPARE(unpack(path), QString());
    QVERIFY(fc_cache_ran());
    QFile::remove(fc_record);
    QCOMPARE(snapshot(), before);
}

QTEST_MAIN(FontsTest)
#include "tst_fonts.moc"
