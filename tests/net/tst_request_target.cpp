#include "app/pelm_run.h"
#include "app/request_targets.h"
#include "app/settings.h"
#include "net/request_target.h"
#include "tests/common/scripted_server.h"
#include "tests/common/temp_home.h"
#include "tools/common/tree_writer.h"

#include <QtTest>

namespace {

const char kClientId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

QByteArray list_reply()
{
    TreeNode root;
    root.name = "ClientFiles";
    root.add_child("Files");
    return http_reply(QByteArray::fromStdString(write_tree(root)));
}

QByteArray download(const QByteArray& escaped_name)
{
    return QByteArray("downloadFile?LicGUID=") + kClientId + "&ArchTypes=zip&FileName=" + escaped_name;
}

QByteArray file_list()
{
    return QByteArray("ClientFiles?LicGUID=") + kClientId + "&Platform=linux&Version=" + kProgramVersion;
}

} // namespace

// The request target as it leaves the program: the server address's part,
// the method and its fields, for the names a server may list and the
// addresses a user may type, straight or through a proxy.
class TestRequestTarget : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void encoding_data();
    void encoding();
    void on_the_wire_data();
    void on_the_wire();

private:
    TempHome home_;
    PelmRun* run_ = nullptr;
};

void TestRequestTarget::initTestCase()
{
    // The run object installs itself into the home folder: a throw-away one.
    QVERIFY(home_.valid());
    run_ = new PelmRun;
    run_->client_id = kClientId;
}

void TestRequestTarget::cleanupTestCase()
{
    delete run_;
}

void TestRequestTarget::encoding_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("line_safe");
    QTest::addColumn<QByteArray>("field_value");

    QTest::newRow("plain") << QByteArray("a.txt") << QByteArray("a.txt") << QByteArray("a.txt");
    QTest::newRow("blank") << QByteArray("a b") << QByteArray("a%20b") << QByteArray("a%20b");
    QTest::newRow("line breaks") << QByteArray("\r\n") << QByteArray("%0D%0A") << QByteArray("%0d%0a");
    QTest::newRow("tab and other C0 controls")
        << QByteArray("\t\x01\x1b\x1f") << QByteArray("%09%01%1B%1F") << QByteArray("\t\x01\x1b\x1f");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a%00b") << QByteArray("a\0b", 3);
    QTest::newRow("DEL") << QByteArray("\x7f") << QByteArray("%7F") << QByteArray("\x7f");
    QTest::newRow("percent text and tilde") << QByteArray("%41~") << QByteArray("%41~") << QByteArray("%2541~");
    QTest::newRow("query marks") << QByteArray("&+/?=#") << QByteArray("&+/?=#") << QByteArray("%26%2b%2f%3f=#");
    QTest::newRow("UTF-8 and other bytes from 0x80")
        << QByteArray("путь\xff\x80") << QByteArray("путь\xff\x80") << QByteArray("путь\xff\x80");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
}

// Both rules through the one encoder, which appends to what is there.
void TestRequestTarget::encoding()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, line_safe);
    QFETCH(QByteArray, field_value);

    const std::string input = text.toStdString();
    std::string out = "GET ";
    append_percent_encoded(out, input, kLineSafe);
    QCOMPARE(QByteArray::fromStdString(out), "GET " + line_safe);
    out = "FileName=";
    append_percent_encoded(out, input, kFieldValue);
    QCOMPARE(QByteArray::fromStdString(out), "FileName=" + field_value);
}

