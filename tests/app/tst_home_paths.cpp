/*
 * Tests HomePaths, which resolves paths below a home folder through links already on disk and
 * links planned for an unpack, and refuses those that end outside home or in its install folder.
 * Before each test, init builds a fresh temporary root holding home, home/pelmora, outside and
 * home-evil. Data rows describe disk contents as text, make_on_disk creates them, and paths_in
 * builds the HomePaths under test. Other cases cover judging link targets, the ceiling on lookup
 * work, and how a later planned link changes paths that were already resolved.
 */
#include "tests/common/temp_home.h"
#include "app/home_paths.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <string>

// Where paths below home lead, with links on disk and links an unpack is
// about to make, and what may be written there.
class HomePathsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    // Each _data slot fills the rows that Qt runs through the slot of the same name, one row at a
    // time.
    void destinations_data();
    void destinations();
    void link_targets_data();
    void link_targets();
    void lookups_are_bounded();
    void deep_folders_are_walked_once();
    void planned_link_turns_what_was_resolved_data();
    void planned_link_turns_what_was_resolved();

private:
    // "name -> target" links made in home (ROOT: the test root), "name/"
    // folders.
    void make_on_disk(const QStringList& items);
    // Paths below `folder` as home, with its install folder.
    static HomePaths paths_in(const QString& folder)
    {
        // Home is passed without a trailing slash and the install folder with one, both in the
        // local file name encoding.
        return HomePaths(QFile::encodeName(folder).toStdString(), QFile::encodeName(folder + "/pelmora/").toStdString());
    }
    // Builds an absolute encoded path under home for plan_link and resolve; destination instead
    // takes a path relative to home.
    std::string abs(const QString& relative) const { return QFile::encodeName(home + "/" + relative).toStdString(); }
    QByteArray with_root(const QString& text) const
    {
        // Works on a copy because QString::replace changes the string in place. "ROOT/outside"
        // becomes an absolute path, while relative targets stay relative.
        return QFile::encodeName(QString(text).replace("ROOT", root));
    }

    // Kept in a unique_ptr so init can swap in a new folder; dropping the old QTemporaryDir
    // deletes it by default.
    std::unique_ptr<QTemporaryDir> dir;
    QString root;
    QString home;
};

void HomePathsTest::init()
{
    // Qt calls init before every test function and every data row, so no links or folders carry
    // over between cases.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    root = dir->path();
    home = root + "/home";
    QVERIFY(QDir().mkpath(home + "/pelmora"));
    QVERIFY(QDir().mkpath(root + "/outside"));
    // Gives the row "a sibling named like home" a real folder whose name starts with home's path.
    QVERIFY(QDir().mkpath(root + "/home-evil"));
}

void HomePathsTest::make_on_disk(const QStringList& items)
{
    for (const QString& item : items) {
        // A trailing slash means a folder; mkpath also creates parents, as in
        // ".local/share/fonts/".
        if (item.endsWith('/')) {
            QVERIFY(QDir().mkpath(home + "/" + item));
            continue;
        }
        const QStringList parts = item.split(" -> ");
        QCOMPARE(parts.size(), 2);
        // The link name is relative to home. The target is written as given, so a relative target
        // such as "sub" is read from the link's own folder, and it may not exist.
        QVERIFY(QFile::link(QFile::decodeName(with_root(parts[1])), home + "/" + parts[0]));
    }
}

