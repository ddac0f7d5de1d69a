/*
 * Tests the HTTP exchange of CSocket against scripted local servers, socket pairs and deliberately
 * stalled peers. Reply tests check how a reply's status line and headers become status, reason,
 * content type and a body offset, and which error text each failure leaves. Most tests also check
 * that the socket's descriptor is closed when exec returns. StalledPeer holds the exchange in one
 * step (connect, TLS handshake, send or receive), so tests can check that waits serve the event
 * loop, end on abort and keep their time-out. Further tests cover the name lookup thread, errno,
 * cp1251 and OpenSSL error texts, and calls interrupted by signals.
 */
#include "net/error_text.h"
#include "net/name_lookup.h"
#include "net/socket.h"

#include "tests/common/scripted_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <functional>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>


namespace {

using Chunks = QList<QByteArray>;

// The exact texts the socket leaves in last_error; tests compare them whole, so any change of
// wording in the socket must be made here too.
const QString kNoLength = QStringLiteral("Сервер не указал длину ответа");
const QString kBadLength = QStringLiteral("Сервер указал неверную длину ответа");
const QString kBadReply = QStringLiteral("Сервер прислал ответ, который не удалось разобрать");
const QString kChunked = QStringLiteral("Сервер прислал ответ частями (chunked), такой ответ не поддерживается");
const QString kExtraBytes = QStringLiteral("Сервер прислал больше данных, чем объявил");
const QString kTimedOut = QStringLiteral("Превышено время ожидания ответа");
const QString kCancelled = QStringLiteral("Соединение прервано");

// Every test sends these bytes unless its peer builds its own request; reply_framing checks that
// the server received exactly them. The port in the Host line is only text, since the connection
// goes to the server's own port.
const QByteArray kRequest = "GET /project~ClientFiles?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
// A complete reply with status 200, content type rawxml and a 5-byte body, "hello".
const QByteArray kReply = "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 5\r\n\r\nhello";

// Counts the entries of /proc/self/fd, which exists only on Linux. Tests compare the count before
// and after an exchange to catch a descriptor left open.
int open_descriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
}

// The body is taken as everything from position to the end of the buffer. This only yields the
// body if the buffer ends where the received bytes end; for kReply, position is header_end + 4 and
// the five bytes after it are "hello".
QByteArray body_of(CSocket& s)
{
    return QByteArray(s.buffer.data() + s.position, int(s.buffer.size() - s.position));
}

// One chunk per byte, so kReply becomes as many chunks as it has bytes; with lockstep, each byte
// arrives in a read of its own.
Chunks split_bytes(const QByteArray& bytes)
{
    Chunks out;
    for (char c : bytes)
        out << QByteArray(1, c);
    return out;
}

} // namespace

// Each _data slot fills the rows that its namesake runs once per row.
class TestSocket : public QObject {
    Q_OBJECT

private slots:
    void reply_framing_data();
    void reply_framing();
    void every_split_gives_same_result();
    void silence_times_out();
    void early_close_has_text();
    void refused_connection();
    void empty_host();
    void descriptor_beyond_select();
    void unresolvable_name();
    void name_lookup_data();
    void name_lookup();
    void cancel_from_progress_receiver_data();
    void cancel_from_progress_receiver();
    void abort_without_socket();
    void error_texts_data();
    void error_texts();
    void openssl_queue_lines();
    void waits_serve_events_and_cancel_data();
    void waits_serve_events_and_cancel();
    void waits_time_out_data();
    void waits_time_out();
    void signals_interrupt_nothing();
};

