/*
 * Drives PelmRun::request against scripted servers, the update server and, where installed,
 * tinyproxy, and checks the bytes it sends, the result node it fills and the last_error it leaves.
 * One PelmRun is built in initTestCase inside a throw-away home and shared by every test. init
 * resets its proxy, TLS, path, url and error fields before each test, while host and port are set
 * by each test, through direct_to or by hand. The update server is started once over a temporary
 * folder holding a.txt, sub/b.bin and an .optional list, and further servers and proxies are held
 * in Child so they are stopped on every exit path.
 */
#include "app/pelm_run.h"
#include "tests/common/temp_home.h"
#include "net/socket.h"

#include "tests/common/direct_to.h"
#include "tests/common/stop_process.h"
#include "tests/common/scripted_server.h"
#include "tests/common/sha1_upper.h"
#include "tests/common/test_ca.h"
#include "tools/common/tree_writer.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTextCodec>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Serialises a tree with the tools' writer into the byte form the tests pass to http_reply as a
// reply body.
QByteArray tree_bytes(const TreeNode& node)
{
    return QByteArray::fromStdString(write_tree(node));
}

// The smallest file list the tests expect back: a ClientFiles root whose Files child holds one
// File, so request_text can count exactly one node under Files.
TreeNode list_tree()
{
    TreeNode root;
    root.name = "ClientFiles";
    root.add_child("Files").add_child("File").attr("FileName", "a.txt").attr("Size", "3");
    return root;
}

// A reply's payload: the bytes from the payload's position on. The payload
// keeps the received buffer, so its first byte need not be the buffer's.
QByteArray payload_of(const CNode& node)
{
    const CStream& data = node.data;
    // The length is the buffer size minus the position, so a node whose position equals the buffer
    // size gives an empty array.
    return QByteArray(data.buffer.data() + data.position, int(data.buffer.size() - data.position));
}

QByteArray cp1251(const QString& text)
{
    // Error trees and reason phrases are written in CP1251 here, so the rows check that the client
    // turns those bytes back into the Unicode text of last_error.
    return QTextCodec::codecForName("CP1251")->fromUnicode(text);
}

QString refused_text()
{
    // A refused connection is expected to be reported with the C library's own text for
    // ECONNREFUSED, so the expected message follows the platform and its locale rather than a
    // fixed string.
    return QString::fromUtf8(std::strerror(ECONNREFUSED));
}

// A child process that is always stopped, whatever way the test leaves.
struct Child {
    QProcess process;
    // Runs when the holder leaves scope, including when a failed QVERIFY returns early from the
    // test function, so no server or proxy outlives its test.
    ~Child() { stop_process(process, 3000); }
};

} // namespace

// Each _data slot fills rows that the slot of the same name reads with QFETCH; the other slots run
// once.
class TestRequest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void request_text_data();
    void request_text();
    void tunnel_request_text_data();
    void tunnel_request_text();
    void reply_handling_data();
    void reply_handling();
    void empty_target();
    void connection_failures_data();
    void connection_failures();
    void failed_exchange_keeps_earlier_tree();
    void cancel_during_download();
    void socket_owned_by_no_one();
    void progress_only_when_asked();
    void update_server_list_and_files();
    void update_server_compressed_cache_and_plain();
    void update_server_over_tls();
    void update_server_beside_a_stalled_client();
    void through_tinyproxy_data();
    void through_tinyproxy();

private:
    // Returns false rather than failing a check, so each caller wraps it in QVERIFY; extra
    // arguments select --plain or TLS servers.
    bool start_update_server(Child& child, QStringList extra = {});

    // Checked first in initTestCase, before the run object that installs itself into the home
    // folder is built.
    TempHome home_;
    // Root the update server publishes; a.txt is rewritten by one test and put back to its six
    // bytes afterwards.
    QTemporaryDir served_;
    // Shared by every test and deleted in cleanupTestCase; fields that init does not reset, such
    // as host, port and tree, carry over from one test to the next.
    PelmRun* run_ = nullptr;
    // Port of the default update server; start_update_server stores it only when no extra
    // arguments are given, so --plain and --cert servers never replace it.
    quint16 update_port_ = 0;
    // Declared after served_, so it is destroyed, and the server stopped, before the served folder
    // is removed.
    Child update_server_;
    // Contents of sub/b.bin, kept to compare downloads, inflated payloads and hashes against.
    QByteArray big_file_;
};

void TestRequest::initTestCase()
{
    // The run object installs itself into the home folder: a throw-away one.
    QVERIFY(home_.valid());
    // Built on the heap only after home_ proved valid, and deleted explicitly in cleanupTestCase.
    run_ = new PelmRun;

    QVERIFY(QDir(served_.path()).mkpath("sub"));
    QFile a(served_.filePath("a.txt"));
    QVERIFY(a.open(QIODevice::WriteOnly) && a.write("alpha\n") == 6);
    a.close();
    // A 200000-byte file whose bytes vary with position, so a payload that loses, adds or reorders
    // bytes fails the comparison, and zip transfer has something to shrink.
    big_file_.resize(200000);
    for (int i = 0; i < big_file_.size(); ++i)
        big_file_[i] = char((i * 7919) % 251);
    QFile b(served_.filePath("sub/b.bin"));
    QVERIFY(b.open(QIODevice::WriteOnly) && b.write(big_file_) == big_file_.size());
    b.close();
    // The .optional list names sub/b.bin, which update_server_list_and_files then expects with
    // Options 1, while a.txt gets 0.
    QFile optional(served_.filePath(".optional"));
    QVERIFY(optional.open(QIODevice::WriteOnly) && optional.write("sub/b.bin\n") > 0);
    optional.close();
    // Started only after every served file exists, so the first file list already holds both
    // files.
    QVERIFY(start_update_server(update_server_));
}