void HomePathsTest::destinations_data()
{
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<QStringList>("planned");  // links the unpack will make, "name -> target"
    QTest::addColumn<QString>("path");         // relative to home
    QTest::addColumn<QString>("lands");        // relative to the test root; empty: refused

    QStringList chain40;
    QStringList chain41;
    for (int i = 1; i <= 41; ++i) {
        const QString next = QStringLiteral("c%1").arg(i + 1);
        if (i < 40)
            chain40 << QStringLiteral("c%1 -> %2").arg(i).arg(next);
        chain41 << QStringLiteral("c%1 -> %2").arg(i).arg(i < 41 ? next : QStringLiteral("sub"));
    }
    chain40 << "c40 -> sub";

    // An empty "lands" column means destination must return false.
    QTest::newRow("plain name") << QStringList() << QStringList() << "a/b" << "home/a/b";
    QTest::newRow("parent step inside") << QStringList() << QStringList() << "a/../b" << "home/b";
    QTest::newRow("parent step out") << QStringList() << QStringList() << "../x" << "";
    QTest::newRow("a sibling named like home") << QStringList() << QStringList() << "../home-evil/x" << "";
    QTest::newRow("home itself") << QStringList() << QStringList() << "." << "home";
    // home/pelmora is refused even though it lies below home.
    QTest::newRow("the install folder") << QStringList() << QStringList() << "pelmora/x" << "";
    QTest::newRow("a link on disk inside home") << QStringList{"l -> sub"} << QStringList() << "l/f" << "home/sub/f";
    QTest::newRow("a link on disk leading out") << QStringList{"l -> ROOT/outside"} << QStringList() << "l/f" << "";
    // The link points at a missing name, but it is still followed and ends in outside, so it is
    // refused.
    QTest::newRow("a dangling last link is followed")
        << QStringList{"d -> ROOT/outside/new"} << QStringList() << "d" << "";
    QTest::newRow("a link on disk into the install folder") << QStringList{"p -> pelmora"} << QStringList() << "p/x"
                                                           << "";
    // ".." is applied to deep/a, where l leads, giving home/deep/x and not home/x.
    QTest::newRow("a parent step after a link is taken from where it leads")
        << QStringList{"deep/a/", "l -> deep/a"} << QStringList() << "l/../x" << "home/deep/x";
    // q is not on disk, but planned as ".", q/../x reaches root/x, above home.
    QTest::newRow("a planned link counts as made") << QStringList() << QStringList{"q -> ."} << "q/../x" << "";
    QTest::newRow("a planned link replaces one on disk")
        << QStringList{"l -> ROOT/outside"} << QStringList{"l -> sub"} << "l/f" << "home/sub/f";
    QTest::newRow("a loop of links") << QStringList{"a -> b", "b -> a"} << QStringList() << "a/x" << "";
    // sub is never created; a missing final folder still counts as a destination.
    QTest::newRow("forty links in a row") << chain40 << QStringList() << "c1/f" << "home/sub/f";
    QTest::newRow("forty-one links in a row") << chain41 << QStringList() << "c1/f" << "";
}

void HomePathsTest::destinations()
{
    QFETCH(QStringList, disk);
    QFETCH(QStringList, planned);
    QFETCH(QString, path);
    QFETCH(QString, lands);
    make_on_disk(disk);

    HomePaths paths = paths_in(home);
    QVERIFY(paths.valid());
    for (const QString& item : planned) {
        const QStringList parts = item.split(" -> ");
        // Link names are absolute, and targets keep ROOT substituted but otherwise stay as
        // written.
        paths.plan_link(abs(parts[0]), with_root(parts[1]).toStdString());
    }
    std::string real;
    // The real path is written to `real` only on success, so it is compared only when landed is
    // true.
    const bool landed = paths.destination(QFile::encodeName(path).toStdString(), &real);
    QCOMPARE(landed, !lands.isEmpty());
    if (landed)
        QCOMPARE(QFile::decodeName(QByteArray::fromStdString(real)), root + "/" + lands);
}