// Columns: the chunks the server writes, exec's result, status, reason, content type, last_error
// and body. Rows with an empty body skip the body check.
void TestSocket::reply_framing_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qulonglong>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("content_type");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("body");

    // A null text marks rows where last_error must stay empty, including failing rows such as 404
    // whose status already names the fault.
    const QString none;
    QTest::newRow("whole reply in one read") << Chunks { kReply } << true << 200ull << QByteArray("OK")
                                             << QByteArray("rawxml") << none << QByteArray("hello");
    QTest::newRow("one byte per read") << split_bytes(kReply) << true << 200ull << QByteArray("OK")
                                       << QByteArray("rawxml") << none << QByteArray("hello");
    // The blank line that ends the header arrives as "\r" in one read and "\n" in the next, so the
    // search for it must look back into bytes from the earlier read.
    QTest::newRow("blank line split across reads")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r", "\n", "abc" } << true << 200ull
        << QByteArray("OK") << QByteArray() << none << QByteArray("abc");
    // Only the first blank line ends the header; the body's 10 bytes are the four of "\r\n\r\n",
    // then "ab", then four more.
    QTest::newRow("body holds and ends with a blank line")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n\r\n\r\nab\r\n\r\n" } << true << 200ull
        << QByteArray("OK") << QByteArray() << none << QByteArray("\r\n\r\nab\r\n\r\n");
    QTest::newRow("header names in upper case")
        << Chunks { "HTTP/1.1 200 OK\r\nCONTENT-TYPE: application/octet-stream\r\nCONTENT-LENGTH: 2\r\n\r\nxy" }
        << true << 200ull << QByteArray("OK") << QByteArray("application/octet-stream") << none << QByteArray("xy");
    // With lengths 3 and 5 declared, the row succeeds with "abc", so the later value is ignored.
    QTest::newRow("first content-length wins")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nabc" } << true << 200ull
        << QByteArray("OK") << QByteArray() << none << QByteArray("abc");
    // "    rawxml " becomes "rawxml ": leading blanks go, the trailing one stays.
    QTest::newRow("content type trimmed on the left only")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Type:    rawxml \r\nContent-Length: 1\r\n\r\nz" } << true << 200ull
        << QByteArray("OK") << QByteArray("rawxml ") << none << QByteArray("z");
    // A status line with no reason succeeds and leaves the reason empty.
    QTest::newRow("status line without reason")
        << Chunks { "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz" } << true << 200ull << QByteArray()
        << QByteArray() << none << QByteArray("z");
    QTest::newRow("content length zero") << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" } << true
                                         << 200ull << QByteArray("OK") << QByteArray() << none << QByteArray();
    QTest::newRow("chunks with delays")
        << Chunks { "HTTP/1.1 200 OK\r\nConte", "nt-Length: 4\r\n\r\nab", "cd" } << true << 200ull
        << QByteArray("OK") << QByteArray() << none << QByteArray("abcd");
    // A 404 fails, but status, reason, content type and body are still filled and no text is set.
    QTest::newRow("404 with reason")
        << Chunks { "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop" } << false << 404ull
        << QByteArray("Not Found") << QByteArray() << none << QByteArray("nop");
    // Body bytes arrived, but with no length and no close the socket cannot frame them, so the row
    // fails with kNoLength.
    QTest::newRow("no content length") << Chunks { "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\n\r\nabc" } << false
                                       << 200ull << QByteArray("OK") << QByteArray() << kNoLength << QByteArray();
    // A refusal's status names the fault; its framing adds nothing.
    QTest::newRow("404 without content length") << Chunks { "HTTP/1.1 404 Not Found\r\n\r\nabc" } << false
                                                << 404ull << QByteArray("Not Found") << QByteArray() << none
                                                << QByteArray();
    // "Chunked" in mixed case is still recognised.
    QTest::newRow("chunked reply")
        << Chunks { "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" } << false
        << 200ull << QByteArray("OK") << QByteArray() << kChunked << QByteArray();
    // Transfer-Encoding decides the row even though a Content-Length is present.
    QTest::newRow("chunked reply with a length")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" }
        << false << 200ull << QByteArray("OK") << QByteArray() << kChunked << QByteArray();
    // Head plus fill makes exactly 8192 bytes, the buffer's starting size (see
    // abort_without_socket). The blank line is inside the buffer, so the failure is the missing
    // length, not an unparsable reply.
    const QByteArray head = "HTTP/1.1 200 OK\r\nX-Fill: 1\r\n\r\n";
    QTest::newRow("no content length in a full buffer")
        << Chunks { head + QByteArray(8192 - head.size(), 'f') } << false << 200ull << QByteArray("OK")
        << QByteArray() << kNoLength << QByteArray();
    // Four bytes arrive where two were declared: the exchange fails, yet the body still holds the
    // declared "ab".
    QTest::newRow("bytes beyond the announced length")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd" } << false << 200ull << QByteArray("OK")
        << QByteArray() << kExtraBytes << QByteArray("ab");
    // The header does not fit in 8192 bytes, so no status is parsed and the row fails with
    // kBadReply.
    QTest::newRow("blank line beyond 8192 bytes")
        << Chunks { "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(8200, 'x') + "\r\nContent-Length: 1\r\n\r\nz" }
        << false << 0ull << QByteArray() << QByteArray() << kBadReply << QByteArray();
    // The blank line sits at offset 0, so there is no status line before it.
    QTest::newRow("reply starting with the blank line")
        << Chunks { "\r\n\r\nHTTP/1.1 200 OK\r\n" } << false << 0ull << QByteArray() << QByteArray() << kBadReply
        << QByteArray();
    // A status that is not a number fails the parse and leaves status 0.
    QTest::newRow("status without a number") << Chunks { "HTTP/1.1 abc\r\nContent-Length: 1\r\n\r\nz" } << false
                                             << 0ull << QByteArray() << QByteArray() << kBadReply << QByteArray();
    // A status is a number, however many digits it has; the tunnel reads
    // its proxy's the same way.
    QTest::newRow("status of four digits")
        << Chunks { "HTTP/1.1 2000 Odd\r\nContent-Length: 1\r\n\r\nz" } << false << 2000ull << QByteArray("Odd")
        << QByteArray() << none << QByteArray("z");
    // A status that overflows the number type is a parse failure, not a wrapped value.
    QTest::newRow("status number too large")
        << Chunks { "HTTP/1.1 99999999999999999999999 Big\r\nContent-Length: 1\r\n\r\nz" } << false << 0ull
        << QByteArray() << QByteArray() << kBadReply << QByteArray();
    // The text for a length that cannot be read as a count.
    const QString malformed = kBadLength;
    // The text for a length that can be read but is larger than a reply may carry.
    const QString too_long = QStringLiteral("Сервер объявил слишком длинный ответ (более 4 ГБ)");
    QTest::newRow("content length without digits")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    QTest::newRow("content length empty")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    QTest::newRow("content length out of range")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nz" } << false << 200ull
        << QByteArray("OK") << QByteArray() << too_long << QByteArray();
    // The value fits in 64 bits, but adding the header's size would wrap it; the row must still be
    // refused as too long.
    QTest::newRow("content length that overflows with the header")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551610\r\n\r\nz" } << false << 200ull
        << QByteArray("OK") << QByteArray() << too_long << QByteArray();
    // A minus sign makes the length malformed; it is never wrapped into a large count.
    QTest::newRow("negative content length")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    // strtoul wraps this one to just below its maximum, which once made the
    // buffer's reserve fail with its own text.
    QTest::newRow("content length -1000")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: -1000\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    // A plus sign reads as strtoul reads it; a minus never gives a length.
    QTest::newRow("content length with a plus sign")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nz" } << true << 200ull << QByteArray("OK")
        << QByteArray() << QString() << QByteArray("z");
    // Blanks and a tab before the sign, and a blank after the digits, are accepted: "\t +3 " reads
    // as 3.
    QTest::newRow("content length with blanks and a plus sign")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: \t +3 \r\n\r\nabc" } << true << 200ull << QByteArray("OK")
        << QByteArray() << QString() << QByteArray("abc");
    // "+0" gives an empty body and success, which a check of the first character alone would not
    // allow.
    QTest::newRow("content length of plus zero")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: +0\r\n\r\n" } << true << 200ull << QByteArray("OK")
        << QByteArray() << QString() << QByteArray();
    // The minus is refused even when the value would be zero.
    QTest::newRow("content length minus zero")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: -0\r\n\r\n" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    // After the sign only digits may follow; a blank there makes the length malformed.
    QTest::newRow("content length with a blank after the sign")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: + 1\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    // A sign with no digits is malformed, not zero.
    QTest::newRow("content length of a sign alone")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    // Only one sign is taken; a second one makes the length malformed.
    QTest::newRow("content length with two plus signs")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: ++1\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    // A plus followed by a minus is malformed as well.
    QTest::newRow("content length with both signs")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: +-1\r\n\r\nz" } << false << 200ull << QByteArray("OK")
        << QByteArray() << malformed << QByteArray();
    // The plus sign does not change the range check; the value is still too long.
    QTest::newRow("content length with a plus sign, out of range")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: +99999999999999999999999\r\n\r\nz" } << false << 200ull
        << QByteArray("OK") << QByteArray() << too_long << QByteArray();
    // Close to the 64-bit maximum but below it: refused by the size limit, not by the parse.
    QTest::newRow("content length beyond any buffer")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551000\r\n\r\nz" } << false << 200ull
        << QByteArray("OK") << QByteArray() << too_long << QByteArray();
    // One past 4 GiB + 1 MiB: more than one 32-bit blob and its tree.
    QTest::newRow("content length just beyond what a reply can carry")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 4296015872\r\n\r\nz" } << false << 200ull
        << QByteArray("OK") << QByteArray() << too_long << QByteArray();
    // 1125899906842624 is 2 to the 50th power bytes.
    QTest::newRow("content length of a petabyte")
        << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\nz" } << false << 200ull
        << QByteArray("OK") << QByteArray() << too_long << QByteArray();
}

