#include "net/socket.h"

#include "tests/common/scripted_server.h"
#include "tests/common/test_ca.h"

#include <QtTest>

#include <openssl/ssl.h>

#include <thread>

namespace {

const QByteArray kRequest = "GET /project~ClientFiles HTTP/1.1\r\nHost: localhost:1\r\n\r\n";
const QByteArray kReply = "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 5\r\n\r\nhello";

} // namespace

Q_DECLARE_METATYPE(QList<ScriptedServer::Chunk>)

class TestTls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void handshake_data();
    void handshake();
    void bytes_held_by_the_library();
    void no_sigpipe_from_writes_data();
    void no_sigpipe_from_writes();
    void slow_reader_keeps_a_send_alive_data();
    void slow_reader_keeps_a_send_alive();
    void early_close_data();
    void early_close();
    void tunnel_through_proxy_data();
    void tunnel_through_proxy();
    void tunnel_reply_forms_data();
    void tunnel_reply_forms();

private:
    void connect_row(ScriptedServer& server, CSocket& socket, bool tls, int timeout);

    TestCa ca_;
    QTemporaryDir empty_dir_;
};

void TestTls::initTestCase()
{
    QVERIFY2(ca_.create(), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("good", "localhost", "DNS:localhost,IP:127.0.0.1"), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("other", "other.example", "DNS:other.example"), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("cn_only", "localhost", "DNS:other.example"), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("cn_no_alt", "localhost", QString()), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("cn_ip_alt", "localhost", "IP:10.0.0.1"), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("other_cn_no_alt", "other.example", QString()), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("ip_cn_no_alt", "127.0.0.1", QString()), qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("expired", "localhost", "DNS:localhost", "20200101000000Z", "20200201000000Z"),
             qPrintable(ca_.error()));
    QVERIFY2(ca_.leaf("future", "localhost", "DNS:localhost", "20990101000000Z", "20991231000000Z"),
             qPrintable(ca_.error()));
    QVERIFY2(ca_.self_signed("self", "localhost", "DNS:localhost"), qPrintable(ca_.error()));
    // Only the test authority is trusted, through the library's standard variables.
    qputenv("SSL_CERT_FILE", ca_.root_pem().toLocal8Bit());
    qputenv("SSL_CERT_DIR", empty_dir_.path().toLocal8Bit());
}

void TestTls::handshake_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("server_min");
    QTest::addColumn<int>("server_max");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error_part");

    const QString authority = QStringLiteral("Сертификат сервера выдан неизвестным центром сертификации");
    const QString wrong_host = QStringLiteral("Сертификат сервера выдан на другое имя");
    QTest::newRow("chain through the intermediate") << "good-chain.pem" << "good.key" << 0 << 0 << "localhost" << true << QString();
    QTest::newRow("address checked against the IP entry") << "good-chain.pem" << "good.key" << 0 << 0 << "127.0.0.1" << true << QString();
    QTest::newRow("untrusted self-signed") << "self-chain.pem" << "self.key" << 0 << 0 << "localhost" << false << authority;
    QTest::newRow("certificate for another host") << "other-chain.pem" << "other.key" << 0 << 0 << "localhost" << false << wrong_host;
    QTest::newRow("common name matches, alt name does not") << "cn_only-chain.pem" << "cn_only.key" << 0 << 0 << "localhost" << false << wrong_host;
    // The library's own rule, which servers of a private authority rely on:
    // the common name counts when the certificate has no DNS name at all.
    QTest::newRow("common name matches, no alt names") << "cn_no_alt-chain.pem" << "cn_no_alt.key" << 0 << 0 << "localhost" << true << QString();
    QTest::newRow("common name matches, only an IP alt name") << "cn_ip_alt-chain.pem" << "cn_ip_alt.key" << 0 << 0 << "localhost" << true << QString();
    QTest::newRow("common name for another host, no alt names") << "other_cn_no_alt-chain.pem" << "other_cn_no_alt.key" << 0 << 0 << "localhost" << false << wrong_host;
    // An address is only ever checked against the IP entries.
    QTest::newRow("address asked, common name only") << "cn_no_alt-chain.pem" << "cn_no_alt.key" << 0 << 0 << "127.0.0.1" << false << wrong_host;
    QTest::newRow("address asked, address as common name") << "ip_cn_no_alt-chain.pem" << "ip_cn_no_alt.key" << 0 << 0 << "127.0.0.1" << false << wrong_host;
    QTest::newRow("address not among the IP entries") << "other-chain.pem" << "other.key" << 0 << 0 << "127.0.0.1" << false << wrong_host;
    QTest::newRow("expired") << "expired-chain.pem" << "expired.key" << 0 << 0 << "localhost" << false
                             << QStringLiteral("Срок действия сертификата сервера истёк");
    QTest::newRow("not yet valid") << "future-chain.pem" << "future.key" << 0 << 0 << "localhost" << false
                                   << QStringLiteral("Сертификат сервера ещё не вступил в силу");
    QTest::newRow("intermediate missing") << "good.pem" << "good.key" << 0 << 0 << "localhost" << false << authority;
    QTest::newRow("server speaks only TLS 1.3") << "good-chain.pem" << "good.key" << int(TLS1_3_VERSION)
                                                << int(TLS1_3_VERSION) << "localhost" << false << QStringLiteral("alert protocol version");
}