bool TestRequest::start_update_server(Child& child, QStringList extra)
{
    // The server's errors go to the test's own stderr; standard output stays free for the port
    // line read below.
    child.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.process.start(QStringLiteral(PELM_UPDATE_SERVER), QStringList { "--root", served_.path() } + extra);
    if (!child.process.waitForStarted(5000))
        return false;
    // Waits up to 50 times 100 ms for the first complete line, which carries the listening port.
    for (int i = 0; i < 50 && !child.process.canReadLine(); ++i)
        child.process.waitForReadyRead(100);
    // A missing line or non-numeric text makes toUShort return 0, which the return value reports
    // as failure.
    const quint16 port = child.process.readLine().trimmed().toUShort();
    if (extra.isEmpty())
        update_port_ = port;
    // Every server's port is also kept on its process, so tests that start extra servers read it
    // back from the property "port".
    child.process.setProperty("port", port);
    return port != 0;
}

void TestRequest::init()
{
    // Resets the fields tests change; host and port are left alone, so every test that sends a
    // request points the run at its server itself.
    run_->last_error.clear();
    run_->use_proxy = false;
    run_->use_tls = false;
    run_->path.clear();
    run_->url = QUrl();
    run_->proxy_server.clear();
    run_->proxy_params.clear();
}

void TestRequest::cleanupTestCase()
{
    // Deleted here while home_ still exists, since members are destroyed only with the test object
    // after all tests ran.
    delete run_;
}

