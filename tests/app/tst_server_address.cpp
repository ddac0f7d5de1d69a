/*
 * Tests the two readings of a server address: start-up reads server/address and server/port from a
 * settings file through read_server_address, and the dialog reads typed text through
 * typed_server_address. Each data table gives one input and the kind, host, port, path and TLS
 * flag expected from it. address_text then turns what start-up read into text with
 * server_address_text and checks that the dialog, given that text, lands on the same host, port,
 * path and TLS. ports_outside_16_bits calls parse_server_address directly, with a callback that
 * supplies the server/port value, to show how out-of-range numbers are cut to 16 bits.
 */
#include "app/server_address.h"
#include "app/settings.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Registers the enum with Qt's meta-type system, so that addColumn<Kind> and QFETCH(Kind, ...) can
// carry it as a data column.
Q_DECLARE_METATYPE(ServerAddress::Kind)

class ServerAddressTest : public QObject {
    Q_OBJECT
private slots:
    void startup_rule_data();
    void startup_rule();
    void dialog_rule_data();
    void dialog_rule();
    void address_text_data();
    void address_text();
    void ports_outside_16_bits();
};

namespace {

using Kind = ServerAddress::Kind;

// server/port absent from the file.
const QVariant kNoPort;

// Writes server/address and server/port to a settings file, leaving out an
// invalid one, and reads the address back from it as start-up does.
bool read_from_file(const QVariant& address, const QVariant& server_port, ServerAddress* read)
{
    // Each call gets its own temporary folder, removed when dir goes out of scope, so every row
    // starts from a file holding only the keys it writes; false is returned only when that folder
    // cannot be made.
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    const QString ini = dir.filePath("pelmrun.ini");
    {
        // The writing settings object ends with this block, before the same file is opened again
        // below, so the read goes through a fresh object just as start-up would.
        auto settings = open_settings(ini);
        // An invalid QVariant, such as kNoPort or QVariant(), leaves the key out of the file
        // altogether; this is how a row says that there is no server/address or no server/port.
        if (address.isValid())
            settings->setValue("server/address", address);
        if (server_port.isValid())
            settings->setValue("server/port", server_port);
    }
    auto settings = open_settings(ini);
    *read = read_server_address(*settings);
    return true;
}

} // namespace