// Plays each row's chunks to a real TCP client and compares every field the socket exposes.
void TestSocket::reply_framing()
{
    QFETCH(Chunks, chunks);
    QFETCH(bool, ok);
    QFETCH(qulonglong, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, content_type);
    QFETCH(QString, error);
    QFETCH(QByteArray, body);

    // Only the "chunks with delays" row waits 50 ms before each chunk; every other row sends its
    // chunks with no pause.
    QList<ScriptedServer::Chunk> script;
    for (const QByteArray& c : chunks)
        script << ScriptedServer::Chunk { c, QTest::currentDataTag() == QByteArray("chunks with delays") ? 50 : 0 };
    // The count is taken before the server and the socket exist and is compared once both have
    // gone out of scope.
    const int descriptors = open_descriptors();
    {
        // Hold keeps the connection open after the last chunk, so rows that fail must fail on
        // their headers; a close would set its own text, as early_close_has_text shows.
        ScriptedServer server(script, ScriptedServer::End::Hold);
        // In lockstep the server sends its next chunk only after ack(), which the handler below
        // calls once per read. The one-byte-per-read check depends on this.
        server.set_lockstep(true);
        QVERIFY(server.start());

        CSocket socket;
        QList<qint64> reads;
        // Records each read's byte count, then releases the next chunk.
        connect(&socket, &CSocket::bytesReceived, [&](qint64 n) {
            reads << n;
            server.ack();
        });
        // The last argument is the time-out in seconds; silence_times_out shows that 1 lasts about
        // 900 ms or more.
        const bool result = socket.exec(QStringLiteral("127.0.0.1"), server.port(), CStream(kRequest.toStdString()), 5);

        QCOMPARE(result, ok);
        QCOMPARE(qulonglong(socket.status), status);
        QCOMPARE(QByteArray::fromStdString(socket.reason), reason);
        // Content type is checked only for successful rows and 404 rows; other failing rows may
        // end before it is read.
        if (ok || status == 404)
            QCOMPARE(QByteArray::fromStdString(socket.content_type), content_type);
        QCOMPARE(socket.last_error, error);
        // Rows that expect no body skip the check, so a failing exchange may leave bytes in the
        // buffer.
        if (!body.isEmpty())
            QCOMPARE(body_of(socket), body);
        // The descriptor is closed whatever the outcome.
        QCOMPARE(socket.fd, -1);
        QCOMPARE(server.request(), kRequest);
        // The body offset always lies inside the buffer.
        if (socket.header_end)
            QCOMPARE(socket.position, uint64_t(*socket.header_end + 4));
        // Keeps body_of from building a negative length.
        QVERIFY(socket.position <= socket.buffer.size());
        // With lockstep, this row must see only 1-byte reads.
        if (chunks.size() > 1 && QTest::currentDataTag() == QByteArray("one byte per read"))
            QVERIFY(std::all_of(reads.begin(), reads.end(), [](qint64 n) { return n == 1; }));
        // The reported counts added together may not exceed what the server wrote, so no bytes are
        // reported twice.
        qint64 total = 0;
        for (qint64 n : reads)
            total += n;
        QVERIFY(total <= chunks.join().size());
        server.stop();
    }
    // Server and socket are destroyed by now; an extra entry means a descriptor leaked.
    QCOMPARE(open_descriptors(), descriptors);
}