void TestRequest::request_text_data()
{
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("expected");

    // %P stands for the scripted server's port.
    QTest::newRow("direct, no path") << false << false << "" << "" << "" << QByteArray("project~ClientFiles?LicGUID=x")
                                     << QByteArray("GET /project~ClientFiles?LicGUID=x HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // With a path, the request line holds the path, a tilde and then the target, even when the
    // target itself uses slashes.
    QTest::newRow("direct, with path") << false << false << "/api/v1" << "http://127.0.0.1:%P/api/v1" << ""
                                       << QByteArray("project/ClientFiles?a=1")
                                       << QByteArray("GET /api/v1~project/ClientFiles?a=1 HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // A path of a single slash still gets the tilde, giving /~project.
    QTest::newRow("direct, path of one slash") << false << false << "/" << "http://127.0.0.1:%P/" << ""
                                               << QByteArray("project/downloadFile?FileName=a")
                                               << QByteArray("GET /~project/downloadFile?FileName=a HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // Proxy credentials are set but use_proxy is off, so no Proxy-Authorization header is sent.
    QTest::newRow("direct, credentials not sent") << false << false << "" << "" << "dXNlcjpwYXNz"
                                                  << QByteArray("project~ClientFiles")
                                                  << QByteArray("GET /project~ClientFiles HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // Through a plain proxy the request line carries the absolute http URL and Host names the
    // update server, not the proxy; with credentials, Proxy-Authorization and a keep-alive
    // Connection header are added.
    QTest::newRow("proxy, no path, credentials")
        << true << false << "" << "update.example:8080" << "dXNlcjpwYXNz" << QByteArray("project~ClientFiles?q")
        << QByteArray("GET http://update.example:8080/project~ClientFiles?q HTTP/1.1\r\nHost: update.example:8080\r\n"
                      "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nConnection: keep-alive\r\n\r\n");
    // Without credentials neither Proxy-Authorization nor Connection is sent.
    QTest::newRow("proxy, no credentials") << true << false << "" << "update.example:8080" << ""
                                           << QByteArray("project~ClientFiles")
                                           << QByteArray("GET http://update.example:8080/project~ClientFiles HTTP/1.1\r\n"
                                                         "Host: update.example:8080\r\n\r\n");
    // The path goes as the address wrote it: encoded, it neither ends the
    // request line nor starts a header.
    QTest::newRow("direct, encoded line break in the path")
        << false << false << "/api\r\nX-Injected: 1" << "http://127.0.0.1:%P/api%0d%0aX-Injected:%201" << ""
        << QByteArray("project/ClientFiles")
        << QByteArray("GET /api%0D%0AX-Injected:%201~project/ClientFiles HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // The blank goes as %20, as the url holds it.
    QTest::newRow("direct, encoded blank in the path")
        << false << false << "/my api" << "http://127.0.0.1:%P/my%20api" << "" << QByteArray("project/ClientFiles")
        << QByteArray("GET /my%20api~project/ClientFiles HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // Through a proxy the same encoding is kept inside the absolute URL.
    QTest::newRow("proxy, encoded line break and blank in the path")
        << true << false << "/a b\r\nX: 1" << "http://update.example:8080/a%20b%0D%0AX:%201" << ""
        << QByteArray("project/ClientFiles")
        << QByteArray("GET http://update.example:8080/a%20b%0D%0AX:%201~project/ClientFiles HTTP/1.1\r\n"
                      "Host: update.example:8080\r\n\r\n");
    // Only the bytes that would end the line or start a header are encoded;
    // letters of any script travel as UTF-8, and text that looks encoded
    // stays as the address holds it.
    QTest::newRow("direct, Cyrillic path")
        << false << false << "/обновления/клиент" << "http://127.0.0.1:%P/обновления/клиент" << ""
        << QByteArray("project/ClientFiles")
        << QByteArray("GET /обновления/клиент~project/ClientFiles HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // The path holds a literal %41; the direct request sends %20 for the blank, %09 for the tab
    // and leaves %41 as the text it is.
    QTest::newRow("direct, Cyrillic path with a blank, a tab and percent text")
        << false << false << "/мой путь\tx%41" << "http://127.0.0.1:%P/мой путь%09x%2541" << ""
        << QByteArray("project/ClientFiles")
        << QByteArray("GET /мой%20путь%09x%41~project/ClientFiles HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // Other control bytes, DEL included, go as uppercase hex escapes.
    QTest::newRow("direct, other controls in the path")
        << false << false << QString::fromUtf8("/a\x01" "b\x7f\x1f") << "http://127.0.0.1:%P/a%01b%7F%1F" << ""
        << QByteArray("project/ClientFiles")
        << QByteArray("GET /a%01b%7F%1F~project/ClientFiles HTTP/1.1\r\nHost: 127.0.0.1:%P\r\n\r\n");
    // Through the proxy the same path keeps %2541 as the url encodes it, unlike the direct row,
    // which sends the literal %41.
    QTest::newRow("proxy, Cyrillic path with a blank, a tab and percent text")
        << true << false << "/мой путь\tx%41" << "http://update.example:8080/мой путь%09x%2541" << ""
        << QByteArray("project/ClientFiles")
        << QByteArray("GET http://update.example:8080/мой%20путь%09x%2541~project/ClientFiles HTTP/1.1\r\n"
                      "Host: update.example:8080\r\n\r\n");
}

void TestRequest::request_text()
{
    QFETCH(bool, proxy);
    QFETCH(bool, tls);
    QFETCH(QString, path);
    QFETCH(QString, url);
    QFETCH(QString, params);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, expected);

    // The server answers with a valid list, so each row checks both the request text it recorded
    // and that the reply was parsed into a tree.
    ScriptedServer server({ { http_reply(tree_bytes(list_tree())), 0 } });
    QVERIFY(server.start());
    const QString port = QString::number(server.port());
    // Through a proxy, host and port name the update server and proxy_server points at the
    // scripted server, which then receives the absolute-URL request.
    if (proxy) {
        run_->host = QStringLiteral("update.example");
        run_->port = 8080;
        run_->proxy_server = QStringLiteral("127.0.0.1:") + port;
    } else {
        direct_to(*run_, server.port());
    }
    run_->use_proxy = proxy;
    run_->use_tls = tls;
    run_->path = path;
    // %P is replaced in the url as in the expected text, so rows can name the port before the
    // server has one.
    run_->url = QUrl(QString(url).replace("%P", port));
    run_->proxy_params = params;

    CNode result;
    QVERIFY2(run_->request(&result, target.toStdString(), false), qPrintable(run_->last_error));
    server.stop();
    // Compared byte for byte: header order and the closing blank line must match too.
    QCOMPARE(server.request(), QByteArray(expected).replace("%P", port.toLatin1()));
    QCOMPARE(result.name, std::string("ClientFiles"));
    QCOMPARE(result.child("Files").child_list().nodes.size(), size_t(1));
}

void TestRequest::tunnel_request_text_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("tunnel_reply");
    QTest::addColumn<QByteArray>("connect");
    // Empty when the proxy does not agree: nothing reaches the server.
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("error");

    // The proxy's agreement; anything after it on the connection belongs to the tunnel.
    const QByteArray agreed = "HTTP/1.1 200 Connection established\r\n\r\n";
    const QByteArray ascii_connect = "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n";
    // The message expected whenever the proxy's status line gives no usable status.
    const QString bad = QStringLiteral("Прокси-сервер прислал ответ, который не удалось разобрать");

    // The proxy resolves the tunnel's host: it is asked for the ASCII form.
    // Inside the tunnel the request is the one a direct request would be.
    QTest::newRow("international host")
        << "пример.рф" << "" << agreed
        << QByteArray("CONNECT xn--e1afmkfd.xn--p1ai:8443 HTTP/1.1\r\nHost: xn--e1afmkfd.xn--p1ai:8443\r\n\r\n")
        << QByteArray("GET /project~ClientFiles HTTP/1.1\r\nHost: пример.рф:8443\r\n\r\n") << QString();
    // Inside the tunnel the path after the tilde is encoded as a direct request's would be, with
    // %20 for the blank.
    QTest::newRow("international host, Cyrillic path with a blank")
        << "пример.рф" << "/мой путь" << agreed
        << QByteArray("CONNECT xn--e1afmkfd.xn--p1ai:8443 HTTP/1.1\r\nHost: xn--e1afmkfd.xn--p1ai:8443\r\n\r\n")
        << QByteArray("GET /мой%20путь~project/ClientFiles HTTP/1.1\r\nHost: пример.рф:8443\r\n\r\n") << QString();
    // An ASCII host is asked for as it stands, with no conversion.
    QTest::newRow("ASCII host")
        << "localhost" << "" << agreed << ascii_connect
        << QByteArray("GET /project~ClientFiles HTTP/1.1\r\nHost: localhost:8443\r\n\r\n") << QString();
    // A refusal is told by its status and reason; a status of 0 is none,
    // told as a status line without a number is.
    QTest::newRow("proxy refuses") << "localhost" << "" << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
                                   << ascii_connect << QByteArray() << QStringLiteral("(407) Proxy Authentication Required");
    QTest::newRow("proxy answers without a number") << "localhost" << "" << QByteArray("HTTP/1.1 Zero\r\n\r\n")
                                                    << ascii_connect << QByteArray() << bad;
    QTest::newRow("proxy answers status 0") << "localhost" << "" << QByteArray("HTTP/1.1 000 Zero\r\n\r\n")
                                            << ascii_connect << QByteArray() << bad;
}

// TLS through the proxy: the scripted server plays the proxy that answers
// the tunnel request and, once it agrees, the TLS server at its end,
// recording both requests.
void TestRequest::tunnel_request_text()
{
    QFETCH(QString, host);
    QFETCH(QString, path);
    QFETCH(QByteArray, tunnel_reply);
    QFETCH(QByteArray, connect);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);

    // One leaf names both the ASCII form of the international host and localhost, so the same
    // scripted server serves every row.
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.error()));
    QVERIFY2(ca.leaf("server", "server", "DNS:xn--e1afmkfd.xn--p1ai,DNS:localhost"), qPrintable(ca.error()));
    // The trust file names only the test root and the trust folder is empty, so only the test
    // authority can vouch for the server.
    QTemporaryDir empty_dir;
    EnvOverride trust_file("SSL_CERT_FILE", ca.root_pem().toLocal8Bit());
    EnvOverride trust_dir("SSL_CERT_DIR", empty_dir.path().toLocal8Bit());

    ScriptedServer proxy({ { http_reply(tree_bytes(list_tree())), 0 } });
    // The tunnel reply is what the scripted server sends to CONNECT; its TLS side is set up with
    // the test leaf below.
    proxy.set_tunnel_reply(tunnel_reply);
    QVERIFY(proxy.use_tls(ca.file("server-chain.pem"), ca.file("server.key")));
    QVERIFY(proxy.start());

    run_->host = host;
    run_->port = 8443;
    run_->path = path;
    // The url's path matches run_->path, and the target switches to the slash form when a path is
    // set.
    run_->url = QUrl(QStringLiteral("https://%1:8443%2").arg(host, path));
    run_->use_tls = true;
    run_->use_proxy = true;
    run_->proxy_server = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
    CNode result;
    // Slash form goes with a path and tilde form without, as in request_text's rows.
    const std::string target = path.isEmpty() ? "project~ClientFiles" : "project/ClientFiles";
    const bool ok = run_->request(&result, target, false);
    proxy.stop();
    // Checked on refusal rows too, since the CONNECT text is sent before the proxy answers.
    QCOMPARE(proxy.connect_request(), connect);
    QCOMPARE(run_->last_error, error);
    QCOMPARE(ok, error.isEmpty());
    // On refusal rows expected is empty, proving nothing reached the server's side of the tunnel.
    QCOMPARE(proxy.request(), expected);
    if (ok)
        QCOMPARE(result.name, std::string("ClientFiles"));
}

void TestRequest::reply_handling_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("name");

    // Three error trees named ERROR, Error and error; the first two carry CP1251 text, the third
    // none, so the rows show the error name is matched in any case.
    TreeNode upper;
    upper.name = "ERROR";
    upper.value = cp1251(QStringLiteral("Нет лицензии")).toStdString();
    TreeNode mixed = upper;
    mixed.name = "Error";
    TreeNode bare;
    bare.name = "error";

    // A rawxml list is taken and replaces the result, so the name becomes ClientFiles.
    QTest::newRow("list tree") << http_reply(tree_bytes(list_tree())) << true << QString() << QByteArray("ClientFiles");
    // application/octet-stream is accepted like rawxml.
    QTest::newRow("octet stream") << http_reply(tree_bytes(list_tree()), "application/octet-stream") << true << QString()
                                  << QByteArray("ClientFiles");
    // text/html is refused with the type quoted in the message, and the result keeps its earlier
    // name.
    QTest::newRow("html") << http_reply(tree_bytes(list_tree()), "text/html") << false
                          << QStringLiteral("Сервер прислал ответ неизвестного типа: text/html") << QByteArray("before");
    // The type is compared as a whole: a charset parameter makes even rawxml unknown.
    QTest::newRow("type with a parameter") << http_reply(tree_bytes(list_tree()), "rawxml; charset=utf-8") << false
                                           << QStringLiteral("Сервер прислал ответ неизвестного типа: rawxml; charset=utf-8")
                                           << QByteArray("before");
    QTest::newRow("no type") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx") << false
                             << QStringLiteral("Сервер не указал тип ответа") << QByteArray("before");
    // Without Content-Length the reply fails even though a whole tree follows.
    QTest::newRow("no length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\n\r\n") + tree_bytes(list_tree())
                               << false << QStringLiteral("Сервер не указал длину ответа") << QByteArray("before");
    // A chunked reply is refused outright instead of decoded.
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "3\r\nabc\r\n0\r\n\r\n")
                             << false << QStringLiteral("Сервер прислал ответ частями (chunked), такой ответ не поддерживается")
                             << QByteArray("before");
    // Four bytes beyond Content-Length fail the exchange, though the tree itself was complete.
    QTest::newRow("bytes after the body") << http_reply(tree_bytes(list_tree())) + "more" << false
                                          << QStringLiteral("Сервер прислал больше данных, чем объявил")
                                          << QByteArray("before");
    // An error tree fails the request with its text as last_error, and the reply still replaces
    // the result, so its name is ERROR.
    QTest::newRow("error tree in upper case") << http_reply(tree_bytes(upper)) << false << QStringLiteral("Нет лицензии")
                                              << QByteArray("ERROR");
    QTest::newRow("error tree in mixed case") << http_reply(tree_bytes(mixed)) << false << QStringLiteral("Нет лицензии")
                                              << QByteArray("Error");
    // An error tree with no value gives the message for an error without a description.
    QTest::newRow("error tree holding nothing") << http_reply(tree_bytes(bare)) << false
                                                << QStringLiteral("Сервер сообщил об ошибке без описания") << QByteArray("error");
    TreeNode silent_error = bare;
    silent_error.add_child("detail");
    // A child with no text of its own does not count as a description either.
    QTest::newRow("error tree without text") << http_reply(tree_bytes(silent_error)) << false
                                             << QStringLiteral("Сервер сообщил об ошибке без описания") << QByteArray("error");
    // The reader replaces the name, with an empty one when nothing came.
    QTest::newRow("empty body") << http_reply(QByteArray()) << false << QStringLiteral("Сервер прислал пустой ответ")
                                << QByteArray("");
    // A non-200 status fails as (status) reason and leaves the result untouched.
    QTest::newRow("404") << http_reply("x", "rawxml", "404 Not Found") << false << QStringLiteral("(404) Not Found")
                         << QByteArray("before");
    // With an error tree as body, its text is appended on a new line after the status, yet the
    // result still keeps its earlier contents.
    QTest::newRow("404 with an error tree") << http_reply(tree_bytes(upper), "rawxml", "404 Not Found") << false
                                            << QStringLiteral("(404) Not Found\nНет лицензии") << QByteArray("before");
    // A body that is not an error tree adds nothing to the status message.
    QTest::newRow("404 with another tree") << http_reply(tree_bytes(list_tree()), "rawxml", "404 Not Found") << false
                                           << QStringLiteral("(404) Not Found") << QByteArray("before");
    // The reason phrase is decoded from CP1251.
    QTest::newRow("reason in CP1251") << http_reply("x", "rawxml", "503 " + cp1251(QStringLiteral("Занято"))) << false
                                      << QStringLiteral("(503) Занято") << QByteArray("before");
    // Only two of 99 announced bytes arrive, which gives the connection-closed message.
    QTest::newRow("short body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 99\r\n\r\nab")
                                << false << QStringLiteral("Сервер закрыл соединение") << QByteArray("before");
    // A status of 0 is no status at all: told as a status line without a
    // number is, whatever the body.
    QTest::newRow("status line without a number") << http_reply("x", "rawxml", "Zero") << false
                                                  << QStringLiteral("Сервер прислал ответ, который не удалось разобрать")
                                                  << QByteArray("before");
    QTest::newRow("status 0") << http_reply("x", "rawxml", "000 Zero") << false
                              << QStringLiteral("Сервер прислал ответ, который не удалось разобрать") << QByteArray("before");
    // Even 0 written as a single digit counts as no status, and the error tree in the body is not
    // read.
    QTest::newRow("status 0 with an error tree") << http_reply(tree_bytes(upper), "rawxml", "0 Zero") << false
                                                 << QStringLiteral("Сервер прислал ответ, который не удалось разобрать")
                                                 << QByteArray("before");
}

void TestRequest::reply_handling()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QByteArray, name);

    ScriptedServer server({ { reply, 0 } });
    QVERIFY(server.start());
    direct_to(*run_, server.port());
    CNode result;
    // The result starts as before/kept so each row can show whether the request touched it.
    result.name = "before";
    result.value = "kept";
    QCOMPARE(run_->request(&result, "project~ClientFiles", false), ok);
    QCOMPARE(run_->last_error, error);
    QCOMPARE(QByteArray::fromStdString(result.name), name);
    // Where the name survives the value must too: a failed exchange leaves the whole node as it
    // was.
    if (name == "before")
        QCOMPARE(result.value, std::string("kept"));
}