void TestRequestTarget::on_the_wire_data()
{
    // %P stands for the scripted server's port. Through the proxy the
    // server is update.example:8080 and the scripted server plays the proxy.
    const QString direct = QStringLiteral("http://127.0.0.1:%P");
    const QString remote = QStringLiteral("http://update.example:8080");
    // A path holding a blank, a tab, DEL, a percent sign, a tilde and
    // Cyrillic letters, typed as the settings dialog takes it.
    const QString odd_path = QStringLiteral("/мой путь%09%7F/50%25~x");

    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("proxy");
    // A null name asks for the file list, any other for that file.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("list, no path") << direct << false << QByteArray() << "/project~" + file_list();
    QTest::newRow("list, path") << direct + "/api/v1" << false << QByteArray()
                                << "/api/v1~project/" + file_list();
    QTest::newRow("list, proxy, no path") << remote << true << QByteArray()
                                          << "http://update.example:8080/project~" + file_list();
    QTest::newRow("list, proxy, path") << remote + "/api/v1" << true << QByteArray()
                                       << "http://update.example:8080/api/v1~project/" + file_list();
    QTest::newRow("list, proxy, name and port") << QStringLiteral("update.example:8080") << true << QByteArray()
                                                << "http://update.example:8080/project~" + file_list();

    QTest::newRow("plain name") << direct << false << QByteArray("a.txt") << "/project~" + download("a.txt");
    // Only line breaks, the blank and what would split the query are
    // encoded, in lower-case hexadecimal; other control bytes go as they are.
    QTest::newRow("blank, tab, control bytes, DEL")
        << direct << false << QByteArray("a b\t\x01\x1f\x7f.txt")
        << "/project~" + download("a%20b\t\x01\x1f\x7f.txt");
    QTest::newRow("line breaks") << direct << false << QByteArray("a\r\nb") << "/project~" + download("a%0d%0ab");
    QTest::newRow("percent, tilde, query marks")
        << direct << false << QByteArray("50%~x/y?z&w+v=#") << "/project~" + download("50%25~x%2fy%3fz%26w%2bv=#");
    QTest::newRow("text that looks encoded") << direct << false << QByteArray("%41") << "/project~" + download("%2541");
    QTest::newRow("Cyrillic UTF-8") << direct << false << QByteArray("обновление/файл.zip")
                                    << "/project~" + download("обновление%2fфайл.zip");
    QTest::newRow("bytes that are not UTF-8") << direct << false << QByteArray("\xd0\xff\x80")
                                              << "/project~" + download("\xd0\xff\x80");

    // The address's own path ends in "~"; the bytes that would end the
    // request line are encoded in upper-case hexadecimal, the rest (a
    // tilde too) goes as the address holds it.
    QTest::newRow("path of one slash") << direct + "/" << false << QByteArray("a b")
                                       << "/~project/" + download("a%20b");
    QTest::newRow("odd path, odd name") << direct + odd_path << false << QByteArray("50%~ b")
                                        << "/мой%20путь%09%7F/50%~x~project/" + download("50%25~%20b");
    QTest::newRow("proxy, no path") << remote << true << QByteArray("~a b%")
                                    << "http://update.example:8080/project~" + download("~a%20b%25");
    // Through the proxy the path is the address's own text, as it was typed.
    QTest::newRow("proxy, odd path, odd name")
        << remote + odd_path << true << QByteArray("50%~ b")
        << "http://update.example:8080/мой%20путь%09%7F/50%25~x~project/" + download("50%25~%20b");
}

void TestRequestTarget::on_the_wire()
{
    QFETCH(QString, address);
    QFETCH(bool, proxy);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);

    ScriptedServer server({ { list_reply(), 0 } });
    QVERIFY(server.start());
    const QString port = QString::number(server.port());
    const ServerAddress typed = typed_server_address(QString(address).replace(QStringLiteral("%P"), port));
    run_->url = typed.url;
    run_->host = typed.host;
    run_->port = typed.port;
    run_->path = typed.path;
    run_->use_tls = false;
    run_->use_proxy = proxy;
    run_->proxy_server = proxy ? QStringLiteral("127.0.0.1:") + port : QString();
    run_->proxy_params.clear();

    CNode result;
    const bool ok = name.isNull() ? run_->request(&result, file_list_target(*run_), false)
                                  : run_->request(&result, download_target(*run_, name.toStdString()), false);
    server.stop();
    QVERIFY2(ok, qPrintable(run_->last_error));
    const QByteArray line = "GET " + expected + " HTTP/1.1\r\n";
    QCOMPARE(server.request().left(line.size()), line);
}

QTEST_MAIN(TestRequestTarget)
#include "tst_request_target.moc"