// The reply fed through the exchange over a socket pair, cut in two at every
// offset: the second part is written only after the first has been read.
void TestSocket::every_split_gives_same_result()
{
    // The body is "\r\n\r\nab", 6 bytes that contain a blank line of their own. Cuts run from 1 to
    // size - 1, so the split falls inside the status line, the headers, the ending blank line and
    // the body.
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 6\r\n\r\n\r\n\r\nab";
    for (int cut = 1; cut < reply.size(); ++cut) {
        int pair[2];
        // pair[0] becomes the socket's descriptor and pair[1] plays the server.
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
        // The first part is written before the exchange starts, so it is waiting when the first
        // read comes.
        QCOMPARE(::write(pair[1], reply.constData(), size_t(cut)), ssize_t(cut));
        CSocket socket;
        // Setting fd by hand skips connecting; the exchange below is given an empty host and works
        // on this descriptor.
        socket.fd = pair[0];
        bool second_sent = false;
        // The first read triggers writing the rest, and only once; later reads find second_sent
        // set.
        connect(&socket, &CSocket::bytesReceived, [&](qint64) {
            if (!second_sent) {
                second_sent = true;
                QCOMPARE(::write(pair[1], reply.constData() + cut, size_t(reply.size() - cut)), ssize_t(reply.size() - cut));
            }
        });
        const bool ok = socket.exchange(QString(), CStream(kRequest.toStdString()), 5);
        // abort closes pair[0]; pair[1] is closed by hand because the socket never owned it.
        socket.abort();
        ::close(pair[1]);
        QVERIFY2(ok, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QCOMPARE(socket.status, 200ul);
        QCOMPARE(socket.content_type, std::string("rawxml"));
        // The header ends at the first "\r\n\r\n", not at the one inside the body.
        QCOMPARE(*socket.header_end, size_t(reply.indexOf("\r\n\r\n")));
        QCOMPARE(body_of(socket), QByteArray("\r\n\r\nab"));
    }
}

// The server never replies and holds the connection open, so only the 1-second time-out can end
// the exchange.
void TestSocket::silence_times_out()
{
    ScriptedServer server({}, ScriptedServer::End::Hold);
    QVERIFY(server.start());
    CSocket socket;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!socket.exec(QStringLiteral("127.0.0.1"), server.port(), CStream(kRequest.toStdString()), 1));
    // The lower bound shows the wait was not cut short; the upper bound allows a slow machine.
    QVERIFY(timer.elapsed() >= 900);
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(socket.last_error, QStringLiteral("Превышено время ожидания ответа"));
    QCOMPARE(socket.status, 0ul);
    QCOMPARE(socket.fd, -1);
}

// The server sends 3 of the 10 declared body bytes and then closes, because no Hold is given. The
// status already parsed survives the failure.
void TestSocket::early_close_has_text()
{
    ScriptedServer server({ { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0 } });
    QVERIFY(server.start());
    CSocket socket;
    QVERIFY(!socket.exec(QStringLiteral("127.0.0.1"), server.port(), CStream(kRequest.toStdString()), 5));
    QCOMPARE(socket.status, 200ul);
    QCOMPARE(socket.last_error, QStringLiteral("Сервер закрыл соединение"));
}

