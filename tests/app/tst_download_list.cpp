/*
 * Checks how PelmRun::build_download_list turns the "Files" list in the run's tree into its
 * downloads table, its total and its file_count, and how escape_file_name escapes server names.
 * Each case writes installed files into the temporary home's install folder, builds the list with
 * fill_list, runs the choice, and compares the sorted table keys, the summed total and each
 * entry's local path with the row. All cases share the one PelmRun instance, so init empties its
 * tree, table and counters first, and cleanup removes installed files by name pattern. OpenCounter
 * watches one installed file through inotify to count how often the choice opens it.
 */
#include "tests/common/fifo_watch.h"
#include "tests/common/sha1_upper.h"
#include "tests/common/temp_home.h"
#include "app/install.h"
#include "app/main_window.h"
#include "app/request_targets.h"
#include "app/pelm_run.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <sys/inotify.h>
#include <unistd.h>

#include <sys/stat.h>

using Entries = QList<QByteArrayList>;
using Installed = QMap<QString, QByteArray>;
// Needed so QTest::addColumn and QFETCH accept these alias types as data columns.
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(Installed)

// The choice of downloads from a file list, and the escaping of server file
// names in download requests.
class DownloadListTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void choice_data();
    void choice();
    void size_data();
    void size();
    void list_node_data();
    void list_node();
    void first_entry_wins();
    void non_regular_installed_data();
    void non_regular_installed();
    void installed_beyond_2gib();
    void repeated_name_hashed_once_data();
    void repeated_name_hashed_once();
    void escape_data();
    void escape();

private:
    // Points at the PelmRun singleton from initTestCase on; state left in it carries from case to
    // case unless init clears it.
    PelmRun* run = nullptr;
    TempHome home;
    QString install_dir;
};