void ServerAddressTest::startup_rule_data()
{
    QTest::addColumn<QVariant>("address");  // invalid: no server/address key
    QTest::addColumn<QVariant>("server_port");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("tls");

    // With no server/address key, start-up falls back to this built-in host, and a bare name with
    // no server/port gets 7777.
    const QString def = QString::fromLatin1(kDefaultServerHost);
    // The port rule these rows spell out: a bare name takes server/port, else 7777; name:port
    // keeps its own port and ignores server/port; a URL takes its own port, then server/port, then
    // 443 for https and 8080 otherwise.
    QTest::newRow("no address: built-in host, 7777") << QVariant() << kNoPort << Kind::BareName << def << 7777 << "" << false;
    QTest::newRow("no address, server/port") << QVariant() << QVariant(9000) << Kind::BareName << def << 9000 << "" << false;
    QTest::newRow("bare name") << QVariant("myhost") << kNoPort << Kind::BareName << "myhost" << 7777 << "" << false;
    QTest::newRow("bare name, server/port") << QVariant("myhost") << QVariant(8080) << Kind::BareName << "myhost" << 8080 << "" << false;
    QTest::newRow("name and port ignores server/port") << QVariant("myhost:8080") << QVariant(1234) << Kind::NameAndPort << "myhost" << 8080 << "" << false;
    QTest::newRow("upper-case name is lower-cased") << QVariant("MyHost:8080") << kNoPort << Kind::NameAndPort << "myhost" << 8080 << "" << false;
    // Bad text after the colon yields 0, with no fallback: "myhost:abc" still gives 0 even though
    // server/port holds 1234.
    QTest::newRow("non-numeric port is 0") << QVariant("myhost:abc") << QVariant(1234) << Kind::NameAndPort << "myhost" << 0 << "" << false;
    QTest::newRow("empty port is 0") << QVariant("myhost:") << kNoPort << Kind::NameAndPort << "myhost" << 0 << "" << false;
    // 70000 written after the colon becomes 0, whereas 70000 from server/port keeps its low 16
    // bits, as ports_outside_16_bits shows.
    QTest::newRow("port above 16 bits is 0") << QVariant("myhost:70000") << kNoPort << Kind::NameAndPort << "myhost" << 0 << "" << false;
    QTest::newRow("IPv4 with port") << QVariant("10.0.0.5:8080") << kNoPort << Kind::NameAndPort << "10.0.0.5" << 8080 << "" << false;
    QTest::newRow("IPv4 with port ignores server/port") << QVariant("127.0.0.1:36373") << QVariant(1) << Kind::NameAndPort << "127.0.0.1" << 36373 << "" << false;
    QTest::newRow("name with underscore and port") << QVariant("my_host:8080") << kNoPort << Kind::NameAndPort << "my_host" << 8080 << "" << false;
    QTest::newRow("name with hyphen and port") << QVariant("my-host:8080") << kNoPort << Kind::NameAndPort << "my-host" << 8080 << "" << false;
    // Lower-casing also covers non-Latin letters in the host.
    QTest::newRow("Cyrillic name and port") << QVariant(QString::fromUtf8("Сервер.рф:8443")) << kNoPort << Kind::NameAndPort << QString::fromUtf8("сервер.рф") << 8443 << "" << false;
    QTest::newRow("LOCALHOST and port") << QVariant("LOCALHOST:36373") << kNoPort << Kind::NameAndPort << "localhost" << 36373 << "" << false;
    QTest::newRow("underscore name, non-numeric port is 0") << QVariant("my_host:abc") << kNoPort << Kind::NameAndPort << "my_host" << 0 << "" << false;
    QTest::newRow("bare name with underscore") << QVariant("my_host") << kNoPort << Kind::BareName << "my_host" << 7777 << "" << false;
    // A bracketed IPv6 address is not split at its last colon: the whole text becomes the host,
    // the kind stays BareName and the port is the default 7777.
    QTest::newRow("bracketed IPv6 stays a bare name") << QVariant("[::1]:8080") << kNoPort << Kind::BareName << "[::1]:8080" << 7777 << "" << false;
    QTest::newRow("https with port and path") << QVariant("https://host:8443/svc") << QVariant(1234) << Kind::Url << "host" << 8443 << "/svc" << true;
    QTest::newRow("upper-case scheme") << QVariant("HTTPS://host/x") << kNoPort << Kind::Url << "host" << 443 << "/x" << true;
    QTest::newRow("https takes server/port") << QVariant("https://host/x") << QVariant(8443) << Kind::Url << "host" << 8443 << "/x" << true;
    QTest::newRow("http without server/port") << QVariant("http://host/x") << kNoPort << Kind::Url << "host" << 8080 << "/x" << false;
    QTest::newRow("http with server/port") << QVariant("http://host/x") << QVariant(81) << Kind::Url << "host" << 81 << "/x" << false;
    QTest::newRow("URL without path") << QVariant("https://host") << kNoPort << Kind::Url << "host" << 443 << "" << true;
    QTest::newRow("scheme-less //host/x") << QVariant("//host/x") << kNoPort << Kind::Url << "host" << 8080 << "/x" << false;
    QTest::newRow("non-numeric server/port is 0") << QVariant("myhost") << QVariant("abc") << Kind::BareName << "myhost" << 0 << "" << false;
    // A present but empty address key gives an empty host rather than the built-in one, unlike a
    // missing key.
    QTest::newRow("empty address: empty host") << QVariant("") << kNoPort << Kind::BareName << "" << 7777 << "" << false;
    // Percent-encoding in the path comes back decoded: %20 becomes a space.
    QTest::newRow("encoded path is decoded") << QVariant("http://host/a%20b") << kNoPort << Kind::Url << "host" << 8080 << "/a b" << false;
}

