// GLib's headers use `signals` as an identifier, which Qt defines as a
// keyword: they come before any Qt header.
#include <gio/gio.h>

#include "app/pelm_run.h"
#include "app/secret_store.h"
#include "app/settings.h"
#include "tests/common/stop_process.h"
#include "tests/common/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#include <sys/prctl.h>

#include <csignal>

namespace {

// A session bus that starts no services on demand: only the keyring this
// test starts itself is there.
const char kBusConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:dir=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

constexpr int kStartMs = 15000;

// A helper process that ends with this test, on every way out of it.
class ChildProcess : public QProcess {
protected:
    void setupChildProcess() override { prctl(PR_SET_PDEATHSIG, SIGTERM); }
};

} // namespace

// The session bus, and with it the Secret Service, ends under a running
// program, as when the desktop session goes away while the settings dialog
// is open. A separate program on a bus of its own: the bus connection is
// the process's for its whole life, and the bus is ended on purpose.
class BusGoneTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void store_lives_on_when_bus_ends();

private:
    QString ini_path() const;
    bool keyring_answers();
    void end_bus();

    QTemporaryDir session_dir;
    ChildProcess bus;
    ChildProcess keyring;
    std::unique_ptr<TempHome> home;
};

QString BusGoneTest::ini_path() const
{
    return home->install() + QFileInfo(QCoreApplication::applicationFilePath()).baseName() + ".ini";
}

void BusGoneTest::initTestCase()
{
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP("needs dbus-daemon, gnome-keyring-daemon and secret-tool");
    }
    QVERIFY(session_dir.isValid());

    const QString config = session_dir.filePath("bus.conf");
    QVERIFY(TempHome::write_file(config, QString::fromLatin1(kBusConfig).arg(session_dir.path()).toUtf8()));
    bus.setProcessChannelMode(QProcess::SeparateChannels);
    bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
    QVERIFY(bus.waitForStarted(kStartMs));
    QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), kStartMs);
    const QByteArray address = bus.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    const QString keyring_home = session_dir.filePath("keyring-home");
    QVERIFY(QDir().mkpath(keyring_home));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", keyring_home);
    env.insert("XDG_DATA_HOME", keyring_home + "/data");
    env.insert("XDG_RUNTIME_DIR", keyring_home);
    keyring.setProcessEnvironment(env);
    keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    QVERIFY(keyring.waitForStarted(kStartMs));
    // The login password, which unlocks the default keyring.
    keyring.write("test-keyring");
    keyring.closeWriteChannel();
    // Asked from outside, so that this process's first use of the store is
    // the test's own.
    QTRY_VERIFY_WITH_TIMEOUT(keyring_answers(), kStartMs);

    home = std::make_unique<TempHome>();
    QVERIFY(home->valid());
    home->add_recording_xdg_mime();
    QVERIFY(QDir().mkpath(home->install()));
}

// The keyring holds its name on the bus and answers a search: nothing found
// is fine, any complaint (locked, no keyring yet) is not.
bool BusGoneTest::keyring_answers()
{
    QProcess probe;
    probe.start("secret-tool", {"search", "probe", "probe"});
    if (!probe.waitForFinished(kStartMs) || probe.exitStatus() != QProcess::NormalExit)
        return false;
    return (probe.exitCode() == 0 || probe.exitCode() == 1) && probe.readAllStandardError().trimmed().isEmpty();
}

void BusGoneTest::cleanupTestCase()
{
    end_bus();
    home.reset();
}

void BusGoneTest::end_bus()
{
    for (QProcess* process : {&keyring, &bus})
        stop_process(*process, kStartMs);
}

void BusGoneTest::store_lives_on_when_bus_ends()
{
    const QString ini = ini_path();
    QVERIFY(TempHome::write_file(ini, "[server]\naddress=oldhost\n"));
    PelmRun run;
    // The process's one use of the store while the bus runs opens its
    // connection, as a start-up reading or an earlier dialog would.
    SecretStore first(ini);
    QVERIFY2(first.store(basic_credentials("old", "pw")), qPrintable(first.last_error()));
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    QVERIFY(connection);

    end_bus();
    // GDBus's own thread notices; the program hears of it at its next use of
    // the store, which is what the dialog's OK does.
    QTRY_VERIFY_WITH_TIMEOUT(g_dbus_connection_is_closed(connection), kStartMs);
    g_object_unref(connection);

    TypedSettings typed;
    typed.address = "newhost:8080";
    typed.use_proxy = true;
    typed.proxy = "proxy.lan:3128";
    typed.user = "bob";
    typed.password = "hunter2";
    QElapsedTimer clock;
    clock.start();
    QVERIFY(store_settings(run, typed));
    // A bus that has gone is known at once, not at the store's deadline.
    QVERIFY2(clock.elapsed() < SecretStore::kDefaultTimeoutMs, qPrintable(QString::number(clock.elapsed())));

    // This run goes on with what was typed...
    QCOMPARE(run.host, QString("newhost"));
    QCOMPARE(int(run.port), 8080);
    QCOMPARE(run.proxy_server, QString("proxy.lan:3128"));
    QCOMPARE(run.proxy_params, basic_credentials("bob", "hunter2"));
    // ...the file gets it, less the credentials, which no store kept.
    QSettings file(ini, QSettings::IniFormat);
    QCOMPARE(file.value("server/address").toString(), QString("newhost"));
    QCOMPARE(file.value("server/port").toInt(), 8080);
    QCOMPARE(file.value("proxy/server").toString(), QString("proxy.lan:3128"));
    QVERIFY(!file.contains("proxy/params"));
    QVERIFY(!TempHome::read_file(ini).contains("hunter2"));

    // From now on the store is simply unavailable, and says so at once.
    SecretStore later(ini);
    QString found;
    clock.restart();
    QVERIFY(!later.lookup(&found));
    QCOMPARE(later.last_error(), QString("the session bus has gone"));
    QVERIFY(!later.store(basic_credentials("old", "pw")));
    QCOMPARE(later.last_error(), QString("the session bus has gone"));
    QVERIFY2(clock.elapsed() < SecretStore::kDefaultTimeoutMs, qPrintable(QString::number(clock.elapsed())));
}

int main(int argc, char** argv)
{
    // No bus of the environment's, and no X display for D-Bus autolaunch:
    // this program uses only the bus it starts.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QCoreApplication app(argc, argv);
    BusGoneTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secret_store_bus_gone.moc"