namespace {

// Builds one attribute text: attr("Size", "10") gives "Size=10".
QByteArray attr(const char* name, const QByteArray& value)
{
    return QByteArray(name) + '=' + value;
}

// One list entry per element; each element holds "Name=Value" attribute texts.
void fill_list(CNode& parent, const Entries& entries)
{
    CNodeList& list = parent.child_list();
    for (const QByteArrayList& entry : entries) {
        // Each entry becomes one node, its attributes in the row's order and with the attribute
        // names' case as the row writes them, which the "any case" rows rely on.
        CNode* node = list.append("File");
        for (const QByteArray& text : entry)
            node->attributes.emplace_back(text.toStdString());
    }
}

// Counts the opens of one file from the moment it is made, through inotify:
// what the program does to the file, seen from outside.
class OpenCounter {
public:
    // Only opens after construction are counted, and the file must already exist, or
    // inotify_add_watch fails and valid() is false. IN_NONBLOCK makes read fail with EAGAIN once
    // the queue is drained, which is how opens() knows it has read everything.
    explicit OpenCounter(const QString& path)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // Watching the closes too keeps successive opens from being merged
        // into one event.
        if (fd_ >= 0)
            watch_ = inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // False when inotify_init1 failed, since watch_ then stays -1, or when the watch could not be
    // added.
    bool valid() const { return watch_ >= 0; }
    // Opens since the last call; -1 when the events could not be read.
    int opens()
    {
        // Aligned for inotify_event so the casts into the buffer below are aligned reads.
        alignas(inotify_event) char buffer[64 * 1024];
        int count = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // EAGAIN means the queue is empty and the count is complete; any other error discards
            // the count and gives -1.
            if (n < 0)
                return errno == EAGAIN ? count : -1;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An overflowed queue has dropped events, so no count can be trusted.
                if (event->mask & IN_Q_OVERFLOW)
                    return -1;
                if (event->mask & IN_OPEN)
                    ++count;
                // Each event is its header plus len name bytes; for a watch on a file rather than
                // a folder len is 0, so events sit back to back.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    // Is -1 when inotify_init1 failed; closing a valid descriptor also drops its watch.
    int fd_;
    int watch_ = -1;
};

// Sorted, because the rows list their expected names in byte order, for example "A.dll" before
// "a.dll", whatever order the table iterates in.
QByteArrayList table_keys(const PelmRun& run)
{
    QByteArrayList keys;
    for (const auto& item : run.downloads)
        keys << QByteArray::fromStdString(item.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

// The temporary home must already hold the pelmora install folder; install_dir ends in "/", so
// file names are appended to it directly.
void DownloadListTest::initTestCase()
{
    QVERIFY(home.valid());
    run = &PelmRun::instance();
    install_dir = home.home() + "/pelmora/";
    QVERIFY(QDir(install_dir).exists());
}

// Also called part-way through a case (first_entry_wins, repeated_name_hashed_once) to start a
// second choice from nothing.
void DownloadListTest::init()
{
    run->tree.clear();
    run->downloads.clear();
    run->total = 0;
    run->file_count = 0;
}

// The patterns cover every name the choice rows install; the other cases remove their own files.
void DownloadListTest::cleanup()
{
    // Only the files a case installed; the program copy and its log stay.
    const QStringList names = QDir(install_dir).entryList({"t_*", "client.*", "x.*", "A.*", "a.*"}, QDir::Files);
    for (const QString& name : names)
        QFile::remove(install_dir + name);
}

// Columns: files written to the install folder first, the list entries, the sorted keys expected
// in the table, and the expected total.
void DownloadListTest::choice_data()
{
    QTest::addColumn<Installed>("installed");
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QByteArrayList>("fetched");
    QTest::addColumn<int>("total");

    const QByteArray content = "installed content";
    const QByteArray good = sha1_upper(content);
    const QByteArray other = sha1_upper("something else");
    const Installed none;
    const Installed one{{"t_f.dll", content}};

    // A list entry for a file that is not installed. Options absent, empty or beginning with '0'
    // keeps it mandatory; "1", "x" and " 0" with its leading blank make it optional, so it is not
    // fetched and adds nothing to the total.
    auto missing = [](const QByteArray& options) {
        return Entries{{attr("FileName", "t_f.dll"), attr("Size", "10"), attr("Options", options)}};
    };
    QTest::newRow("missing, no Options: mandatory") << none << Entries{{attr("FileName", "t_f.dll"), attr("Size", "10")}}
                                                    << QByteArrayList{"t_f.dll"} << 10;
    QTest::newRow("missing, empty Options: mandatory") << none << missing("") << QByteArrayList{"t_f.dll"} << 10;
    QTest::newRow("missing, Options 0: mandatory") << none << missing("0") << QByteArrayList{"t_f.dll"} << 10;
    QTest::newRow("missing, Options 0abc: mandatory") << none << missing("0abc") << QByteArrayList{"t_f.dll"} << 10;
    QTest::newRow("missing, Options 1: optional") << none << missing("1") << QByteArrayList{} << 0;
    QTest::newRow("missing, Options x: optional") << none << missing("x") << QByteArrayList{} << 0;
    QTest::newRow("missing, Options blank 0: optional") << none << missing(" 0") << QByteArrayList{} << 0;

    // A null hash leaves out the Hash attribute altogether. The installed file is compared by
    // upper-case SHA-1, so the lower-case row does not match; without a Hash, non-empty content is
    // fetched.
    auto listed = [](const QByteArray& options, const QByteArray& hash) {
        Entries e{{attr("FileName", "t_f.dll"), attr("Size", "7"), attr("Options", options)}};
        if (!hash.isNull())
            e[0] << attr("Hash", hash);
        return e;
    };
    QTest::newRow("installed, same hash: kept") << one << listed("0", good) << QByteArrayList{} << 0;
    QTest::newRow("installed optional, same hash: kept") << one << listed("1", good) << QByteArrayList{} << 0;
    QTest::newRow("installed, other hash: fetched") << one << listed("0", other) << QByteArrayList{"t_f.dll"} << 7;
    QTest::newRow("installed optional, other hash: fetched") << one << listed("1", other) << QByteArrayList{"t_f.dll"} << 7;
    QTest::newRow("installed, hash in lower case: fetched")
        << one << listed("0", good.toLower()) << QByteArrayList{"t_f.dll"} << 7;
    QTest::newRow("installed non-empty, no Hash: fetched") << one << listed("0", QByteArray()) << QByteArrayList{"t_f.dll"} << 7;

    // An empty installed file counts as the empty hash: it matches a missing Hash, but not the
    // real SHA-1 of empty content.
    const Installed empty{{"t_f.dll", QByteArray()}};
    QTest::newRow("installed empty, no Hash: kept") << empty << listed("0", QByteArray()) << QByteArrayList{} << 0;
    QTest::newRow("installed empty, hash of empty content: fetched")
        << empty << listed("0", sha1_upper(QByteArray())) << QByteArrayList{"t_f.dll"} << 7;

    // An installed client.ini is kept whatever the list's hash, yet fetched when missing;
    // "client.INI" is fetched, so that match keeps case. The x.ini.bak row is kept because that
    // name maps to the installed x.ini.
    const Installed ini{{"client.ini", content}};
    QTest::newRow("installed client.ini, other hash: kept")
        << ini << Entries{{attr("FileName", "client.ini"), attr("Hash", other), attr("Size", "3")}} << QByteArrayList{} << 0;
    QTest::newRow("missing client.ini: fetched")
        << none << Entries{{attr("FileName", "client.ini"), attr("Hash", other), attr("Size", "3")}}
        << QByteArrayList{"client.ini"} << 3;
    QTest::newRow("installed client.INI, other hash: fetched")
        << Installed{{"client.INI", content}} << Entries{{attr("FileName", "client.INI"), attr("Hash", other), attr("Size", "3")}}
        << QByteArrayList{"client.INI"} << 3;
    QTest::newRow("server name x.ini.bak is the installed x.ini: kept")
        << Installed{{"x.ini", content}} << Entries{{attr("FileName", "x.ini.bak"), attr("Hash", other), attr("Size", "3")}}
        << QByteArrayList{} << 0;

    // The log this run writes to, under the names that map to it.
    const QByteArray log = QFileInfo(QCoreApplication::applicationFilePath()).baseName().toUtf8() + ".log";
    // The log name is the test binary's base name plus ".log"; both it and "logs/<name>.1" map to
    // the log this run writes, and neither is fetched.
    QTest::newRow("the run's own log, other hash: kept")
        << none << Entries{{attr("FileName", log), attr("Hash", other), attr("Size", "3")}} << QByteArrayList{} << 0;
    QTest::newRow("a name that maps to the run's log: kept")
        << none << Entries{{attr("FileName", "logs/" + log + ".1"), attr("Hash", other), attr("Size", "3")}}
        << QByteArrayList{} << 0;
    QTest::newRow("another log: fetched")
        << Installed{{"t_other.log", content}} << Entries{{attr("FileName", "t_other.log"), attr("Hash", other), attr("Size", "3")}}
        << QByteArrayList{"t_other.log"} << 3;

    // Names that differ only in case make two table entries: 1 + 2 gives a total of 3.
    QTest::newRow("names differing in case: two entries")
        << none << Entries{{attr("FileName", "A.dll"), attr("Size", "1")}, {attr("FileName", "a.dll"), attr("Size", "2")}}
        << QByteArrayList{"A.dll", "a.dll"} << 3;
    // "a/x.dll" and "b/x.dll" both map to the installed x.dll, but each is judged against its own
    // hash, so only the matching one is left out.
    QTest::newRow("names differing in folders: both checked, both fetched")
        << Installed{{"x.dll", content}}
        << Entries{{attr("FileName", "a/x.dll"), attr("Hash", other), attr("Size", "1")},
                   {attr("FileName", "b/x.dll"), attr("Hash", other), attr("Size", "2")}}
        << QByteArrayList{"a/x.dll", "b/x.dll"} << 3;
    QTest::newRow("names differing in folders: one matches")
        << Installed{{"x.dll", content}}
        << Entries{{attr("FileName", "a/x.dll"), attr("Hash", good), attr("Size", "1")},
                   {attr("FileName", "b/x.dll"), attr("Hash", other), attr("Size", "2")}}
        << QByteArrayList{"b/x.dll"} << 2;
    // Without a FileName the entry names the install folder itself: kept when there is no Hash,
    // fetched under the key "" when there is one.
    QTest::newRow("no FileName, no Hash: install folder kept")
        << none << Entries{{attr("Size", "5")}} << QByteArrayList{} << 0;
    QTest::newRow("no FileName, with Hash: fetched under the empty name")
        << none << Entries{{attr("Size", "5"), attr("Hash", other)}} << QByteArrayList{""} << 5;
    QTest::newRow("attribute names in any case: FileName, Size")
        << none << Entries{{attr("filename", "t_f.dll"), attr("SIZE", "9")}} << QByteArrayList{"t_f.dll"} << 9;
    QTest::newRow("attribute names in any case: Options")
        << none << Entries{{attr("FileName", "t_f.dll"), attr("SIZE", "9"), attr("OPTIONS", "1")}} << QByteArrayList{} << 0;
    // 4096 counts whole, 5000 counts a fifth (1000), and -5 counts as it is: 4096 + 1000 - 5 =
    // 5091.
    QTest::newRow("sizes add up")
        << none
        << Entries{{attr("FileName", "t_1"), attr("Size", "4096")}, {attr("FileName", "t_2"), attr("Size", "5000")},
                   {attr("FileName", "t_3"), attr("Size", "-5")}}
        << QByteArrayList{"t_1", "t_2", "t_3"} << 4096 + 1000 - 5;
}

// Writes each installed file in full before the list is filled, so the choice sees the row's
// content exactly.
void DownloadListTest::choice()
{
    QFETCH(Installed, installed);
    QFETCH(Entries, entries);
    QFETCH(QByteArrayList, fetched);
    QFETCH(int, total);

    for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
        QFile file(install_dir + it.key());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(it.value()), qint64(it.value().size()));
    }
    fill_list(run->tree.child("Files"), entries);

    // The return value, file_count and the number of table keys must all agree.
    QCOMPARE(run->build_download_list(), fetched.size());
    QCOMPARE(run->file_count, fetched.size());
    QCOMPARE(table_keys(*run), fetched);
    QCOMPARE(run->total, total);
    // Each table entry repeats its own key and carries local_file_path of that name as its target.
    for (const auto& item : run->downloads) {
        const QString name = QString::fromUtf8(item.first.data(), int(item.first.size()));
        QCOMPARE(item.second.key, item.first);
        QCOMPARE(item.second.local_path, local_file_path(name));
    }
}

// Columns: the Size text, the size the entry keeps, and what it adds to the total.
void DownloadListTest::size_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("total");