void HomePathsTest::link_targets_data()
{
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<QString>("holder");  // relative to home
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("leads_well");

    QTest::newRow("a sibling") << QStringList() << ".fonts" << "a.ttf" << true;
    QTest::newRow("up and down again inside home") << QStringList() << ".fonts/sub" << "../a.ttf" << true;
    QTest::newRow("absolute inside home") << QStringList{".fonts/"} << ".fonts" << "HOME/.fonts/a.ttf" << true;
    QTest::newRow("through folders on disk") << QStringList{".fonts/", ".local/share/fonts/"} << ".fonts"
                                             << "../.local/share/fonts/x.ttf" << true;
    QTest::newRow("a parent step after folders only") << QStringList{".fonts/sub/"} << ".fonts" << "sub/../a.ttf"
                                                      << true;
    // What a missing name or a link leads to changes once a later archive
    // makes or replaces it: a parent step after one could then climb
    // anywhere, while steps down stay below wherever it comes to lead.
    QTest::newRow("a missing name before a parent step") << QStringList{".fonts/"} << ".fonts" << "n/../a.ttf"
                                                         << false;
    QTest::newRow("a missing name in the middle, then a parent step")
        << QStringList{".fonts/sub/"} << ".fonts" << "sub/n/../a.ttf" << false;
    QTest::newRow("a link on disk before a parent step")
        << QStringList{".fonts/", "sub/", ".fonts/l -> ../sub"} << ".fonts" << "l/../a.ttf" << false;
    QTest::newRow("a link on disk in the middle, then a parent step")
        << QStringList{".fonts/sub/", "other/", ".fonts/sub/l -> ../../other"} << ".fonts" << "sub/l/../a.ttf"
        << false;
    QTest::newRow("a link on disk in the middle, parent steps further on")
        << QStringList{".fonts/sub/", "other/x/", ".fonts/sub/l -> ../../other"} << ".fonts"
        << "sub/l/x/../../a.ttf" << false;
    QTest::newRow("a missing name before the last step") << QStringList{".fonts/"} << ".fonts" << "n/a.ttf" << true;
    QTest::newRow("a missing name in the middle") << QStringList{".fonts/sub/"} << ".fonts" << "sub/n/a.ttf" << true;
    QTest::newRow("a link on disk before the last step")
        << QStringList{".fonts/", "sub/", ".fonts/l -> ../sub"} << ".fonts" << "l/a.ttf" << true;
    QTest::newRow("a link on disk in the middle")
        << QStringList{".fonts/sub/", "other/", ".fonts/sub/l -> ../../other"} << ".fonts" << "sub/l/a.ttf" << true;
    // Three ".." steps from .local/share/fonts reach home, and then .fonts, a link to myfonts.
    // With no ".." after the link, D.ttf stays below myfonts.
    QTest::newRow("the user's linked fonts folder")
        << QStringList{".local/share/fonts/", "myfonts/", ".fonts -> myfonts"} << ".local/share/fonts"
        << "../../../.fonts/D.ttf" << true;
    QTest::newRow("a link on disk as the last step") << QStringList{".fonts/", "sub/", ".fonts/l -> ../sub"}
                                                     << ".fonts" << "l" << true;
    // A link through this one reaches what lies below its end: never home
    // itself, which holds the install folder.
    QTest::newRow("home itself") << QStringList{".fonts/"} << ".fonts" << ".." << false;
    QTest::newRow("home itself, through a folder") << QStringList{"sub/"} << "." << "sub/.." << false;
    QTest::newRow("home itself, absolute") << QStringList() << "." << "HOME" << false;
    QTest::newRow("home itself, through a link on disk") << QStringList{".fonts/", "up -> ."} << ".fonts"
                                                          << "../up" << false;
    QTest::newRow("above home") << QStringList() << ".fonts" << "../../outside" << false;
    QTest::newRow("absolute outside") << QStringList() << ".fonts" << "ROOT/outside" << false;
    // Holder "." puts pelmora/pelmora inside home/pelmora.
    QTest::newRow("into the install folder") << QStringList() << "." << "pelmora/pelmora" << false;
    QTest::newRow("reads as inside, a link on disk leads it out")
        << QStringList{"x -> ."} << "x" << "../y" << false;
    // A tool that takes ".." as text would leave home.
    QTest::newRow("reads as leaving home, though the links lead back")
        << QStringList{"deep/a/b/", "l -> deep/a/b"} << "l" << "../../x" << false;
}

void HomePathsTest::link_targets()
{
    QFETCH(QStringList, disk);
    QFETCH(QString, holder);
    QFETCH(QString, target);
    QFETCH(bool, leads_well);
    make_on_disk(disk);

    HomePaths paths = paths_in(home);
    QVERIFY(paths.valid());
    std::string holder_real;
    // The holder is resolved first, because link_leads_well takes both its written path and its
    // real path.
    QVERIFY(paths.resolve(abs(holder), &holder_real));
    const std::string resolved_target = with_root(QString(target).replace("HOME", home)).toStdString();
    QCOMPARE(paths.link_leads_well(abs(holder), holder_real, resolved_target), leads_well);
}

// Links that wind through ".." make every path through them cost a walk
// through all of them; the work for one archive has a ceiling, after which
// nothing resolves.
void HomePathsTest::lookups_are_bounded()
{
    HomePaths paths = paths_in(home);
    QVERIFY(paths.valid());
    QVERIFY(QDir().mkpath(home + "/d"));
    for (int i = 0; i < 40; ++i) {
        // Links l0 to l38 each point at the next link, and l39 points at .fonts. Each target first
        // runs 800 "d/../" pairs, 4000 characters, which cancel out inside home.
        const std::string next = i + 1 < 40 ? "l" + std::to_string(i + 1) : std::string(".fonts");
        std::string target;
        for (int k = 0; k < 800; ++k)
            target += "d/../";
        paths.plan_link(abs(QStringLiteral("l%1").arg(i)), target + next);
    }
    std::string real;
    // A single walk through all 40 links still fits under the ceiling.
    QVERIFY(paths.destination("l0/f.ttf", &real));
    QCOMPARE(QFile::decodeName(QByteArray::fromStdString(real)), home + "/.fonts/f.ttf");

    // A link's target is walked whole each time it is judged.
    int resolved = 1;
    // Each round resolves a new name through l0 until resolve fails or 100000 names are done.
    // exhausted must then be set after fewer than 100 names.
    while (resolved < 100000 && paths.resolve(abs("l0/f" + QString::number(resolved) + ".ttf"), &real))
        ++resolved;
    QVERIFY(paths.exhausted());
    // Each path here looks up about 1.6 MB of path names.
    QVERIFY2(resolved < 100, qPrintable(QString::number(resolved)));
    // Once exhausted, this HomePaths refuses even a plain name with no links.
    QVERIFY(!paths.destination("plain.ttf", &real));
}