// RefusingPort provides a port where connecting is refused; the text is the system's own message
// for that error.
void TestSocket::refused_connection()
{
    RefusingPort refusing;
    QVERIFY(refusing.port != 0);
    CSocket socket;
    QVERIFY(!socket.exec(QStringLiteral("127.0.0.1"), refusing.port, CStream(kRequest.toStdString()), 5));
    QCOMPARE(socket.last_error, QString::fromUtf8(std::strerror(ECONNREFUSED)));
    QCOMPARE(socket.fd, -1);
}

// An empty host fails at once: no descriptor is opened and no text is set, and a text left over
// from before is cleared.
void TestSocket::empty_host()
{
    const int descriptors = open_descriptors();
    CSocket socket;
    socket.last_error = QStringLiteral("left over");
    QVERIFY(!socket.exec(QString(), 80, CStream(kRequest.toStdString()), 5));
    QVERIFY(socket.last_error.isEmpty());
    QCOMPARE(socket.fd, -1);
    QCOMPARE(open_descriptors(), descriptors);
}

// With every lower descriptor taken, the socket lands beyond what select()
// can watch: the connection fails with a text instead of writing past the
// descriptor set.
void TestSocket::descriptor_beyond_select()
{
    // The old limits are kept so they can be restored after the test.
    rlimit old {};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &old) == 0);
    // Skips when the hard limit cannot be raised 16 past FD_SETSIZE.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= FD_SETSIZE + 16)
        QSKIP("the descriptor limit does not reach beyond select()'s set");
    rlimit raised = old;
    // With FD_SETSIZE 1024 the soft limit becomes 1040, so descriptors from 1024 upward can still
    // be opened.
    raised.rlim_cur = FD_SETSIZE + 16;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &raised) == 0);
    std::vector<int> fillers;
    // Takes /dev/null descriptors until one reaches FD_SETSIZE - 1 or opening fails, so the next
    // one lands at FD_SETSIZE or beyond.
    for (;;) {
        const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (f < 0)
            break;
        fillers.push_back(f);
        if (f >= FD_SETSIZE - 1)
            break;
    }
    RefusingPort refusing;
    CSocket socket;
    // The socket's descriptor now lies beyond the select() set.
    const bool ok = socket.exec(QStringLiteral("127.0.0.1"), refusing.port, CStream(kRequest.toStdString()), 5);
    // Fillers and limits are restored before any check, because a failing QVERIFY returns at once
    // and would leave them in place.
    for (const int f : fillers)
        ::close(f);
    setrlimit(RLIMIT_NOFILE, &old);
    QVERIFY(!ok);
    // The expected text is the system's message for EMFILE.
    QCOMPARE(socket.last_error, QString::fromUtf8(std::strerror(EMFILE)));
    QCOMPARE(socket.fd, -1);
}

// A name that does not resolve is tried as INADDR_NONE; the text is what the
// system says about connecting there.
void TestSocket::unresolvable_name()
{
    // Builds the expected text by connecting a raw socket to INADDR_NONE on the same refusing
    // port.
    RefusingPort refusing;
    const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(refusing.port);
    a.sin_addr.s_addr = INADDR_NONE;
    // Cleared so that the text reflects this connect alone.
    errno = 0;
    QVERIFY(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0);
    const QString expected = QString::fromUtf8(std::strerror(errno));
    ::close(raw);

    CSocket socket;
    // The .invalid domain is reserved and never resolves.
    QVERIFY(!socket.exec(QStringLiteral("no-such-host.invalid"), refusing.port, CStream(kRequest.toStdString()), 5));
    QCOMPARE(socket.last_error, expected);
    QCOMPARE(socket.fd, -1);
}

// The localhost row depends on the host's resolver mapping localhost to 127.0.0.1.
void TestSocket::name_lookup_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("local name") << QByteArray("localhost") << QByteArray("127.0.0.1");
    QTest::newRow("dotted address") << QByteArray("127.0.0.2") << QByteArray("127.0.0.2");
    QTest::newRow("name that cannot exist") << QByteArray("no-such-host.invalid") << QByteArray();
    QTest::newRow("empty name") << QByteArray() << QByteArray();
}

// The lookup thread's answer, waited for in slices as the socket waits.
void TestSocket::name_lookup()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, address);
    // The lookup starts on construction; wait returns false until an answer is ready.
    NameLookup lookup(name.toStdString());
    int slices = 0;
    // 100 slices of 100 ms give the ten seconds named in the message.
    while (!lookup.wait(std::chrono::milliseconds(100)))
        QVERIFY2(++slices < 100, "no answer within ten seconds");
    // inet_ntop reads the value as an in_addr, so the expected dotted text only matches if the
    // address is in network byte order.
    const std::optional<uint32_t> found = lookup.address();
    QCOMPARE(found.has_value(), !address.isEmpty());
    if (found) {
        char text[INET_ADDRSTRLEN] = {};
        QVERIFY(::inet_ntop(AF_INET, &*found, text, sizeof text));
        QCOMPARE(QByteArray(text), address);
    }
}

