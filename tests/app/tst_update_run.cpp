/*
 * Runs the update slot in-process against two kinds of server and checks what it leaves behind.
 * One kind is the real development update server, started twice as child processes over one served
 * folder, once compressing and once plain. The other is a ScriptedServer that answers each request
 * target with prepared bytes. run_update resets the shared PelmRun singleton, builds a MainWindow
 * and waits for it to finish, while a 10 ms timer answers message boxes and the parameters dialog.
 * Tests then read the install folder, the run's log, PelmRun's fields, the recorded boxes and the
 * server's recorded requests. The install folder, served folder and log persist across tests, so
 * each test removes what it wrote.
 */
#include "tests/common/fifo_watch.h"
#include "tests/common/ordinary_file_access.h"
#include "tests/common/process_memory.h"
#include "tests/common/scripted_server.h"
#include "tests/common/sha1_upper.h"
#include "tests/common/temp_home.h"
#include "tests/common/zlib_data.h"
#include "tests/common/zip_writer.h"
#include "app/install.h"
#include "app/main_window.h"
#include "app/request_targets.h"
#include "app/pelm_run.h"
#include "common/scope_guard.h"
#include "net/limits.h"
#include "tools/common/tree_writer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a served or installed file, making its folder first.
bool write_file(const QString& path, const QByteArray& data)
{
    // The folder is made first so that nested served paths such as data/big.bin can be written.
    // Its result is not checked: a folder that could not be made shows up as TempHome::write_file
    // returning false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TempHome::write_file(path, data);
}

// The update server's reply around a tree, as the real server sends it.
QByteArray http_ok(const std::string& body)
{
    // The std::string body comes from write_tree and is wrapped with an octet-stream content type.
    return http_reply(QByteArray::fromStdString(body), "application/octet-stream");
}

// One entry of a served file list. A null name or hash leaves that attribute out of the entry,
// while size and time fall back to the defaults below.
struct Listed {
    QByteArray name;
    QByteArray hash;
    QByteArray size = "0";
    QByteArray time = "01.02.2024 10:11:12";
};

// Builds root > Files > one File node per entry, each with Size, Options "0" and Time. For example
// {{"t.dat", hash, "60000"}} gives a single File node with Size 60000, FileName t.dat and the
// given Hash.
std::string file_list(const std::vector<Listed>& files)
{
    TreeNode root;
    root.name = "root";
    TreeNode& list = root.add_child("Files");
    for (const Listed& f : files) {
        TreeNode& node = list.add_child("File");
        node.attr("Size", f.size.toStdString()).attr("Options", "0").attr("Time", f.time.toStdString());
        // isNull, not isEmpty: only a default-constructed QByteArray drops the attribute, which is
        // how entry_without_name_sends_nothing serves an entry with no FileName at all.
        if (!f.name.isNull())
            node.attr("FileName", f.name.toStdString());
        if (!f.hash.isNull())
            node.attr("Hash", f.hash.toStdString());
    }
    return write_tree(root);
}

// A download reply: a tree named "file" carrying the payload. The Archive attribute says how the
// payload is packed ("zip" for zlib or gzip data) and is left out when archive is null.
std::string file_reply(const QByteArray& payload, const QByteArray& archive)
{
    TreeNode root;
    root.name = "file";
    root.payload = payload.toStdString();
    // Null means a plain payload. The empty-payload row passes "none" explicitly, so it still
    // carries the attribute.
    if (!archive.isNull())
        root.attr("Archive", archive.toStdString());
    return write_tree(root);
}

// When the run's first message box shows: the moment the run has left its
// wait and reached its end, before the box is answered and the window torn
// down, which a loaded machine stretches.
class FirstBoxShown : public QObject {
public:
    // The filter is installed on the whole application so that a box from anywhere is seen. The
    // clock is held by reference, so it must outlive this object and be started before the first
    // box shows.
    explicit FirstBoxShown(const QElapsedTimer& clock)
        : clock_(clock)
    {
        // The filter stays installed until destruction. Tests therefore construct this before
        // run_update and let it go out of scope afterwards.
        qApp->installEventFilter(this);
    }
    ~FirstBoxShown() override { qApp->removeEventFilter(this); }
    // Stays -1 while no box has shown, which makes the tests' ended.at() >= clicked_at check fail.
    qint64 at() const { return at_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the first QMessageBox Show is recorded. Returning false lets the event through, so
        // answer_modal still answers the box.
        if (at_ < 0 && event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched))
            at_ = clock_.elapsed();
        return false;
    }

private:
    // A reference, not a copy: at_ reads the elapsed time of the very clock the test starts in its
    // prepare callback.
    const QElapsedTimer& clock_;
    qint64 at_ = -1;
};

// Sets the process umask for a scope and restores the previous one on destruction. Copies are
// deleted so the old mask is restored exactly once.
class UmaskScope {
public:
    // umask returns the previous mask, which is kept here for the destructor.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

// A reply tree named "error" whose value is `text`.
std::string error_tree(const QByteArray& text)
{
    // Builds an error reply tree whose value is the server's message. logged_error_text wraps it
    // in http_ok to check how control characters in it are logged.
    TreeNode root;
    root.name = "error";
    root.value = text.toStdString();
    return write_tree(root);
}

// The scripted server answering each request by its target, started.
bool serve_by_target(ScriptedServer& server)
{
    // By-target mode is set before start so that every request, the first included, is matched by
    // its target. Returns start's result.
    server.set_by_target(true);
    return server.start();
}

} // namespace

// The update slot driven in-process, against the development update server
// and against a scripted one for replies that server never sends.
class UpdateRunTest : public QObject {
    Q_OBJECT
private slots:
    // Sets up the home folder, fc-cache recording, the placeholder product and both real servers
    // once for all tests.
    void initTestCase();
    void cleanupTestCase();
    // Resets the per-test records. cleanup then checks that no temporary and no modal widget
    // remains.
    void init();
    void cleanup();

    void real_server_installs_then_fetches_nothing();
    void file_list_failure_opens_dialog_data();
    void file_list_failure_opens_dialog();
    void closed_window_ends_without_dialog();
    void payloads_data();
    void payloads();
    void program_permissions_data();
    void program_permissions();
    void requests_and_log_lines();
    void entry_without_name_sends_nothing();
    void cancel_stops_before_next_file();
    void read_only_installed_files_data();
    void read_only_installed_files();
    void names_the_file_system_cannot_store_data();
    void names_the_file_system_cannot_store();
    void stale_temporary_files_data();
    void stale_temporary_files();
    void non_regular_installed_file_data();
    void non_regular_installed_file();
    void expansion_bounded_data();
    void expansion_bounded();
    void log_is_never_replaced();
    void log_escapes_names_data();
    void log_escapes_names();
    void log_escapes_time();
    void logged_error_text_data();
    void logged_error_text();
    void list_wait_serves_the_window_data();
    void list_wait_serves_the_window();
    void stalled_download_cancels();
    void failure_text_is_the_last_failure_data();
    void failure_text_is_the_last_failure();
    void progress_moves_evenly_with_a_served_download();
    void refused_fonts_archive_stays_until_it_changes_data();
    void refused_fonts_archive_stays_until_it_changes();
    void fonts_archive_the_home_folder_cannot_take_comes_again();
    void fonts_archive_with_a_link_updates();
    void download_held_once();

private:
    // Builds a window, which schedules the update slot, and waits for the
    // slot to end. Dialogs and message boxes are answered meanwhile.
    void run_update(quint16 port, const std::function<void(MainWindow&)>& prepare = {});
    // Polled every 10 ms during a run. It answers the active message box with No (or Ok) and the
    // parameters dialog with dialog_address, or cancels the dialog when that is empty.
    void answer_modal();
    // Starts the development server on a free port and reads back the port it chose.
    bool start_real_server(QProcess& process, quint16& port, const QStringList& options = {});
    // Names in the install folder that look like the run's temporaries. cleanup requires the list
    // to be empty after every test.
    QStringList temp_files() const;

    // Provides the home folder, the temp root and the fc-cache recorder.
    TempHome temp;
    QString home;
    // Ends with a slash so that file names can be appended directly.
    QString install_dir;
    // The root both real servers serve. Tests write files here and remove them afterwards.
    QString served;
    // The PelmRun singleton, shared by every run. run_update resets its fields each time.
    PelmRun* run = nullptr;
    QProcess server;
    quint16 server_port = 0;
    // The same folder served without compression.
    QProcess plain_server;
    quint16 plain_port = 0;
    // The file that the recording fc-cache writes its arguments to. init removes it, so its
    // presence means fonts were unpacked in this test.
    QString fc_record;

    // What the last run showed, and how dialogs are answered.
    QStringList boxes;
    // The text of the error field of each parameters dialog, in the order the dialogs came.
    QStringList dialog_errors;
    QString dialog_address;  // empty: the dialog is cancelled
    // Set by run_update: true when kQuestion is not among the boxes.
    bool complete = false;
};

