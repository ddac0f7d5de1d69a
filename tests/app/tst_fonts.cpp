#include "tests/common/ordinary_file_access.h"
#include "tests/common/private_mounts.h"
#include "tests/common/process_memory.h"
#include "tests/common/temp_home.h"
#include "tests/common/zip_writer.h"
#include "app/font_archive.h"
#include "app/main_window.h"
#include "app/pelm_run.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
    void honest_link_forms_unpack_data();
    void honest_link_forms_unpack();
    void file_entry_replaces_a_link_data();
    void file_entry_replaces_a_link();
    void what_stands_where_a_file_goes_data();
    void what_stands_where_a_file_goes();
    void honest_archive_within_the_lookup_limit();
    void links_judged_once_all_are_made_data();
    void links_judged_once_all_are_made();
    void later_archive_cannot_turn_a_link_data();
    void later_archive_cannot_turn_a_link();
    void stopped_unpack_leaves_no_link_to_turn_data();
    void stopped_unpack_leaves_no_link_to_turn();
    void unpacking_again_data();
    void unpacking_again();
    void winding_links_end_within_seconds();
    void file_without_folder_fails_at_that_entry();
    void missing_archive_logs_failure();
    void non_zip_file_unpacks_nothing();
    void oversized_archive_is_refused_whole_data();
    void oversized_archive_is_refused_whole();
    void huge_central_directory_is_refused_unread_data();
    void huge_central_directory_is_refused_unread();
    void large_entry_streams_in_bounded_memory();
    void damaged_entry_never_replaces_installed_file_data();
    void damaged_entry_never_replaces_installed_file();
    void archive_kept_unless_the_home_folder_failed_data();
    void archive_kept_unless_the_home_folder_failed();
    void stale_temporary_files_are_removed();
    void unpacks_at_the_same_time();
    void permissions_never_loosened_data();
    void permissions_never_loosened();
    void install_folder_is_refused_data();
    void install_folder_is_refused();
    void non_ascii_names_data();
    void non_ascii_names();
    void disk_full_leaves_the_archive_not_written();

private:
    QString make_zip(const QString& name, const ZipEntries& entries, const ZipEnd& end = {});
    // Runs the step; returns what it added to the log.
    QString unpack(const QString& archive);
    QStringList snapshot() const;
    // Makes what `items` name in home: "name/" a folder, "name -> target" a
    // link (ROOT and HOME stand for the test root and home), "name = text" a
    // file, "name |" a FIFO.
    void make_on_disk(const QStringList& items);
    // Links below home that lead out of it or into the install folder,
    // but for those named in `own` (relative to home), the user's own.
    QStringList links_leading_astray(const QStringList& own = {}) const;
    bool fc_cache_ran() const { return QFileInfo::exists(temp.fc_cache_record()); }

    TempHome temp;
    QString home;
    std::unique_ptr<MainWindow> window;
    PelmRun* run = nullptr;
};

namespace {

const QString kFailureLine = QStringLiteral("Ошибка при распаковке шрифтов");

using E = ZipEntry;

int mode_of(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// How many times a plain build's CPU time the winding links' refusal takes
// under the sanitizers: it makes many short-lived paths, and the sanitizers
// unwind the stack at every allocation.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kAllocationCostFactor = 10;
#else
constexpr qint64 kAllocationCostFactor = 1;
#endif

qint64 cpu_ms()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace

void FontsTest::initTestCase()
{
    QVERIFY(temp.valid());
    // The home folder lies inside the test root, so that siblings such as
    // "home-evil" can be made beside it.
    home = temp.home();
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QDir().mkpath(temp.root() + "/archives"));

    QVERIFY(temp.add_recording_fc_cache());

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
        if (info.isDir() && !info.isSymLink()) {
            ::chmod(native(info.filePath()).constData(), 0755);
            QVERIFY(QDir(info.filePath()).removeRecursively());
        } else {
            QVERIFY(QFile::remove(info.filePath()));
        }
    }
    QFile::remove(home + "/.cache/fontconfig");
    QDir(home + "/.local/share/fonts").removeRecursively();
    for (const char* name : {"home-evil", "outside", "foo", "bar", "slip", "x"})
        QDir(temp.root() + "/" + QLatin1String(name)).removeRecursively();
    QFile::remove(temp.root() + "/bar");
    QFile::remove(temp.root() + "/x");
    QFile::remove(temp.fc_cache_record());
    QVERIFY(QDir().mkpath(temp.root() + "/outside"));
}

void FontsTest::make_on_disk(const QStringList& items)
{
    for (QString item : items) {
        item.replace("ROOT", temp.root());
        if (item.endsWith('/')) {
            QVERIFY(QDir().mkpath(home + "/" + item));
        } else if (item.endsWith(" |")) {
            QCOMPARE(::mkfifo(native(home + "/" + item.chopped(2)).constData(), 0644), 0);
        } else if (item.contains(" -> ")) {
            const QStringList parts = item.split(" -> ");
            QVERIFY(QFile::link(QString(parts[1]).replace("HOME", home), home + "/" + parts[0]));
        } else {
            const QStringList parts = item.split(" = ");
            QCOMPARE(parts.size(), 2);
            QVERIFY(TempHome::write_file(home + "/" + parts[0], parts[1].toUtf8()));
        }
    }
}

QString FontsTest::make_zip(const QString& name, const ZipEntries& entries, const ZipEnd& end)
{
    const QString out = temp.root() + "/archives/" + name;
    return write_zip(out, entries, end) ? out : QString();
}

QString FontsTest::unpack(const QString& archive)
{
    const QByteArray before = TempHome::read_file(run->log_path);
    window->extract_fonts(archive);
    return QString::fromLocal8Bit(TempHome::read_file(run->log_path).mid(before.size()));
}

// Every path under the test root, links listed but not followed.
QStringList FontsTest::snapshot() const
{
    QStringList paths;
    QDirIterator it(temp.root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The archives are the test's input; a failed unpack may remove its archive.
        if (!path.startsWith(home + "/pelmora") && !path.startsWith(home + "/.local") && !path.startsWith(home + "/.config")
            && !path.startsWith(home + "/.cache") && !path.startsWith(temp.root() + "/archives/"))
            paths << path;
    }
    paths.sort();
    return paths;
}

QStringList FontsTest::links_leading_astray(const QStringList& own) const
{
    const QString home_real = QFileInfo(home).canonicalFilePath();
    const QString install_real = QFileInfo(home + "/pelmora").canonicalFilePath();
    const auto below = [](const QString& path, const QString& folder) {
        return path == folder || path.startsWith(folder + "/");
    };
    QStringList astray;
    QDirIterator it(home, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QFileInfo(path).isSymLink() || own.contains(QDir(home).relativeFilePath(path)))
            continue;
        // Empty for a dangling link or a loop: it leads nowhere.
        const QString real = QFileInfo(path).canonicalFilePath();
        if (!real.isEmpty() && (!below(real, home_real) || below(real, install_real)))
            astray << path + " -> " + real;
    }
    return astray;
}

void FontsTest::unpacks_and_refreshes_cache()
{
    // The file comes before its folder in the list: folders are made first.
    const QString zip = make_zip("normal.zip", {E::file(".fonts/sub/b.ttf", "deflated font data", true, 0640),
                                                E::folder(".fonts/"), E::folder(".fonts/sub/", 0750),
                                                E::file(".fonts/a.ttf", "stored font data"),
                                                E::file("other.txt", "lands in home")});
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), QString());
    QCOMPARE(TempHome::read_file(home + "/.fonts/a.ttf"), QByteArray("stored font data"));
    QCOMPARE(TempHome::read_file(home + "/.fonts/sub/b.ttf"), QByteArray("deflated font data"));
    QCOMPARE(TempHome::read_file(home + "/other.txt"), QByteArray("lands in home"));
    QVERIFY(!QFileInfo::exists(home + "/fonts"));
    // Owner, group and others only; the "user" flags depend on who runs the test.
    const QFile::Permissions mode_bits(0x7077);
    QCOMPARE(QFileInfo(home + "/.fonts/sub/b.ttf").permissions() & mode_bits,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QCOMPARE(QFileInfo(home + "/.fonts/sub").permissions() & mode_bits,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);

    QVERIFY(fc_cache_ran());
    QCOMPARE(TempHome::read_file(temp.fc_cache_record()), "-f\n" + QFile::encodeName(home) + "/.fonts\n");
}