    // Sizes up to 4096 count whole; larger ones count a fifth, rounded to nearest: 4097/5 = 819.4
    // gives 819, 4098/5 = 819.6 gives 820.
    QTest::newRow("4096 counts whole") << QByteArray("4096") << 4096 << 4096;
    QTest::newRow("4097 counts a fifth, rounded") << QByteArray("4097") << 4097 << 819;
    QTest::newRow("4098") << QByteArray("4098") << 4098 << 820;
    QTest::newRow("5000") << QByteArray("5000") << 5000 << 1000;
    QTest::newRow("zero") << QByteArray("0") << 0 << 0;
    QTest::newRow("empty") << QByteArray("") << 0 << 0;
    QTest::newRow("no digits") << QByteArray("abc") << 0 << 0;
    // Parsing skips leading blanks and a '+', stops at the first non-digit, and gives 0 for empty
    // text or text with no digits.
    QTest::newRow("digits then letters") << QByteArray("12abc") << 12 << 12;
    QTest::newRow("leading blanks and plus") << QByteArray("  +42") << 42 << 42;
    QTest::newRow("negative lowers the total") << QByteArray("-5") << -5 << -5;
    QTest::newRow("beyond 64 bits") << QByteArray("99999999999999999999") << 0 << 0;
    QTest::newRow("below 64 bits") << QByteArray("-99999999999999999999") << 0 << 0;
    // Values past 64 bits give 0; others keep their low 32 bits, so 2^32 is 0, 2^32 - 1 is -1 and
    // 2^31 is INT_MIN, and negatives count whole.
    QTest::newRow("2^32 keeps its low bits") << QByteArray("4294967296") << 0 << 0;
    QTest::newRow("2^32 - 1 is -1") << QByteArray("4294967295") << -1 << -1;
    QTest::newRow("2^31 is negative") << QByteArray("2147483648") << int(-2147483647 - 1) << int(-2147483647 - 1);
    // 2147483647 / 5 = 429496729.4 rounds to 429496729.
    QTest::newRow("largest int") << QByteArray("2147483647") << 2147483647 << 429496729;
}

void DownloadListTest::size()
{
    QFETCH(QByteArray, text);
    QFETCH(int, size);
    QFETCH(int, total);

    // One entry only, so the total is just this entry's share.
    fill_list(run->tree.child("Files"), Entries{{attr("FileName", "t_size"), attr("Size", text)}});
    QCOMPARE(run->build_download_list(), 1);
    QCOMPARE(run->downloads.at("t_size").size, size);
    QCOMPARE(run->total, total);
}

// The list is found only as a direct child of the root, named "Files" in any case; a Files node
// lower down yields nothing.
void DownloadListTest::list_node_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("count");