void TestRequest::empty_target()
{
    ScriptedServer server({ { http_reply(tree_bytes(list_tree())), 0 } });
    QVERIFY(server.start());
    direct_to(*run_, server.port());
    run_->last_error = QStringLiteral("earlier");
    CNode result;
    // An empty target fails and leaves last_error as it was.
    QVERIFY(!run_->request(&result, std::string(), false));
    QCOMPARE(run_->last_error, QStringLiteral("earlier"));
    server.stop();
    // Zero connections shows the empty target is turned away before any socket opens.
    QCOMPARE(server.connections(), 0);
}

void TestRequest::connection_failures_data()
{
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<QString>("proxy_server");
    QTest::addColumn<QString>("error");
    // %R stands for the port that refuses connections.
    QTest::newRow("refused") << false << QString() << refused_text();
    QTest::newRow("proxy refused") << true << QStringLiteral("127.0.0.1:%R") << refused_text();
    // No colon: the whole text is the host and the port is 0.
    QTest::newRow("proxy without port") << true << QStringLiteral("127.0.0.1") << refused_text();
    // An empty proxy host fails with last_error cleared rather than left at "earlier".
    QTest::newRow("proxy without host") << true << QStringLiteral(":%R") << QString();
}

void TestRequest::connection_failures()
{
    QFETCH(bool, proxy);
    QFETCH(QString, proxy_server);
    QFETCH(QString, error);
    RefusingPort refusing;
    // The run's own host and port also point at the refusing port, so the direct row fails at a
    // refused connection.
    direct_to(*run_, refusing.port);
    run_->use_proxy = proxy;
    run_->proxy_server = QString(proxy_server).replace("%R", QString::number(refusing.port));
    // Set beforehand so each row shows whether the failure replaced the earlier text.
    run_->last_error = QStringLiteral("earlier");
    CNode result;
    QVERIFY(!run_->request(&result, "project~ClientFiles", false));
    QCOMPARE(run_->last_error, error);
}