// The first row declares 1000 bytes but sends far fewer, so only a cancel or a time-out can end
// it.
void TestSocket::cancel_from_progress_receiver_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::newRow("during the body") << Chunks { "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst", "second" };
    // A cancel that comes with the last bytes still ends the exchange as cancelled.
    QTest::newRow("on the last read") << Chunks { kReply };
}

// Aborts from inside bytesReceived, while exec is still in its receive loop.
void TestSocket::cancel_from_progress_receiver()
{
    QFETCH(Chunks, chunks);
    QList<ScriptedServer::Chunk> script;
    for (const QByteArray& c : chunks)
        script << ScriptedServer::Chunk { c, 0 };
    ScriptedServer server(script, ScriptedServer::End::Hold);
    server.set_lockstep(true);
    QVERIFY(server.start());

    // probe and closed_number are set in the handler and checked after the socket is destroyed.
    int probe = -1;
    int closed_number = -1;
    int reads = 0;
    {
        CSocket socket;
        connect(&socket, &CSocket::bytesReceived, [&](qint64) {
            ++reads;
            // The number is kept before abort resets fd to -1.
            closed_number = socket.fd;
            socket.abort();
            QCOMPARE(socket.fd, -1);
            // F_GETFD failing shows the number is closed now, not later.
            QCOMPARE(::fcntl(closed_number, F_GETFD), -1);
            // Take the freed number at once: a second close by the exchange
            // or the destructor would hit this descriptor.
            probe = ::fcntl(STDERR_FILENO, F_DUPFD, closed_number);
            // Lets the server go on, so only the cancel can stop further reads.
            server.ack();
        });
        QElapsedTimer timer;
        timer.start();
        // The 10-second time-out and the 2-second bound show the cancel, not the clock, ended the
        // exchange.
        QVERIFY(!socket.exec(QStringLiteral("127.0.0.1"), server.port(), CStream(kRequest.toStdString()), 10));
        QVERIFY(timer.elapsed() < 2000);
        // No read happens after the abort.
        QCOMPARE(reads, 1);
        QCOMPARE(socket.last_error, QStringLiteral("Соединение прервано"));
        QCOMPARE(socket.fd, -1);
        // Reading with no descriptor returns 0 rather than touching a closed number.
        QCOMPARE(socket.receive_some(socket.buffer.data(), 1, 10), 0l);
        // A second abort after the exchange must be harmless.
        socket.abort();
    }
    // The destructor has run; the probe still holding the same open number shows nothing closed it
    // a second time.
    QCOMPARE(probe, closed_number);
    QVERIFY(::fcntl(probe, F_GETFD) != -1);
    ::close(probe);
    server.stop();
}

// Two aborts on a fresh socket leave its starting state: no descriptor, no text, an 8192-byte
// buffer and position 0.
void TestSocket::abort_without_socket()
{
    CSocket socket;
    socket.abort();
    socket.abort();
    QCOMPARE(socket.fd, -1);
    QVERIFY(socket.last_error.isEmpty());
    QCOMPARE(socket.buffer.size(), size_t(8192));
    QCOMPARE(socket.position, uint64_t(0));
}

void TestSocket::error_texts_data()
{
    // errno 0 has a fixed text of its own; other codes take the system's message.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("no error number") << 0 << QStringLiteral("Неизвестная ошибка");
    QTest::newRow("refused") << int(ECONNREFUSED) << QString::fromUtf8(std::strerror(ECONNREFUSED));
    QTest::newRow("timed out") << int(ETIMEDOUT) << QString::fromUtf8(std::strerror(ETIMEDOUT));
}

void TestSocket::error_texts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    // errno_text reads the current errno, so it is set right before the call.
    errno = code;
    QCOMPARE(errno_text(), text);

    // A null pointer or a zero length gives an empty string. With -1 the text ends at the first
    // NUL; with an explicit length the NUL stays as a character and the text goes on past it.
    QCOMPARE(from_cp1251(nullptr, 5), QString());
    QCOMPARE(from_cp1251("abc", 0), QString());
    QCOMPARE(from_cp1251("\xcf\xf0\xe8\xe2\xe5\xf2\0tail", -1), QStringLiteral("Привет"));
    QCOMPARE(from_cp1251("\xcf\xf0\xe8\0x", 5), QStringLiteral("При") + QChar(0) + QLatin1Char('x'));
}

void TestSocket::openssl_queue_lines()
{
    // Empties the queue so only the two errors raised here are read.
    ERR_clear_error();
    QCOMPARE(openssl_errors(), QString());
    ERR_raise(ERR_LIB_SYS, ECONNRESET);
    ERR_raise(ERR_LIB_SYS, EPIPE);
    const QString text = openssl_errors();
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Two lines, each ending in a newline, split into three parts; the last part is empty.
    QCOMPARE(lines.size(), 3);
    QVERIFY(text.endsWith(QLatin1Char('\n')));
    QVERIFY(lines[0].startsWith(QLatin1String("error:")));
    QVERIFY(lines[0].contains(QString::fromUtf8(std::strerror(ECONNRESET))));
    QVERIFY(lines[1].contains(QString::fromUtf8(std::strerror(EPIPE))));
    // The second call finds nothing, so reading the errors also empties the queue.
    QCOMPARE(openssl_errors(), QString());
}