void ServerAddressTest::startup_rule()
{
    QFETCH(QVariant, address);
    QFETCH(QVariant, server_port);
    QFETCH(Kind, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(bool, tls);

    ServerAddress a;
    QVERIFY(read_from_file(address, server_port, &a));
    QCOMPARE(a.kind, kind);
    QCOMPARE(a.host, host);
    QCOMPARE(int(a.port), port);
    QCOMPARE(a.path, path);
    QCOMPARE(a.use_tls, tls);
    // url is whatever QUrl makes of the raw text in tolerant mode, or of the built-in host when
    // there is no key, independent of the host, port and path fields checked above.
    QCOMPARE(a.url, QUrl(address.isValid() ? address.toString() : QString::fromLatin1(kDefaultServerHost),
                         QUrl::TolerantMode));
}

void ServerAddressTest::dialog_rule_data()
{
    // The dialog has no server/port to consult, so a bare name here always gets 7777.
    QTest::addColumn<QString>("address");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("tls");

    QTest::newRow("bare name") << "myhost" << Kind::BareName << "myhost" << 7777 << "" << false;
    QTest::newRow("name and port") << "myhost:8080" << Kind::NameAndPort << "myhost" << 8080 << "" << false;
    QTest::newRow("upper-case name is lower-cased") << "MyHost:8080" << Kind::NameAndPort << "myhost" << 8080 << "" << false;
    QTest::newRow("non-numeric port is 0") << "myhost:abc" << Kind::NameAndPort << "myhost" << 0 << "" << false;
    QTest::newRow("IPv4 with port") << "127.0.0.1:36373" << Kind::NameAndPort << "127.0.0.1" << 36373 << "" << false;
    QTest::newRow("name with underscore and port") << "my_host:8080" << Kind::NameAndPort << "my_host" << 8080 << "" << false;
    QTest::newRow("Cyrillic name and port") << QString::fromUtf8("сервер:8080") << Kind::NameAndPort << QString::fromUtf8("сервер") << 8080 << "" << false;
    QTest::newRow("LOCALHOST and port") << "LOCALHOST:1" << Kind::NameAndPort << "localhost" << 1 << "" << false;
    // The text after the colon, "8080/x", is not a number, so the port is 0 and no path is split
    // off; the whole text stays NameAndPort.
    QTest::newRow("name, port and path as before") << "host:8080/x" << Kind::NameAndPort << "host" << 0 << "" << false;
    QTest::newRow("https with port and path") << "https://host:8443/svc" << Kind::Url << "host" << 8443 << "/svc" << true;
    QTest::newRow("upper-case scheme") << "HTTPS://host/x" << Kind::Url << "host" << 443 << "/x" << true;
    QTest::newRow("http") << "http://host/x" << Kind::Url << "host" << 8080 << "/x" << false;
    QTest::newRow("scheme-less //host/x") << "//host/x" << Kind::Url << "host" << 8080 << "/x" << false;
    QTest::newRow("URL without path") << "https://host" << Kind::Url << "host" << 443 << "" << true;
    QTest::newRow("empty") << "" << Kind::BareName << "" << 7777 << "" << false;
}

void ServerAddressTest::dialog_rule()
{
    QFETCH(QString, address);
    QFETCH(Kind, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(bool, tls);

    // Works from the typed text alone, with no settings file, so nothing beyond the text can
    // change the port.
    const ServerAddress a = typed_server_address(address);
    QCOMPARE(a.kind, kind);
    QCOMPARE(a.host, host);
    QCOMPARE(int(a.port), port);
    QCOMPARE(a.path, path);
    QCOMPARE(a.use_tls, tls);
}

void ServerAddressTest::address_text_data()
{
    // What the settings hold (as start-up reads them) and what the dialog
    // shows for them.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QVariant>("server_port");
    QTest::addColumn<QString>("shown");

    // The expected text drops the port when it is 7777 for a name, or the scheme's default for a
    // URL (443 for https, as in the next rows), and otherwise appends :port; the scheme and host
    // come out lower-case.
    QTest::newRow("bare name, default port") << "myhost" << kNoPort << "myhost";
    QTest::newRow("bare name, other port") << "localhost" << QVariant(1) << "localhost:1";
    QTest::newRow("bare name, 7777 written") << "localhost" << QVariant(7777) << "localhost";
    QTest::newRow("name and port, lower-cased") << "MyHost:8080" << kNoPort << "myhost:8080";
    // "myhost:7777" is read as NameAndPort but shown as "myhost", which the dialog then reads as a
    // BareName with the same port 7777.
    QTest::newRow("name and port 7777") << "myhost:7777" << kNoPort << "myhost";
    QTest::newRow("IPv4 with port") << "10.0.0.5:8080" << QVariant(1) << "10.0.0.5:8080";
    QTest::newRow("Cyrillic name and port") << QString::fromUtf8("сервер:8080") << kNoPort << QString::fromUtf8("сервер:8080");
    QTest::newRow("URL") << "HTTPS://Host:8443/svc" << kNoPort << "https://host:8443/svc";
    QTest::newRow("URL, port from server/port") << "http://host/x" << QVariant(9090) << "http://host:9090/x";
    QTest::newRow("URL, server/port is the URL default") << "https://host/x" << QVariant(443) << "https://host/x";
    QTest::newRow("URL without path, port from server/port") << "https://host" << QVariant(8443) << "https://host:8443";
    QTest::newRow("empty") << "" << kNoPort << "";
}

void ServerAddressTest::address_text()
{
    QFETCH(QString, address);
    QFETCH(QVariant, server_port);
    QFETCH(QString, shown);

    ServerAddress read;
    QVERIFY(read_from_file(address, server_port, &read));
    // Built from the url as read together with the host and port already resolved, so a port that
    // came from server/port shows up in the text.
    const QString text = server_address_text(read.url, read.host, read.port);
    QCOMPARE(text, shown);
    // Typed back into the dialog, the text means the same server.
    const ServerAddress again = typed_server_address(text);
    // kind is left out of the comparison on purpose, since a name with port 7777 comes back as a
    // BareName.
    QCOMPARE(again.host, read.host);
    QCOMPARE(again.port, read.port);
    QCOMPARE(again.path, read.path);
    QCOMPARE(again.use_tls, read.use_tls);
}

void ServerAddressTest::ports_outside_16_bits()
{
    // server/port beyond 65535 keeps its low 16 bits.
    const ServerAddress a = parse_server_address("myhost", [](int) { return 70000; });
    // The lambda stands in for the server/port value. 70000 keeps its low 16 bits: 70000 − 65536 =
    // 4464.
    QCOMPARE(int(a.port), 70000 - 65536);
    // A URL also takes the callback's value: -1 wraps to 65535 rather than falling back to 8080.
    const ServerAddress b = parse_server_address("http://host/", [](int) { return -1; });
    QCOMPARE(int(b.port), 65535);
}

// Generates main with a QCoreApplication only; none of these tests needs a GUI.
QTEST_GUILESS_MAIN(ServerAddressTest)
#include "tst_server_address.moc"