void TestRequest::failed_exchange_keeps_earlier_tree()
{
    // run_->tree itself is passed as the result, so the test sees what a later failure does to the
    // tree an earlier one left.
    TreeNode failure;
    failure.name = "error";
    failure.value = "busy";
    {
        ScriptedServer server({ { http_reply(tree_bytes(failure)), 0 } });
        QVERIFY(server.start());
        direct_to(*run_, server.port());
        // The error tree replaces the tree's name and value, and its text becomes last_error.
        QVERIFY(!run_->request(&run_->tree, "project~ClientFiles", false));
        QCOMPARE(run_->last_error, QStringLiteral("busy"));
    }
    RefusingPort refusing;
    direct_to(*run_, refusing.port);
    // A refused connection later changes last_error but leaves the tree from the first exchange as
    // it was.
    QVERIFY(!run_->request(&run_->tree, "project~ClientFiles", false));
    QCOMPARE(run_->last_error, refused_text());
    QCOMPARE(run_->tree.name, std::string("error"));
    QCOMPARE(run_->tree.value, std::string("busy"));
}

void TestRequest::cancel_during_download()
{
    // The reply announces 5000 bytes but the script holds only four, and End::Hold keeps the
    // connection open, so the download can end only by abort.
    ScriptedServer server({ { "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 5000\r\n\r\nab", 0 }, { "cd", 0 } },
                          ScriptedServer::End::Hold);
    server.set_lockstep(true);
    QVERIFY(server.start());
    direct_to(*run_, server.port());
    int reports = 0;
    // The first progress report aborts the request and then acks the server; reports staying at 1
    // shows nothing more was handled after the abort.
    const auto handler = connect(run_, &PelmRun::bytesReceived, [&](qint64) {
        ++reports;
        emit run_->abort();
        server.ack();
    });
    QElapsedTimer timer;
    timer.start();
    CNode result;
    const bool ok = run_->request(&result, "project~downloadFile?FileName=x", true);
    disconnect(handler);
    QVERIFY(!ok);
    // Finishing in under 3 s shows the abort ended the wait rather than a timeout.
    QVERIFY(timer.elapsed() < 3000);
    QCOMPARE(reports, 1);
    QCOMPARE(run_->last_error, QStringLiteral("Соединение прервано"));
    // The socket is gone: a later abort reaches nothing.
    emit run_->abort();
    server.stop();
}