void FontsTest::refused_archives_write_nothing_data()
{
    QTest::addColumn<ZipEntry>("bad");

    const QByteArray root = native(temp.root());
    QTest::newRow("parent first") << E::file("../foo/bar", "x");
    QTest::newRow("parent inside") << E::file("foo/../../bar", "x");
    QTest::newRow("parent as folder entry") << E::folder("foo/../../x/");
    // Leads nowhere outside home, yet a name with a parent step is refused
    // as it reads.
    QTest::newRow("parent step that stays inside home") << E::file(".fonts/../x.txt", "x");
    QTest::newRow("parent step that stays inside home, folder entry") << E::folder(".fonts/../y/");
    QTest::newRow("absolute") << E::file("/foo/bar", "x");
    QTest::newRow("absolute, double slash") << E::file("//foo/bar", "x");
    QTest::newRow("absolute into the test root") << E::file(root + "/outside/bar", "x");
    QTest::newRow("zip-slip, forty parents")
        << E::file(QByteArray("../").repeated(40) + root.mid(1) + "/slip/evil.txt", "x");
    QTest::newRow("link to an absolute path outside") << E::link(".fonts/out", root + "/outside");
    QTest::newRow("link to the root folder") << E::link("l", "/");
    QTest::newRow("relative link above home") << E::link(".fonts/out", "../../outside");
    QTest::newRow("relative link into a sibling named like home") << E::link("l", "../home-evil/x");
    QTest::newRow("absolute link into a sibling named like home") << E::link("l", root + "/home-evil");
    QTest::newRow("link named with a parent") << E::link("../l", "home/x");
    QTest::newRow("link onto a folder of the archive") << E::link(".fonts", "elsewhere");
    // What this home cannot hold is found before anything is written.
    QTest::newRow("a file name longer than the file system takes")
        << E::file(".fonts/" + QByteArray(256, 'n') + ".ttf", "x");
    QTest::newRow("a link name longer than the file system takes") << E::link(QByteArray(256, 'n'), "x");
    QTest::newRow("a folder name longer than the file system takes")
        << E::folder(".fonts/" + QByteArray(256, 'n') + "/");
    QTest::newRow("a link's missing folder longer than the file system takes")
        << E::link(QByteArray(256, 'n') + "/l", "../x");
}

void FontsTest::refused_archives_write_nothing()
{
    QFETCH(ZipEntry, bad);
    // Good entries on both sides of the bad one: none may be written.
    const QString zip = make_zip("bad.zip", {E::folder(".fonts/"), E::file(".fonts/good.ttf", "good"), bad,
                                             E::link(".fonts/alias", "good.ttf"), E::file("later.txt", "later")});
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
    QTest::addColumn<ZipEntry>("entry");

    const QString outside = temp.root() + "/outside";
    QTest::newRow("file through a linked folder") << "linked" << outside << E::file("linked/evil.ttf", "x");
    QTest::newRow("folder through a linked folder") << "linked" << outside << E::folder("linked/sub/");
    QTest::newRow("link through a linked folder") << "linked" << outside << E::link("linked/l", "x");
    QTest::newRow("relative link leading out through a linked folder")
        << "linked" << outside << E::link("l", "linked/x");
    QTest::newRow("file through a link into a sibling named like home")
        << "sib" << temp.root() + "/home-evil" << E::file("sib/x.ttf", "x");
    QTest::newRow("relative link via a parent step")
        << "up" << "../home-evil" << E::file("up/x.ttf", "x");
}

void FontsTest::existing_link_leading_out()
{
    QFETCH(QString, link);
    QFETCH(QString, link_target);
    QFETCH(ZipEntry, entry);

    QVERIFY(QDir().mkpath(temp.root() + "/home-evil"));
    QVERIFY(QFile::link(link_target, home + "/" + link));
    const QString zip = make_zip("through.zip", {E::file("first.txt", "first"), entry});
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::link_into_home_is_made()
{
    QVERIFY(QDir().mkpath(home + "/shared"));
    QVERIFY(QDir().mkpath(home + "/data/fonts"));
    QVERIFY(TempHome::write_file(home + "/data/fonts/x.ttf", "shared font"));
    // An existing link that stays inside the home folder is fine to write through.
    QVERIFY(QFile::link(home + "/shared", home + "/via"));
    const QString zip = make_zip("links.zip", {E::folder(".fonts/"), E::file(".fonts/real.ttf", "font"),
                                               E::link(".fonts/alias.ttf", "real.ttf"),
                                               // Through folders on disk, and through folders the
                                               // archive makes.
                                               E::link(".fonts/shared.ttf", "../data/fonts/x.ttf"),
                                               E::link(".fonts/made.ttf", "../share/fonts/y.ttf"),
                                               E::folder("share/fonts/"), E::file("share/fonts/y.ttf", "made"),
                                               E::link(".fonts/new/alias.ttf", "../real.ttf"),
                                               E::link("abs", native(home) + "/.fonts"),
                                               // A link the archive makes leads a later file.
                                               E::link("to-fonts", ".fonts"),
                                               E::file("to-fonts/through-link.ttf", "linked"),
                                               E::file("via/through.txt", "through")});
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), QString());
    QCOMPARE(QFileInfo(home + "/.fonts/alias.ttf").symLinkTarget(), home + "/.fonts/real.ttf");
    QCOMPARE(TempHome::read_file(home + "/.fonts/alias.ttf"), QByteArray("font"));
    QCOMPARE(TempHome::read_file(home + "/.fonts/shared.ttf"), QByteArray("shared font"));
    QCOMPARE(TempHome::read_file(home + "/.fonts/made.ttf"), QByteArray("made"));
    QCOMPARE(TempHome::read_file(home + "/.fonts/new/alias.ttf"), QByteArray("font"));
    QVERIFY(QFileInfo(home + "/abs").isSymLink());
    QCOMPARE(TempHome::read_file(home + "/.fonts/through-link.ttf"), QByteArray("linked"));
    QCOMPARE(TempHome::read_file(home + "/shared/through.txt"), QByteArray("through"));
    QVERIFY(fc_cache_ran());
}

void FontsTest::honest_link_forms_unpack_data()
{
    QTest::addColumn<QStringList>("disk");      // the user's home before the unpack
    QTest::addColumn<ZipEntries>("entries");
    QTest::addColumn<QStringList>("reads");     // "name = text": what each name reads afterwards

    const ZipEntries dejavu{E::folder(".fonts/"), E::folder(".fonts/truetype/"), E::folder(".fonts/truetype/dejavu/"),
                            E::file(".fonts/truetype/dejavu/D.ttf", "dejavu")};
    ZipEntries folder_link = dejavu;
    folder_link.push_back(E::link(".fonts/dejavu", "truetype/dejavu"));
    folder_link.push_back(E::link(".fonts/mono.ttf", "dejavu/D.ttf"));
    ZipEntries folder_link_later = dejavu;
    folder_link_later.push_back(E::link(".fonts/mono.ttf", "dejavu/D.ttf"));
    folder_link_later.push_back(E::link(".fonts/dejavu", "truetype/dejavu"));

    // Many users keep their fonts folder as a link to another folder.
    QTest::newRow("the user's fonts folder is a link")
        << QStringList{"myfonts/", ".fonts -> myfonts"}
        << ZipEntries{E::folder(".fonts/"), E::file(".fonts/D.ttf", "dejavu"), E::folder(".local/"),
                      E::folder(".local/share/"), E::folder(".local/share/fonts/"),
                      E::link(".local/share/fonts/D.ttf", "../../../.fonts/D.ttf")}
        << QStringList{"myfonts/D.ttf = dejavu", ".local/share/fonts/D.ttf = dejavu"};
    QTest::newRow("a folder of home is the user's link to another")
        << QStringList{"other/fonts/", "other/fonts/U.ttf = ubuntu", "share -> other"}
        << ZipEntries{E::folder(".fonts/"), E::link(".fonts/shared.ttf", "../share/fonts/U.ttf")}
        << QStringList{".fonts/shared.ttf = ubuntu"};
    QTest::newRow("the same, absolute")
        << QStringList{"other/fonts/", "other/fonts/U.ttf = ubuntu", "share -> other"}
        << ZipEntries{E::folder(".fonts/"), E::link(".fonts/shared.ttf", native(home) + "/share/fonts/U.ttf")}
        << QStringList{".fonts/shared.ttf = ubuntu"};
    // The layout font packages use.
    QTest::newRow("a link through the archive's own folder link") << QStringList() << folder_link
                                                                   << QStringList{".fonts/mono.ttf = dejavu"};
    QTest::newRow("the same, the folder link made later") << QStringList() << folder_link_later
                                                          << QStringList{".fonts/mono.ttf = dejavu"};
    QTest::newRow("a link through a link through a link")
        << QStringList() << ZipEntries{E::folder(".fonts/"), E::folder(".fonts/a/"), E::folder(".fonts/a/b/"),
                                       E::file(".fonts/a/b/f.ttf", "deep"), E::link(".fonts/la", "a"),
                                       E::link(".fonts/lb", "la/b"), E::link(".fonts/lf", "lb/f.ttf")}
        << QStringList{".fonts/lf = deep"};
}