    QTest::newRow("Files below the root") << QByteArray("Files") << 1;
    QTest::newRow("files in lower case") << QByteArray("files") << 1;
    QTest::newRow("Files deeper down is not the list") << QByteArray("Reply/Files") << 0;
}

void DownloadListTest::list_node()
{
    QFETCH(QByteArray, path);
    QFETCH(int, count);

    fill_list(run->tree.child(path.toStdString()), Entries{{attr("FileName", "t_node"), attr("Size", "1")}});
    QCOMPARE(run->build_download_list(), count);
    QCOMPARE(int(run->downloads.size()), count);
}

// Two entries under one name: the first is kept whole and the second adds nothing, so the total is
// 1 rather than 3 and the time, hash and size are the first's.
void DownloadListTest::first_entry_wins()
{
    fill_list(run->tree.child("Files"),
              Entries{{attr("FileName", "t_dup"), attr("Size", "1"), attr("Time", "first"), attr("Hash", "H1")},
                      {attr("FileName", "t_dup"), attr("Size", "2"), attr("Time", "second"), attr("Hash", "H2")}});
    QCOMPARE(run->build_download_list(), 1);
    QCOMPARE(run->total, 1);
    const FileEntry& entry = run->downloads.at("t_dup");
    QCOMPARE(entry.time, std::string("first"));
    QCOMPARE(entry.hash, std::string("H1"));
    QCOMPARE(entry.size, 1);

    // An empty Files node: nothing to fetch.
    init();
    // Makes only the Files node, with no entries under it.
    run->tree.child("Files");
    QCOMPARE(run->build_download_list(), 0);
    QVERIFY(run->downloads.empty());
}

