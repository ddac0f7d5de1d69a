#include "app/pelm_run.h"
#include "tests/common/direct_to.h"
#include "tests/common/stop_process.h"
#include "tests/common/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The update server as a child, its descriptors held to `max_files` by the
// shell that execs it; always stopped, whatever way the test leaves.
struct LimitedServer {
    QProcess process;
    quint16 port = 0;

    bool start(const QString& root, int max_files)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("/bin/sh"),
                      { "-c", QStringLiteral("ulimit -n %1 && exec \"$0\" --root \"$1\"").arg(max_files),
                        QStringLiteral(PELM_UPDATE_SERVER), root });
        if (!process.waitForStarted(5000))
            return false;
        for (int i = 0; i < 50 && !process.canReadLine(); ++i)
            process.waitForReadyRead(100);
        port = process.readLine().trimmed().toUShort();
        return port != 0;
    }
    ~LimitedServer() { stop_process(process, 3000); }

    int open_descriptors() const
    {
        return QDir(QStringLiteral("/proc/%1/fd").arg(process.processId()))
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
            .size();
    }

    // Seconds of processor time the server has used so far.
    double cpu_seconds() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        // Fields after the parenthesised name; utime and stime are the 14th
        // and 15th of the whole line.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return -1;
        return (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
    }
};

QByteArray content_of(int i)
{
    return QByteArray("file number ") + QByteArray::number(i) + '\n' + QByteArray(100, char('a' + i % 26));
}