namespace {

// The question the run asks when it did not complete and a product is installed. answer_modal
// clicks No on it.
const QString kQuestion = QStringLiteral("Не удалось проверить или установить обновления, запустить текущую версию программы?");

// Gets a port the system just handed out, then closes it, so a request to it is normally refused.
// failure_text_is_the_last_failure expects the ECONNREFUSED text.
quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

void UpdateRunTest::initTestCase()
{
    QVERIFY(temp.valid());
    home = temp.home();
    QVERIFY(QDir().mkpath(home));
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    ::umask(022);

    // Font unpacking calls fc-cache; the recording one writes its arguments to fc_record, for
    // example "-f\n<home>/.fonts\n".
    QVERIFY(temp.add_recording_fc_cache());
    fc_record = temp.fc_cache_record();

    // Without this, closing each run's window would quit the application between tests.
    qApp->setQuitOnLastWindowClosed(false);
    run = &PelmRun::instance();
    install_dir = home + "/pelmora/";
    // A product that exists but cannot start: a complete run then ends
    // quietly, an incomplete one asks its question, and nothing is launched.
    QVERIFY(write_file(install_dir + "pelmora", "not a program"));
    // Owner read and write only, with no execute bit.
    QVERIFY(QFile::setPermissions(install_dir + "pelmora", QFile::ReadOwner | QFile::WriteOwner));

    // The served folder sits under the temp root, outside home, so no test file is ever installed
    // in it.
    served = temp.root() + "/served";
    QVERIFY(QDir().mkpath(served));
    // The compressing server, which most tests use. The plain one serves the same folder
    // uncompressed.
    QVERIFY(start_real_server(server, server_port));
    QVERIFY(start_real_server(plain_server, plain_port, {"--plain"}));
}

void UpdateRunTest::cleanupTestCase()
{
    // Both servers are killed and given up to 5 s each to exit.
    for (QProcess* process : {&server, &plain_server}) {
        process->kill();
        process->waitForFinished(5000);
    }
}

void UpdateRunTest::init()
{
    boxes.clear();
    dialog_errors.clear();
    dialog_address.clear();
    // A record left from an earlier test would otherwise pass the fc_record existence checks.
    QFile::remove(fc_record);
}

void UpdateRunTest::cleanup()
{
    // No received file may stay behind in a temporary, whatever happened.
    QCOMPARE(temp_files(), QStringList());
    // A box still open here would block the next run's window.
    QVERIFY(!QApplication::activeModalWidget());
}

bool UpdateRunTest::start_real_server(QProcess& process, quint16& port, const QStringList& options)
{
    // The server binary is expected beside the test binary. Port 0 lets it choose a free port.
    const QString program = QCoreApplication::applicationDirPath() + "/pelmora-update-server";
    process.start(program, QStringList{"--root", served, "--port", "0"} + options);
    if (!process.waitForStarted(5000))
        return false;
    // Waits up to 100 × 100 ms = 10 s for the first line of output, which holds the chosen port.
    for (int i = 0; i < 100 && !process.canReadLine(); ++i)
        process.waitForReadyRead(100);
    // toUInt gives 0 on text that is not a number, so a missing or garbled line returns false.
    port = quint16(process.readLine().trimmed().toUInt());
    return port != 0;
}

QStringList UpdateRunTest::temp_files() const
{
    // Matches any ".pelmrun." prefix, hidden files included, not only the strict temporary
    // pattern. That makes cleanup stricter than the run's own clean-up.
    return QDir(install_dir).entryList({".pelmrun.*"}, QDir::Files | QDir::Hidden);
}

void UpdateRunTest::answer_modal()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    // The text is recorded before the answer so that tests can compare boxes exactly. No is
    // preferred, so kQuestion never starts the product.
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        boxes << box->text();
        QAbstractButton* button = box->button(QMessageBox::No);
        // A box with neither No nor Ok is left open, which cleanup's modal check would then
        // report.
        if (!button)
            button = box->button(QMessageBox::Ok);
        if (button)
            button->click();
        return;
    }
    // Matched by class name through the meta-object, with the dialog's widgets looked up by object
    // name.
    if (modal->inherits("ParamsDlg")) {
        auto* error = modal->findChild<QPlainTextEdit*>("error");
        // A placeholder is recorded when the field is absent, so dialog_errors still counts the
        // dialog.
        dialog_errors << (error ? error->toPlainText() : QString("(no error field)"));
        if (dialog_address.isEmpty()) {
            modal->findChild<QPushButton*>("cancel_btn")->click();
            return;
        }
        modal->findChild<QLineEdit*>("address")->setText(dialog_address);
        // OK after setting the address makes the run retry the list at that address.
        modal->findChild<QPushButton*>("ok_btn")->click();
    }
}

void UpdateRunTest::run_update(quint16 port, const std::function<void(MainWindow&)>& prepare)
{
    // The singleton keeps the previous run's tree, downloads, counts, cancel flag and error. Each
    // is reset so that a test sees only its own run.
    run->tree.clear();
    run->downloads.clear();
    run->total = 0;
    run->file_count = 0;
    run->canceled = false;
    run->last_error.clear();
    run->host = QStringLiteral("127.0.0.1");
    run->port = port;
    run->path.clear();
    run->url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    run->use_proxy = false;
    run->use_tls = false;

    // Started before the window exists, so boxes and dialogs shown during the run are answered.
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, this, &UpdateRunTest::answer_modal);
    answerer.start(10);
    // Building the window schedules the update slot. The slot only runs once the wait below spins
    // the event loop.
    MainWindow window;
    // prepare therefore runs before the slot starts, and the connections it makes are in place for
    // the whole run.
    if (prepare)
        prepare(window);
    // The slot runs inside this wait; it has returned once `finished` shows.
    QTRY_VERIFY_WITH_TIMEOUT(window.finished, 30000);
    // The product is installed, so only an incomplete run asks its question.
    complete = !boxes.contains(kQuestion);
}

