/*
 * Checks ReplyHead, the reader of a reply's status line, fields and blank line, against a table of
 * heads in its two line-end modes. Each row gives the bytes and the expected verdict, status,
 * reason and fields, plus where the head's lines end, where the reader stands, and how many bytes
 * decide the verdict. reads_a_head feeds each row three ways: whole, as prefixes growing one byte
 * at a time into one reader, and cut in two at every offset. It compares one-line descriptions, so
 * a mismatch prints every part at once. Each call to read gets all bytes so far, never only the
 * new ones.
 */
#include "net/reply_head_p.h"

#include <QtTest>

#include <cstring>
#include <memory>

namespace {

using Fields = QMap<QByteArray, QByteArray>;
using Verdict = ReplyHead::Verdict;

// Bytes with NULs in them, whole.
template <size_t N>
QByteArray raw(const char (&text)[N])
{
    // N - 1 drops the literal's closing NUL, and passing the size keeps Qt from stopping at the
    // first NUL inside.
    return QByteArray(text, int(N - 1));
}

// Not checked by a row: an offset it leaves open.
constexpr int kAny = -1;

// The "?" is for a value outside the three named verdicts.
const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Incomplete:
        return "incomplete";
    case Verdict::Complete:
        return "complete";
    case Verdict::Malformed:
        return "malformed";
    }
    return "?";
}

// All a reader has to say, in one line, so that a mismatch shows whole.
QByteArray describe(Verdict verdict, qulonglong status, const QByteArray& reason, const Fields& fields, int lines_end,
                    int offset)
{
    // Percent-encoding with only the space exempt shows CR, LF and NUL as %0D, %0A and %00, so "
    // b\rc" prints as " b%0Dc".
    QByteArray text = QByteArray(verdict_name(verdict)) + " status=" + QByteArray::number(status) + " reason=["
        + reason.toPercentEncoding(" ") + "] fields={";
    // QMap iterates in key order, so both sides list fields the same way whatever order the reader
    // kept them in.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        text += "[" + it.key().toPercentEncoding(" ") + "]=[" + it.value().toPercentEncoding(" ") + "]";
    text += "}";
    // Left out when the row passes kAny; got() then leaves it out too, so the two texts stay
    // comparable.
    if (lines_end != kAny)
        text += " lines_end=" + QByteArray::number(lines_end);
    if (offset != kAny)
        text += " offset=" + QByteArray::number(offset);
    return text;
}

QByteArray describe(const ReplyHead& head, Verdict verdict, bool with_lines_end, bool with_offset)
{
    Fields fields;
    // fromStdString takes each name and value with its full size, NULs included.
    for (const auto& field : head.fields())
        fields.insert(QByteArray::fromStdString(field.first), QByteArray::fromStdString(field.second));
    return describe(verdict, head.status(), QByteArray::fromStdString(head.reason()), fields,
                    with_lines_end ? int(head.lines_end()) : kAny, with_offset ? int(head.offset()) : kAny);
}

// The first `size` bytes, in a fresh block of exactly that size: the reader
// must cope with bytes that move between reads, and the sanitizers see any
// look past the end.
Verdict read_prefix(ReplyHead& head, const QByteArray& bytes, int size)
{
    // A size of 0 still makes a valid block of no bytes, and read is asked for none.
    const std::unique_ptr<char[]> copy(new char[size_t(size)]);
    std::memcpy(copy.get(), bytes.constData(), size_t(size));
    return head.read(copy.get(), size_t(size));
}

} // namespace

class TestReplyHead : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs the two by the _data suffix and runs reads_a_head once per row added there.
    void reads_a_head_data();
    void reads_a_head();
};