// The socket lives on the request's stack. Were the run object its parent,
// a display that ends during a wait (Qt exits from inside the events the
// wait serves) would have the run object's destruction at exit free it.
void TestRequest::socket_owned_by_no_one()
{
    ScriptedServer server({ { http_reply(tree_bytes(list_tree())), 0 } });
    QVERIFY(server.start());
    direct_to(*run_, server.port());
    QVector<int> children;
    // At each progress report, in the middle of the request, counts CSocket children of the run
    // object; every count must be zero.
    const auto handler = connect(run_, &PelmRun::bytesReceived,
                                 [&](qint64) { children << run_->findChildren<CSocket*>().size(); });
    CNode result;
    const bool ok = run_->request(&result, "project~downloadFile?FileName=x", true);
    disconnect(handler);
    QVERIFY2(ok, qPrintable(run_->last_error));
    // A non-empty list shows the count was taken at least once.
    QVERIFY(!children.isEmpty());
    QCOMPARE(children, QVector<int>(children.size(), 0));
}

void TestRequest::progress_only_when_asked()
{
    // The same exchange with progress off and on.
    for (bool progress : { false, true }) {
        const QByteArray reply = http_reply(tree_bytes(list_tree()));
        ScriptedServer server({ { reply, 0 } });
        QVERIFY(server.start());
        direct_to(*run_, server.port());
        qint64 reported = 0;
        const auto handler = connect(run_, &PelmRun::bytesReceived, [&](qint64 n) { reported += n; });
        CNode result;
        const bool ok = run_->request(&result, "project~ClientFiles", progress);
        disconnect(handler);
        QVERIFY(ok);
        // With progress on the reported counts add up to the whole reply, headers included; with
        // it off nothing is emitted.
        QCOMPARE(reported, progress ? qint64(reply.size()) : 0);
    }
}

void TestRequest::update_server_list_and_files()
{
    direct_to(*run_, update_port_);
    CNode list;
    // The list answers with both served files, in the order checked below.
    QVERIFY2(run_->request(&list, "project~ClientFiles?LicGUID=x&Platform=linux&Version=72.19.5.36", false),
             qPrintable(run_->last_error));
    const auto& files = list.child("Files").child_list().nodes;
    QCOMPARE(files.size(), size_t(2));
    QCOMPARE(files[0]->attr("FileName").value, std::string("a.txt"));
    // Six is the length of "alpha\n".
    QCOMPARE(files[0]->attr("Size").value, std::string("6"));
    // Options follows the .optional list: 0 for a.txt, 1 for sub/b.bin.
    QCOMPARE(files[0]->attr("Options").value, std::string("0"));
    // Hash is the uppercase SHA-1 of the contents; Time must have the shape dd.dd.dddd dd:dd:dd.
    QCOMPARE(files[0]->attr("Hash").value, sha1_upper("alpha\n").toStdString());
    QVERIFY(QRegularExpression("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d$")
                .match(QString::fromStdString(files[0]->attr("Time").value))
                .hasMatch());
    QCOMPARE(files[1]->attr("FileName").value, std::string("sub/b.bin"));
    QCOMPARE(files[1]->attr("Options").value, std::string("1"));
    QCOMPARE(files[1]->attr("Hash").value, sha1_upper(big_file_).toStdString());

    CNode plain;
    // With no archive types offered the file comes plain, so the payload equals the file.
    QVERIFY(run_->request(&plain, "project~downloadFile?LicGUID=x&ArchTypes=&FileName=sub%2fb.bin", true));
    QVERIFY(equal_nocase(plain.attr("Archive").value, ""));
    QCOMPARE(payload_of(plain), big_file_);

    CNode zipped;
    // With zip offered the payload is smaller than the file and inflates back to it.
    QVERIFY(run_->request(&zipped, "project~downloadFile?LicGUID=x&ArchTypes=zip&FileName=sub%2fb.bin", true));
    QCOMPARE(zipped.attr("Archive").value, std::string("zip"));
    QVERIFY(zipped.data.remaining() < size_t(big_file_.size()));
    CStream expanded;
    QVERIFY(zipped.data.uncompress(expanded));
    QCOMPARE(QByteArray(expanded.buffer.data(), int(expanded.buffer.size())), big_file_);

    CNode missing;
    // A name climbing out of the root with .. is answered as not found, with the decoded name in
    // the message.
    QVERIFY(!run_->request(&missing, "project~downloadFile?LicGUID=x&ArchTypes=zip&FileName=..%2f..%2fetc%2fpasswd", true));
    QCOMPARE(run_->last_error, QStringLiteral("Файл не найден: ../../etc/passwd"));
}