void UpdateRunTest::real_server_installs_then_fetches_nothing()
{
    // A fixed seed, so every run serves the same bytes.
    QRandomGenerator random(7);
    QByteArray big(300 * 1024, '\0');
    for (char& c : big)
        c = char(random.bounded(16));  // compresses, but to more than one block
    // A small file beginning with the ELF magic. The check below expects it installed with execute
    // bits.
    QByteArray elf("\x7f" "ELF", 4);
    elf += QByteArray(12, '\x01') + QByteArray("\x02\x00", 2) + QByteArray(40, '\x00');

    // Nested served paths are installed flat: data/big.bin becomes install_dir/big.bin, as the
    // reads below show.
    QVERIFY(write_file(served + "/a.txt", "first version"));
    QVERIFY(write_file(served + "/data/big.bin", big));
    QVERIFY(write_file(served + "/bin/tool", elf));
    // A folder at 0750 and a file at 0640, unpacked into the home folder rather than the install
    // folder.
    QVERIFY(write_zip(served + "/fonts.zip",
                      {ZipEntry::folder(".fonts/", 0750), ZipEntry::file(".fonts/served.ttf", "font bytes", true, 0640)}));
    QVERIFY(write_file(served + "/opt.txt", "optional"));
    // Lists opt.txt, which must then not be fetched.
    QVERIFY(write_file(served + "/.optional", "opt.txt\n"));

    // First run: every mandatory file arrives, compressed by the server.
    run_update(server_port);
    QVERIFY(complete);
    QCOMPARE(boxes, QStringList());
    // Four downloads for the mandatory files. opt.txt is not among them.
    QCOMPARE(run->downloads.size(), size_t(4));
    QCOMPARE(TempHome::read_file(install_dir + "a.txt"), QByteArray("first version"));
    QCOMPARE(TempHome::read_file(install_dir + "big.bin"), big);
    QCOMPARE(TempHome::read_file(install_dir + "tool"), elf);
    // 0x7077 keeps Qt's owner, group and other bits and drops the separate user bits. The expected
    // set is 0755.
    QCOMPARE(QFileInfo(install_dir + "tool").permissions() & QFile::Permissions(0x7077),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                 | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(!QFileInfo::exists(install_dir + "opt.txt"));
    QCOMPARE(TempHome::read_file(home + "/.fonts/served.ttf"), QByteArray("font bytes"));
    // Exactly one fc-cache call, with "-f" and the fonts folder.
    QCOMPARE(TempHome::read_file(fc_record), "-f\n" + QFile::encodeName(home) + "/.fonts\n");
    const QByteArray log = TempHome::read_file(run->log_path);
    // The log's header line names the run's date and the server's address and port.
    QVERIFY2(QRegularExpression(QStringLiteral("\\[Обновление от \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d с сервера: "
                                               "127\\.0\\.0\\.1:%1\\]\n").arg(server_port))
                 .match(QString::fromUtf8(log)).hasMatch(),
             log.constData());
    // Names are padded so that the date column lines up.
    QVERIFY(log.contains("Получен файл: big.bin        Дата создания: "));

    // Second run: nothing differs, nothing is fetched or logged. The fonts
    // archive is not unpacked again either: it was not fetched.
    QFile::remove(fc_record);
    run_update(server_port);
    QVERIFY(complete);
    QVERIFY(run->downloads.empty());
    // Byte-equal: an unchanged run appends nothing to the log.
    QCOMPARE(TempHome::read_file(run->log_path), log);
    QVERIFY(!QFileInfo::exists(fc_record));

    // A file changed on the server and one damaged locally come again.
    QVERIFY(write_file(served + "/a.txt", "second, longer version"));
    // A local file whose content no longer matches the list is fetched again, just as a changed
    // served file is.
    QVERIFY(write_file(install_dir + "big.bin", "damaged"));
    run_update(server_port);
    QVERIFY(complete);
    // Only those two come; the other files still match.
    QCOMPARE(run->downloads.size(), size_t(2));
    QCOMPARE(TempHome::read_file(install_dir + "a.txt"), QByteArray("second, longer version"));
    QCOMPARE(TempHome::read_file(install_dir + "big.bin"), big);

    // The served folder is emptied so that later real-server tests serve only their own files.
    QDir(served).removeRecursively();
    QDir().mkpath(served);
}

void UpdateRunTest::file_list_failure_opens_dialog_data()
{
    // %1 is filled with the real server's port. An empty answer cancels the dialog.
    QTest::addColumn<QString>("answer");       // %1: the server's port; empty: cancel
    QTest::addColumn<QByteArray>("separator"); // in the retried request path
    QTest::addColumn<bool>("complete");

    // Without a path, the retried list request starts "/project~ClientFiles?". With the path /base
    // it starts "/base~project/ClientFiles?".
    QTest::newRow("accepted, address without path") << "http://127.0.0.1:%1" << QByteArray("/project~ClientFiles?") << true;
    QTest::newRow("accepted, address with a path") << "http://127.0.0.1:%1/base" << QByteArray("/base~project/ClientFiles?") << true;
    QTest::newRow("cancelled") << QString() << QByteArray() << false;
}

void UpdateRunTest::file_list_failure_opens_dialog()
{
    QFETCH(QString, answer);
    QFETCH(QByteArray, separator);
    QFETCH(bool, complete);

    QVERIFY(write_file(served + "/d.txt", "d"));
    // The dialog is answered with the real server's address, or cancelled.
    dialog_address = answer.isEmpty() ? QString() : answer.arg(server_port);
    // The real server's standard error, read as its request record, is emptied so that the read
    // below holds only this test's requests.
    server.readAllStandardError();

    // The first list request goes to a closed port and fails, which opens the dialog.
    run_update(closed_port());
    QCOMPARE(dialog_errors.size(), 1);
    QVERIFY2(!dialog_errors.first().isEmpty(), "the dialog shows why the request failed");
    QCOMPARE(this->complete, complete);
    const QByteArray requests = server.readAllStandardError();
    if (complete) {
        QVERIFY2(requests.contains(separator), requests.constData());
        QCOMPARE(TempHome::read_file(install_dir + "d.txt"), QByteArray("d"));
        QCOMPARE(boxes, QStringList());
    } else {
        // When cancelled, no list request reached the real server.
        QVERIFY2(!requests.contains("ClientFiles"), requests.constData());
        QCOMPARE(boxes, QStringList{kQuestion});
    }
    // The served and installed d.txt are removed so that later runs do not fetch it.
    QFile::remove(served + "/d.txt");
    QFile::remove(install_dir + "d.txt");
}

void UpdateRunTest::closed_window_ends_without_dialog()
{
    // The window is marked closed before the slot runs. The failed list request then ends the run
    // without the dialog.
    run_update(closed_port(), [](MainWindow& window) { window.closed = true; });
    QCOMPARE(dialog_errors, QStringList());
    // The product is there and the run did not complete: the question still comes.
    QCOMPARE(boxes, QStringList{kQuestion});
}

// What the writer does with each kind of reply is a table of its own
// (tst_received_file); these rows, and those of the cases below, keep the
// wiring of a whole run: request, writer, count, log and final question.
void UpdateRunTest::payloads_data()
{
    QTest::addColumn<ScriptedServer::Reply>("reply");
    QTest::addColumn<QByteArray>("hash");
    QTest::addColumn<bool>("installed");

    // 12 bytes × 5000 = 60000, the Size the list gives.
    const QByteArray fresh = QByteArray("new content ").repeated(5000);
    const QByteArray zlib = zlib_of(fresh);
    const QByteArray right = sha1_upper(fresh);
    auto reply = [](const QByteArray& payload, const QByteArray& archive) {
        ScriptedServer::Reply r;
        r.bytes = http_ok(file_reply(payload, archive));
        return r;
    };

    QTest::newRow("plain") << reply(fresh, QByteArray()) << right << true;
    // A gzip payload with Archive "zip" is accepted too.
    QTest::newRow("gzip") << reply(gzip_of(fresh), "zip") << right << true;
    QTest::newRow("plain, wrong hash") << reply(fresh, QByteArray()) << sha1_upper("other") << false;
    // Half a zlib stream: the run must reject it and keep the old file.
    QTest::newRow("zlib truncated") << reply(zlib.left(zlib.size() / 2), "zip") << right << false;
    ScriptedServer::Reply stopped = reply(fresh, QByteArray());
    // The scripted server stops after half of the whole HTTP reply, headers included.
    stopped.cut = stopped.bytes.size() / 2;
    QTest::newRow("server stops in the middle of the body") << stopped << right << false;
}

void UpdateRunTest::payloads()
{
    QFETCH(ScriptedServer::Reply, reply);
    QFETCH(QByteArray, hash);
    QFETCH(bool, installed);

    const QString target = install_dir + "t.dat";
    QVERIFY(write_file(target, "old content"));
    // Mode 0640, which the received file must take over.
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    // A null array when installed; then the old content is not compared.
    const QByteArray expected = installed ? QByteArray() : QByteArray("old content");

    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({http_ok(file_list({{"t.dat", hash, "60000"}}))});
    scripted.set_file("t.dat", reply);

    run_update(scripted.port());
    // Exactly one download request in every row, whether or not the file is installed.
    QCOMPARE(scripted.download_targets().size(), 1);
    QCOMPARE(complete, installed);
    // The rows expect file_count 0 when the file is installed and 1 when it is not.
    QCOMPARE(run->file_count, installed ? 0 : 1);
    QCOMPARE(boxes, installed ? QStringList() : QStringList{kQuestion});
    if (installed) {
        const QByteArray content = TempHome::read_file(target);
        QVERIFY(content != "old content");
        QVERIFY(hash.isEmpty() || sha1_upper(content) == hash);
        // The received file takes over the installed file's mode.
        QCOMPARE(QFileInfo(target).permissions() & QFile::Permissions(0x7077),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    } else {
        QCOMPARE(TempHome::read_file(target), expected);
    }
    QFile::remove(target);
}

void UpdateRunTest::program_permissions_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("executable");

    // The ELF magic, twelve bytes of 2, one varying byte, a zero and 30 filler bytes. The varying
    // byte is 2 in the row named executable and 3 in the row named shared object.
    auto elf = [](char type) {
        QByteArray h("\x7f" "ELF", 4);
        return h + QByteArray(12, '\x02') + QByteArray(1, type) + QByteArray(1, '\0') + QByteArray(30, 'x');
    };
    QTest::newRow("executable, no suffix") << QByteArray("t_prog") << elf(2) << true;
    QTest::newRow("shared object named .so") << QByteArray("t_libx.so") << elf(3) << false;
}

void UpdateRunTest::program_permissions()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, executable);

    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({http_ok(file_list({{name, sha1_upper(content), QByteArray::number(content.size())}}))});
    ScriptedServer::Reply reply;
    // Compressed payload; the list gives the uncompressed size.
    reply.bytes = http_ok(file_reply(zlib_of(content), "zip"));
    scripted.set_file(name, reply);

    run_update(scripted.port());
    QVERIFY(complete);
    // The install path the run derives from the listed name.
    const QString path = local_file_path(QString::fromLatin1(name));
    QCOMPARE(TempHome::read_file(path), content);
    // 0644 from the umask 022 set in initTestCase; a program additionally gets all three execute
    // bits.
    const QFile::Permissions created = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions program = created | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QCOMPARE(QFileInfo(path).permissions() & QFile::Permissions(0x7077), executable ? program : created);
    QFile::remove(path);
}

