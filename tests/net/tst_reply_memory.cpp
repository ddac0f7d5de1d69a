#include "tests/common/temp_home.h"

#include "tests/common/scripted_server.h"
#include "tools/common/tree_writer.h"

#include <QProcess>
#include <QtTest>

#if defined(__SANITIZE_ADDRESS__)
#define PELM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELM_ASAN 1
#endif
#endif

namespace {

QByteArray reply_head(quint64 length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

// A file reply that announces 4294967295 attributes and then holds one,
// whose text fills the rest of the body.
QByteArray hostile_attribute_count(int text_size)
{
    TreeNode root;
    root.name = "downloadFile";
    std::string body = tree_head(root, 0);
    put_u32(body, 0xFFFFFFFFu);
    put_string(body, std::string(size_t(text_size), 'a'));
    return QByteArray::fromStdString(body);
}

const QString kNoMemory =
    QStringLiteral("Недостаточно памяти для ответа сервера; закройте другие программы и повторите попытку");

} // namespace

// Requests run in a child whose address space is held to a budget, so that
// an allocation failure the request does not turn into an error ends only
// the child.
class TestReplyMemory : public QObject {
    Q_OBJECT

private slots:
    void under_budget_data();
    void under_budget();

private:
    TempHome home_;
};

void TestReplyMemory::under_budget_data()
{
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<int>("budget_mib");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");

    const QByteArray hostile = hostile_attribute_count(32 << 20);
    const QByteArray hostile_reply = reply_head(quint64(hostile.size())) + hostile;
    // Room for 2.7 million attributes of 12 bytes is some 200 MiB; room for
    // 8 million (one per 4 bytes) would be 600 MiB.
    QTest::newRow("huge attribute count, room for what the bytes hold")
        << QList<QByteArray> { hostile_reply } << 400 << true << QString();
    QTest::newRow("huge attribute count, too little room") << QList<QByteArray> { hostile_reply } << 150 << false
                                                           << kNoMemory;
    QTest::newRow("3 GiB announced, 1 GiB of room")
        << QList<QByteArray> { reply_head(quint64(3) << 30) + "ab" } << 1024 << false << kNoMemory;
    // The longest reply that can be announced is taken, and fails only when
    // its bytes do not come.
    QTest::newRow("longest reply announced, no limit")
        << QList<QByteArray> { reply_head(0xFFFFFFFFull + (1ull << 20)) + "ab" } << 0 << false
        << QStringLiteral("Сервер закрыл соединение");
}

void TestReplyMemory::under_budget()
{
#ifdef PELM_ASAN
    // AddressSanitizer reserves terabytes of shadow memory up front, which
    // no address-space limit leaves room for, and without optimisation a
    // 4 GiB buffer is set up byte by byte for half a minute.
    QSKIP("address-space budgets and 4 GiB buffers are for the normal build");
#endif
    QFETCH(QList<QByteArray>, script);
    QFETCH(int, budget_mib);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QVERIFY(home_.valid());
    QList<ScriptedServer::Chunk> chunks;
    for (const QByteArray& bytes : script)
        chunks << ScriptedServer::Chunk { bytes, 0 };
    ScriptedServer server(chunks);
    QVERIFY(server.start());

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(PELM_BUDGET_REQUEST),
                { QString::number(server.port()), QString::number(budget_mib), "project~downloadFile?FileName=a" });
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const int eol = out.indexOf(QLatin1Char('\n'));
    QCOMPARE(out.left(eol), QString::fromLatin1(ok ? "ok" : "failed"));
    QCOMPARE(out.mid(eol + 1), error);
}

QTEST_GUILESS_MAIN(TestReplyMemory)
#include "tst_reply_memory.moc"
