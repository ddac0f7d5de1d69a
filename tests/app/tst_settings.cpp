/*
 * Checks what PelmRun reads when it is constructed: the ini file named after the test binary
 * inside the temporary home's install folder, the server address, the proxy switch, the proxy
 * server with its fallback to the system or environment setting, and the proxy credentials from
 * the file or from the secret store. init gives each test function a fresh TempHome and blanks
 * every proxy environment variable, so the machine's own configuration cannot leak in; cleanup
 * drops those overrides first and then the home. The remaining tests check that reading never
 * writes the file, and that basic_credentials and split_credentials undo each other.
 */
#include "app/pelm_run.h"
#include "app/secret_store.h"
#include "app/settings.h"
#include "tests/app/private_keyring.h"
#include "tests/common/temp_home.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtTest>

#include <memory>

// The start-up reading, through a real PelmRun built in a throw-away home.
class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { keep_away_from_user_keyring(); }
    void init();
    void cleanup();
    void no_settings_file();
    void address_from_file_data();
    void address_from_file();
    void proxy_switch_data();
    void proxy_switch();
    void proxy_keys_ignored_when_off();
    void proxy_default_without_configuration();
    void proxy_default_from_environment();
    void proxy_server_key_wins_over_default();
    void credentials_from_file();
    void secret_store_wins_over_file();
    void reading_writes_nothing();
    void credentials_value_data();
    void credentials_value();

private:
    QString ini_path() const;
    void write_ini(const QByteArray& text) const;

    std::unique_ptr<TempHome> home;
    // One override per proxy variable, held for a single test function and cleared in cleanup
    // before the home is dropped.
    std::vector<std::unique_ptr<EnvOverride>> no_proxy_env;
};

QString SettingsTest::ini_path() const
{
    // Install folder, plus the binary's base name, plus ".ini"; no_settings_file expects PelmRun
    // to choose this same path.
    return home->install() + QFileInfo(QCoreApplication::applicationFilePath()).baseName() + ".ini";
}

void SettingsTest::write_ini(const QByteArray& text) const
{
    // TempHome does not create the install folder, so it is made here; a failing QVERIFY only
    // returns from this helper, so the calling test carries on.
    QVERIFY(QDir().mkpath(home->install()));
    QVERIFY(TempHome::write_file(ini_path(), text));
}

void SettingsTest::init()
{
    home = std::make_unique<TempHome>();
    QVERIFY(home->valid());
    home->add_recording_xdg_mime();
    // No proxy configured in the environment unless a test says so.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        no_proxy_env.push_back(std::make_unique<EnvOverride>(name, QByteArray()));
}

void SettingsTest::cleanup()
{
    no_proxy_env.clear();
    home.reset();
}

void SettingsTest::no_settings_file()
{
    PelmRun run;
    QCOMPARE(run.ini_path, ini_path());
    // With no file at all: the built-in host, port 7777, no TLS and no proxy.
    QCOMPARE(run.host, QString::fromLatin1(kDefaultServerHost));
    QCOMPARE(run.port, quint16(7777));
    QCOMPARE(run.path, QString());
    QCOMPARE(run.url, QUrl(QString::fromLatin1(kDefaultServerHost)));
    QVERIFY(!run.use_tls);
    QVERIFY(!run.use_proxy);
    QCOMPARE(run.proxy_server, QString());
    QCOMPARE(run.proxy_params, QString());
}

void SettingsTest::address_from_file_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("tls");

    QTest::newRow("bare name and server/port")
        << QByteArray("[server]\naddress=myhost\nport=8080\n") << "myhost" << 8080 << "" << false;
    QTest::newRow("name and port")
        << QByteArray("[server]\naddress=MyHost:8081\nport=1\n") << "myhost" << 8081 << "" << false;
    QTest::newRow("IPv4 with port")
        << QByteArray("[server]\naddress=127.0.0.1:36373\nport=1\n") << "127.0.0.1" << 36373 << "" << false;
    QTest::newRow("name with underscore and port")
        << QByteArray("[server]\naddress=my_host:8080\n") << "my_host" << 8080 << "" << false;
    QTest::newRow("Cyrillic name and port")
        << QByteArray("[server]\naddress=\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80:8080\n")
        << QString::fromUtf8("сервер") << 8080 << "" << false;
    QTest::newRow("https with port and path")
        << QByteArray("[server]\naddress=https://host:8443/svc\n") << "host" << 8443 << "/svc" << true;
    QTest::newRow("http without server/port")
        << QByteArray("[server]\naddress=http://host/x\n") << "host" << 8080 << "/x" << false;
    QTest::newRow("http with server/port")
        << QByteArray("[server]\naddress=http://host/x\nport=9090\n") << "host" << 9090 << "/x" << false;
    QTest::newRow("upper-case scheme without server/port")
        << QByteArray("[server]\naddress=HTTPS://host/x\n") << "host" << 443 << "/x" << true;
    QTest::newRow("scheme-less")
        << QByteArray("[server]\naddress=//host/x\n") << "host" << 8080 << "/x" << false;
    QTest::newRow("port beyond 16 bits")
        << QByteArray("[server]\naddress=myhost\nport=70000\n") << "myhost" << 4464 << "" << false;
    QTest::newRow("unreadable port")
        << QByteArray("[server]\naddress=myhost\nport=abc\n") << "myhost" << 0 << "" << false;
}