void UpdateRunTest::requests_and_log_lines()
{
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    const QByteArray a = "a";
    // A name with a folder, a space and an ampersand, and an entry with a 20-character name, a
    // negative size and a long date. Both are logged as given.
    scripted.set_list({http_ok(file_list({{"dir/a b&c.txt", sha1_upper(a), "5", "01.02.2024 10:11:12"},
                                 {"twenty_characters.xy", sha1_upper(a), "-3", "a date much longer than 21"}}))});
    ScriptedServer::Reply reply;
    reply.bytes = http_ok(file_reply(a, QByteArray()));
    // The request escapes the name: "/" becomes %2f, the space %20 and "&" %26.
    scripted.set_file("dir%2fa%20b%26c.txt", reply);
    scripted.set_file("twenty_characters.xy", reply);
    const QByteArray before = TempHome::read_file(run->log_path);

    run_update(scripted.port());
    QVERIFY(complete);
    const QByteArray id = QByteArray::fromStdString(run->client_id);
    // The list request carries the client's id, the platform and the version.
    QVERIFY(scripted.targets().contains("/project~ClientFiles?LicGUID=" + id + "&Platform=linux&Version=72.19.5.36"));
    QVERIFY(scripted.targets().contains("/project~downloadFile?LicGUID=" + id + "&ArchTypes=zip&FileName=dir%2fa%20b%26c.txt"));

    const QString added = QString::fromUtf8(TempHome::read_file(run->log_path).mid(before.size()));
    // Names are padded to 14 characters and dates to 21, each followed by one space. "a b&c.txt"
    // is 9 characters, so 5 spaces of padding plus the separator give 6.
    QVERIFY2(added.contains("\nПолучен файл: a b&c.txt      Дата создания: 01.02.2024 10:11:12   Размер: 5\n"),
             qPrintable(added));
    // A longer name or date is not cut; it is only followed by a single space.
    QVERIFY2(added.contains("\nПолучен файл: twenty_characters.xy Дата создания: a date much longer than 21 Размер: -3\n"),
             qPrintable(added));
    // Installed without its folder part.
    QFile::remove(install_dir + "a b&c.txt");
    QFile::remove(install_dir + "twenty_characters.xy");
}

void UpdateRunTest::entry_without_name_sends_nothing()
{
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    // A null name leaves out the FileName attribute entirely.
    scripted.set_list({http_ok(file_list({{QByteArray(), sha1_upper("x"), "1"}}))});

    run_update(scripted.port());
    QVERIFY(!complete);
    // The nameless entry is keyed by the empty string in downloads.
    QCOMPARE(run->downloads.count(""), size_t(1));
    // Only the list request reached the server; nothing was downloaded for the entry.
    QCOMPARE(scripted.targets().size(), 1);
    QCOMPARE(boxes, QStringList{kQuestion});
}

void UpdateRunTest::cancel_stops_before_next_file()
{
    const QByteArray big(4 * 1024 * 1024, 'b');
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({http_ok(file_list({{"big1.dat", sha1_upper(big), "4194304"}, {"big2.dat", sha1_upper(big), "4194304"}}))});
    ScriptedServer::Reply slow;
    slow.bytes = http_ok(file_reply(big, QByteArray()));
    // 64 KiB chunks 5 ms apart: 64 chunks and at least about 320 ms per file, so the cancel lands
    // during the first file.
    slow.chunk = 64 * 1024;
    slow.pause_ms = 5;
    scripted.set_file("big1.dat", slow);
    scripted.set_file("big2.dat", slow);
    QVERIFY(write_file(install_dir + "big1.dat", "old 1"));
    QVERIFY(write_file(install_dir + "big2.dat", "old 2"));

    run_update(scripted.port(), [](MainWindow& window) {
        // The cancel button, pressed as soon as the first bytes arrive.
        connect(window.run, &PelmRun::bytesReceived, &window, [&window] { window.ui->cancelBtn->click(); });
    });
    QVERIFY(!complete);
    // Both entries are counted as not installed, yet only big1.dat was requested.
    QCOMPARE(run->file_count, 2);
    QCOMPARE(scripted.download_targets().size(), 1);
    // Neither old file is touched by a cancelled run.
    QCOMPARE(TempHome::read_file(install_dir + "big1.dat"), QByteArray("old 1"));
    QCOMPARE(TempHome::read_file(install_dir + "big2.dat"), QByteArray("old 2"));
    QCOMPARE(boxes, QStringList{kQuestion});
    QFile::remove(install_dir + "big1.dat");
    QFile::remove(install_dir + "big2.dat");
}

void UpdateRunTest::read_only_installed_files_data()
{
    QTest::addColumn<int>("installed_mode");  // -1: nothing installed
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<int>("mode");            // of the file received

    QTest::newRow("installed 0444, compressed reply") << 0444 << 022 << false << 0444;
    // A new file's mode comes from the umask, read-only too.
    QTest::newRow("new file, umask 0277, plain reply") << -1 << 0277 << true << 0400;
}

// The run as an ordinary user: a read-only installed file is replaced all
// the same, and the new file gets the old one's mode.
void UpdateRunTest::read_only_installed_files()
{
    QFETCH(int, installed_mode);
    QFETCH(int, mask);
    QFETCH(bool, plain);
    QFETCH(int, mode);

    const QString target = install_dir + "ro.txt";
    // Runs on every exit, failed checks included, so that the next row starts clean.
    const ScopeGuard clean([&] {
        QFile::remove(target);
        QFile::remove(served + "/ro.txt");
    });
    QVERIFY(write_file(served + "/ro.txt", "new content"));
    if (installed_mode >= 0) {
        QVERIFY(write_file(target, "old content"));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(installed_mode)), 0);
    }
    {
        OrdinaryFileAccess ordinary;
        // Inside this scope the check below requires that the read-only file cannot be opened for
        // writing.
        if (installed_mode >= 0)
            QVERIFY2(!QFile(target).open(QIODevice::WriteOnly | QIODevice::Append),
                     "permission bits must hold for this test");
        // Set inside the scope and restored before it closes, so only this run sees the test's
        // umask.
        const UmaskScope scope{mode_t(mask)};
        // The plain server is used for the row whose reply is uncompressed.
        run_update(plain ? plain_port : server_port);
    }
    QVERIFY(complete);
    QCOMPARE(TempHome::read_file(target), QByteArray("new content"));
    QCOMPARE(TempHome::mode(target), mode);
}

void UpdateRunTest::names_the_file_system_cannot_store_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("cut");  // what the name would be cut to

    // The length of 12 keeps the NUL and the rest of the name. "nul" is what a NUL-terminated path
    // would reduce it to.
    QTest::newRow("NUL inside the name") << QByteArray("nul\0evil.txt", 12) << "nul";
}

void UpdateRunTest::names_the_file_system_cannot_store()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, cut);

    const QByteArray content = "evil content";
    const ScopeGuard clean([&] {
        QFile::remove(install_dir + cut);
    });
    // A file at the reduced name, to show the run did not write through it.
    QVERIFY(write_file(install_dir + cut, "kept"));
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({http_ok(file_list({{name, sha1_upper(content), QByteArray::number(content.size())}}))});
    ScriptedServer::Reply reply;
    reply.bytes = http_ok(file_reply(content, QByteArray()));
    // Served under the escaped full name, so a request for it could be answered.
    scripted.set_file(QByteArray::fromStdString(escape_file_name(name.toStdString())), reply);

    run_update(scripted.port());
    // The entry fails whole: nothing fetched, nothing written, not counted.
    QVERIFY(!complete);
    // The entry counts as one not installed even though it was never requested.
    QCOMPARE(run->file_count, 1);
    QCOMPARE(scripted.download_targets(), QByteArrayList());
    QCOMPARE(TempHome::read_file(install_dir + cut), QByteArray("kept"));
    // The final box says which name failed, its NUL shown, not cut.
    QVERIFY2(run->last_error.startsWith(QStringLiteral("Имя файла ")), qPrintable(run->last_error));
    // The reported name holds no raw NUL.
    QVERIFY2(!run->last_error.contains(QChar(0)), qPrintable(run->last_error));
}

