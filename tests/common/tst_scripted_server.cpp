/*
 * Tests the ScriptedServer kit in by-target mode with a blocking client written directly on POSIX
 * sockets and OpenSSL. Each test sets replies with set_list or set_file before start, makes one or
 * more connections, then checks both what the client got and what the server recorded: targets,
 * download_targets, request and connections. The cases cover routing by request target, replies
 * changed while serving, reply shapes (cut, sent in pieces with pauses, held open), stop ending a
 * pause, a client leaving mid-request, and the same routing over TLS with a chain made by TestCa.
 */
#include "tests/common/scripted_server.h"
#include "tests/common/test_ca.h"

#include <QElapsedTimer>
#include <QtTest>

#include <openssl/ssl.h>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Full responses whose Content-Length matches the 4-byte body.
const QByteArray kList = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlist";
const QByteArray kFile = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile";
const QByteArray kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
// The file target carries the escaped name exactly as set_file is given it, so the tests expect
// the server to match the name in its escaped form.
const QByteArray kListTarget = "/project~ClientFiles?LicGUID=x&Platform=linux";
const QByteArray kFileTarget = "/project~downloadFile?LicGUID=x&ArchTypes=zip&FileName=dir%2fa%20b.txt";

// A blocking client of its own, plain or TLS, so that the server is checked
// by something other than the program's sockets.
class Client {
public:
    // Connects to loopback at once; any failure only leaves connected_ false. For TLS, SNI and the
    // host check both use localhost, so the server's leaf must name localhost, and whether the
    // peer is verified depends on the SSL_CTX passed in.
    explicit Client(quint16 port, SSL_CTX* tls = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (connected_ && tls) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
            SSL_set_tlsext_host_name(ssl_, "localhost");
            SSL_set1_host(ssl_, "localhost");
            // SSL_connect returns 1 only for a finished handshake; with SSL_VERIFY_PEER on the
            // context, a certificate not for localhost or not leading to a loaded root fails here.
            connected_ = SSL_connect(ssl_) == 1;
        }
    }
    ~Client()
    {
        // SSL_free accepts a null pointer, which covers plain clients; the SSL object is freed
        // before its descriptor is closed.
        SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(const QByteArray& bytes)
    {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
        // the test process; a single call must take the whole buffer for true.
        const int n = ssl_ ? SSL_write(ssl_, bytes.constData(), bytes.size())
                           : int(::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL));
        return n == bytes.size();
    }
    // The blank line ends the headers, which is what the server waits for before replying.
    bool ask(const QByteArray& target) { return send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"); }
    // Reads for up to `ms`, or until `enough` bytes came; true once the
    // server has closed the connection.
    bool read_for(int ms, int enough = -1)
    {
        QElapsedTimer clock;
        clock.start();
        while (!closed_ && clock.elapsed() < ms && (enough < 0 || received.size() < enough)) {
            pollfd waiting { fd_, POLLIN, 0 };
            // SSL may already hold decrypted bytes that poll cannot see, so poll runs only when
            // none are pending; 10 ms slices let the time limit be checked often.
            if ((!ssl_ || SSL_pending(ssl_) == 0) && ::poll(&waiting, 1, 10) <= 0)
                continue;
            char room[4096];
            const int n = ssl_ ? SSL_read(ssl_, room, sizeof room) : int(::recv(fd_, room, sizeof room, 0));
            // An orderly close and an error both end reading; once closed_ is set, later calls
            // return true at once.
            if (n <= 0)
                closed_ = true;
            else
                received += QByteArray(room, n);
        }
        return closed_;
    }

    QByteArray received;

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
};

// One exchange: the whole answer, and whether the server closed after it.
QByteArray fetch(quint16 port, const QByteArray& target, bool* closed = nullptr)
{
    Client client(port);
    if (!client.connected() || !client.ask(target))
        return "no connection";
    const bool ended = client.read_for(5000);
    if (closed)
        *closed = ended;
    return client.received;
}

} // namespace

// The kit's server in its by-target mode, the way the update tests use it.
class TestScriptedServer : public QObject {
    Q_OBJECT

private slots:
    void replies_by_target_data();
    void replies_by_target();
    void targets_in_order_and_replies_changed_while_serving();
    void reply_shapes_data();
    void reply_shapes();
    void stop_ends_a_long_pause_at_once();
    void client_gone_before_its_blank_line_is_not_answered();
    void by_target_inside_tls();
};