// Links through links, and through the user's own linked folders, unpack;
// none of them leads out of home.
void FontsTest::honest_link_forms_unpack()
{
    QFETCH(QStringList, disk);
    QFETCH(ZipEntries, entries);
    QFETCH(QStringList, reads);
    make_on_disk(disk);
    const QString zip = make_zip("honest.zip", entries);
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), QString());
    QVERIFY(fc_cache_ran());
    for (const QString& read : reads) {
        const QStringList parts = read.split(" = ");
        QCOMPARE(TempHome::read_file(home + "/" + parts[0]), parts[1].toUtf8());
    }
    QCOMPARE(links_leading_astray(), QStringList());
}

void FontsTest::file_entry_replaces_a_link_data()
{
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<ZipEntries>("first");    // unpacked first, when not empty
    QTest::addColumn<ZipEntries>("second");
    QTest::addColumn<QStringList>("reads");   // "name = text"
    QTest::addColumn<QString>("file");        // a file now, where a link stood

    QTest::newRow("a link to a file in the same folder")
        << QStringList()
        << ZipEntries{E::folder(".fonts/"), E::file(".fonts/a.ttf", "A"), E::link(".fonts/l.ttf", "a.ttf")}
        << ZipEntries{E::folder(".fonts/"), E::file(".fonts/a.ttf", "A"), E::file(".fonts/l.ttf", "L")}
        << QStringList{".fonts/a.ttf = A", ".fonts/l.ttf = L"} << ".fonts/l.ttf";
    QTest::newRow("a link to a file in another folder")
        << QStringList()
        << ZipEntries{E::folder(".local/share/fonts/"), E::file(".local/share/fonts/x.ttf", "X-v1"),
                      E::folder(".fonts/"), E::link(".fonts/l.ttf", "../.local/share/fonts/x.ttf")}
        << ZipEntries{E::folder(".fonts/"), E::file(".fonts/l.ttf", "L-v2")}
        << QStringList{".local/share/fonts/x.ttf = X-v1", ".fonts/l.ttf = L-v2"} << ".fonts/l.ttf";
    // Nothing is written where such a link leads.
    QTest::newRow("a dangling link out of home")
        << QStringList{"dangle -> ROOT/outside/new.ttf"} << ZipEntries() << ZipEntries{E::file("dangle", "x")}
        << QStringList{"dangle = x"} << "dangle";
    QTest::newRow("a link to the product")
        << QStringList{"pelmora/pelmora = the product", "run -> HOME/pelmora/pelmora"} << ZipEntries()
        << ZipEntries{E::file("run", "x")} << QStringList{"run = x", "pelmora/pelmora = the product"} << "run";
    // Links on the way to it are still followed.
    QTest::newRow("in the user's linked fonts folder")
        << QStringList{"myfonts/", "myfonts/a.ttf = A", "myfonts/l.ttf -> a.ttf", ".fonts -> myfonts"}
        << ZipEntries() << ZipEntries{E::folder(".fonts/"), E::file(".fonts/l.ttf", "L")}
        << QStringList{"myfonts/a.ttf = A", "myfonts/l.ttf = L"} << "myfonts/l.ttf";
}

// A file entry where a link stands replaces the link itself, as a link
// entry replaces a file: it is not written through it.
void FontsTest::file_entry_replaces_a_link()
{
    QFETCH(QStringList, disk);
    QFETCH(ZipEntries, first);
    QFETCH(ZipEntries, second);
    QFETCH(QStringList, reads);
    QFETCH(QString, file);
    make_on_disk(disk);
    if (!first.empty()) {
        const QString first_zip = make_zip("v1.zip", first);
        QVERIFY(!first_zip.isEmpty());
        QCOMPARE(unpack(first_zip), QString());
    }
    const QStringList outside_before = QDir(temp.root() + "/outside").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QString zip = make_zip("v2.zip", second);
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), QString());
    for (const QString& read : reads) {
        const QStringList parts = read.split(" = ");
        QCOMPARE(TempHome::read_file(home + "/" + parts[0]), parts[1].toUtf8());
    }
    QVERIFY(!QFileInfo(home + "/" + file).isSymLink());
    QVERIFY(QFileInfo(home + "/" + file).isFile());
    QCOMPARE(QDir(temp.root() + "/outside").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), outside_before);
    QFile::remove(home + "/pelmora/pelmora");
}

void FontsTest::what_stands_where_a_file_goes_data()
{
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<QString>("why");  // what the refusal says stands there

    QTest::newRow("a FIFO") << QStringList{".fonts/", ".fonts/a.ttf |"} << "a FIFO stands where the file goes";
    QTest::newRow("a folder") << QStringList{".fonts/a.ttf/"} << "a folder stands where the file goes";
}

// What no later try can mend is refused, and says what stands in the way.
void FontsTest::what_stands_where_a_file_goes()
{
    QFETCH(QStringList, disk);
    QFETCH(QString, why);
    make_on_disk(disk);
    const QString zip = make_zip("blocked.zip", {E::folder(".fonts/"), E::file(".fonts/a.ttf", "font")});
    QVERIFY(!zip.isEmpty());

    FontArchive archive(home, temp.install());
    QCOMPARE(archive.unpack(zip), FontArchive::Outcome::Refused);
    QVERIFY2(archive.error().contains(why), qPrintable(archive.error()));
    QVERIFY(!QFileInfo(home + "/.fonts/a.ttf").isFile());
}

// Thousands of fonts with a link to each, eight folders deep below a long
// home path: every entry within the limits, so judged within the lookup
// limit too.
void FontsTest::honest_archive_within_the_lookup_limit()
{
    const QString long_home = temp.root() + "/" + QString(130 - temp.root().size() - 1, 'h');
    QCOMPARE(long_home.size(), 130);
    QVERIFY(QDir().mkpath(long_home + "/pelmora"));
    QByteArray deep = ".fonts/";
    ZipEntries entries{E::folder(deep)};
    for (int level = 1; level <= 8; ++level) {
        deep += "level-" + QByteArray::number(level) + "/";
        entries.push_back(E::folder(deep));
    }
    constexpr int kFonts = 4990;
    for (int i = 0; i < kFonts; ++i)
        entries.push_back(E::file(deep + "font-" + QByteArray::number(i) + ".ttf", "f"));
    for (int i = 0; i < kFonts; ++i)
        entries.push_back(E::link(deep + "alias-" + QByteArray::number(i) + ".ttf", "font-" + QByteArray::number(i) + ".ttf"));
    QVERIFY(int(entries.size()) <= kMaxFontArchiveEntries);
    const QString zip = make_zip("many.zip", entries);
    QVERIFY(!zip.isEmpty());

    FontArchive archive(long_home, long_home + "/pelmora/");
    const FontArchive::Outcome outcome = archive.unpack(zip);
    QVERIFY2(outcome == FontArchive::Outcome::Unpacked, qPrintable(archive.error()));
    QCOMPARE(TempHome::read_file(long_home + "/" + deep + "alias-4989.ttf"), QByteArray("f"));
    QVERIFY(QDir(long_home).removeRecursively());
}