void UpdateRunTest::stale_temporary_files_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");

    // The rows pin the exact pattern: ".pelmrun.", 16 lower-case hexadecimal digits and ".part",
    // and nothing before or after.
    QTest::newRow("left by a killed run") << ".pelmrun.0123456789abcdef.part" << "file" << true;
    QTest::newRow("left by a killed run, all digits") << ".pelmrun.0000000000000000.part" << "file" << true;
    QTest::newRow("still written by another run") << ".pelmrun.fedcba9876543210.part" << "locked" << false;
    QTest::newRow("upper-case digits") << ".pelmrun.0123456789ABCDEF.part" << "file" << false;
    QTest::newRow("15 digits") << ".pelmrun.0123456789abcde.part" << "file" << false;
    QTest::newRow("17 digits") << ".pelmrun.0123456789abcdef0.part" << "file" << false;
    QTest::newRow("not hexadecimal") << ".pelmrun.0123456789abcdeg.part" << "file" << false;
    QTest::newRow("something after .part") << ".pelmrun.0123456789abcdef.part~" << "file" << false;
    QTest::newRow("something before the dot") << "x.pelmrun.0123456789abcdef.part" << "file" << false;
    QTest::newRow("a folder of that name") << ".pelmrun.1111111111111111.part" << "folder" << false;
    // Left by a run killed while it replaced links: removed, never followed.
    QTest::newRow("a link of that name") << ".pelmrun.2222222222222222.part" << "link" << true;
}

void UpdateRunTest::stale_temporary_files()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, removed);

    const QString path = install_dir + name;
    // A file outside the install folder used as a link target. It must survive the clean-up.
    const QString outside = temp.file("link-target");
    QVERIFY(write_file(outside, "not the program's"));
    int lock = -1;
    // The lock is closed before the removal, and both a folder and a file of that name are
    // removed.
    const ScopeGuard clean([&] {
        if (lock >= 0)
            ::close(lock);
        QDir(path).removeRecursively();
        QFile::remove(path);
        QFile::remove(outside);
        QFile::remove(home + "/" + name + ".home");
    });
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "link") {
        QVERIFY(QFile::link(outside, path));
    } else {
        // Writes 100 000 bytes.
        QVERIFY(write_file(path, QByteArray(100000, 'p')));
        if (kind == "locked") {
            // The lock a live temporary file holds while it is written.
            lock = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(lock >= 0);
            QCOMPARE(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
    }
    // The same name elsewhere in the home folder is none of the run's.
    QVERIFY(write_file(home + "/" + name + ".home", "kept"));

    run_update(server_port);
    QVERIFY(complete);
    // isSymLink covers a link whose target exists, since exists() alone follows the link.
    QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), !removed);
    QCOMPARE(TempHome::read_file(outside), QByteArray("not the program's"));
    QCOMPARE(TempHome::read_file(home + "/" + name + ".home"), QByteArray("kept"));
}

void UpdateRunTest::non_regular_installed_file_data()
{
    QTest::addColumn<bool>("through_link");

    QTest::newRow("FIFO at the installed path") << false;
    QTest::newRow("link to a FIFO at the installed path") << true;
}

// Never read, counted as unreadable, so fetched and replaced by the file.
void UpdateRunTest::non_regular_installed_file()
{
    QFETCH(bool, through_link);

    const QString target = install_dir + "pipe.txt";
    // The FIFO is either at the installed path itself or elsewhere, with a link to it at the
    // installed path.
    const QString fifo = through_link ? temp.file("fifo") : target;
    const ScopeGuard clean([&] {
        QFile::remove(target);
        QFile::remove(fifo);
        QFile::remove(served + "/pipe.txt");
    });
    // Made with mode 0644.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    if (through_link)
        QVERIFY(QFile::link(fifo, target));
    QVERIFY(write_file(served + "/pipe.txt", "regular content"));

    {
        // The watch is active for the run; reader_seen reports whether the FIFO was opened for
        // reading.
        FifoWatch watch(fifo);
        run_update(server_port);
        QVERIFY2(!watch.reader_seen(), "the FIFO was opened for reading");
    }
    QVERIFY(complete);
    // The FIFO or link is replaced by a regular file, not written through.
    QVERIFY(QFileInfo(target).isFile() && !QFileInfo(target).isSymLink());
    QCOMPARE(TempHome::read_file(target), QByteArray("regular content"));
}

void UpdateRunTest::expansion_bounded_data()
{
    QTest::addColumn<qint64>("size");    // of the file of zeros served
    QTest::addColumn<qint64>("listed");  // its Size in the list
    QTest::addColumn<bool>("installed");

    // More than twice 1000 bytes and the headroom on top.
    constexpr qint64 kBomb = 72 << 20;
    QTest::newRow("a bomb listed as 1000 bytes") << kBomb << qint64(1000) << false;
    // 99 999 listed for 100 000 served: a small excess within the bound still installs.
    QTest::newRow("listed a little low: 99 999 for 100 000") << qint64(100000) << qint64(99999) << true;
}

// A file of zeros deflates about a thousandfold; the real server sends it
// compressed. The list's hash is right, so only its Size can stop it.
void UpdateRunTest::expansion_bounded()
{
    QFETCH(qint64, size);
    QFETCH(qint64, listed);
    QFETCH(bool, installed);

    const QString target = install_dir + "bomb.bin";
    const ScopeGuard clean([&] {
        QFile::remove(target);
        QFile::remove(served + "/bomb.bin");
    });
    // Zeros, which the real server compresses to a small reply.
    QVERIFY(write_file(served + "/bomb.bin", QByteArray(int(size), '\0')));
    QVERIFY(write_file(target, "old content"));

    run_update(server_port, [this, listed](MainWindow& window) {
        // What a list would claim; the real server lists the truth.
        connect(window.run, &PelmRun::currentFileName, &window, [this, listed] {
            // Runs when the run announces the file, before its download. at() requires the entry
            // to exist under that name.
            run->downloads.at("bomb.bin").size = int(listed);
        });
    });
    // Rejected when too large, and then the old content stays.
    QCOMPARE(complete, installed);
    if (installed)
        QCOMPARE(QFileInfo(target).size(), size);
    else
        QCOMPARE(TempHome::read_file(target), QByteArray("old content"));
}

// A list entry that maps to the run's own log is never fetched: the log
// keeps the run's lines.
void UpdateRunTest::log_is_never_replaced()
{
    // The log's own name, offered by the list as a file to fetch.
    const QByteArray log_name = QFileInfo(run->log_path).fileName().toUtf8();
    const QByteArray a = "a";
    const ScopeGuard clean([&] {
        QFile::remove(install_dir + "t_beside_log.txt");
    });
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({http_ok(file_list({{log_name, sha1_upper("a forged log"), "12"},
                                 {"t_beside_log.txt", sha1_upper(a), "1"}}))});
    ScriptedServer::Reply forged;
    forged.bytes = http_ok(file_reply("a forged log", QByteArray()));
    scripted.set_file(log_name, forged);
    ScriptedServer::Reply reply;
    reply.bytes = http_ok(file_reply(a, QByteArray()));
    scripted.set_file("t_beside_log.txt", reply);
    const QByteArray before = TempHome::read_file(run->log_path);

    run_update(scripted.port());
    QVERIFY(complete);
    // Only the other entry was requested.
    QCOMPARE(scripted.download_targets().size(), 1);
    QVERIFY(!scripted.download_targets().first().endsWith("FileName=" + log_name));
    const QString added = QString::fromUtf8(TempHome::read_file(run->log_path).mid(before.size()));
    QVERIFY2(added.startsWith(QStringLiteral("[Обновление от ")), qPrintable(added));
    QVERIFY2(added.contains(QStringLiteral("\nПолучен файл: t_beside_log.txt Дата создания: ")), qPrintable(added));
    // The earlier log content is still its beginning; the run only appended.
    QVERIFY(TempHome::read_file(run->log_path).startsWith(before));
}

void UpdateRunTest::log_escapes_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("logged");

    QTest::newRow("line feed forging a line")
        << QString("evil\nПолучен файл: fake.txt") << QString("evil\\nПолучен файл: fake.txt");
    QTest::newRow("carriage return") << QString("cr\rover.txt") << QString("cr\\rover.txt");
    QTest::newRow("tab") << QString("a\tb.txt") << QString("a\\tb.txt");
    QTest::newRow("escape sequence") << QString("esc\x1b[2J.txt") << QString("esc\\x1b[2J.txt");
    QTest::newRow("bell") << QString("bel\x07.txt") << QString("bel\\x07.txt");
    QTest::newRow("delete") << QString("del\x7f.txt") << QString("del\\x7f.txt");
    QTest::newRow("C1 control, CSI") << QString("c1") + QChar(0x9b) + "31m.txt" << QString("c1\\x9b31m.txt");
    QTest::newRow("line separator") << QString("ls") + QChar(0x2028) + "x.txt" << QString("ls\\u2028x.txt");
    QTest::newRow("right-to-left override") << QString("rlo") + QChar(0x202e) + "txt.exe" << QString("rlo\\u202etxt.exe");
    QTest::newRow("printable text stays") << QString("Шрифт №1.txt") << QString("Шрифт №1.txt");
}