void DownloadListTest::non_regular_installed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("with_hash");
    QTest::addColumn<bool>("fetched");

    // Such a file is never read, so it counts as unreadable: the empty hash.
    QTest::newRow("FIFO, list gives a Hash: fetched") << "fifo" << true << true;
    // Without a Hash the empty hash of the unread file matches, so nothing is fetched.
    QTest::newRow("FIFO, no Hash: kept") << "fifo" << false << false;
    QTest::newRow("link to a FIFO, list gives a Hash: fetched") << "link to fifo" << true << true;
    QTest::newRow("folder, list gives a Hash: fetched") << "folder" << true << true;
}

// Makes a FIFO, a link to a FIFO kept outside the install folder, or a folder under the installed
// name, and checks the choice never reads it.
void DownloadListTest::non_regular_installed()
{
    QFETCH(QString, kind);
    QFETCH(bool, with_hash);
    QFETCH(bool, fetched);

    const QString installed = install_dir + "t_special";
    // For the link row the FIFO lies in the home beside the install folder and t_special links to
    // it; otherwise the FIFO is t_special itself.
    const QString fifo = kind == "link to fifo" ? home.file("t_fifo") : installed;
    // Its destructor runs on every return, a failed QVERIFY included, so the FIFO, link or folder
    // never reaches the next case.
    struct Remove {
        QString installed, fifo;
        ~Remove()
        {
            QDir(installed).removeRecursively();
            QFile::remove(installed);
            QFile::remove(fifo);
        }
    } remove{installed, fifo};
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(installed));
    } else {
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        if (fifo != installed)
            QVERIFY(QFile::link(fifo, installed));
    }
    Entries entries{{attr("FileName", "t_special"), attr("Size", "4")}};
    if (with_hash)
        entries[0] << attr("Hash", sha1_upper("data"));
    fill_list(run->tree.child("Files"), entries);

    int count = -1;
    {
        // Must see no reader on the FIFO while the choice runs; its scope ends before the
        // comparisons.
        FifoWatch watch(fifo);
        count = run->build_download_list();
        QVERIFY2(!watch.reader_seen(), "the FIFO was opened for reading");
    }
    QCOMPARE(count, fetched ? 1 : 0);
    QCOMPARE(table_keys(*run), fetched ? QByteArrayList{"t_special"} : QByteArrayList{});
}

