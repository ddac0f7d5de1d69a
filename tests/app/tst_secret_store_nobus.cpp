#include "app/pelm_run.h"
#include "app/secret_store.h"
#include "app/settings.h"
#include "tests/common/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QSettings>
#include <QtTest>

#include <memory>

// Without a usable Secret Service: no session bus at all, then a bus that
// accepts the connection and never answers. A separate program, since
// libsecret keeps its bus connection for the life of the process.
class NoBusTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void calls_fail_fast_data();
    void calls_fail_fast();
    void startup_reads_file_credentials();
    void store_keeps_credentials_out_of_file_data();
    void store_keeps_credentials_out_of_file();
    // Last: it leaves a connection attempt behind in GLib.
    void silent_service_is_bounded();

private:
    QString ini_path() const;
    std::unique_ptr<TempHome> home;
};

QString NoBusTest::ini_path() const
{
    return home->install() + QFileInfo(QCoreApplication::applicationFilePath()).baseName() + ".ini";
}

void NoBusTest::init()
{
    home = std::make_unique<TempHome>();
    QVERIFY(home->valid());
    home->add_recording_xdg_mime();
    QVERIFY(QDir().mkpath(home->install()));
}

void NoBusTest::cleanup() { home.reset(); }

void NoBusTest::calls_fail_fast_data()
{
    QTest::addColumn<bool>("store");
    QTest::newRow("lookup") << false;
    QTest::newRow("store") << true;
}

void NoBusTest::calls_fail_fast()
{
    QFETCH(bool, store);
    SecretStore secrets(ini_path());
    QElapsedTimer clock;
    clock.start();
    QString found;
    const bool ok = store ? secrets.store("dTpw") : secrets.lookup(&found);
    QVERIFY(!ok);
    // GLib's own reason, passed on: neither a time-out nor a failure
    // without a reason.
    const QString error = secrets.last_error();
    QVERIFY(!error.isEmpty());
    QVERIFY2(error != "the Secret Service did not answer in time" && error != "unknown failure", qPrintable(error));
    // Well inside the time-out: a missing bus is known at once.
    QVERIFY2(clock.elapsed() < SecretStore::kDefaultTimeoutMs / 2, qPrintable(QString::number(clock.elapsed())));
}

void NoBusTest::startup_reads_file_credentials()
{
    QVERIFY(TempHome::write_file(ini_path(), "[proxy]\nenabled=true\nserver=p:1\nparams=ZmlsZTpwYXNz\n"));
    PelmRun run;
    QCOMPARE(run.proxy_server, QString("p:1"));
    QCOMPARE(run.proxy_params, QString("ZmlsZTpwYXNz"));
}

void NoBusTest::store_keeps_credentials_out_of_file_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("earlier credentials in the file") << QByteArray("[proxy]\nparams=T0xEOm9sZA==\n");
    QTest::newRow("none in the file") << QByteArray();
}

void NoBusTest::store_keeps_credentials_out_of_file()
{
    QFETCH(QByteArray, before);
    if (!before.isEmpty())
        QVERIFY(TempHome::write_file(ini_path(), before));
    PelmRun run;

    TypedSettings typed;
    typed.address = "myhost";
    typed.use_proxy = true;
    typed.proxy = "proxy.lan:3128";
    typed.user = "bob";
    typed.password = "hunter2";
    QVERIFY(store_settings(run, typed));

    // This run uses the new credentials...
    QCOMPARE(run.proxy_params, basic_credentials("bob", "hunter2"));
    QCOMPARE(run.proxy_server, QString("proxy.lan:3128"));
    // ...the file keeps what it held and never gets them.
    const QByteArray text = TempHome::read_file(ini_path());
    QVERIFY(!text.contains("hunter2"));
    QVERIFY(!text.contains(run.proxy_params.toLatin1()));
    QSettings file(ini_path(), QSettings::IniFormat);
    QCOMPARE(file.value("proxy/enabled").toBool(), true);
    QCOMPARE(file.value("proxy/server").toString(), QString("proxy.lan:3128"));
    QCOMPARE(file.contains("proxy/params"), !before.isEmpty());
    if (!before.isEmpty())
        QCOMPARE(file.value("proxy/params").toString(), QString("T0xEOm9sZA=="));
}

void NoBusTest::silent_service_is_bounded()
{
    // A bus socket that takes connections and never says a word.
    QLocalServer silent;
    const QString socket = home->root() + "/silent-bus";
    QVERIFY(silent.listen(socket));
    EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(socket));

    constexpr int kTimeoutMs = 300;
    SecretStore secrets(ini_path(), kTimeoutMs);
    QElapsedTimer clock;
    clock.start();
    QString found;
    QVERIFY(!secrets.lookup(&found));
    QCOMPARE(secrets.last_error(), QString("the Secret Service did not answer in time"));
    QVERIFY(!secrets.store("dTpw"));
    QCOMPARE(secrets.last_error(), QString("the Secret Service did not answer in time"));
    QVERIFY2(clock.elapsed() < 2 * (kTimeoutMs + 1000), qPrintable(QString::number(clock.elapsed())));

    // The dialog's store stays bounded too, and the file stays clean.
    PelmRun run;
    TypedSettings typed;
    typed.use_proxy = true;
    typed.user = "bob";
    typed.password = "hunter2";
    clock.restart();
    QVERIFY(store_settings(run, typed));
    QVERIFY2(clock.elapsed() < SecretStore::kDefaultTimeoutMs + 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(run.proxy_params, basic_credentials("bob", "hunter2"));
    QVERIFY(!TempHome::read_file(ini_path()).contains("hunter2"));
    QVERIFY(!QSettings(ini_path(), QSettings::IniFormat).contains("proxy/params"));
}

int main(int argc, char** argv)
{
    // No session bus of any kind: no address, no X display for D-Bus
    // autolaunch, and a runtime folder without a bus socket.
    QTemporaryDir runtime;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QCoreApplication app(argc, argv);
    NoBusTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secret_store_nobus.moc"