// The server keeps the deflated form of a file for later requests, never
// past a change of the file; with --plain it never compresses.
void TestRequest::update_server_compressed_cache_and_plain()
{
    const QString path = served_.filePath("a.txt");
    // Puts a.txt back to "alpha\n" on every exit, since update_server_list_and_files expects its
    // six bytes and hash.
    struct Restore {
        QString path;
        ~Restore()
        {
            QFile f(path);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write("alpha\n");
        }
    } restore { path };
    const auto fetch = [this](CNode& node) {
        return run_->request(&node, "project~downloadFile?LicGUID=x&ArchTypes=zip&FileName=a.txt", false);
    };
    const auto expanded = [](CNode& node) {
        CStream out;
        return node.data.uncompress(out) ? QByteArray(out.buffer.data(), int(out.buffer.size()))
                                         : QByteArray("(not zlib)");
    };

    direct_to(*run_, update_port_);
    const QByteArray versions[] = { "first version, deflated once\n", "second, longer version of the file\n" };
    // Each version is fetched twice; the second version's fetches must show its new contents, so a
    // kept deflated form from the first version would fail the check.
    for (const QByteArray& content : versions) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size());
        f.close();
        for (int twice = 0; twice < 2; ++twice) {
            CNode zipped;
            QVERIFY2(fetch(zipped), qPrintable(run_->last_error));
            QCOMPARE(zipped.attr("Archive").value, std::string("zip"));
            QCOMPARE(expanded(zipped), content);
        }
    }

    Child plain_server;
    // A second server with --plain; its port comes from the process property, as update_port_
    // keeps the default server's.
    QVERIFY(start_update_server(plain_server, { "--plain" }));
    direct_to(*run_, plain_server.process.property("port").value<quint16>());
    CNode plain;
    QVERIFY2(fetch(plain), qPrintable(run_->last_error));
    QCOMPARE(plain.attr("Archive").value, std::string());
    // Still versions[1], since Restore runs only when the function returns.
    QCOMPARE(payload_of(plain), versions[1]);
}

void TestRequest::update_server_over_tls()
{
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.error()));
    // The leaf names localhost, matching the host the run connects to.
    QVERIFY2(ca.leaf("server", "localhost", "DNS:localhost"), qPrintable(ca.error()));
    Child tls_server;
    QVERIFY(start_update_server(tls_server, { "--cert", ca.file("server-chain.pem"), "--key", ca.file("server.key") }));
    // Set and unset by hand rather than through EnvOverride.
    qputenv("SSL_CERT_FILE", ca.root_pem().toLocal8Bit());

    run_->host = QStringLiteral("localhost");
    run_->port = tls_server.process.property("port").value<quint16>();
    // The url and path both use /base, so targets take the slash form.
    run_->url = QUrl(QStringLiteral("https://localhost:%1/base").arg(run_->port));
    run_->path = QStringLiteral("/base");
    run_->use_tls = true;
    CNode list;
    QVERIFY2(run_->request(&list, "project/ClientFiles?LicGUID=x", false), qPrintable(run_->last_error));
    QCOMPARE(list.child("Files").child_list().nodes.size(), size_t(2));

    // The same server is not trusted without the test authority.
    qunsetenv("SSL_CERT_FILE");
    // served_ holds no certificates, so with SSL_CERT_FILE unset no authority vouches for the
    // server.
    qputenv("SSL_CERT_DIR", served_.path().toLocal8Bit());
    CNode refused;
    QVERIFY(!run_->request(&refused, "project/ClientFiles?LicGUID=x", false));
    // The unknown-authority message, the same one through_tinyproxy expects for an untrusted
    // tunnel.
    QCOMPARE(run_->last_error, QStringLiteral("Сертификат сервера выдан неизвестным центром сертификации"));
    qunsetenv("SSL_CERT_DIR");
}

// A client that sends half a request and then nothing holds only its own
// connection: the next request is served at once.
void TestRequest::update_server_beside_a_stalled_client()
{
    // Connects and sends a partial request line, then stays silent, holding that connection open
    // until abort at the end.
    QTcpSocket stalled;
    stalled.connectToHost(QHostAddress::LocalHost, update_port_);
    QVERIFY(stalled.waitForConnected(3000));
    stalled.write("GET /project~downl");
    QVERIFY(stalled.waitForBytesWritten(3000));

    direct_to(*run_, update_port_);
    QElapsedTimer timer;
    timer.start();
    CNode list;
    QVERIFY2(run_->request(&list, "project~ClientFiles?LicGUID=x", false), qPrintable(run_->last_error));
    // Under 3 s shows the server did not wait on the stalled connection first.
    QVERIFY(timer.elapsed() < 3000);
    QCOMPARE(list.child("Files").child_list().nodes.size(), size_t(2));
    stalled.abort();
}