void TestReplyHead::reads_a_head_data()
{
    // Modes and verdicts go into int columns and are cast back in reads_a_head.
    const int crlf = int(LineEnds::Crlf);
    const int lf = int(LineEnds::CrlfOrLf);
    const int incomplete = int(Verdict::Incomplete);
    const int complete = int(Verdict::Complete);
    const int malformed = int(Verdict::Malformed);

    QTest::addColumn<int>("line_ends");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<qulonglong>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<Fields>("fields");
    // lines_end is where the blank line's bytes begin, and offset is where the reader stands after
    // the call; kAny leaves either unchecked.
    QTest::addColumn<int>("lines_end");
    QTest::addColumn<int>("offset");
    // How many bytes the verdict needs: it is Incomplete until then, and no
    // byte after it changes anything.
    QTest::addColumn<int>("decided_at");

    // A complete head, its blank line found where `blank` first occurs.
    const auto add_complete = [&](const char* tag, int line_ends, const QByteArray& bytes, const QByteArray& blank,
                                  qulonglong status, const QByteArray& reason, const Fields& fields) {
        // For the plain reply, the blank line starts at 56, right after "Content-Length: 5", so
        // lines_end is 56 and offset and decided_at are both 60.
        const int at = bytes.indexOf(blank);
        const int end = at + blank.size();
        QTest::newRow(tag) << line_ends << bytes << complete << status << reason << fields << at << end << end;
    };

    // Line ends of CR LF, as the exchange reads its server.
    add_complete("crlf: plain reply", crlf, "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 5\r\n\r\nhello",
                 "\r\n\r\n", 200, "OK", Fields { { "content-type", " rawxml" }, { "content-length", " 5" } });
    // Only the name is lowered; the two spaces after the colon and the trailing space stay in the
    // value.
    add_complete("crlf: names lower-cased, values as sent", crlf,
                 "HTTP/1.1 200 OK\r\nCONTENT-Type:  text/x \r\n\r\n", "\r\n\r\n", 200, "OK",
                 Fields { { "content-type", "  text/x " } });
    // The names differ only in case, so both lower to content-length and the value 3 is kept.
    add_complete("crlf: the first of two fields wins", crlf,
                 "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nabc", "\r\n\r\n", 200, "OK",
                 Fields { { "content-length", " 3" } });
    // A line without a colon gives an empty value; only the first colon splits, so the one in the
    // URL stays in the value.
    add_complete("crlf: a field without a colon, a value with one", crlf,
                 "HTTP/1.1 302 Found\r\nX-Flag\r\nLocation: http://a:1/\r\n\r\n", "\r\n\r\n", 302, "Found",
                 Fields { { "x-flag", "" }, { "location", " http://a:1/" } });
    add_complete("crlf: no fields", crlf, "HTTP/1.1 204 No Content\r\n\r\n", "\r\n\r\n", 204, "No Content", Fields {});
    add_complete("crlf: no reason", crlf, "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", "\r\n\r\n", 200, "",
                 Fields { { "content-length", " 1" } });
    // Of the two spaces after the code, the first separates and the second begins the reason.
    add_complete("crlf: one space before the reason is dropped", crlf, "HTTP/1.1 200  OK\r\n\r\n", "\r\n\r\n", 200,
                 " OK", Fields {});
    // The status line as parse_status_line reads it: any first word, any
    // white space before the code.
    add_complete("crlf: any word before the code", crlf, "FOO 200 x\r\n\r\n", "\r\n\r\n", 200, "x", Fields {});
    add_complete("crlf: tab and vertical tab before the code", crlf, "HTTP/1.1\t\v200 OK\r\n\r\n", "\r\n\r\n", 200,
                 "OK", Fields {});
    // In CR LF mode the status is parsed only once the blank line is in, so the CR LF inside it
    // counts as white space. The same bytes in LF mode are malformed at 9.
    add_complete("crlf: a line end before the code is white space", crlf,
                 "HTTP/1.1\r\n200 OK\r\nA: b\r\n\r\n", "\r\n\r\n", 200, "OK", Fields { { "a", " b" } });
    add_complete("crlf: a status of four digits", crlf, "HTTP/1.1 2000 Odd\r\n\r\n", "\r\n\r\n", 2000, "Odd",
                 Fields {});
    // The body "\r\n\r\nab\r\n" is the 8 bytes the length gives; indexOf finds the first blank
    // line, which is the head's own.
    add_complete("crlf: a blank line in the body is not the head's", crlf,
                 "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n\r\n\r\nab\r\n", "\r\n\r\n", 200, "OK",
                 Fields { { "content-length", " 8" } });
    // In CR LF mode only a CR LF pair ends a line, so all of "OK\nA: b\rc" is the reason and there
    // are no fields.
    add_complete("crlf: a bare LF or CR is part of its line", crlf, "HTTP/1.1 200 OK\nA: b\rc\r\n\r\n", "\r\n\r\n",
                 200, "OK\nA: b\rc", Fields {});
    add_complete("crlf: a CR in a value", crlf, "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", "\r\n\r\n", 200, "OK",
                 Fields { { "a", " b\rc" } });
    // The status line keeps a NUL, where a field line would end at it.
    add_complete("crlf: a NUL in the reason is kept", crlf, raw("HTTP/1.1 200 O\0K\r\n\r\n"), "\r\n\r\n",
                 200, raw("O\0K"), Fields {});
    // A NUL ends a field line and takes the next byte with it.
    add_complete("crlf: a NUL inside a field line", crlf,
                 raw("HTTP/1.1 200 OK\r\nX\0Y: 1\r\nContent-Length: 1\r\n\r\nz"), "\r\n\r\n", 200, "OK",
                 Fields { { "x", "" }, { "", " 1" }, { "content-length", " 1" } });
    // Here the byte taken is the CR, so the LF is left to begin the next name.
    add_complete("crlf: a NUL before a line end", crlf,
                 raw("HTTP/1.1 200 OK\r\nX: a\0\r\nContent-Length: 1\r\n\r\nz"), "\r\n\r\n", 200, "OK",
                 Fields { { "x", " a" }, { "\ncontent-length", " 1" } });
    // The head ends at the first blank line, 8 to 12, leaving a status line of "HTTP/1.1" with no
    // number; the 200 after it is never read.
    QTest::newRow("crlf: a blank line before the code") << crlf << QByteArray("HTTP/1.1\r\n\r\n200 OK\r\n\r\n")
                                                         << malformed << 0ull << QByteArray() << Fields {} << 8 << 12
                                                         << 12;
    // The blank line at 0 ends an empty head with no status line.
    QTest::newRow("crlf: the head begins with its blank line")
        << crlf << QByteArray("\r\n\r\nHTTP/1.1 200 OK\r\n\r\n") << malformed << 0ull << QByteArray() << Fields {} << 0
        << 4 << 4;
    // The blank line is found at 17, after "HTTP/1.1 200 OK", but the first line was empty. CR LF
    // mode says so only at 21, where LF mode below says it at 1.
    QTest::newRow("crlf: an empty first line") << crlf << QByteArray("\r\nHTTP/1.1 200 OK\r\n\r\n") << malformed
                                               << 0ull << QByteArray() << Fields {} << 17 << 21 << 21;
    // Judged only once the head is in, however early the fault shows.
    QTest::newRow("crlf: a status without a number") << crlf << QByteArray("HTTP/1.1 abc\r\nA: b\r\n\r\nz") << malformed
                                                     << 0ull << QByteArray() << Fields {} << 18 << 22 << 22;
    // 0 is what a head without a status holds: a status line that says 0
    // says nothing more than one without a number.
    QTest::newRow("crlf: a status of 0") << crlf << QByteArray("HTTP/1.1 000 Zero\r\nA: b\r\n\r\nz") << malformed
                                         << 0ull << QByteArray() << Fields {} << 23 << 27 << 27;
    // Twenty-three digits overflow the status, which counts as no number; 36 is the length of the
    // status line.
    QTest::newRow("crlf: a status too large for its number")
        << crlf << QByteArray("HTTP/1.1 99999999999999999999999 Big\r\n\r\n") << malformed << 0ull << QByteArray()
        << Fields {} << 36 << 40 << 40;
    // Until the blank line, the search stands three bytes short of the end.
    QTest::newRow("crlf: a head still coming") << crlf << QByteArray("HTTP/1.1 200 OK\r\nContent-Len") << incomplete
                                               << 0ull << QByteArray() << Fields {} << kAny << 25 << kAny;
    // Without a CR LF pair no blank line is seen, and 26 bytes put the search at 23.
    QTest::newRow("crlf: blank lines of LF only") << crlf << QByteArray("HTTP/1.1 200 OK\nA: b\n\nrest") << incomplete
                                                  << 0ull << QByteArray() << Fields {} << kAny << 23 << kAny;
    // The 20 bytes hold a CR LF and then CR CR LF, never CR LF CR LF, so the search rests at 17.
    QTest::newRow("crlf: a CR CR LF is no blank line") << crlf << QByteArray("HTTP/1.1 200 OK\r\n\r\r\n") << incomplete
                                                       << 0ull << QByteArray() << Fields {} << kAny << 17 << kAny;
    // Three bytes minus three leaves the search at 0, as does the empty read below.
    QTest::newRow("crlf: fewer than four bytes") << crlf << QByteArray("HTT") << incomplete << 0ull << QByteArray()
                                                 << Fields {} << kAny << 0 << kAny;
    QTest::newRow("crlf: nothing") << crlf << QByteArray() << incomplete << 0ull << QByteArray() << Fields {} << kAny
                                   << 0 << kAny;

    // Line ends of LF with or without a CR, as the tunnel reads its proxy.
    add_complete("lf: LF lines", lf, "HTTP/1.1 200 Connection established\nProxy-agent: test\n\n", "\n\n", 200,
                 "Connection established", Fields { { "proxy-agent", " test" } });
    // LF mode takes CR LF lines too, blank line included.
    add_complete("lf: CR LF lines", lf, "HTTP/1.1 200 Connection established\r\nProxy-agent: test\r\n\r\n",
                 "\r\n\r\n", 200, "Connection established", Fields { { "proxy-agent", " test" } });
    // Every field line drops its CR, not only the last one before the blank line.
    add_complete("lf: two CR LF field lines", lf, "HTTP/1.1 200 OK\r\nProxy-agent: test\r\nVia: 1.1 p\r\n\r\n",
                 "\r\n\r\n", 200, "OK", Fields { { "proxy-agent", " test" }, { "via", " 1.1 p" } });
    // Either ending can close the last field line and either can be the blank line, so "\n\r\n"
    // and "\r\n\n" both end the head.
    add_complete("lf: an LF line, then a CR LF blank line", lf, "HTTP/1.1 200 OK\r\nProxy-agent: test\n\r\n",
                 "\n\r\n", 200, "OK", Fields { { "proxy-agent", " test" } });
    add_complete("lf: a CR LF line, then an LF blank line", lf, "HTTP/1.1 200 OK\r\nProxy-agent: test\r\n\n",
                 "\r\n\n", 200, "OK", Fields { { "proxy-agent", " test" } });
    // Only the interim head is read: the reader stops at its blank line, with offset 39, and the
    // 200 head after it is left unread.
    add_complete("lf: an interim reply ends at its own blank line", lf,
                 "HTTP/1.1 100 Continue\r\nX-Note: wait\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "\r\n\r\n", 100, "Continue",
                 Fields { { "x-note", " wait" } });
    // At most one CR is dropped before each LF, so "OK\r\r\n" leaves "OK\r" and the field keeps
    // one CR too.
    add_complete("lf: only one CR is dropped", lf, "HTTP/1.1 200 OK\r\r\nA: b\r\r\n\n", "\r\n\n", 200, "OK\r",
                 Fields { { "a", " b\r" } });
    // Unlike CR LF mode, a NUL neither ends the line nor swallows the next byte.
    add_complete("lf: a NUL is part of its line", lf, raw("HTTP/1.1 200 OK\nX: a\0b\nY: c\n\n"), "\n\n",
                 200, "OK", Fields { { "x", raw(" a\0b") }, { "y", " c" } });
    add_complete("lf: any word before the code", lf, "FOO 200 x\n\n", "\n\n", 200, "x", Fields {});
    add_complete("lf: tab and vertical tab before the code", lf, "HTTP/1.1\t\v200 OK\r\n\r\n", "\r\n\r\n", 200, "OK",
                 Fields {});
    add_complete("lf: a status of four digits", lf, "HTTP/1.1 2000 Odd\r\n\r\n", "\r\n\r\n", 2000, "Odd", Fields {});
    // The status line is judged as soon as it has ended.
    QTest::newRow("lf: no status, more to come") << lf << QByteArray("hello\r\nrest, and no end") << malformed << 0ull
                                                 << QByteArray() << Fields {} << kAny << kAny << 7;
    // LF mode judges the status line as soon as it ends, so the empty first line is malformed at
    // its LF, after 1 byte.
    QTest::newRow("lf: an empty first line") << lf << QByteArray("\nHTTP/1.1 200 OK\n\n") << malformed << 0ull
                                             << QByteArray() << Fields {} << kAny << kAny << 1;
    // The LF at 8 ends a status line of "HTTP/1.1", so 9 bytes decide it.
    QTest::newRow("lf: a line end before the code") << lf << QByteArray("HTTP/1.1\n200 OK\n\n") << malformed << 0ull
                                                    << QByteArray() << Fields {} << kAny << kAny << 9;
    // The 12th byte is the LF that ends the status line.
    QTest::newRow("lf: a status line without a number") << lf << QByteArray("HTTP/1.1 OK\n\n") << malformed << 0ull
                                                        << QByteArray() << Fields {} << kAny << kAny << 12;
    // A status of 0 fails the same way, at the LF at 15.
    QTest::newRow("lf: a status of 0") << lf << QByteArray("HTTP/1.1 0 Zero\nA: b\n\n") << malformed << 0ull
                                       << QByteArray() << Fields {} << kAny << kAny << 16;
    // A status line read, the blank line still to come: the search waits
    // at a line end that may yet begin it.
    QTest::newRow("lf: after a field line") << lf << QByteArray("HTTP/1.1 200 OK\nA: b\n") << incomplete << 200ull
                                            << QByteArray("OK") << Fields {} << kAny << 20 << kAny;
    // Status and reason are already kept. The search waits at 17, the CR LF after the status line,
    // which together with the CR and a next LF would make the blank line.
    QTest::newRow("lf: after an LF and a CR") << lf << QByteArray("HTTP/1.1 407 Auth\r\n\r") << incomplete << 407ull
                                              << QByteArray("Auth") << Fields {} << kAny << 17 << kAny;
    // No line end has come yet, so no status is kept, and all 14 bytes are searched.
    QTest::newRow("lf: in the status line") << lf << QByteArray("HTTP/1.1 200 O") << incomplete << 0ull << QByteArray()
                                            << Fields {} << kAny << 14 << kAny;
    QTest::newRow("lf: nothing") << lf << QByteArray() << incomplete << 0ull << QByteArray() << Fields {} << kAny << 0
                                 << kAny;
}