namespace {

// Where a wait of the exchange happens: each row's peer stalls one step.
enum class Stall { Connect, Handshake, Send, Receive };

// The state of a TCP connection (TCP_SYN_SENT, TCP_ESTABLISHED...), or -1.
int tcp_state(int fd)
{
    // Reads the kernel's TCP_INFO for the descriptor; -1 covers both "no descriptor" and "not a
    // TCP socket".
    tcp_info info {};
    socklen_t size = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return info.tcpi_state;
}

// Owns one peer of each kind; only the one chosen by stall supplies port, and the test uses
// nothing else.
struct StalledPeer {
    Stall stall;
    BlackHolePort black_hole;
    SilentListener silent;
    std::unique_ptr<ScriptedServer> server;
    // kRequest, except for the Send stall, which replaces it.
    QByteArray request = kRequest;
    // Set only for the Handshake stall; the test then calls init_tls before exec.
    bool tls = false;
    // Stays 0 if the chosen peer has no port, and the tests fail on that.
    quint16 port = 0;

    explicit StalledPeer(Stall s)
        : stall(s)
    {
        switch (stall) {
        case Stall::Connect:
            port = black_hole.port;
            break;
        case Stall::Handshake:
            // Connected, the client's hello sent, no answer ever.
            tls = true;
            port = silent.port;
            break;
        case Stall::Send:
            // More than any socket buffer takes while nobody reads.
            request = "GET /" + QByteArray(16 << 20, 'a') + " HTTP/1.1\r\n\r\n";
            port = silent.port;
            break;
        case Stall::Receive:
            // A server with no chunks that holds the connection: it reads the request and never
            // answers.
            server = std::make_unique<ScriptedServer>(QList<ScriptedServer::Chunk> {}, ScriptedServer::End::Hold);
            server->start();
            port = server->port();
            break;
        }
    }

    // True once the exchange has come to the stalled step: a state it stays
    // in until the step ends, and that no earlier step is in.
    bool reached(const CSocket& socket) const
    {
        // Each case checks a state that only the stalled step produces, so counting turns starts
        // only once the exchange has got there.
        switch (stall) {
        case Stall::Connect:
            // The SYN went out and nothing answers.
            return tcp_state(socket.fd) == TCP_SYN_SENT;
        case Stall::Handshake: {
            // The hello went out; the handshake is not done.
            BIO* out = socket.ssl ? SSL_get_wbio(socket.ssl) : nullptr;
            return tcp_state(socket.fd) == TCP_ESTABLISHED && out && BIO_number_written(out) > 0
                && !SSL_is_init_finished(socket.ssl);
        }
        case Stall::Send: {
            // Part of the request sits unread in the queue; all of it never fits.
            int queued = 0;
            // SIOCOUTQ gives the bytes still in the send queue.
            return tcp_state(socket.fd) == TCP_ESTABLISHED && ::ioctl(socket.fd, SIOCOUTQ, &queued) == 0
                && queued > 0;
        }
        case Stall::Receive:
            // The whole request arrived; the reply never comes.
            return tcp_state(socket.fd) == TCP_ESTABLISHED && server->request() == request;
        }
        // Reached only for a value outside the four stalls.
        return false;
    }
};

} // namespace

// Stall goes through the column as an int and is cast back in the test.
void TestSocket::waits_serve_events_and_cancel_data()
{
    QTest::addColumn<int>("stall");
    QTest::newRow("connect") << int(Stall::Connect);
    QTest::newRow("TLS handshake") << int(Stall::Handshake);
    QTest::newRow("send") << int(Stall::Send);
    QTest::newRow("receive") << int(Stall::Receive);
}