void TestRequest::through_tinyproxy_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::newRow("right credentials") << false << true << "user" << "pass" << true << QString();
    // tinyproxy answers wrong credentials with 401 and missing ones with 407.
    QTest::newRow("wrong password") << false << true << "user" << "wrong" << false << QStringLiteral("(401) Unauthorized");
    QTest::newRow("no credentials") << false << true << "" << "" << false
                                    << QStringLiteral("(407) Proxy Authentication Required");
    // A TLS server behind the proxy: a tunnel, and the same checks as direct.
    QTest::newRow("https, right credentials") << true << true << "user" << "pass" << true << QString();
    // Untrusted rows leave SSL_CERT_FILE empty, so the tunnel opens but the server's certificate
    // fails.
    QTest::newRow("https, unknown authority") << true << false << "user" << "pass" << false
                                              << QStringLiteral("Сертификат сервера выдан неизвестным центром сертификации");
    QTest::newRow("https, wrong password") << true << true << "user" << "wrong" << false
                                           << QStringLiteral("(401) Unauthorized");
    QTest::newRow("https, no credentials") << true << true << "" << "" << false
                                           << QStringLiteral("(407) Proxy Authentication Required");
}

void TestRequest::through_tinyproxy()
{
    QFETCH(bool, tls);
    QFETCH(bool, trusted);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, ok);
    QFETCH(QString, error);

    const QString binary = QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
    if (binary.isEmpty())
        QSKIP("tinyproxy is not installed");

    TestCa ca;
    Child tls_server;
    // Plain rows go to the default update server; TLS rows start their own with a fresh leaf.
    quint16 server_port = update_port_;
    if (tls) {
        QVERIFY2(ca.create(), qPrintable(ca.error()));
        QVERIFY2(ca.leaf("server", "localhost", "DNS:localhost"), qPrintable(ca.error()));
        QVERIFY(start_update_server(tls_server, { "--cert", ca.file("server-chain.pem"), "--key", ca.file("server.key") }));
        server_port = tls_server.process.property("port").value<quint16>();
    }
    QTemporaryDir empty_dir;
    // The trust folder is empty in every row, so only the test root, when given, is trusted.
    EnvOverride trust_file("SSL_CERT_FILE", trusted ? ca.root_pem().toLocal8Bit() : QByteArray());
    EnvOverride trust_dir("SSL_CERT_DIR", empty_dir.path().toLocal8Bit());

    QTemporaryDir dir;
    Child proxy;
    quint16 port = 0;
    // tinyproxy cannot take port 0: find a free port, then retry on a clash.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        // Binding port 0 and closing finds a port that another process may take before tinyproxy
        // binds it; each attempt rewrites the configuration with its own candidate.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 candidate = probe.serverPort();
        probe.close();
        QFile config(dir.filePath("tinyproxy.conf"));
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Tunnels only to the update server's port.
        config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nBasicAuth user pass\n"
                                    "MaxClients 4\nLogLevel Critical\nConnectPort %2\n")
                         .arg(candidate)
                         .arg(server_port)
                         .toUtf8());
        // BasicAuth user pass fixes the only credentials the right-credentials rows send.
        config.close();
        proxy.process.setProcessChannelMode(QProcess::MergedChannels);
        proxy.process.start(binary, { "-d", "-c", config.fileName() });
        QVERIFY(proxy.process.waitForStarted(5000));
        // Probes up to 50 times, a 100 ms connect wait and a 50 ms pause each, while tinyproxy
        // runs; a proxy that exits ends the loop at once.
        for (int i = 0; i < 50 && proxy.process.state() == QProcess::Running; ++i) {
            QTcpSocket knock;
            knock.connectToHost(QHostAddress::LocalHost, candidate);
            if (knock.waitForConnected(100)) {
                port = candidate;
                break;
            }
            QTest::qWait(50);
        }
        // A proxy still running but never accepting is killed and waited for, since the same
        // QProcess is started again in the next attempt.
        if (port == 0 && proxy.process.state() == QProcess::Running) {
            proxy.process.kill();
            proxy.process.waitForFinished(3000);
        }
    }
    QVERIFY2(port != 0, "tinyproxy did not start");

    run_->host = tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
    run_->port = server_port;
    run_->url = tls ? QUrl(QStringLiteral("https://localhost:%1/base").arg(server_port))
                    : QUrl(QStringLiteral("127.0.0.1:%1").arg(server_port));
    run_->path = tls ? QStringLiteral("/base") : QString();
    run_->use_tls = tls;
    run_->use_proxy = true;
    run_->proxy_server = QStringLiteral("127.0.0.1:%1").arg(port);
    // Credentials go as base64 of user:password; with no user proxy_params stays empty and no
    // credentials are sent.
    run_->proxy_params = user.isEmpty() ? QString() : QString::fromLatin1((user + ':' + password).toUtf8().toBase64());
    CNode list;
    const std::string target = tls ? "project/ClientFiles?LicGUID=x" : "project~ClientFiles?LicGUID=x";
    QCOMPARE(run_->request(&list, target, false), ok);
    QCOMPARE(run_->last_error, error);
    if (ok)
        QCOMPARE(list.child("Files").child_list().nodes.size(), size_t(2));
}

QTEST_GUILESS_MAIN(TestRequest)
#include "tst_request.moc"