// Each head is read whole, one byte at a time, and cut in two at every
// offset: the reader must come to the same head every way.
void TestReplyHead::reads_a_head()
{
    QFETCH(int, line_ends);
    QFETCH(QByteArray, bytes);
    QFETCH(int, verdict);
    QFETCH(qulonglong, status);
    QFETCH(QByteArray, reason);
    QFETCH(Fields, fields);
    QFETCH(int, lines_end);
    QFETCH(int, offset);
    QFETCH(int, decided_at);

    const LineEnds ends = LineEnds(line_ends);
    const Verdict expected_verdict = Verdict(verdict);
    // The expected text leaves out lines_end or offset where the row has kAny, as got() does for
    // the reader's.
    const QByteArray expected = describe(expected_verdict, status, reason, fields, lines_end, offset);
    const auto got = [&](const ReplyHead& head, Verdict v) {
        return describe(head, v, lines_end != kAny, offset != kAny);
    };

    ReplyHead whole(ends);
    QCOMPARE(got(whole, read_prefix(whole, bytes, bytes.size())), expected);

    ReplyHead bytewise(ends);
    Verdict now = Verdict::Incomplete;
    // Sizes run from 0 to the whole, all into one reader, with each call given the first size
    // bytes anew.
    for (int size = 0; size <= bytes.size(); ++size) {
        now = read_prefix(bytewise, bytes, size);
        // Before decided_at the verdict must be Incomplete, and from there on the expected one; a
        // row whose decided_at is kAny must stay Incomplete throughout. For "lf: an empty first
        // line", the verdict turns Malformed at size 1 and stays so.
        const bool decided = decided_at != kAny && size >= decided_at;
        QVERIFY2(now == (decided ? expected_verdict : Verdict::Incomplete),
                 qPrintable(QStringLiteral("%1 after %2 bytes").arg(verdict_name(now)).arg(size)));
    }
    // The head left after the last prefix must match the whole read.
    QCOMPARE(got(bytewise, now), expected);

    // Each cut uses a fresh reader: a first read of cut bytes, whose verdict is ignored, then one
    // of all bytes. Cut 0 begins with an empty read.
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        ReplyHead split(ends);
        (void)read_prefix(split, bytes, cut);
        const Verdict last = read_prefix(split, bytes, bytes.size());
        QVERIFY2(got(split, last) == expected, qPrintable(QStringLiteral("cut at %1: %2")
                                                               .arg(cut)
                                                               .arg(QString::fromLatin1(got(split, last)))));
    }
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestReplyHead)
#include "tst_reply_head.moc"