// A client that asks for a file and then reads only when told to: with a
// small receive buffer, the server stays in the middle of its reply.
class SlowReader {
public:
    explicit SlowReader(quint16 port)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        const int room = 64 * 1024;
        const timeval timeout { 20, 0 };
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SlowReader() { ::close(fd_); }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    [[nodiscard]] bool send(const QByteArray& request)
    {
        return connected_ && ::send(fd_, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    }
    // Waits for the reply's first byte without taking it.
    [[nodiscard]] bool reply_started()
    {
        char first;
        return ::recv(fd_, &first, 1, MSG_PEEK) == 1;
    }
    // Everything up to the server's close; false on a time-out or error.
    [[nodiscard]] bool read_all(QByteArray& out)
    {
        char room[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, room, sizeof room, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
            out.append(room, int(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

} // namespace

class TestUpdateServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void more_files_than_descriptors();
    void no_spin_while_out_of_descriptors();
    void deflated_file_dropped_while_sent();

private:
    [[nodiscard]] bool fetch_list(int expected_files);

    TempHome home_;
    QTemporaryDir served_;
    PelmRun* run_ = nullptr;
};

// Four times as many files as the server may hold descriptors.
constexpr int kDescriptors = 48;
constexpr int kFiles = 4 * kDescriptors;

void TestUpdateServer::initTestCase()
{
    QVERIFY(home_.valid());
    run_ = new PelmRun;
    for (int i = 0; i < kFiles; ++i)
        QVERIFY(TempHome::write_file(served_.filePath(QStringLiteral("f%1.txt").arg(i)), content_of(i)));
}

void TestUpdateServer::init()
{
    run_->last_error.clear();
}

void TestUpdateServer::cleanupTestCase()
{
    delete run_;
}

bool TestUpdateServer::fetch_list(int expected_files)
{
    CNode list;
    return run_->request(&list, "project~ClientFiles?LicGUID=x", false)
        && list.child("Files").child_list().nodes.size() == size_t(expected_files);
}

// Every file is fetched compressed, twice over, from a server that could
// not keep a descriptor open for each of them.
void TestUpdateServer::more_files_than_descriptors()
{
    LimitedServer server;
    QVERIFY(server.start(served_.path(), kDescriptors));
    direct_to(*run_, server.port);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            CNode reply;
            const std::string target = "project~downloadFile?LicGUID=x&ArchTypes=zip&FileName=f" + std::to_string(i) + ".txt";
            QVERIFY2(run_->request(&reply, target, false),
                     qPrintable(QStringLiteral("f%1.txt: %2").arg(i).arg(run_->last_error)));
            QCOMPARE(reply.attr("Archive").value, std::string("zip"));
            CStream expanded;
            QVERIFY(reply.data.uncompress(expanded));
            QCOMPARE(QByteArray(expanded.buffer.data(), int(expanded.buffer.size())), content_of(i));
        }
    }
    QVERIFY2(server.open_descriptors() < kDescriptors, qPrintable(QString::number(server.open_descriptors())));
    QVERIFY(fetch_list(kFiles));
}

// Clients that connect and say nothing take every descriptor the server
// has; the connections queued behind them must not make it spin, and once
// the silent clients leave it serves again.
void TestUpdateServer::no_spin_while_out_of_descriptors()
{
    LimitedServer server;
    QVERIFY(server.start(served_.path(), kDescriptors));
    direct_to(*run_, server.port);
    QVERIFY(fetch_list(kFiles));

    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < kDescriptors + 8; ++i) {
        silent.emplace_back(new QTcpSocket);
        silent.back()->connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(silent.back()->waitForConnected(3000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.open_descriptors() >= kDescriptors - 1, 5000);
    QTest::qWait(200);
    const double before = server.cpu_seconds();
    QVERIFY(before >= 0);
    QTest::qWait(1000);
    const double used = server.cpu_seconds() - before;
    QVERIFY2(used < 0.2, qPrintable(QStringLiteral("%1 s of processor time in 1 s").arg(used)));

    silent.clear();
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(fetch_list(kFiles), qPrintable(run_->last_error));
    QVERIFY(timer.elapsed() < 5000);
}

// A deflated file leaves the cache, pushed out by others, while a slow
// client is still receiving it: that client still gets all of it.
void TestUpdateServer::deflated_file_dropped_while_sent()
{
    // Random bytes deflate to about their own size, far more than the
    // socket buffers between the server and the slow client hold.
    QByteArray big(16 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(big.data()), big.size() / 4);
    QTemporaryDir folder;
    QVERIFY(TempHome::write_file(folder.filePath(QStringLiteral("big.bin")), big));
    // The cache holds a quarter of the descriptors; twice that many files
    // push any one of them out.
    constexpr int kPushers = kDescriptors / 2;
    for (int i = 0; i < kPushers; ++i)
        QVERIFY(TempHome::write_file(folder.filePath(QStringLiteral("f%1.txt").arg(i)), content_of(i)));

    LimitedServer server;
    QVERIFY(server.start(folder.path(), kDescriptors));
    SlowReader slow(server.port);
    QVERIFY(slow.send("GET /project~downloadFile?LicGUID=x&ArchTypes=zip&FileName=big.bin HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\n\r\n"));
    QVERIFY(slow.reply_started());

    direct_to(*run_, server.port);
    for (int i = 0; i < kPushers; ++i) {
        CNode reply;
        const std::string target = "project~downloadFile?LicGUID=x&ArchTypes=zip&FileName=f" + std::to_string(i) + ".txt";
        QVERIFY2(run_->request(&reply, target, false), qPrintable(run_->last_error));
    }

    QByteArray received;
    QVERIFY(slow.read_all(received));
    const int head_end = received.indexOf("\r\n\r\n");
    QVERIFY(head_end > 0);
    QVERIFY2(received.startsWith("HTTP/1.1 200 OK\r\n"), received.left(head_end).constData());
    QVERIFY(received.contains(QByteArray("\r\nContent-Length: ") + QByteArray::number(received.size() - head_end - 4) + "\r\n"));
    CStream body(received.mid(head_end + 4).toStdString());
    CNode reply;
    reply.read(body);
    QCOMPARE(reply.attr("Archive").value, std::string("zip"));
    CStream expanded;
    QVERIFY(reply.data.uncompress(expanded));
    QVERIFY(QByteArray(expanded.buffer.data(), int(expanded.buffer.size())) == big);
}

QTEST_GUILESS_MAIN(TestUpdateServer)
#include "tst_update_server.moc"