// download says whether the target must appear in download_targets; the last two downloadFile rows
// count as downloads even though they get 404, and a name that is only the start of a known one
// does not match.
void TestScriptedServer::replies_by_target_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("download");
    QTest::newRow("list") << kListTarget << kList << false;
    QTest::newRow("file by its escaped name") << kFileTarget << kFile << true;
    QTest::newRow("file without a reply") << QByteArray("/project~downloadFile?FileName=other.txt") << kNotFound << true;
    QTest::newRow("name that only begins a known one") << QByteArray("/project~downloadFile?FileName=dir%2fa") << kNotFound
                                                       << true;
    QTest::newRow("neither list nor file") << QByteArray("/project~other") << kNotFound << false;
}

void TestScriptedServer::replies_by_target()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, reply);
    QFETCH(bool, download);
    ScriptedServer server;
    server.set_by_target(true);
    server.set_list({ kList });
    server.set_file("dir%2fa%20b.txt", { kFile });
    QVERIFY(server.start());

    bool closed = false;
    QCOMPARE(fetch(server.port(), target, &closed), reply);
    // The server closes the connection after each reply.
    QVERIFY(closed);
    QCOMPARE(server.targets(), QByteArrayList { target });
    QCOMPARE(server.download_targets(), download ? QByteArrayList { target } : QByteArrayList());
    // request() holds the raw bytes the client sent, blank line included.
    QCOMPARE(server.request(), "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

void TestScriptedServer::targets_in_order_and_replies_changed_while_serving()
{
    ScriptedServer server;
    server.set_by_target(true);
    server.set_list({ kList });
    QVERIFY(server.start());

    // Replies set after start apply to later connections; the target with "&again" still gets the
    // list reply, and the 500 reply has no Content-Length, so the client reads it until the close.
    QCOMPARE(fetch(server.port(), kListTarget), kList);
    QCOMPARE(fetch(server.port(), kFileTarget), kNotFound);
    server.set_file("dir%2fa%20b.txt", { kFile });
    server.set_list({ "HTTP/1.1 500 Busy\r\n\r\n" });
    QCOMPARE(fetch(server.port(), kFileTarget), kFile);
    QCOMPARE(fetch(server.port(), kListTarget + "&again"), QByteArray("HTTP/1.1 500 Busy\r\n\r\n"));
    QCOMPARE(server.targets(), (QByteArrayList { kListTarget, kFileTarget, kFileTarget, kListTarget + "&again" }));
    QCOMPARE(server.download_targets(), (QByteArrayList { kFileTarget, kFileTarget }));
    // Each fetch is its own connection and each target is recorded once, in arrival order.
    QCOMPARE(server.connections(), 4);
}

void TestScriptedServer::reply_shapes_data()
{
    QTest::addColumn<ScriptedServer::Reply>("reply");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("held");
    QTest::addColumn<int>("at_least_ms");

    // This response is 49 bytes (17 + 20 + 2 header bytes and 10 body bytes), so 16-byte pieces
    // give four pieces of 16, 16, 16 and 1.
    const QByteArray body = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    QTest::newRow("whole") << ScriptedServer::Reply { body } << body << false << 0;
    // In these rows the second Reply value cuts the reply to that many bytes (-1: no cut, beyond
    // the end: whole), the third and fourth set piece size and pause, and the fifth keeps the
    // connection open afterwards, as the expected columns show.
    QTest::newRow("cut after 20 bytes") << ScriptedServer::Reply { body, 20 } << body.left(20) << false << 0;
    QTest::newRow("cut at 0 bytes") << ScriptedServer::Reply { body, 0 } << QByteArray() << false << 0;
    QTest::newRow("cut beyond the end") << ScriptedServer::Reply { body, 1000 } << body << false << 0;
    // The pauses before the last piece are what the client has to wait for.
    QTest::newRow("pieces of 16 bytes, 150 ms apart") << ScriptedServer::Reply { body, -1, 16, 150 } << body << false
                                                      << 300;
    QTest::newRow("held") << ScriptedServer::Reply { body, -1, 0, 0, true } << body << true << 0;
    QTest::newRow("cut, then held") << ScriptedServer::Reply { body, 20, 0, 0, true } << body.left(20) << true << 0;
    QTest::newRow("nothing, held") << ScriptedServer::Reply { QByteArray(), -1, 0, 0, true } << QByteArray() << true
                                   << 0;
}

void TestScriptedServer::reply_shapes()
{
    QFETCH(ScriptedServer::Reply, reply);
    QFETCH(QByteArray, received);
    QFETCH(bool, held);
    QFETCH(int, at_least_ms);
    ScriptedServer server;
    server.set_by_target(true);
    server.set_file("f.dat", reply);
    QVERIFY(server.start());

    Client client(server.port());
    QVERIFY(client.connected());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.ask("/project~downloadFile?FileName=f.dat"));
    if (held) {
        // Open and silent once the reply is out, until the server is stopped.
        QVERIFY(!client.read_for(5000, received.size()));
        QVERIFY(!client.read_for(200));
    } else {
        QVERIFY(client.read_for(5000));
    }
    // The time runs from the request to the end of reading, so it includes every pause.
    QVERIFY2(clock.elapsed() >= at_least_ms, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(client.received, received);
    if (held) {
        clock.restart();
        // stop has to close a held connection promptly and without sending more bytes.
        server.stop();
        QVERIFY(client.read_for(5000));
        QCOMPARE(client.received, received);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }
}

void TestScriptedServer::stop_ends_a_long_pause_at_once()
{
    ScriptedServer server;
    server.set_by_target(true);
    // One-byte pieces with a 20 s pause after each, so after the first byte the server is sitting
    // in a pause.
    server.set_list({ kList, -1, 1, 20000 });
    QVERIFY(server.start());
    Client client(server.port());
    QVERIFY(client.connected());
    QVERIFY(client.ask(kListTarget));
    // The first piece, then a pause far longer than the test.
    QVERIFY(!client.read_for(5000, 1));
    QVERIFY(!client.read_for(200));
    QCOMPARE(client.received, kList.left(1));

    QElapsedTimer clock;
    clock.start();
    server.stop();
    // stop must not wait out the pause: under 2 s, and the client then sees a close with only the
    // first byte.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(client.read_for(5000));
    QCOMPARE(client.received, kList.left(1));
}

void TestScriptedServer::client_gone_before_its_blank_line_is_not_answered()
{
    ScriptedServer server;
    server.set_by_target(true);
    server.set_list({ kList });
    QVERIFY(server.start());
    {
        // Sends a request line with no blank line, then closes when it leaves scope; the server
        // must record neither its target nor a reply, yet still counts the connection, hence 2.
        Client early(server.port());
        QVERIFY(early.connected());
        QVERIFY(early.send("GET " + kListTarget + " HTTP/1.1\r\n"));
    }
    QCOMPARE(fetch(server.port(), kFileTarget), kNotFound);
    QCOMPARE(server.targets(), QByteArrayList { kFileTarget });
    QCOMPARE(server.connections(), 2);
}

void TestScriptedServer::by_target_inside_tls()
{
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.error()));
    // The leaf's subject and DNS:localhost match the host that Client checks, and the server sends
    // the chain file so the client can reach the root it loads.
    QVERIFY2(ca.leaf("good", "localhost", "DNS:localhost"), qPrintable(ca.error()));
    ScriptedServer server;
    QVERIFY(server.use_tls(ca.file("good-chain.pem"), ca.file("good.key")));
    server.set_by_target(true);
    server.set_file("dir%2fa%20b.txt", { kFile });
    QVERIFY(server.start());

    // The context is freed when the test returns, including after a failed QVERIFY.
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    QVERIFY(tls);
    QCOMPARE(SSL_CTX_load_verify_locations(tls.get(), QFile::encodeName(ca.root_pem()).constData(), nullptr), 1);
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
    // Each target gets its own TLS connection and handshake.
    for (const QByteArray& target : { kFileTarget, kListTarget }) {
        Client client(server.port(), tls.get());
        QVERIFY(client.connected());
        QVERIFY(client.ask(target));
        QVERIFY(client.read_for(5000));
        // No list reply was set: a list request is answered with nothing.
        QCOMPARE(client.received, target == kFileTarget ? kFile : QByteArray());
    }
    QCOMPARE(server.targets(), (QByteArrayList { kFileTarget, kListTarget }));
    // Confirms no handshake failed on the server side.
    QVERIFY(!server.handshake_failed());
}

QTEST_GUILESS_MAIN(TestScriptedServer)
#include "tst_scripted_server.moc"