// Qt's byte arrays end at 2 GiB; an installed file beyond that must still be
// recognised as up to date, not fetched again at every run.
void DownloadListTest::installed_beyond_2gib()
{
    // 2^31 + 4099 bytes, past what one byte array can hold.
    const qint64 size = (qint64(1) << 31) + 4099;
    const QByteArray head = "head of a sparse file";
    const QByteArray tail = "its last bytes";
    const QString path = install_dir + "t_huge.bin";
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(head), qint64(head.size()));
        // The zeros between cost no disk space.
        QVERIFY(file.resize(size - tail.size()));
        QVERIFY(file.seek(size - tail.size()));
        QCOMPARE(file.write(tail), qint64(tail.size()));
    }
    QCOMPARE(QFileInfo(path).size(), size);

    // The same bytes hashed from memory, straight through OpenSSL (Qt's
    // SHA-1 would take several seconds here).
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> reference(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The context is freed by the unique_ptr's deleter on every return, a failed check included.
    QVERIFY(reference && EVP_DigestInit_ex(reference.get(), EVP_sha1(), nullptr) == 1);
    QVERIFY(EVP_DigestUpdate(reference.get(), head.constData(), size_t(head.size())) == 1);
    const QByteArray zeros(1 << 20, '\0');
    // The zeros between head and tail, fed 1 MiB at a time; the last piece is cut to what is left.
    for (qint64 left = size - head.size() - tail.size(); left > 0; left -= zeros.size())
        QVERIFY(EVP_DigestUpdate(reference.get(), zeros.constData(), size_t(std::min<qint64>(left, zeros.size()))) == 1);
    QVERIFY(EVP_DigestUpdate(reference.get(), tail.constData(), size_t(tail.size())) == 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    QVERIFY(EVP_DigestFinal_ex(reference.get(), digest, &digest_size) == 1);
    // Upper-case hex, the form sha1_upper gives and the choice compares with.
    const QByteArray good = QByteArray(reinterpret_cast<const char*>(digest), int(digest_size)).toHex().toUpper();

    // The second name maps to the same huge file but carries another hash, so exactly one fetch
    // shows the file was really hashed.
    fill_list(run->tree.child("Files"), Entries{{attr("FileName", "t_huge.bin"), attr("Hash", good), attr("Size", "1")},
                                                {attr("FileName", "x/t_huge.bin"), attr("Hash", sha1_upper("other")),
                                                 attr("Size", "2")}});
    QCOMPARE(run->build_download_list(), 1);
    QCOMPARE(table_keys(*run), QByteArrayList{"x/t_huge.bin"});
    QFile::remove(path);
}

// Columns: one name repeated or 200 folder names, whether the hash matches, and the expected count
// of fetches.
void DownloadListTest::repeated_name_hashed_once_data()
{
    QTest::addColumn<bool>("same_name");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<int>("fetched");

    // Names in different folders all map to the one installed file.
    QTest::newRow("one name 200 times, hash matches") << true << true << 0;
    // Repeats of one name collapse into one table entry, as the first one wins.
    QTest::newRow("one name 200 times, hash differs") << true << false << 1;
    QTest::newRow("200 folders, hash matches") << false << true << 0;
    // Each folder name is its own entry, so a wrong hash fetches all 200.
    QTest::newRow("200 folders, hash differs") << false << false << 200;
}

void DownloadListTest::repeated_name_hashed_once()
{
    QFETCH(bool, same_name);
    QFETCH(bool, matches);
    QFETCH(int, fetched);

    // About 300 KB, enough that hashing it 200 times over would stand out.
    const QByteArray content = QByteArray("installed once ").repeated(20000);
    const QString path = install_dir + "t_rep.dll";
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
    Entries entries;
    const QByteArray hash = matches ? sha1_upper(content) : sha1_upper("other");
    for (int i = 0; i < 200; ++i) {
        const QByteArray name = same_name ? QByteArray("t_rep.dll") : "d" + QByteArray::number(i) + "/t_rep.dll";
        entries << QByteArrayList{attr("FileName", name), attr("Hash", hash), attr("Size", "1")};
    }
    fill_list(run->tree.child("Files"), entries);

    // Made after the file is written, so only the choice's opens are counted.
    OpenCounter counter(path);
    QVERIFY(counter.valid());
    QCOMPARE(run->build_download_list(), fetched);
    // One open however many entries name the file: it is hashed once per choice.
    QCOMPARE(counter.opens(), 1);

    // A later choice reads the file afresh: it may have changed meanwhile.
    init();
    // The counter outlives init, and opens() counts only since its last call.
    fill_list(run->tree.child("Files"), entries);
    QCOMPARE(run->build_download_list(), fetched);
    // The second choice opens the file once more instead of reusing the earlier hash.
    QCOMPARE(counter.opens(), 1);
    QFile::remove(path);
}

// Columns: a table key and the text it must travel as in a download request.
void DownloadListTest::escape_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("escaped");

    QTest::newRow("plain name") << QByteArray("fonts.zip") << QByteArray("fonts.zip");
    // Blank, '&', '/', '?', '%', '+', line feed and carriage return become '%' with two lower-case
    // hex digits: "50%+1" gives "50%25%2b1".
    QTest::newRow("blank and ampersand") << QByteArray("a b&c") << QByteArray("a%20b%26c");
    QTest::newRow("slash and question mark") << QByteArray("x/y?z") << QByteArray("x%2fy%3fz");
    QTest::newRow("percent and plus") << QByteArray("50%+1") << QByteArray("50%25%2b1");
    QTest::newRow("line feed and carriage return") << QByteArray("a\nb\rc") << QByteArray("a%0ab%0dc");
    // Every other byte passes as it is, '#', '=', tab, other control bytes, bytes from 128 and
    // backslash included.
    QTest::newRow("hash and equals travel as they are") << QByteArray("#a=b") << QByteArray("#a=b");
    QTest::newRow("tab and other control bytes unchanged") << QByteArray("a\tb\x01") << QByteArray("a\tb\x01");
    QTest::newRow("bytes from 128 unchanged") << QByteArray("\xd0\xa8\xff") << QByteArray("\xd0\xa8\xff");
    QTest::newRow("backslash unchanged") << QByteArray("bin\\x") << QByteArray("bin\\x");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void DownloadListTest::escape()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, escaped);
    // Works on std::string, so embedded control bytes and bytes from 128 pass through both
    // conversions as they are.
    QCOMPARE(QByteArray::fromStdString(escape_file_name(key.toStdString())), escaped);
}

QTEST_MAIN(DownloadListTest)
#include "tst_download_list.moc"