void UpdateRunTest::log_escapes_names()
{
    QFETCH(QString, name);
    QFETCH(QString, logged);
    const ScopeGuard clean([&] {
        QFile::remove(install_dir + name);
        QFile::remove(served + "/" + name);
    });

    // Served under the raw name by the real server and installed under it.
    QVERIFY(write_file(served + "/" + name, "x"));
    const QByteArray before = TempHome::read_file(run->log_path);

    run_update(server_port);
    QVERIFY(complete);
    QCOMPARE(TempHome::read_file(install_dir + name), QByteArray("x"));
    const QString added = QString::fromUtf8(TempHome::read_file(run->log_path).mid(before.size()));
    // arg with -14 left-aligns and pads to 14 characters, matching the log's name column.
    QVERIFY2(added.contains("\nПолучен файл: " + QString("%1").arg(logged, -14) + " Дата создания: "),
             qPrintable(added));
    // Two lines, the header and this one, and no control character but their ends.
    QCOMPARE(added.count('\n'), 2);
    QCOMPARE(added.count("\nПолучен файл:"), 1);
    // Checks each character of the added text; QChar::Other_Control covers the C0 and C1 controls.
    for (const QChar c : added)
        QVERIFY2(c == '\n' || (c.category() != QChar::Other_Control && c != QChar(0x2028) && c != QChar(0x202e)),
                 qPrintable(QString::number(c.unicode(), 16)));
}

void UpdateRunTest::log_escapes_time()
{
    const QByteArray a = "a";
    const ScopeGuard clean([&] {
        QFile::remove(install_dir + "t_time.txt");
    });
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    // The date holds a backslash, a newline and an ESC. It is logged with the backslash doubled,
    // the newline as \n and ESC as \x1b, so a real backslash cannot pass for an escape.
    scripted.set_list({http_ok(file_list({{"t_time.txt", sha1_upper(a), "1", "01.02.2024\\x\nПолучен файл: \x1b[8m"}}))});
    ScriptedServer::Reply reply;
    reply.bytes = http_ok(file_reply(a, QByteArray()));
    scripted.set_file("t_time.txt", reply);
    const QByteArray before = TempHome::read_file(run->log_path);

    run_update(scripted.port());
    QVERIFY(complete);
    const QString added = QString::fromUtf8(TempHome::read_file(run->log_path).mid(before.size()));
    QVERIFY2(added.endsWith("\nПолучен файл: t_time.txt     Дата создания: 01.02.2024\\\\x\\nПолучен файл: \\x1b[8m Размер: 1\n"),
             qPrintable(added));
}

void UpdateRunTest::logged_error_text_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");

    // The server's error text is CP1251: the bytes below are the same in it.
    QTest::newRow("error reply with ESC, BEL, tab and line breaks")
        << http_ok(error_tree("first\x1b[31m red\x07\nsecond\r\nthird\tend\x7f"))
        << QString("first[31m red\nsecond\nthird end");
    // A reason phrase is shown after the status code in parentheses, with the same characters
    // dropped.
    QTest::newRow("reason phrase with ESC and BEL")
        << QByteArray("HTTP/1.1 503 Busy\x1b[2J\x07 now\r\nContent-Length: 0\r\n\r\n")
        << QString("(503) Busy[2J now");
}

// The error box's text goes to the log when no product is installed.
void UpdateRunTest::logged_error_text()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);

    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({reply});
    // With no product installed, the error box's text is also written to the log.
    QVERIFY(QFile::rename(install_dir + "pelmora", install_dir + "pelmora.away"));
    const QByteArray before = TempHome::read_file(run->log_path);
    // The destructor puts the product back even when a check returns early.
    struct Restore {
        QString dir;
        ~Restore() { QFile::rename(dir + "pelmora.away", dir + "pelmora"); }
    } restore{install_dir};

    run_update(scripted.port());
    const QString expected = "Ошибка получения обновления сервера: " + text;
    // Exactly one box, the error text, and no question, since nothing is installed.
    QCOMPARE(boxes, QStringList{expected});
    QCOMPARE(QString::fromUtf8(TempHome::read_file(run->log_path).mid(before.size())), expected + "\n");
}

void UpdateRunTest::list_wait_serves_the_window_data()
{
    QTest::addColumn<ScriptedServer::Reply>("list");
    ScriptedServer::Reply silent;
    // The connection is accepted and held without any reply.
    silent.hold = true;
    QTest::newRow("server that never answers") << silent;
    ScriptedServer::Reply trickle;
    trickle.bytes = http_ok(file_list({{"x.dat", sha1_upper("x"), "1"}}));
    trickle.chunk = 1;
    // One byte per second, so the list never completes within the test.
    trickle.pause_ms = 1000;
    QTest::newRow("list one byte per second") << trickle;
}

// While the file list is awaited the window appears at one second, repaints,
// and its cancel button ends the wait at once: no dialog, the cancel text.
// Each step waits for the one before, never for the clock, so that a
// starved machine only makes them come later.
void UpdateRunTest::list_wait_serves_the_window()
{
    QFETCH(ScriptedServer::Reply, list);
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list(list);

    QElapsedTimer clock;
    bool visible = false;
    int paints = 0;
    qint64 clicked_at = -1;
    // The first repaint of the status line presses the cancel button, in
    // a turn of its own.
    struct PaintCounter : QObject {
        int* count;
        std::function<void()> first;
        explicit PaintCounter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint && ++*count == 1)
                first();
            return false;
        }
    } counter(&paints);
    // Constructed before the run so that the box at the run's end is timed on the same clock.
    const FirstBoxShown ended(clock);
    run_update(scripted.port(), [&](MainWindow& window) {
        // Started only once the window exists, just before the slot runs.
        clock.start();
        counter.first = [&] {
            // The click comes in a turn of its own after the paint. The filter is removed first,
            // so later paints do not count again.
            QTimer::singleShot(0, &window, [&] {
                window.ui->current_file->removeEventFilter(&counter);
                clicked_at = clock.elapsed();
                window.ui->cancelBtn->click();
            });
        };
        // Due after the window's own one second, so served after it.
        QTimer::singleShot(1300, &window, [&] {
            visible = window.isVisible();
            window.ui->current_file->installEventFilter(&counter);
            // Changing the text is what makes the status line repaint.
            window.ui->current_file->setText(QStringLiteral("проверка"));
        });
    });
    QVERIFY(visible);
    QVERIFY2(paints > 0, "the window was not repainted while the list was awaited");
    QVERIFY2(clicked_at >= 0, "the event loop did not run while the list was awaited");
    QVERIFY2(ended.at() >= clicked_at, "the run ended before the cancel");
    // Far short of the time-out a wait that missed the cancel would sit out.
    QVERIFY2(ended.at() - clicked_at < net_limits::kWaitSeconds * 1000 / 3,
             qPrintable(QString::number(ended.at() - clicked_at)));
    QCOMPARE(dialog_errors, QStringList());
    // The cancel's text replaces any network failure.
    QCOMPARE(run->last_error, QStringLiteral("Соединение прервано"));
    QCOMPARE(boxes, QStringList{kQuestion});
}

// A download that stalls still takes the cancel at once.
void UpdateRunTest::stalled_download_cancels()
{
    const QByteArray content = QByteArray("stalled ").repeated(20000);
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({http_ok(file_list({{"s.dat", sha1_upper(content), QByteArray::number(content.size())}}))});
    ScriptedServer::Reply stalled;
    stalled.bytes = http_ok(file_reply(content, QByteArray()));
    // Half of the reply is sent, then the connection is held open: the download stalls instead of
    // ending.
    stalled.cut = stalled.bytes.size() / 2;
    stalled.hold = true;
    scripted.set_file("s.dat", stalled);

    QElapsedTimer clock;
    qint64 received = 0;
    qint64 clicked_at = -1;
    const FirstBoxShown ended(clock);
    run_update(scripted.port(), [&](MainWindow& window) {
        clock.start();
        // All the server sends has come: the download has stalled. The
        // cancel comes in the next turn of the event loop, inside its wait.
        connect(window.run, &PelmRun::bytesReceived, &window, [&](qint64 n) {
            received += n;
            if (received != stalled.cut)
                return;
            QTimer::singleShot(0, &window, [&] {
                clicked_at = clock.elapsed();
                window.ui->cancelBtn->click();
            });
        });
    });
    // All of the cut, and no more, arrived.
    QCOMPARE(received, qint64(stalled.cut));
    QVERIFY(clicked_at >= 0);
    QVERIFY2(ended.at() >= clicked_at, "the run ended before the cancel");
    // Far short of the time-out a wait that missed the cancel would sit out.
    QVERIFY2(ended.at() - clicked_at < net_limits::kWaitSeconds * 1000 / 3,
             qPrintable(QString::number(ended.at() - clicked_at)));
    QCOMPARE(scripted.download_targets().size(), 1);
    // The stalled entry counts as not installed, and nothing is written at its path.
    QCOMPARE(run->file_count, 1);
    QCOMPARE(run->last_error, QStringLiteral("Соединение прервано"));
    QVERIFY(!QFileInfo::exists(install_dir + "s.dat"));
    QCOMPARE(boxes, QStringList{kQuestion});
}