void SettingsTest::address_from_file()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(bool, tls);

    write_ini(ini);
    PelmRun run;
    QCOMPARE(run.host, host);
    QCOMPARE(int(run.port), port);
    QCOMPARE(run.path, path);
    QCOMPARE(run.use_tls, tls);
}

void SettingsTest::proxy_switch_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("on");

    QTest::newRow("true") << QByteArray("true") << true;
    QTest::newRow("1") << QByteArray("1") << true;
    // Only false, FALSE, 0 and an empty value switch the proxy off; any other text, such as "yes",
    // switches it on.
    QTest::newRow("any other text") << QByteArray("yes") << true;
    QTest::newRow("false") << QByteArray("false") << false;
    QTest::newRow("FALSE") << QByteArray("FALSE") << false;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void SettingsTest::proxy_switch()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, on);
    write_ini("[proxy]\nenabled=" + value + "\nserver=p:3128\n");
    PelmRun run;
    QCOMPARE(run.use_proxy, on);
    // The server key is read only when the proxy is on; otherwise proxy_server stays empty.
    QCOMPARE(run.proxy_server, on ? QString("p:3128") : QString());
}

void SettingsTest::proxy_keys_ignored_when_off()
{
    write_ini("[proxy]\nenabled=false\nserver=p:3128\nparams=dTpw\n");
    PelmRun run;
    QVERIFY(!run.use_proxy);
    QCOMPARE(run.proxy_server, QString());
    QCOMPARE(run.proxy_params, QString());
}

void SettingsTest::proxy_default_without_configuration()
{
    // The system lookup answers "no proxy" with an empty host and port 0.
    write_ini("[proxy]\nenabled=true\n");
    PelmRun run;
    QVERIFY(run.use_proxy);
    // The empty host and port 0 are joined with a colon, which gives ":0".
    QCOMPARE(run.proxy_server, QString(":0"));
}

void SettingsTest::proxy_default_from_environment()
{
    // With no proxy/server key, the server comes from http_proxy as host:port, without its scheme.
    EnvOverride proxy("http_proxy", "http://127.0.0.1:3128");
    write_ini("[proxy]\nenabled=true\n");
    PelmRun run;
    QCOMPARE(run.proxy_server, QString("127.0.0.1:3128"));
}

void SettingsTest::proxy_server_key_wins_over_default()
{
    EnvOverride proxy("http_proxy", "http://127.0.0.1:3128");
    write_ini("[proxy]\nenabled=true\nserver=proxy.lan:8000\n");
    PelmRun run;
    QCOMPARE(run.proxy_server, QString("proxy.lan:8000"));
}

void SettingsTest::credentials_from_file()
{
    write_ini("[proxy]\nenabled=true\nserver=p:1\nparams=ZmlsZTpwYXNz\n");
    PelmRun run;
    QCOMPARE(run.proxy_params, QString("ZmlsZTpwYXNz"));
}

void SettingsTest::secret_store_wins_over_file()
{
    PELM_REQUIRE_KEYRING();
    write_ini("[proxy]\nenabled=true\nserver=p:1\nparams=ZmlsZTpwYXNz\n");
    const QString kept = ::basic_credentials("kept", "in store");
    SecretStore store(ini_path());
    QVERIFY2(store.store(kept), qPrintable(store.last_error()));

    // The stored value replaces the params key, even though the file still holds its own
    // credentials.
    PelmRun run;
    QCOMPARE(run.proxy_params, kept);
}

void SettingsTest::reading_writes_nothing()
{
    {
        PelmRun run;
        // Constructing PelmRun with no file must not create one; with a file present, the file
        // must stay byte for byte the same.
        QVERIFY(!QFile::exists(ini_path()));
    }
    const QByteArray text("[proxy]\nenabled=true\n");
    write_ini(text);
    PelmRun run;
    QCOMPARE(TempHome::read_file(ini_path()), text);
}

void SettingsTest::credentials_value_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("basic");

    QTest::newRow("user and password") << "Aladdin" << "open sesame" << "QWgmTVQrizupeAZnTFYvy4DjXS==";
    // Empty fields still give a value, the encoding of a lone colon, and split back into two empty
    // strings.
    QTest::newRow("empty fields: a lone colon") << "" << "" << "Og==";
    // The expected value is the base64 of "user:password" taken as UTF-8, so non-ASCII names are
    // encoded as UTF-8 and not as Latin-1.
    QTest::newRow("UTF-8") << QString::fromUtf8("юзер") << QString::fromUtf8("пароль")
                           << QString::fromLatin1(QString::fromUtf8("юзер:пароль").toUtf8().toBase64());
}

void SettingsTest::credentials_value()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, basic);
    QCOMPARE(::basic_credentials(user, password), basic);
    const auto split = split_credentials(basic);
    QCOMPARE(split.first, user);
    QCOMPARE(split.second, password);
}

QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