void TestTls::handshake()
{
    QFETCH(QString, chain);
    QFETCH(QString, key);
    QFETCH(int, server_min);
    QFETCH(int, server_max);
    QFETCH(QString, host);
    QFETCH(bool, ok);
    QFETCH(QString, error_part);

    ScriptedServer server({ { kReply, 0 } });
    QVERIFY(server.use_tls(ca_.file(chain), ca_.file(key), server_min, server_max));
    QVERIFY(server.start());

    CSocket socket;
    QVERIFY(socket.init_tls());
    const bool result = socket.exec(host, server.port(), CStream(kRequest.toStdString()), 5);
    server.stop();
    QCOMPARE(result, ok);
    QCOMPARE(socket.fd, -1);
    if (ok) {
        QVERIFY(socket.last_error.isEmpty());
        QCOMPARE(server.request(), kRequest);
        QCOMPARE(QByteArray(socket.buffer.data() + socket.position, 5), QByteArray("hello"));
    } else {
        QCOMPARE(socket.status, 0ul);
        if (error_part.startsWith(QStringLiteral("Сертификат")) || error_part.startsWith(QStringLiteral("Срок"))) {
            // A certificate failure names its reason, and nothing else.
            QCOMPARE(socket.last_error, error_part);
        } else {
            QVERIFY2(socket.last_error.contains(error_part), qPrintable(socket.last_error));
            // One line per queued error, each ending with a line feed.
            QVERIFY(socket.last_error.endsWith(QLatin1Char('\n')));
            for (const QString& line : socket.last_error.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                QVERIFY2(line.startsWith(QLatin1String("error:")), qPrintable(line));
        }
        QVERIFY(server.request().isEmpty());
    }
}

// One record larger than the first read's room: the rest sits decrypted in
// the library while nothing more arrives on the socket. A read that waited
// on the socket for it would sit out the time-out; the bound is a third of
// that, far beyond what a starved machine adds to the handshake.
void TestTls::bytes_held_by_the_library()
{
    const QByteArray body(10000, 'b');
    ScriptedServer server({ { "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body, 0 } },
                          ScriptedServer::End::Hold);
    QVERIFY(server.use_tls(ca_.file("good-chain.pem"), ca_.file("good.key")));
    QVERIFY(server.start());
    CSocket socket;
    QVERIFY(socket.init_tls());
    const int timeout = 30;
    QElapsedTimer timer;
    timer.start();
    const bool ok = socket.exec(QStringLiteral("localhost"), server.port(), CStream(kRequest.toStdString()), timeout);
    const qint64 took = timer.elapsed();
    QVERIFY2(ok, qPrintable(socket.last_error));
    QVERIFY2(took < timeout * 1000 / 3, qPrintable(QString::number(took)));
    QCOMPARE(QByteArray(socket.buffer.data() + socket.position, int(socket.buffer.size() - socket.position)), body);
    server.stop();
}

// The same case over a plain connection and inside TLS.
static void plain_and_tls_rows()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("tls") << true;
}

// Starts the row's server, with the good chain when the row is TLS, and
// connects the client to it, ready to start TLS when the row is. The caller
// returns when the test has failed.
void TestTls::connect_row(ScriptedServer& server, CSocket& socket, bool tls, int timeout)
{
    if (tls)
        QVERIFY(server.use_tls(ca_.file("good-chain.pem"), ca_.file("good.key")));
    QVERIFY(server.start());
    if (tls)
        QVERIFY(socket.init_tls());
    QVERIFY(socket.connect_to(QStringLiteral("localhost"), server.port(), timeout));
}

void TestTls::no_sigpipe_from_writes_data()
{
    plain_and_tls_rows();
}

// Writing to a peer that has gone fails with a text; the default SIGPIPE
// disposition of this process would end the test otherwise.
void TestTls::no_sigpipe_from_writes()
{
    QFETCH(bool, tls);
    ScriptedServer server;
    server.set_close_at_once(true);
    CSocket socket;
    connect_row(server, socket, tls, 5);
    if (QTest::currentTestFailed())
        return;
    socket.set_timeouts(5);
    QVERIFY2(socket.start_tls(QStringLiteral("localhost")), qPrintable(socket.last_error));
    QTRY_COMPARE(server.connections(), 1);
    server.stop();

    bool sent = true;
    for (int i = 0; i < 50 && sent; ++i) {
        sent = socket.send_request(kRequest.constData(), size_t(kRequest.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QVERIFY(!sent);
    QVERIFY(!socket.last_error.isEmpty());
    socket.abort();
    QCOMPARE(socket.fd, -1);
}

void TestTls::slow_reader_keeps_a_send_alive_data()
{
    plain_and_tls_rows();
}

// A peer that takes a request a little at a time never lets a wait last the
// time-out, though the whole send lasts several: the time-out bounds the
// wait for progress, and bytes moved start it again, plain and TLS alike.
void TestTls::slow_reader_keeps_a_send_alive()
{
    QFETCH(bool, tls);
    const QByteArray request = "GET /" + QByteArray(384 << 10, 's') + " HTTP/1.1\r\n\r\n";
    ScriptedServer server({ { kReply, 0 } });
    server.set_request_room(request.size() + 1);
    // 8 KiB every 50 ms: two seconds and more for the request.
    server.set_read_pace(8192, 50);
    CSocket socket;
    connect_row(server, socket, tls, 30);
    if (QTest::currentTestFailed())
        return;
    // A small send buffer, so that the client cannot hand the request to the
    // system at once and be done.
    const int room = 8192;
    QCOMPARE(setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    // The short time-out is the send's alone: a starved machine may spend
    // longer than that on the handshake's arithmetic.
    socket.set_timeouts(30);
    QVERIFY2(socket.start_tls(QStringLiteral("localhost")), qPrintable(socket.last_error));
    socket.set_timeouts(1);
    QElapsedTimer clock;
    clock.start();
    const bool sent = socket.send_request(request.constData(), size_t(request.size()));
    const qint64 took = clock.elapsed();
    socket.abort();
    server.stop();
    QVERIFY2(sent, qPrintable(socket.last_error));
    // Otherwise the row proves nothing: the send must outlast the time-out.
    QVERIFY2(took >= 1500, qPrintable(QString::number(took)));
    QCOMPARE(server.request(), request);
}

void TestTls::early_close_data()
{
    QTest::addColumn<bool>("before_handshake");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("before the handshake") << true << QByteArray();
    QTest::newRow("in the middle of the body") << false
                                               << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    QTest::newRow("before the header ends") << false << QByteArray("HTTP/1.1 200 OK\r\nContent-Le");
}

// Over TLS an early close reads as it does in plain.
void TestTls::early_close()
{
    QFETCH(bool, before_handshake);
    QFETCH(QByteArray, reply);
    ScriptedServer server({ { reply, 0 } });
    if (before_handshake)
        server.set_close_at_once(true);
    else
        QVERIFY(server.use_tls(ca_.file("good-chain.pem"), ca_.file("good.key")));
    QVERIFY(server.start());
    CSocket socket;
    QVERIFY(socket.init_tls());
    QVERIFY(!socket.exec(QStringLiteral("localhost"), server.port(), CStream(kRequest.toStdString()), 5));
    server.stop();
    QCOMPARE(socket.last_error, QStringLiteral("Сервер закрыл соединение"));
    QCOMPARE(socket.fd, -1);
}

void TestTls::tunnel_through_proxy_data()
{
    QTest::addColumn<QByteArray>("proxy_reply");
    QTest::addColumn<QByteArray>("credentials");
    QTest::addColumn<QString>("chain");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qulonglong>("status");
    QTest::addColumn<QString>("error");

    const QByteArray agreed = "HTTP/1.1 200 Connection established\r\nProxy-agent: test\r\n\r\n";
    QTest::newRow("agreed, with credentials") << agreed << QByteArray("dXNlcjpwYXNz") << "good-chain.pem" << true
                                              << 200ull << QString();
    QTest::newRow("agreed, no credentials") << agreed << QByteArray() << "good-chain.pem" << true << 200ull << QString();
    QTest::newRow("agreed, HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << QByteArray() << "good-chain.pem"
                                      << true << 200ull << QString();
    // The tunnel changes nothing about whom the certificate must name.
    QTest::newRow("agreed, server not trusted") << agreed << QByteArray() << "self-chain.pem" << false << 0ull
                                                << QStringLiteral("Сертификат сервера выдан неизвестным центром сертификации");
    QTest::newRow("agreed, server for another host") << agreed << QByteArray() << "other-chain.pem" << false << 0ull
                                                     << QStringLiteral("Сертификат сервера выдан на другое имя");
    QTest::newRow("refused") << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
                             << QByteArray() << "good-chain.pem" << false << 407ull << QString();
    QTest::newRow("answer without a status") << QByteArray("hello\r\n\r\n") << QByteArray() << "good-chain.pem"
                                             << false << 0ull
                                             << QStringLiteral("Прокси-сервер прислал ответ, который не удалось разобрать");
}

// The proxy is asked for a tunnel to the server, in clear; the request
// itself goes inside TLS with the server, in origin form.
void TestTls::tunnel_through_proxy()
{
    QFETCH(QByteArray, proxy_reply);
    QFETCH(QByteArray, credentials);
    QFETCH(QString, chain);
    QFETCH(bool, ok);
    QFETCH(qulonglong, status);
    QFETCH(QString, error);

    const QString key = QString(chain).replace("-chain.pem", ".key");
    ScriptedServer proxy({ { kReply, 0 } });
    proxy.set_tunnel_reply(proxy_reply);
    QVERIFY(proxy.use_tls(ca_.file(chain), ca_.file(key)));
    QVERIFY(proxy.start());

    CSocket socket;
    QVERIFY(socket.init_tls());
    socket.tunnel_to(QStringLiteral("localhost"), 8443, credentials.toStdString());
    const bool result = socket.exec(QStringLiteral("127.0.0.1"), proxy.port(), CStream(kRequest.toStdString()), 5);
    proxy.stop();
    QByteArray asked = "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n";
    if (!credentials.isEmpty())
        asked += "Proxy-Authorization: Basic " + credentials + "\r\n";
    QCOMPARE(proxy.connect_request(), asked + "\r\n");
    QCOMPARE(result, ok);
    QCOMPARE(qulonglong(socket.status), status);
    QCOMPARE(socket.last_error, error);
    if (ok) {
        QCOMPARE(proxy.request(), kRequest);
        QCOMPARE(QByteArray(socket.buffer.data() + socket.position, 5), QByteArray("hello"));
    } else {
        QVERIFY(proxy.request().isEmpty());
    }
    if (status == 407)
        QCOMPARE(socket.reason, std::string("Proxy Authentication Required"));
}

void TestTls::tunnel_reply_forms_data()
{
    QTest::addColumn<QList<ScriptedServer::Chunk>>("parts");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qulonglong>("status");
    // An agreed tunnel leaves the status and reason of the server's reply.
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QString>("error");

    using Parts = QList<ScriptedServer::Chunk>;
    const QString bad = QStringLiteral("Прокси-сервер прислал ответ, который не удалось разобрать");
    const QByteArray agreed_lf = "HTTP/1.1 200 Connection established\nProxy-agent: test\n\n";
    Parts one_byte_each;
    for (char c : agreed_lf)
        one_byte_each << ScriptedServer::Chunk { QByteArray(1, c), 0 };

    // Interim replies come before the real one and say nothing about it.
    QTest::newRow("100 before the agreement, in one read")
        << Parts { { "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n", 0 } } << true
        << 200ull << QByteArray("OK") << QString();
    QTest::newRow("100 before the agreement, apart")
        << Parts { { "HTTP/1.1 100 Continue\r\n\r\n", 0 }, { "HTTP/1.1 200 Connection established\r\n\r\n", 100 } }
        << true << 200ull << QByteArray("OK") << QString();
    QTest::newRow("two interim replies with header lines")
        << Parts { { "HTTP/1.1 100 Continue\r\nX-Note: wait\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nProxy-agent: test\r\n\r\n",
                     0 } }
        << true << 200ull << QByteArray("OK") << QString();
    // Lines that end in a bare line feed, as some proxies write them.
    QTest::newRow("lines ending in LF") << Parts { { agreed_lf, 0 } } << true << 200ull << QByteArray("OK") << QString();
    QTest::newRow("lines ending in LF, one byte per write") << one_byte_each << true << 200ull << QByteArray("OK")
                                                             << QString();
    QTest::newRow("mixed line ends") << Parts { { "HTTP/1.1 200 OK\r\nProxy-agent: test\n\r\n", 0 } } << true
                                     << 200ull << QByteArray("OK") << QString();
    QTest::newRow("100 in LF lines before the agreement")
        << Parts { { "HTTP/1.1 100 Continue\n\n", 0 }, { agreed_lf, 50 } } << true << 200ull << QByteArray("OK") << QString();
    // The real reply still decides.
    QTest::newRow("100 before a refusal")
        << Parts { { "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 0 } }
        << false << 407ull << QByteArray("Proxy Authentication Required") << QString();
    QTest::newRow("refusal in LF lines") << Parts { { "HTTP/1.1 403 Forbidden\nContent-Length: 0\n\n", 0 } } << false
                                         << 403ull << QByteArray("Forbidden") << QString();
    QTest::newRow("interim replies without end")
        << Parts { { QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(400), 0 } } << false << 0ull << QByteArray()
        << bad;
    QTest::newRow("bytes after the agreement")
        << Parts { { "HTTP/1.1 200 Connection established\r\n\r\nextra", 0 } } << false << 0ull << QByteArray() << bad;
    // Read as the exchange reads a status: a number, judged by its value.
    QTest::newRow("status of four digits") << Parts { { "HTTP/1.1 2000 Odd\r\n\r\n", 0 } } << false << 2000ull
                                           << QByteArray("Odd") << QString();
    QTest::newRow("status line of LF lines without a number") << Parts { { "HTTP/1.1 OK\n\n", 0 } } << false << 0ull
                                                               << QByteArray() << bad;
}

// What a proxy may answer a tunnel request with, in the forms honest
// proxies use and in a few that no proxy should. Nothing comes after the
// answer until the handshake: a reader that waited for more would sit out
// the time-out (the proxy here waits longer for the handshake than that).
// The bound is most of the time-out, far beyond what a starved machine adds.
void TestTls::tunnel_reply_forms()
{
    QFETCH(QList<ScriptedServer::Chunk>, parts);
    QFETCH(bool, ok);
    QFETCH(qulonglong, status);
    QFETCH(QByteArray, reason);
    QFETCH(QString, error);

    ScriptedServer proxy({ { kReply, 0 } });
    proxy.set_tunnel_reply(parts);
    QVERIFY(proxy.use_tls(ca_.file("good-chain.pem"), ca_.file("good.key")));
    QVERIFY(proxy.start());

    CSocket socket;
    QVERIFY(socket.init_tls());
    socket.tunnel_to(QStringLiteral("localhost"), 8443, std::string());
    const int timeout = 8;
    QElapsedTimer timer;
    timer.start();
    const bool result = socket.exec(QStringLiteral("127.0.0.1"), proxy.port(), CStream(kRequest.toStdString()), timeout);
    const qint64 took = timer.elapsed();
    proxy.stop();
    QVERIFY2(took < timeout * 1000 * 3 / 4,
             qPrintable(QStringLiteral("%1 ms: the answer was waited for until the time-out").arg(took)));
    QCOMPARE(result, ok);
    QCOMPARE(qulonglong(socket.status), status);
    QCOMPARE(QByteArray::fromStdString(socket.reason), reason);
    QCOMPARE(socket.last_error, error);
    if (ok) {
        QCOMPARE(proxy.request(), kRequest);
        QCOMPARE(QByteArray(socket.buffer.data() + socket.position, 5), QByteArray("hello"));
    }
}

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