void UpdateRunTest::failure_text_is_the_last_failure_data()
{
    QTest::addColumn<ScriptedServer::Reply>("reply");
    QTest::addColumn<QByteArray>("hash");
    QTest::addColumn<bool>("folder_in_the_way");
    QTest::addColumn<QString>("error");

    const QByteArray content = "fresh content";
    auto reply = [](const QByteArray& payload, const QByteArray& archive) {
        ScriptedServer::Reply r;
        r.bytes = http_ok(file_reply(payload, archive));
        return r;
    };
    QTest::newRow("every file arrives") << reply(content, QByteArray()) << sha1_upper(content) << false << QString();
    QTest::newRow("hash differs") << reply(content, QByteArray()) << sha1_upper("other") << false
                                  << QStringLiteral("Файл f.dat пришёл с ошибкой: контрольная сумма не совпадает");
    QTest::newRow("payload damaged") << reply("not zlib at all", "zip") << sha1_upper(content) << false
                                     << QStringLiteral("Файл f.dat пришёл повреждённым");
    // An empty payload with Archive "none".
    QTest::newRow("empty payload") << reply(QByteArray(), "none") << sha1_upper(content) << false
                                   << QStringLiteral("Сервер прислал пустой файл f.dat");
    // A folder where the file goes: the received file cannot take its place.
    QTest::newRow("cannot write") << reply(content, QByteArray()) << sha1_upper(content) << true
                                  << QStringLiteral("Не удалось записать файл f.dat: ")
                                         + QString::fromUtf8(std::strerror(EISDIR));
}

// The first list request fails (nothing listens), the dialog gives the right
// address, the list arrives: that failure is mended and its text goes. What
// remains is the text of what failed since, a local failure included.
void UpdateRunTest::failure_text_is_the_last_failure()
{
    QFETCH(ScriptedServer::Reply, reply);
    QFETCH(QByteArray, hash);
    QFETCH(bool, folder_in_the_way);
    QFETCH(QString, error);

    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    scripted.set_list({http_ok(file_list({{"f.dat", hash, "13"}}))});
    scripted.set_file("f.dat", reply);
    const QString target = install_dir + "f.dat";
    // Creates the folder and its child inside.
    if (folder_in_the_way)
        QVERIFY(QDir().mkpath(target + "/inside"));
    // The dialog answer points at the scripted server, so the retried list succeeds.
    dialog_address = QStringLiteral("http://127.0.0.1:%1").arg(scripted.port());

    run_update(closed_port());
    QCOMPARE(dialog_errors.size(), 1);
    // The first failure was a refused connection on the closed port.
    QCOMPARE(dialog_errors.first(), QString::fromUtf8(std::strerror(ECONNREFUSED)));
    // The refused connection's text is gone: what remains is the row's error, or nothing when
    // every file arrives.
    QCOMPARE(run->last_error, error);
    QCOMPARE(complete, error.isEmpty());
    if (folder_in_the_way)
        QDir(target).removeRecursively();
    else
        QFile::remove(target);
}

void UpdateRunTest::progress_moves_evenly_with_a_served_download()
{
    // Random bytes: the server's compression cannot shrink them, so each
    // reply is about five times the file's share of the total.
    QRandomGenerator random(11);
    // 3 MiB, 1 MiB and 300 bytes.
    const std::map<QString, int> sizes{{"p_big.bin", 3 << 20}, {"p_mid.bin", 1 << 20}, {"p_small.txt", 300}};
    for (const auto& file : sizes) {
        QByteArray bytes(file.second, '\0');
        for (char& c : bytes)
            c = char(random.generate());
        QVERIFY(write_file(served + "/" + file.first, bytes));
    }

    struct Record {
        QString file;
        qint64 received;  // bytes of this file's reply so far
        int value;
    };
    std::vector<Record> records;
    QString current;
    qint64 received = 0;
    QList<int> values;
    int maximum = -1;
    // Connected after the window's own handlers, so each record sees the bar as those left it.
    run_update(server_port, [&](MainWindow& window) {
        // Connected after the window's own handlers, so they see the bar as
        // those left it.
        connect(window.run, &PelmRun::currentFileName, &window, [&](const QString& name) {
            // received restarts with each file, so it counts bytes of that file's reply.
            current = name;
            received = 0;
        });
        connect(window.run, &PelmRun::bytesReceived, &window, [&, bar = window.ui->progressBar](qint64 n) {
            received += n;
            records.push_back({current, received, bar->value()});
            maximum = bar->maximum();
        });
        // Every value the bar takes, in order.
        connect(window.ui->progressBar, &QProgressBar::valueChanged, &window, [&](int v) { values << v; });
    });
    QVERIFY(complete);

    // Files in the order they came; each one's reply size is what it had
    // received when its turn ended.
    QStringList order;
    std::map<QString, qint64> reply_size;
    for (const Record& r : records) {
        if (!order.contains(r.file))
            order << r.file;
        // Overwritten until the file's last chunk, which leaves its whole reply size.
        reply_size[r.file] = r.received;
    }
    QCOMPARE(order.size(), 3);
    int total = 0;
    for (const auto& file : sizes)
        total += file.second > 4096 ? (file.second + 2) / 5 : file.second;
    QCOMPARE(maximum, total);

    // Every chunk after a reply's first (which comes before its header is
    // read) stands where its share of the reply says.
    int base = 0;
    int big_chunks = 0;
    for (const QString& file : order) {
        const int size = sizes.at(file);
        const int share = size > 4096 ? (size + 2) / 5 : size;
        bool first = true;
        for (const Record& r : records) {
            if (r.file != file)
                continue;
            if (file == "p_big.bin")
                ++big_chunks;
            if (!first) {
                // base + share × received / reply size. Halfway through p_big.bin's reply, coming
                // first, that is 629 146 / 2 = 314 573, within 1.
                const double expected = base + double(share) * double(r.received) / double(reply_size[file]);
                QVERIFY2(qAbs(r.value - expected) <= 1.0,
                         qPrintable(QStringLiteral("%1 at %2 of %3 bytes: bar %4, expected %5")
                                        .arg(file).arg(r.received).arg(reply_size[file]).arg(r.value).arg(expected)));
            }
            first = false;
        }
        base += share;
    }
    // Fewer than three chunks would leave almost nothing between the first and the last to check.
    QVERIFY2(big_chunks >= 3, "the large reply came in too few pieces to show anything");

    // Only ever forward, and full only with the last file in.
    for (int i = 1; i < values.size(); ++i)
        QVERIFY(values[i] >= values[i - 1]);
    // Ends exactly at the total and reaches it once: only with the final chunk of the last file.
    QCOMPARE(values.last(), total);
    QCOMPARE(values.count(total), 1);
    for (const Record& r : records)
        QVERIFY(r.value < total || (r.file == order.last() && r.received == reply_size[r.file]));

    for (const auto& file : sizes) {
        QFile::remove(served + "/" + file.first);
        QFile::remove(install_dir + file.first);
    }
}

void UpdateRunTest::refused_fonts_archive_stays_until_it_changes_data()
{
    QTest::addColumn<ZipEntries>("earlier");  // unpacked by a run before, when not empty
    QTest::addColumn<QString>("fifo");        // made in home before the refused one, when not empty
    QTest::addColumn<ZipEntries>("refused");

    // Unpacking it again cannot go otherwise.
    QTest::newRow("an entry that fails its CRC check")
        << ZipEntries() << QString() << ZipEntries{ZipEntry::file("damaged.ttf", "font bytes").with_crc_xor(1)};
    // 256 'n' characters plus ".ttf", 260 bytes in one name.
    QTest::newRow("a name longer than a name may be")
        << ZipEntries() << QString() << ZipEntries{ZipEntry::file(QByteArray(256, 'n') + ".ttf", "font bytes")};
    QTest::newRow("a folder where the earlier version put a file")
        << ZipEntries{ZipEntry::folder(".fonts/"), ZipEntry::file(".fonts/x", "font bytes")} << QString()
        << ZipEntries{ZipEntry::folder(".fonts/x/"), ZipEntry::file(".fonts/x/y.ttf", "font bytes")};
    QTest::newRow("a file where the earlier version put a folder")
        << ZipEntries{ZipEntry::folder(".fonts/x/"), ZipEntry::file(".fonts/x/y.ttf", "font bytes")} << QString()
        << ZipEntries{ZipEntry::folder(".fonts/"), ZipEntry::file(".fonts/x", "font bytes")};
    // The FIFO is made in home before the refused run, where the archive's file must go.
    QTest::newRow("a FIFO where the file goes")
        << ZipEntries() << ".fonts/x" << ZipEntries{ZipEntry::folder(".fonts/"), ZipEntry::file(".fonts/x", "font bytes")};
}