void FontsTest::links_judged_once_all_are_made_data()
{
    QTest::addColumn<ZipEntries>("entries");

    // Each link reads as inside home when it is made; a later one turns
    // where it leads.
    QTest::newRow("link through a later link to home, then up")
        << ZipEntries{E::link("d", "."), E::link("d/l", "../x")};
    QTest::newRow("a parent step through a link made later")
        << ZipEntries{E::link("y", "q/.."), E::link("q", ".")};
    QTest::newRow("into the install folder through a link made later")
        << ZipEntries{E::link("yi", "q/pelmora"), E::link("q", ".")};
    QTest::newRow("the font cache folder beside home")
        << ZipEntries{E::folder(".cache/"), E::link(".cache/fontconfig", "../q/.."), E::link("q", ".")};
    QTest::newRow("a file through links that lead out once both are made")
        << ZipEntries{E::link("a", "b/.."), E::link("b", "."), E::file("a/evil.txt", "x")};
    QTest::newRow("a parent step after a link made later, in the middle")
        << ZipEntries{E::folder("sub/"), E::link("y", "sub/q/../../.."), E::link("sub/q", "..")};
}

void FontsTest::links_judged_once_all_are_made()
{
    QFETCH(ZipEntries, entries);
    ZipEntries all{E::folder(".fonts/"), E::file(".fonts/good.ttf", "good")};
    all.insert(all.end(), entries.begin(), entries.end());
    const QString zip = make_zip("chain.zip", all);
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::later_archive_cannot_turn_a_link_data()
{
    QTest::addColumn<ZipEntries>("first");
    QTest::addColumn<bool>("first_unpacked");  // else refused with nothing written
    QTest::addColumn<ZipEntries>("second");    // fetched by a later run

    // Each link of the first archive leads well as long as the name before
    // its parent step is missing, or the link it names stays as it is.
    const QByteArray deep = ".fonts/1/2/3/4/5/6/7/8/";
    QTest::newRow("a missing name before parent steps, then a link to home")
        << ZipEntries{E::folder(deep), E::link(deep + "a", "n" + QByteArray("/..").repeated(10))} << false
        << ZipEntries{E::link(deep + "n", native(home))};
    QTest::newRow("a missing name before a parent step, then a link to a folder")
        << ZipEntries{E::folder(".fonts/"), E::link(".fonts/a", "n/../pelmora")} << false
        << ZipEntries{E::folder("zz/"), E::link(".fonts/n", "../zz")};
    QTest::newRow("a missing name in the middle before parent steps")
        << ZipEntries{E::folder(".fonts/sub/"), E::link(".fonts/a", "sub/n/../../pelmora")} << false
        << ZipEntries{E::folder("zz/"), E::link(".fonts/sub/n", "../../zz")};
    QTest::newRow("a link before a parent step, then replaced")
        << ZipEntries{E::folder(".fonts/deep/er/"), E::folder("zz/"), E::link(".fonts/l", "deep/er"),
                      E::link(".fonts/p", "l/../pelmora")} << false
        << ZipEntries{E::link(".fonts/l", "../zz")};
    QTest::newRow("a link in the middle before parent steps, then replaced")
        << ZipEntries{E::folder(".fonts/sub/deep/er/"), E::folder("zz/"), E::link(".fonts/sub/l", "deep/er"),
                      E::link(".fonts/p", "sub/l/../../pelmora")} << false
        << ZipEntries{E::link(".fonts/sub/l", "../../zz")};
    // Steps down through a link or a missing name stay below wherever it
    // comes to lead, and no link leads to home itself.
    QTest::newRow("a link before the last step, then turned to home")
        << ZipEntries{E::folder(".fonts/sub/"), E::link(".fonts/l", "sub"), E::link(".fonts/p", "l/pelmora")} << true
        << ZipEntries{E::link(".fonts/l", "..")};
    QTest::newRow("a missing name before the last step, then a link to home")
        << ZipEntries{E::folder(".fonts/"), E::link(".fonts/yi", "n/pelmora")} << true
        << ZipEntries{E::link(".fonts/n", "..")};
    QTest::newRow("a missing name before the last step, then a link to home, absolute")
        << ZipEntries{E::folder(".fonts/"), E::link(".fonts/yi", "n/pelmora")} << true
        << ZipEntries{E::link(".fonts/n", native(home))};
    // The folder a parent step climbs out of is made before any link, and a
    // name the file system cannot take is found before anything is written:
    // an unpack stopped part-way never leaves the first link pointing
    // through a missing name.
    const QByteArray chain = "a/b/c/d/e/";
    QTest::newRow("a link through a folder planned for a later link, the unpack stopped")
        << ZipEntries{E::folder(chain), E::folder(".fonts/"),
                      E::link(".fonts/sys", "../" + chain + "F/" + QByteArray("../").repeated(6) + "etc"),
                      E::link(QByteArray(256, 'n'), "x"), E::link(chain + "F/k", "y")} << false
        << ZipEntries{E::link(chain + "F", "../../../../..")};
    QTest::newRow("the same, then a link to a folder below home")
        << ZipEntries{E::folder(chain), E::folder(".fonts/"),
                      E::link(".fonts/sys", "../" + chain + "F/" + QByteArray("../").repeated(6) + "etc"),
                      E::link(QByteArray(256, 'n'), "x"), E::link(chain + "F/k", "y")} << false
        << ZipEntries{E::folder("q/"), E::link(chain + "F", "../../../../../q")};
}

// Archives fetched by one run after the other: the first may not make a
// link that a later one can turn out of home or into the install folder.
void FontsTest::later_archive_cannot_turn_a_link()
{
    QFETCH(ZipEntries, first);
    QFETCH(bool, first_unpacked);
    QFETCH(ZipEntries, second);
    const QString first_zip = make_zip("first.zip", first);
    const QString second_zip = make_zip("second.zip", second);
    QVERIFY(!first_zip.isEmpty() && !second_zip.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(first_zip), first_unpacked ? QString() : kFailureLine + "\n");
    if (!first_unpacked)
        QCOMPARE(snapshot(), before);
    unpack(second_zip);
    QCOMPARE(links_leading_astray(), QStringList());
}

void FontsTest::stopped_unpack_leaves_no_link_to_turn_data()
{
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<ZipEntries>("first");   // stopped after each of its changes in turn
    QTest::addColumn<ZipEntries>("second");  // fetched by a later run

    const QByteArray chain = "a/b/c/d/e/";
    QTest::newRow("a link through a folder planned for a later link")
        << QStringList()
        << ZipEntries{E::folder(chain), E::folder(".fonts/"),
                      E::link(".fonts/sys", "../" + chain + "F/" + QByteArray("../").repeated(6) + "etc"),
                      E::link(chain + "F/k", "y")}
        << ZipEntries{E::link(chain + "F", "../../../../..")};
    QTest::newRow("the same, then a link to a folder below home")
        << QStringList()
        << ZipEntries{E::folder(chain), E::folder(".fonts/"),
                      E::link(".fonts/sys", "../" + chain + "F/" + QByteArray("../").repeated(6) + "etc"),
                      E::link(chain + "F/k", "y")}
        << ZipEntries{E::folder("q/"), E::link(chain + "F", "../../../../../q")};
    // Once all links are made it leads well; in between, through the
    // user's link it is about to replace, it would not.
    QTest::newRow("a link through one the archive replaces later")
        << QStringList{"../outside/f = outside home", "m -> ROOT/outside"}
        << ZipEntries{E::folder("sub/"), E::link("l", "m/f"), E::link("m", "sub")} << ZipEntries();
    QTest::newRow("a link through a folder planned as a missing parent")
        << QStringList()
        << ZipEntries{E::folder(".fonts/"), E::link(".fonts/up", "../p/q/../../x"), E::folder("p/q/")}
        << ZipEntries{E::folder("r/"), E::link("p/q", "../r")};
}

// An unpack that ends part-way, as a killed run does, after any of its
// changes: no link it left, nor any a later archive makes, leads out of
// home or into the install folder.
void FontsTest::stopped_unpack_leaves_no_link_to_turn()
{
    QFETCH(QStringList, disk);
    QFETCH(ZipEntries, first);
    QFETCH(ZipEntries, second);
    QStringList own;
    for (const QString& item : disk)
        if (item.contains(" -> "))
            own << item.section(" -> ", 0, 0);
    const QString first_zip = make_zip("first.zip", first);
    const QString second_zip = make_zip("second.zip", second);
    QVERIFY(!first_zip.isEmpty() && !second_zip.isEmpty());

    for (int stop = 1; stop <= 12; ++stop) {
        init();
        make_on_disk(disk);
        FontArchive archive(home, temp.install());
        archive.stop_after(stop);
        (void)archive.unpack(first_zip);
        QVERIFY2(links_leading_astray(own).isEmpty(), qPrintable(QString::number(stop)));
        FontArchive later(home, temp.install());
        (void)later.unpack(second_zip);
        QVERIFY2(links_leading_astray(own).isEmpty(),
                 qPrintable(QStringLiteral("stopped after %1: ").arg(stop) + links_leading_astray(own).join(", ")));
    }
}

void FontsTest::unpacking_again_data()
{
    QTest::addColumn<QString>("there");  // what stands at the link's path before the second unpack
    QTest::addColumn<bool>("unpacked");

    QTest::newRow("the same link") << "same link" << true;
    QTest::newRow("a link elsewhere") << "other link" << true;
    QTest::newRow("a file") << "file" << true;
    QTest::newRow("a folder") << "folder" << false;
}

// The first unpack made a font and a link to it; the second, of a newer
// archive, finds at the link's path what the row says.
void FontsTest::unpacking_again()
{
    QFETCH(QString, there);
    QFETCH(bool, unpacked);

    const QString first = make_zip("v1.zip", {E::folder(".fonts/"), E::file(".fonts/a.ttf", "version 1"),
                                              E::link(".fonts/link.ttf", "a.ttf")});
    QVERIFY(!first.isEmpty());
    QCOMPARE(unpack(first), QString());
    QFile::remove(temp.fc_cache_record());

    const QString link = home + "/.fonts/link.ttf";
    if (there != "same link") {
        QVERIFY(QFile::remove(link));
        if (there == "other link")
            QVERIFY(QFile::link("b.ttf", link));
        else if (there == "file")
            QVERIFY(TempHome::write_file(link, "a file"));
        else
            QVERIFY(QDir().mkpath(link + "/inside"));
    }
    const QString second = make_zip("v2.zip", {E::folder(".fonts/"), E::file(".fonts/a.ttf", "version 2"),
                                               E::link(".fonts/link.ttf", "a.ttf")});
    QVERIFY(!second.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(second), unpacked ? QString() : kFailureLine + "\n");
    QCOMPARE(fc_cache_ran(), unpacked);
    if (unpacked) {
        QCOMPARE(TempHome::read_file(home + "/.fonts/a.ttf"), QByteArray("version 2"));
        QCOMPARE(QFile::symLinkTarget(link), home + "/.fonts/a.ttf");
        QCOMPARE(TempHome::read_file(link), QByteArray("version 2"));
        // Nothing left beside them.
        QCOMPARE(QDir(home + "/.fonts").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 (QStringList{"a.ttf", "link.ttf"}));
    } else {
        // Refused before anything was written.
        QCOMPARE(snapshot(), before);
        QCOMPARE(TempHome::read_file(home + "/.fonts/a.ttf"), QByteArray("version 1"));
    }
}

// Links that wind through ".." before each hop: every file named through
// the first would cost a walk through all of them.
void FontsTest::winding_links_end_within_seconds()
{
    constexpr int kLinks = 40;
    constexpr int kFiles = 2000;
    ZipEntries entries{E::folder(".fonts/"), E::folder("d/")};
    for (int i = 0; i < kLinks; ++i) {
        const QByteArray next = i + 1 < kLinks ? "l" + QByteArray::number(i + 1) : QByteArray(".fonts");
        entries.push_back(E::link("l" + QByteArray::number(i), QByteArray("d/../").repeated(800) + next));
    }
    for (int i = 0; i < kFiles; ++i)
        entries.push_back(E::file("l0/f" + QByteArray::number(i) + ".ttf", "x"));
    const QString zip = make_zip("winding.zip", entries);
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    const qint64 cpu_before = cpu_ms();
    QCOMPARE(unpack(zip), kFailureLine + "\n");
    const qint64 cpu_spent = cpu_ms() - cpu_before;
    QVERIFY2(cpu_spent < 3000 * kAllocationCostFactor, qPrintable(QStringLiteral("%1 ms").arg(cpu_spent)));
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::file_without_folder_fails_at_that_entry()
{
    const QString zip = make_zip("nofolder.zip", {E::file("a.txt", "a"), E::file("missing/b.txt", "b"),
                                                  E::file("c.txt", "c")});
    QVERIFY(!zip.isEmpty());

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(TempHome::read_file(home + "/a.txt"), QByteArray("a"));
    QVERIFY(!QFileInfo::exists(home + "/missing"));
    QVERIFY(!QFileInfo::exists(home + "/c.txt"));
    QVERIFY(!fc_cache_ran());
    // The archive is at fault, not the home folder: it stays.
    QVERIFY(QFileInfo::exists(zip));
}

void FontsTest::missing_archive_logs_failure()
{
    QCOMPARE(unpack(temp.root() + "/archives/none.zip"), kFailureLine + "\n");
    QVERIFY(!fc_cache_ran());
}

void FontsTest::non_zip_file_unpacks_nothing()
{
    const QString path = temp.root() + "/archives/plain.zip";
    QVERIFY(TempHome::write_file(path, "this is not a zip archive at all"));
    const QStringList before = snapshot();

    QCOMPARE(unpack(path), QString());
    QVERIFY(fc_cache_ran());
    QFile::remove(temp.fc_cache_record());
    QCOMPARE(snapshot(), before);
}

void FontsTest::oversized_archive_is_refused_whole_data()
{
    QTest::addColumn<ZipEntries>("bad");
    // The CPU time the refusal may take (0: not timed): a spinning inflate
    // runs for seconds or minutes. Not for the crowd of entries, which costs
    // about as much in the sanitizers' slow stack unwinding on every allocation.
    QTest::addColumn<int>("cpu_budget_ms");

    const qint64 over = kMaxFontEntryBytes + 1;
    QTest::newRow("entry declares more than an entry may hold") << ZipEntries{E::zeros_file("big.ttf", over)} << 10000;
    QTest::newRow("bomb under a header claiming 1000 bytes")
        << ZipEntries{E::zeros_file("big.ttf", over).declaring(1000)} << 10000;
    QTest::newRow("bomb under a header claiming exactly the limit")
        << ZipEntries{E::zeros_file("big.ttf", 2 * kMaxFontEntryBytes).declaring(quint32(kMaxFontEntryBytes))} << 10000;
    // Inflated whole, three GiB of zeros take seconds; stopped at the
    // declared size, a few milliseconds.
    QTest::newRow("bomb of three GiB under a header claiming 1000 bytes")
        << ZipEntries{E::zeros_file("big.ttf", qint64(3) << 30).declaring(1000)} << 1000;
    ZipEntries hollow;
    for (qint64 sum = 0; sum <= kMaxFontArchiveBytes; sum += kMaxFontEntryBytes)
        hollow.push_back(E::file("l" + QByteArray::number(sum) + ".ttf", "x").declaring(quint32(kMaxFontEntryBytes)));
    QTest::newRow("entries together declare more than an archive may hold") << hollow << 10000;
    // Each entry honest and within its own limit: only the total is too much.
    ZipEntries honest;
    for (int i = 0; i < 5; ++i)
        honest.push_back(E::zeros_file("h" + QByteArray::number(i) + ".ttf", qint64(60) << 20));
    QTest::newRow("honest entries that together hold more than an archive may") << honest << 10000;
    QTest::newRow("compressed size claimed near 2 GiB")
        << ZipEntries{E::file("a.ttf", "font", true).claiming(0x7ffffff0)} << 10000;
    QTest::newRow("compressed size claimed near 4 GiB, stored")
        << ZipEntries{E::file("a.ttf", "font").claiming(0xfffffff0u)} << 10000;
    QTest::newRow("name longer than a path may be")
        << ZipEntries{E::file(QByteArray(kMaxFontNameBytes + 1, 'n'), "x")} << 10000;
    QTest::newRow("link target longer than a path may be")
        << ZipEntries{E::link(".fonts/l", QByteArray("./").repeated(kMaxFontNameBytes / 2 + 1))} << 10000;
    ZipEntries crowd;
    for (int i = 0; i <= kMaxFontArchiveEntries; ++i)
        crowd.push_back(E::file("n" + QByteArray::number(i) + ".ttf", "x"));
    QTest::newRow("more entries than an archive may hold") << crowd << 0;
}

void FontsTest::oversized_archive_is_refused_whole()
{
    QFETCH(ZipEntries, bad);
    QFETCH(int, cpu_budget_ms);
    ZipEntries entries{E::folder(".fonts/"), E::file(".fonts/good.ttf", "good")};
    entries.insert(entries.end(), bad.begin(), bad.end());
    entries.push_back(E::file("later.txt", "later"));
    const QString zip = make_zip("big.zip", entries);
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    // CPU time, not wall time: a loaded machine must not fail the test.
    const qint64 cpu_before = cpu_ms();
    QCOMPARE(unpack(zip), kFailureLine + "\n");
    const qint64 cpu_spent = cpu_ms() - cpu_before;
    if (cpu_budget_ms > 0)
        QVERIFY2(cpu_spent < cpu_budget_ms, qPrintable(QStringLiteral("%1 ms").arg(cpu_spent)));
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::huge_central_directory_is_refused_unread_data()
{
    QTest::addColumn<int>("copies");            // of the one entry's central record
    QTest::addColumn<qint64>("declared");       // -1: as many as there are
    QTest::addColumn<bool>("zip64");
    QTest::addColumn<qint64>("gap");            // bytes no entry holds, before the central directory

    QTest::newRow("two million records behind a zip64 end record") << 2000000 << qint64(-1) << true << qint64(0);
    QTest::newRow("one record more than entries allowed") << kMaxFontArchiveEntries + 1 << qint64(-1) << false
                                                           << qint64(0);
    QTest::newRow("an end record that declares one entry too many") << 1 << qint64(kMaxFontArchiveEntries + 1)
                                                                    << true << qint64(0);
    // libarchive reads every record up to the end record, whatever it says.
    QTest::newRow("two million records, one declared") << 2000000 << qint64(1) << false << qint64(0);
    // Its one entry is fine; the rest of the file is what no font set needs.
    QTest::newRow("a file larger than an archive may be") << 1 << qint64(-1) << false << kMaxFontArchiveFileBytes;
}

void FontsTest::huge_central_directory_is_refused_unread()
{
    QFETCH(int, copies);
    QFETCH(qint64, declared);
    QFETCH(bool, zip64);
    QFETCH(qint64, gap);

    ZipEnd end;
    end.central_copies = copies;
    end.zip64 = zip64;
    end.gap = gap;
    if (declared >= 0)
        end.declared_entries = quint64(declared);
    // One honest entry: only its central directory, or the file, is too much.
    const QString zip = make_zip("directory.zip", {E::file("a.ttf", "font")}, end);
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    QVERIFY(reset_memory_peak());
    const qint64 resident = status_kib("VmRSS");
    const qint64 cpu_before = cpu_ms();
    QCOMPARE(unpack(zip), kFailureLine + "\n");
    const qint64 cpu_spent = cpu_ms() - cpu_before;
    const qint64 growth_kb = status_kib("VmHWM") - resident;
    QVERIFY2(cpu_spent < 2000, qPrintable(QStringLiteral("%1 ms").arg(cpu_spent)));
    QVERIFY2(growth_kb < 32 * 1024, qPrintable(QStringLiteral("%1 kB").arg(growth_kb)));
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
    QFile::remove(zip);
}

void FontsTest::large_entry_streams_in_bounded_memory()
{
    // Just under the limit: whole in one array it would cost as much again.
    const qint64 size = kMaxFontEntryBytes - 1;
    const QString zip = make_zip("large.zip", {E::folder(".fonts/"), E::zeros_file(".fonts/large.ttf", size)});
    QVERIFY(!zip.isEmpty());

    QVERIFY(reset_memory_peak());
    const qint64 resident = status_kib("VmRSS");
    QVERIFY(resident > 0);

    QCOMPARE(unpack(zip), QString());
    const qint64 growth_kb = status_kib("VmHWM") - resident;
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
    QTest::addColumn<ZipEntry>("damaged");

    QByteArray font;
    for (int i = 0; i < 400; ++i)
        font += "glyph " + QByteArray::number(i * 7919 % 1000) + " ";
    const ZipEntry deflated = E::file(".fonts/A.ttf", font, true);
    const ZipEntry stored = E::file(".fonts/A.ttf", font);
    QTest::newRow("corrupt deflate data") << deflated.corrupted();
    QTest::newRow("CRC mismatch, deflated") << deflated.with_crc_xor(1);
    QTest::newRow("CRC mismatch, stored") << stored.with_crc_xor(0x80000000u);
    QTest::newRow("declared shorter than the data, stored") << stored.declaring(100).claiming(100);
    QTest::newRow("declared longer than the data, deflated") << deflated.declaring(quint32(font.size() + 1));
    QTest::newRow("compressed data cut short") << deflated.claiming(20);
}

void FontsTest::damaged_entry_never_replaces_installed_file()
{
    QFETCH(ZipEntry, damaged);
    QVERIFY(QDir().mkpath(home + "/.fonts"));
    QVERIFY(TempHome::write_file(home + "/.fonts/A.ttf", "installed font"));
    const QString zip = make_zip("damaged.zip", {E::folder(".fonts/"), E::file(".fonts/B.ttf", "other"),
                                                 damaged, E::file("later.txt", "later")});
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(TempHome::read_file(home + "/.fonts/A.ttf"), QByteArray("installed font"));
    QCOMPARE(snapshot(), before);
    QVERIFY(!fc_cache_ran());
}

void FontsTest::archive_kept_unless_the_home_folder_failed_data()
{
    QTest::addColumn<ZipEntries>("entries");
    QTest::addColumn<QString>("existing");      // left by an earlier version: a file, or a folder ("/")
    QTest::addColumn<bool>("read_only_fonts");  // the fonts folder cannot be written
    QTest::addColumn<bool>("unpacked");
    QTest::addColumn<bool>("kept");

    const ZipEntries good{E::folder(".fonts/"), E::file(".fonts/a.ttf", "font")};
    QTest::newRow("unpacked") << good << "" << false << true << true;
    QTest::newRow("a damaged entry") << ZipEntries{E::file(".fonts/a.ttf", "font", true).with_crc_xor(1)} << ""
                                     << false << false << true;
    QTest::newRow("an escape") << ZipEntries{E::file("../a.ttf", "font")} << "" << false << false << true;
    QTest::newRow("over a limit") << ZipEntries{E::zeros_file(".fonts/a.ttf", kMaxFontEntryBytes + 1)} << ""
                                  << false << false << true;
    // What the archive asks and this home cannot hold as the archive
    // stands: trying again cannot go otherwise.
    const QByteArray long_part(256, 'n');
    QTest::newRow("a file name longer than a name may be")
        << ZipEntries{E::folder(".fonts/"), E::file(".fonts/" + long_part + ".ttf", "font")} << "" << false << false
        << true;
    QTest::newRow("a folder name longer than a name may be")
        << ZipEntries{E::folder(".fonts/" + long_part + "/"), E::file(".fonts/" + long_part + "/a.ttf", "font")} << ""
        << false << false << true;
    QTest::newRow("a link name longer than a name may be")
        << ZipEntries{E::folder(".fonts/"), E::link(".fonts/" + long_part, "a.ttf")} << "" << false << false << true;
    QTest::newRow("a folder where an earlier version put a file")
        << ZipEntries{E::folder(".fonts/x/"), E::file(".fonts/x/y.ttf", "font")} << ".fonts/x" << false << false
        << true;
    QTest::newRow("a file where an earlier version put a folder")
        << ZipEntries{E::folder(".fonts/"), E::file(".fonts/x", "font")} << ".fonts/x/" << false << false << true;
    QTest::newRow("a link in a folder where a file stands")
        << ZipEntries{E::link(".fonts/x/l.ttf", "../a.ttf")} << ".fonts/x" << false << false << true;
    QTest::newRow("a FIFO where the file goes")
        << ZipEntries{E::folder(".fonts/"), E::file(".fonts/x", "font")} << ".fonts/x|" << false << false << true;
    // A later run, with the folder writable again, can do it.
    QTest::newRow("a fonts folder that cannot be written") << good << "" << true << false << false;
}

// Whether the archive is fetched again is decided by its hash alone: one
// that the home folder could not take goes, so that a later run fetches
// and unpacks it again; one refused for what it holds stays, so that it is
// not fetched and refused at every run.
void FontsTest::archive_kept_unless_the_home_folder_failed()
{
    QFETCH(ZipEntries, entries);
    QFETCH(QString, existing);
    QFETCH(bool, read_only_fonts);
    QFETCH(bool, unpacked);
    QFETCH(bool, kept);

    const QString zip = make_zip("kept.zip", entries);
    QVERIFY(!zip.isEmpty());
    QVERIFY(QDir().mkpath(home + "/.fonts"));
    if (existing.endsWith('/')) {
        QVERIFY(QDir().mkpath(home + "/" + existing));
        QVERIFY(TempHome::write_file(home + "/" + existing + "y.ttf", "old"));
    } else if (existing.endsWith('|')) {
        QCOMPARE(::mkfifo(native(home + "/" + existing.chopped(1)).constData(), 0644), 0);
    } else if (!existing.isEmpty()) {
        QVERIFY(TempHome::write_file(home + "/" + existing, "old"));
    }
    if (read_only_fonts)
        QCOMPARE(::chmod(native(home + "/.fonts").constData(), 0555), 0);
    QString log;
    {
        OrdinaryFileAccess ordinary;
        log = unpack(zip);
    }
    ::chmod(native(home + "/.fonts").constData(), 0755);

    QCOMPARE(log, unpacked ? QString() : kFailureLine + "\n");
    QCOMPARE(fc_cache_ran(), unpacked);
    QCOMPARE(QFileInfo::exists(zip), kept);
}

// What an unpack killed while it wrote left beside the fonts goes at the
// next unpack into that folder, a link not followed; what a live run is
// writing stays.
void FontsTest::stale_temporary_files_are_removed()
{
    QVERIFY(QDir().mkpath(home + "/.fonts"));
    QVERIFY(QDir().mkpath(home + "/.fonts/aliases"));
    const QString stale = home + "/.fonts/.pelmrun.0123456789abcdef.part";
    const QString stale_link = home + "/.fonts/.pelmrun.0123456789abcde0.part";
    // In a folder the archive only makes links in.
    const QString stale_alias = home + "/.fonts/aliases/.pelmrun.0123456789abcde1.part";
    const QString live = home + "/.fonts/.pelmrun.fedcba9876543210.part";
    const QString other = home + "/.fonts/.pelmrun-kept.part";
    QVERIFY(TempHome::write_file(stale, QByteArray(1000, 'p')));
    QVERIFY(QFile::link("a.ttf", stale_link));
    QVERIFY(QFile::link("../a.ttf", stale_alias));
    QVERIFY(TempHome::write_file(live, QByteArray(1000, 'p')));
    QVERIFY(TempHome::write_file(other, "not ours"));
    const int lock = ::open(native(live).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(lock >= 0);
    QCOMPARE(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const QString zip = make_zip("fonts.zip", {E::folder(".fonts/"), E::file(".fonts/a.ttf", "font"),
                                               E::link(".fonts/aliases/a.ttf", "../a.ttf")});
    QVERIFY(!zip.isEmpty());

    const QString log = unpack(zip);
    ::close(lock);

    QCOMPARE(log, QString());
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(!QFileInfo(stale_link).isSymLink());
    QVERIFY(!QFileInfo(stale_alias).isSymLink());
    QVERIFY(QFileInfo::exists(live));
    QVERIFY(QFileInfo::exists(other));
    QCOMPARE(TempHome::read_file(home + "/.fonts/a.ttf"), QByteArray("font"));
    QCOMPARE(TempHome::read_file(home + "/.fonts/aliases/a.ttf"), QByteArray("font"));
}

// Two copies of the program unpack one archive into one home at once, both
// making the same folders and links: what the other made first is what
// this one meant to make.
void FontsTest::unpacks_at_the_same_time()
{
    ZipEntries entries{E::folder(".fonts/"), E::file(".fonts/a.ttf", "font")};
    for (int i = 0; i < 200; ++i) {
        entries.push_back(E::folder(".fonts/d" + QByteArray::number(i) + "/"));
        entries.push_back(E::link(".fonts/l" + QByteArray::number(i), "a.ttf"));
    }
    const QString zip = make_zip("twice.zip", entries);
    QVERIFY(!zip.isEmpty());

    for (int round = 0; round < 10; ++round) {
        QVERIFY(QDir(home + "/.fonts").removeRecursively());
        FontArchive second_archive(home, temp.install());
        FontArchive::Outcome second_outcome = FontArchive::Outcome::NotWritten;
        std::thread second([&] { second_outcome = second_archive.unpack(zip); });
        FontArchive archive(home, temp.install());
        const FontArchive::Outcome outcome = archive.unpack(zip);
        second.join();
        QVERIFY2(outcome == FontArchive::Outcome::Unpacked, qPrintable(archive.error()));
        QVERIFY2(second_outcome == FontArchive::Outcome::Unpacked, qPrintable(second_archive.error()));
    }
    QCOMPARE(QFile::symLinkTarget(home + "/.fonts/l199"), home + "/.fonts/a.ttf");
    QCOMPARE(QDir(home + "/.fonts").entryList({".pelmrun.*"}, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList());
}

void FontsTest::permissions_never_loosened_data()
{
    QTest::addColumn<ZipEntries>("entries");
    QTest::addColumn<QString>("existing");   // made first, relative to home; "." is home; a final "/" a folder
    QTest::addColumn<int>("existing_mode");
    QTest::addColumn<bool>("open_umask");    // unpack under umask 0
    QTest::addColumn<QString>("checked");    // relative to home
    QTest::addColumn<int>("mode");

    QTest::newRow("./ with 0777 keeps home's mode") << ZipEntries{E::folder("./", 0777)} << "." << 0750 << false
                                                    << "." << 0750;
    QTest::newRow("existing .ssh/ keeps its mode") << ZipEntries{E::folder(".ssh/", 0777)} << ".ssh/" << 0700
                                                   << false << ".ssh" << 0700;
    QTest::newRow("existing folder keeps a narrower mode than the entry's")
        << ZipEntries{E::folder(".fonts/", 0755), E::file(".fonts/a.ttf", "a")} << ".fonts/" << 0700 << false
        << ".fonts" << 0700;
    QTest::newRow("new folder from a 0777 entry") << ZipEntries{E::folder(".fonts/", 0777)} << "" << 0 << false
                                                  << ".fonts" << 0755;
    // Its owner can still write the fonts into it, and remove them later;
    // group and others keep what the entry gives them.
    QTest::newRow("new folder from a 0500 entry")
        << ZipEntries{E::folder(".fonts/ro/", 0500), E::file(".fonts/ro/a.ttf", "a")} << "" << 0 << false
        << ".fonts/ro" << 0700;
    QTest::newRow("new folder from a 0000 entry")
        << ZipEntries{E::folder(".fonts/ro/", 0000), E::file(".fonts/ro/a.ttf", "a")} << "" << 0 << false
        << ".fonts/ro" << 0700;
    QTest::newRow("new folder from a 0550 entry")
        << ZipEntries{E::folder(".fonts/ro/", 0550), E::file(".fonts/ro/a.ttf", "a")} << "" << 0 << false
        << ".fonts/ro" << 0750;
    QTest::newRow("new folder named after its child")
        << ZipEntries{E::folder("d/sub/", 0700), E::folder("d/", 0750)} << "" << 0 << false << "d" << 0750;
    QTest::newRow("missing parents of a folder, open umask") << ZipEntries{E::folder("deep/er/", 0755)} << "" << 0
                                                             << true << "deep" << 0755;
    QTest::newRow("missing holder of a link, open umask") << ZipEntries{E::link("lk/l", "x")} << "" << 0 << true
                                                          << "lk" << 0755;
    QTest::newRow("a folder entry that holds a link keeps its mode")
        << ZipEntries{E::folder(".fonts/"), E::folder(".fonts/private/", 0700), E::file(".fonts/private/a.ttf", "a"),
                      E::link(".fonts/private/b.ttf", "a.ttf")}
        << "" << 0 << false << ".fonts/private" << 0700;
    QTest::newRow("new file from a 0666 entry") << ZipEntries{E::file("a.ttf", "a", false, 0666)} << "" << 0
                                                << false << "a.ttf" << 0644;
    QTest::newRow("new file from a 0664 entry, open umask")
        << ZipEntries{E::file("a.ttf", "a", true, 0664)} << "" << 0 << true << "a.ttf" << 0644;
    QTest::newRow("set-user-id dropped") << ZipEntries{E::file("a.ttf", "a", false, 04755)} << "" << 0 << false
                                         << "a.ttf" << 0755;
    QTest::newRow("existing file keeps its mode") << ZipEntries{E::file("a.ttf", "new", false, 0644)} << "a.ttf"
                                                  << 0600 << false << "a.ttf" << 0600;
}

void FontsTest::permissions_never_loosened()
{
    QFETCH(ZipEntries, entries);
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
        QCOMPARE(::chmod(native(home + "/" + existing).constData(), mode_t(existing_mode)), 0);
    const QString zip = make_zip("modes.zip", entries);
    QVERIFY(!zip.isEmpty());

    const mode_t old_umask = ::umask(open_umask ? 0 : 022);
    QString log;
    {
        OrdinaryFileAccess ordinary;
        log = unpack(zip);
    }
    ::umask(old_umask);
    const int got = mode_of(home + "/" + checked);
    ::chmod(native(home).constData(), mode_t(home_mode));

    QCOMPARE(log, QString());
    QCOMPARE(QString::number(got, 8), QString::number(mode, 8));
}

void FontsTest::install_folder_is_refused_data()
{
    QTest::addColumn<QString>("link");        // made in home before unpacking, when not empty
    QTest::addColumn<QString>("link_target");
    QTest::addColumn<ZipEntries>("entries");

    QTest::newRow("file onto the product") << "" << "" << ZipEntries{E::file("pelmora/pelmora", "evil", false, 0755)};
    QTest::newRow("file onto the product, via ./")
        << "" << "" << ZipEntries{E::file("./pelmora/./pelmora", "evil", true, 0755)};
    QTest::newRow("new file in the install folder") << "" << "" << ZipEntries{E::file("pelmora/new.so", "evil")};
    QTest::newRow("the install folder as a folder entry") << "" << "" << ZipEntries{E::folder("pelmora/", 0777)};
    QTest::newRow("folder below the install folder") << "" << "" << ZipEntries{E::folder("pelmora/sub/")};
    QTest::newRow("link inside the install folder") << "" << "" << ZipEntries{E::link("pelmora/l", "../x")};
    QTest::newRow("link made to the install folder, file through it")
        << "" << "" << ZipEntries{E::link("p", "pelmora"), E::file("p/pelmora", "evil", false, 0755)};
    QTest::newRow("file through an existing link to the install folder")
        << "prod" << home + "/pelmora" << ZipEntries{E::file("prod/pelmora", "evil", false, 0755)};
}

void FontsTest::install_folder_is_refused()
{
    QFETCH(QString, link);
    QFETCH(QString, link_target);
    QFETCH(ZipEntries, entries);

    const QString product = home + "/pelmora/pelmora";
    QVERIFY(TempHome::write_file(product, "the product"));
    QCOMPARE(::chmod(native(product).constData(), 0755), 0);
    if (!link.isEmpty())
        QVERIFY(QFile::link(link_target, home + "/" + link));
    ZipEntries all{E::file("first.txt", "first")};
    all.insert(all.end(), entries.begin(), entries.end());
    const QString zip = make_zip("install.zip", all);
    QVERIFY(!zip.isEmpty());
    const QStringList before = snapshot();
    const QStringList install_before = QDir(home + "/pelmora").entryList(QDir::AllEntries | QDir::Hidden);
    const int install_mode = mode_of(home + "/pelmora");

    QCOMPARE(unpack(zip), kFailureLine + "\n");
    QCOMPARE(TempHome::read_file(product), QByteArray("the product"));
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
    // Marked as UTF-8 in the headers, as zip tools write such names.
    const QString name = QStringLiteral(".fonts/Шрифт №1.ttf");
    const QString zip = make_zip("names.zip", {E::folder(".fonts/"), E::file(name.toUtf8(), "font")});
    QVERIFY(!zip.isEmpty());

    const QByteArray old_ctype = std::setlocale(LC_CTYPE, nullptr);
    if (!ctype.isEmpty())
        QVERIFY(std::setlocale(LC_CTYPE, ctype.constData()));
    const QString log = unpack(zip);
    std::setlocale(LC_CTYPE, old_ctype.constData());

    QCOMPARE(log, QString());
    QCOMPARE(TempHome::read_file(home + "/" + name), QByteArray("font"));
}

namespace {

// Set by main: the process has a mount namespace of its own.
bool g_private_mounts = false;

} // namespace

// A disk that fills up is the home folder's fault, not the archive's: the
// unpack stays NotWritten, so that the archive goes and a later run fetches
// it again, and what was there before stays whole.
void FontsTest::disk_full_leaves_the_archive_not_written()
{
    if (!g_private_mounts)
        QSKIP("no private mount namespace (unshare refused) for a small tmpfs");
    const QString fonts = home + "/.fonts";
    QVERIFY(QDir().mkpath(fonts));
    TmpfsMount mount(fonts, 0, "size=256k,mode=0755");
    QVERIFY2(mount.mounted(), qPrintable(QStringLiteral("mounting a tmpfs failed: ") + QString::fromLocal8Bit(std::strerror(errno))));
    QVERIFY(TempHome::write_file(fonts + "/big.ttf", "old font"));
    // Zeros deflate to a few KiB of archive; inflated, they outgrow the disk.
    const QString zip = make_zip("full.zip", {E::folder(".fonts/"), E::zeros_file(".fonts/big.ttf", qint64(1) << 20)});
    QVERIFY(!zip.isEmpty());

    FontArchive archive(home, temp.install());
    QCOMPARE(archive.unpack(zip), FontArchive::Outcome::NotWritten);
    QVERIFY2(archive.error().endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(archive.error()));
    QCOMPARE(TempHome::read_file(fonts + "/big.ttf"), QByteArray("old font"));
    QCOMPARE(QDir(fonts).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"big.ttf"});
}

int main(int argc, char** argv)
{
    // A mount namespace of the test's own, so that its mounts never outlive
    // the process. Only possible while the process has one thread; without
    // the privilege the test that mounts skips.
    g_private_mounts = enter_private_mount_namespace();
    QTEST_MAIN_IMPL(FontsTest)
}
#include "tst_fonts.moc"