// The entries of an honest font set: thousands of names in a few deep
// folders below a long home path. Each folder is walked once, whatever
// number of entries it holds.
void HomePathsTest::deep_folders_are_walked_once()
{
    const QString long_home = root + "/" + QString(130 - root.size() - 1, 'h');
    QCOMPARE(long_home.size(), 130);
    const QString deep = ".fonts/level-1/level-2/level-3/level-4/level-5/level-6/level-7";
    QVERIFY(QDir().mkpath(long_home + "/" + deep));
    HomePaths paths = paths_in(long_home);
    QVERIFY(paths.valid());
    std::string real;
    // 20000 entries share one 7-level folder. Each must land at its own real path, and the ceiling
    // must never trip.
    for (int i = 0; i < 2 * 10000; ++i) {
        const QString name = deep + "/font-" + QString::number(i) + ".ttf";
        QVERIFY2(paths.destination(QFile::encodeName(name).toStdString(), &real), qPrintable(name));
        QCOMPARE(QFile::decodeName(QByteArray::fromStdString(real)), long_home + "/" + name);
    }
    QVERIFY(!paths.exhausted());
}

// A link planned after a path was resolved changes where that path leads,
// whether a missing name or a link on disk stood there.
void HomePathsTest::planned_link_turns_what_was_resolved_data()
{
    QTest::addColumn<QStringList>("disk");
    QTest::addColumn<QString>("path");
    // before and after are real paths relative to home, checked before and after the link is
    // planned.
    QTest::addColumn<QString>("before");  // relative to home
    QTest::addColumn<QString>("link");    // planned, "name -> target"
    QTest::addColumn<QString>("after");

    QTest::newRow("a missing name") << QStringList{"sub/"} << "n/f" << "n/f" << "n -> sub" << "sub/f";
    // The planned target ../../sub is read from a/b, so n becomes home/sub and the rest, c/f,
    // follows below it.
    QTest::newRow("a missing name in the middle")
        << QStringList{"a/b/", "sub/"} << "a/b/n/c/f" << "a/b/n/c/f" << "a/b/n -> ../../sub" << "sub/c/f";
    QTest::newRow("a missing last name") << QStringList{"sub/"} << "a/n" << "a/n" << "a/n -> ../sub" << "sub";
    QTest::newRow("a link on disk") << QStringList{"sub/", "other/", "l -> sub"} << "l/f" << "sub/f"
                                    << "l -> other" << "other/f";
    // m's target passes through l, so replacing l moves m's destination as well.
    QTest::newRow("a link on disk on the way") << QStringList{"sub/", "other/", "l -> sub", "m -> l/x"} << "m/f"
                                               << "sub/x/f" << "l -> other" << "other/x/f";
}

void HomePathsTest::planned_link_turns_what_was_resolved()
{
    QFETCH(QStringList, disk);
    QFETCH(QString, path);
    QFETCH(QString, before);
    QFETCH(QString, link);
    QFETCH(QString, after);
    make_on_disk(disk);

    HomePaths paths = paths_in(home);
    QVERIFY(paths.valid());
    std::string real;
    QVERIFY(paths.destination(QFile::encodeName(path).toStdString(), &real));
    QCOMPARE(QFile::decodeName(QByteArray::fromStdString(real)), home + "/" + before);
    // Its folder too, as an unpack resolves the folder of every entry.
    QVERIFY(paths.destination(QFile::encodeName(path.section('/', 0, -2)).toStdString(), &real));
    const QStringList parts = link.split(" -> ");
    paths.plan_link(abs(parts[0]), QFile::encodeName(parts[1]).toStdString());
    QVERIFY(paths.destination(QFile::encodeName(path).toStdString(), &real));
    QCOMPARE(QFile::decodeName(QByteArray::fromStdString(real)), home + "/" + after);
}

QTEST_MAIN(HomePathsTest)
#include "tst_home_paths.moc"