void UpdateRunTest::refused_fonts_archive_stays_until_it_changes()
{
    QFETCH(ZipEntries, earlier);
    QFETCH(QString, fifo);
    QFETCH(ZipEntries, refused);
    const ScopeGuard clean([&] {
        QDir(served).removeRecursively();
        QDir().mkpath(served);
        QFile::remove(install_dir + "fonts.zip");
        QDir(home + "/.fonts").removeRecursively();
        QFile::remove(home + "/mended.ttf");
    });
    // The log line that records a failed unpacking.
    const QByteArray failure = QStringLiteral("Ошибка при распаковке шрифтов\n").toUtf8();
    // The log grows across tests, so failures are counted relative to this number.
    const int failures_before = TempHome::read_file(run->log_path).count(failure);
    if (!earlier.empty()) {
        QVERIFY(write_zip(served + "/fonts.zip", earlier));
        run_update(server_port);
        QVERIFY(complete);
        QVERIFY(QFileInfo::exists(fc_record));
        // Removed after the earlier run so that any later record comes from a later unpack.
        QFile::remove(fc_record);
    }
    if (!fifo.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(home + "/" + fifo).path()));
        QCOMPARE(::mkfifo(QFile::encodeName(home + "/" + fifo).constData(), 0644), 0);
    }
    QVERIFY(write_zip(served + "/fonts.zip", refused));

    run_update(server_port);
    QVERIFY(complete);
    QCOMPARE(run->downloads.count("fonts.zip"), size_t(1));
    // The refused archive adds exactly one failure line.
    QCOMPARE(TempHome::read_file(run->log_path).count(failure), failures_before + 1);
    QVERIFY(!QFileInfo::exists(home + "/damaged.ttf"));
    // No fc-cache call for a refused archive.
    QVERIFY(!QFileInfo::exists(fc_record));
    // The refused archive is still installed, so an unchanged list does not fetch it again.
    QCOMPARE(TempHome::read_file(install_dir + "fonts.zip"), TempHome::read_file(served + "/fonts.zip"));

    // Not fetched, nor refused, again while the list gives the same archive.
    run_update(server_port);
    QVERIFY(complete);
    // Neither fetched nor unpacked again.
    QVERIFY(run->downloads.empty());
    QCOMPARE(TempHome::read_file(run->log_path).count(failure), failures_before + 1);

    // A new one is.
    QVERIFY(write_zip(served + "/fonts.zip", {ZipEntry::file("mended.ttf", "font bytes")}));
    run_update(server_port);
    QVERIFY(complete);
    QCOMPARE(run->downloads.count("fonts.zip"), size_t(1));
    QCOMPARE(TempHome::read_file(home + "/mended.ttf"), QByteArray("font bytes"));
    QVERIFY(QFileInfo::exists(fc_record));
    QCOMPARE(TempHome::read_file(run->log_path).count(failure), failures_before + 1);
}

// A fonts folder that takes nothing: the archive is not kept, so that a
// later run, with the folder writable again, fetches and unpacks it.
void UpdateRunTest::fonts_archive_the_home_folder_cannot_take_comes_again()
{
    const ScopeGuard clean([&] {
        ::chmod(QFile::encodeName(home + "/.fonts").constData(), 0755);
        QDir(served).removeRecursively();
        QDir().mkpath(served);
        QFile::remove(install_dir + "fonts.zip");
        QDir(home + "/.fonts").removeRecursively();
    });
    QVERIFY(write_zip(served + "/fonts.zip", {ZipEntry::folder(".fonts/"), ZipEntry::file(".fonts/a.ttf", "font")}));
    QVERIFY(QDir().mkpath(home + "/.fonts"));
    // 0555: the folder can be read but takes no new file.
    QCOMPARE(::chmod(QFile::encodeName(home + "/.fonts").constData(), 0555), 0);
    {
        OrdinaryFileAccess ordinary;
        run_update(server_port);
    }
    QCOMPARE(run->downloads.count("fonts.zip"), size_t(1));
    QVERIFY(!QFileInfo::exists(home + "/.fonts/a.ttf"));
    // The archive is not kept, so the next run sees it as missing and fetches it.
    QVERIFY(!QFileInfo::exists(install_dir + "fonts.zip"));
    QVERIFY(!QFileInfo::exists(fc_record));

    // Writable again; the next run fetches and unpacks the archive.
    QCOMPARE(::chmod(QFile::encodeName(home + "/.fonts").constData(), 0755), 0);
    run_update(server_port);
    QVERIFY(complete);
    QCOMPARE(run->downloads.count("fonts.zip"), size_t(1));
    QCOMPARE(TempHome::read_file(home + "/.fonts/a.ttf"), QByteArray("font"));
    QVERIFY(QFileInfo::exists(install_dir + "fonts.zip"));
    QVERIFY(QFileInfo::exists(fc_record));
}

// An archive with a link is unpacked again when it changes: the link that
// is already there counts as made.
void UpdateRunTest::fonts_archive_with_a_link_updates()
{
    const ScopeGuard clean([&] {
        QDir(served).removeRecursively();
        QDir().mkpath(served);
        QFile::remove(install_dir + "fonts.zip");
        QDir(home + "/.fonts").removeRecursively();
    });
    const auto archive = [](const QByteArray& font) {
        // A file and a link to it by relative name inside the fonts folder.
        return ZipEntries{ZipEntry::folder(".fonts/"), ZipEntry::file(".fonts/a.ttf", font),
                          ZipEntry::link(".fonts/link.ttf", "a.ttf")};
    };
    const QByteArray failure = QStringLiteral("Ошибка при распаковке шрифтов\n").toUtf8();
    const int failures_before = TempHome::read_file(run->log_path).count(failure);
    QVERIFY(write_zip(served + "/fonts.zip", archive("version 1")));
    run_update(server_port);
    QVERIFY(complete);
    // Read through the link, which resolves to the first version's file.
    QCOMPARE(TempHome::read_file(home + "/.fonts/link.ttf"), QByteArray("version 1"));

    QVERIFY(write_zip(served + "/fonts.zip", archive("version 2")));
    // Removed so that the second unpack's fc-cache call shows.
    QFile::remove(fc_record);
    run_update(server_port);
    QVERIFY(complete);
    QCOMPARE(run->downloads.count("fonts.zip"), size_t(1));
    QCOMPARE(TempHome::read_file(home + "/.fonts/a.ttf"), QByteArray("version 2"));
    // The link from the first unpack still resolves, now to the new content.
    QCOMPARE(TempHome::read_file(home + "/.fonts/link.ttf"), QByteArray("version 2"));
    QVERIFY(QFileInfo::exists(fc_record));

    run_update(server_port);
    QVERIFY(complete);
    // A third run finds nothing changed, and no unpacking failed along the way.
    QVERIFY(run->downloads.empty());
    QCOMPARE(TempHome::read_file(run->log_path).count(failure), failures_before);
}

// A received file is held in memory once: its bytes stay where they were
// received, and the check hashes them there instead of reading the file back.
void UpdateRunTest::download_held_once()
{
    // 64 MiB.
    const int size = 64 * 1024 * 1024;
    QByteArray hash;
    ScriptedServer scripted;
    QVERIFY(serve_by_target(scripted));
    {
        QByteArray content(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            content[i] = char((i * 7) ^ (i >> 13));
        hash = sha1_upper(content);
        ScriptedServer::Reply reply;
        reply.bytes = http_ok(file_reply(content, QByteArray()));
        scripted.set_file("t_large.bin", reply);
        scripted.set_list({http_ok(file_list({{"t_large.bin", hash, QByteArray::number(size)}}))});
    }
    // The peak from here on (Linux resets it on writing 5 here).
    QFile clear_refs("/proc/self/clear_refs");
    QVERIFY(clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1);
    clear_refs.close();
    // Resident size in KiB, measured after the peak was reset.
    const qint64 before = status_kib("VmRSS");
    QVERIFY(before > 0);

    run_update(scripted.port());
    // The rise of the peak over the starting size. The bound below is 64 MiB × 5 / 4 = 81 920 KiB.
    const qint64 growth = status_kib("VmHWM") - before;
    QVERIFY(complete);
    QCOMPARE(sha1_upper(TempHome::read_file(install_dir + "t_large.bin")), hash);
    // One copy of the reply and a little for the run itself; two copies
    // would be 128 MiB.
    QVERIFY2(growth < qint64(size) * 5 / 4 / 1024, qPrintable(QString("peak grew by %1 KiB").arg(growth)));
    QFile::remove(install_dir + "t_large.bin");
}

// A full QApplication, since the runs build windows and boxes.
QTEST_MAIN(UpdateRunTest)
#include "tst_update_run.moc"