// Every wait lets the event loop run, and a cancel delivered by an event
// (as the window's button delivers it) ends the wait at once.
//
// Judged by turns of the event loop, not by the clock: each turn is a
// zero-delay event queued by the one before, so no two are served in one
// pass, and a starved machine only spaces them out. The turns that find the
// exchange waiting in its stalled step are counted; the third one cancels.
void TestSocket::waits_serve_events_and_cancel()
{
    QFETCH(int, stall);
    StalledPeer peer { Stall(stall) };
    QVERIFY(peer.port != 0);
    CSocket socket;
    if (peer.tls)
        QVERIFY(socket.init_tls());
    const CStream request(peer.request.toStdString());
    // Thirty seconds, so an end within a third of it tells a cancel from a time-out.
    const int timeout = 30;
    // Cancels on the third turn that finds the step waiting, so at least two turns were served
    // during the wait itself.
    const int turns_to_cancel = 3;

    int turns_in_step = 0;
    int turns_after_cancel = 0;
    QElapsedTimer clock;
    qint64 cancelled_at = -1;
    // A std::function, so the lambda can queue itself again through the captured reference.
    std::function<void()> turn;
    // Owns the queued turns: one still queued when the test ends is dropped.
    QObject turn_owner;
    turn = [&] {
        // After the cancel, turns are only counted and no longer queued again.
        if (cancelled_at >= 0) {
            ++turns_after_cancel;
            return;
        }
        // The && keeps turns before the step from counting.
        if (peer.reached(socket) && ++turns_in_step == turns_to_cancel) {
            cancelled_at = clock.elapsed();
            socket.abort();
        }
        // A zero-delay timer queues the next turn for a later pass of the event loop.
        QTimer::singleShot(0, &turn_owner, turn);
    };
    // Queued before exec, so exec's own waits must run it.
    QTimer::singleShot(0, &turn_owner, turn);
    clock.start();
    const bool ok = socket.exec(QStringLiteral("127.0.0.1"), peer.port, request, timeout);
    const qint64 ended_at = clock.elapsed();
    // A cancelled exchange reports failure.
    QVERIFY(!ok);
    QVERIFY2(turns_in_step == turns_to_cancel,
             qPrintable(QStringLiteral("%1 turns of the event loop while the step waited, then: %2")
                            .arg(turns_in_step)
                            .arg(socket.last_error)));
    QCOMPARE(socket.last_error, kCancelled);
    QCOMPARE(socket.fd, -1);
    // The wait went no further than the turn that cancelled it...
    QCOMPARE(turns_after_cancel, 0);
    // ...and did not sit out its time-out without the event loop either.
    QVERIFY2(ended_at - cancelled_at < timeout * 1000 / 3, qPrintable(QString::number(ended_at - cancelled_at)));
    // Only the Receive stall has a server to stop.
    if (peer.server)
        peer.server->stop();
}

void TestSocket::waits_time_out_data()
{
    QTest::addColumn<int>("stall");
    QTest::addColumn<QString>("error");
    // A stalled connect ends with the system's ETIMEDOUT message; the other steps use the socket's
    // own text.
    QTest::newRow("connect") << int(Stall::Connect) << QString::fromUtf8(std::strerror(ETIMEDOUT));
    QTest::newRow("TLS handshake") << int(Stall::Handshake) << kTimedOut;
    QTest::newRow("send") << int(Stall::Send) << kTimedOut;
    QTest::newRow("receive") << int(Stall::Receive) << kTimedOut;
}

// Each wait keeps its time-out, however often the event loop runs, and a
// stalled step reads as a time-out, not as the system's "try again".
void TestSocket::waits_time_out()
{
    QFETCH(int, stall);
    QFETCH(QString, error);
    StalledPeer peer { Stall(stall) };
    QVERIFY(peer.port != 0);
    CSocket socket;
    if (peer.tls)
        QVERIFY(socket.init_tls());
    const CStream request(peer.request.toStdString());
    QElapsedTimer clock;
    clock.start();
    // A one-second time-out: the elapsed time must be at least 900 ms and under 4 seconds.
    QVERIFY(!socket.exec(QStringLiteral("127.0.0.1"), peer.port, request, 1));
    QVERIFY2(clock.elapsed() >= 900 && clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(socket.last_error, error);
    QCOMPARE(socket.fd, -1);
    if (peer.server)
        peer.server->stop();
}

// Signals keep arriving (no SA_RESTART) while a large request goes out to a
// slow reader and the reply comes back: an interrupted call is repeated, and
// a send that moved only part of the bytes goes on with the rest.
void TestSocket::signals_interrupt_nothing()
{
    // sa_flags stays 0, so there is no SA_RESTART and a blocking call hit by the signal returns
    // EINTR.
    struct sigaction action {};
    struct sigaction old {};
    // The handler does nothing; the signal exists only to interrupt calls.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    QVERIFY(sigaction(SIGUSR1, &action, &old) == 0);

    // A request of about 16 MiB keeps the send busy across many signals.
    const QByteArray request = "GET /" + QByteArray(16 << 20, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // The header comes after 300 ms and the body 300 ms later, so the receive wait is interrupted
    // too.
    ScriptedServer server({ { "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 300 }, { "hello", 300 } });
    // Room for the whole request, so the server reads all of it before replying.
    server.set_request_room(request.size() + 1);
    QVERIFY(server.start());

    // The signal must reach the thread that runs exec.
    const pthread_t target = pthread_self();
    std::atomic<bool> done { false };
    // Sends SIGUSR1 every 500 microseconds until done is set.
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    CSocket socket;
    const bool ok = socket.exec(QStringLiteral("127.0.0.1"), server.port(), CStream(request.toStdString()), 10);
    // The thread is joined before the old action returns, so no SIGUSR1 can arrive under the
    // default action, which ends the process.
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    server.stop();
    QVERIFY2(ok, qPrintable(socket.last_error));
    QCOMPARE(body_of(socket), QByteArray("hello"));
    // The sizes are compared first, so a cut-short send is reported by its length.
    QCOMPARE(server.request().size(), request.size());
    QVERIFY(server.request() == request);
}

// A core application without widgets supplies the event loop that the zero-delay turns and the
// progress signal need.
QTEST_GUILESS_MAIN(TestSocket)
#include "tst_socket.moc"
