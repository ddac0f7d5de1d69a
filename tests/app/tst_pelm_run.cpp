/*
 * Tests PelmRun's per-start setup, each test in a fresh TempHome. It covers the copy of the test
 * binary placed in the install folder, the log and settings paths beside that copy, a log that
 * appends across starts, a random client id per start, and cancel, which marks the run canceled
 * and emits abort on every call. It also pins the meta-object tables of CSocket and PelmRun,
 * checks that calling by index reaches the intended method, and checks how printable_error_text
 * handles control characters. Several runs per process act as separate starts of the program.
 */
#include "app/pelm_run.h"
#include "net/socket.h"

#include "tests/common/temp_home.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A class's own meta-methods in index order, each as "access kind signature".
QStringList own_methods(const QMetaObject& meta)
{
    // Indexed by the QMetaMethod enums: access Private=0, Protected=1, Public=2, and method type
    // Method=0, Signal=1, Slot=2, Constructor=3. For example, a public slot gives "public slot
    // abort()".
    static const char* const access[] = { "private", "protected", "public" };
    static const char* const kind[] = { "method", "signal", "slot", "constructor" };
    QStringList out;
    // Starting at methodOffset skips the methods inherited from QObject.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        out << QStringLiteral("%1 %2 %3")
                   .arg(QLatin1String(access[m.access()]), QLatin1String(kind[m.methodType()]),
                        QString::fromLatin1(m.methodSignature()));
    }
    return out;
}

} // namespace

// Several run objects per process are fine here: each one is one "start" of
// the program in the fixture's home folder.
class PelmRunTest : public QObject {
    Q_OBJECT

private:
    // Recreated in init, so each test's starts see no files left by an earlier test.
    std::unique_ptr<TempHome> home;

    QString installed_copy() const
    {
        // The binary's base name without an extension; the run's log and ini paths add ".log" and
        // ".ini" to it.
        return home->install() + QFileInfo(QCoreApplication::applicationFilePath()).baseName();
    }

private slots:
    void init()
    {
        home = std::make_unique<TempHome>();
        QVERIFY(home->valid());
        home->add_recording_xdg_mime();
    }
    // Runs after the test's PelmRun objects are gone, so the home is removed last.
    void cleanup() { home.reset(); }

    void constructor_installs_and_names_files()
    {
        PelmRun run;
        QCOMPARE(run.log_path, installed_copy() + QStringLiteral(".log"));
        QCOMPARE(run.ini_path, installed_copy() + QStringLiteral(".ini"));
        QVERIFY(QFileInfo(installed_copy()).isExecutable());
        // The copy has the same byte size as the running test binary.
        QCOMPARE(QFileInfo(installed_copy()).size(), QFileInfo(QCoreApplication::applicationFilePath()).size());
        QVERIFY(run.log_file.isOpen());
        // Defaults of the member initialisation that the settings step keeps
        // when there is no settings file.
        QCOMPARE(run.canceled, false);
        QCOMPARE(run.total, 0);
        QCOMPARE(run.file_count, 0);
        QVERIFY(run.last_error.isEmpty());
        QVERIFY(run.downloads.empty());
    }

    void log_appends_across_starts()
    {
        QString log_path;
        {
            PelmRun first;
            log_path = first.log_path;
            first.log(QStringLiteral("first start"));
            // In the file as soon as log returns.
            QCOMPARE(TempHome::read_file(log_path), QByteArray("first start\n"));
        }
        {
            PelmRun second;
            second.log(QStringLiteral("second start"));
            QCOMPARE(TempHome::read_file(log_path), QByteArray("first start\nsecond start\n"));
        }
        // The contents stay after both runs are destroyed.
        QCOMPARE(TempHome::read_file(log_path), QByteArray("first start\nsecond start\n"));
    }

    void log_keeps_multi_line_entry()
    {
        PelmRun run;
        run.log(QStringLiteral("(502) Bad Gateway\nconnection refused"));
        run.log(QString());
        run.log(QStringLiteral("next"));
        // An empty entry still adds its own line break, which shows as the blank line.
        QCOMPARE(TempHome::read_file(run.log_path), QByteArray("(502) Bad Gateway\nconnection refused\n\nnext\n"));
    }

    void log_that_cannot_be_opened_is_harmless()
    {
        // A folder where the log file belongs: it cannot be opened.
        QVERIFY(QDir().mkpath(installed_copy() + QStringLiteral(".log")));
        PelmRun run;
        QVERIFY(!run.log_file.isOpen());
        run.log(QStringLiteral("goes nowhere"));
        run.log(QStringLiteral("nor does this"));
        // Still a folder: the failed logging neither replaced it nor raised an error.
        QVERIFY(QFileInfo(run.log_path).isDir());
    }

    void client_ids_differ_between_starts()
    {
        const QRegularExpression form(QStringLiteral(
            "^PelmRun-\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
        PelmRun first;
        PelmRun second;
        // 46 = 8 characters of "PelmRun-" plus a 38-character braced UUID.
        QCOMPARE(first.client_id.size(), size_t(46));
        QVERIFY2(form.match(QString::fromStdString(first.client_id)).hasMatch(), first.client_id.c_str());
        QVERIFY2(form.match(QString::fromStdString(second.client_id)).hasMatch(), second.client_id.c_str());
        QVERIFY(first.client_id != second.client_id);
    }

    void cancel_marks_and_aborts_every_time()
    {
        PelmRun run;
        QSignalSpy aborts(&run, &PelmRun::abort);
        run.cancel();
        QCOMPARE(run.canceled, true);
        QCOMPARE(aborts.count(), 1);
        // No guard against repeats: a second cancel emits abort again.
        run.cancel();
        QCOMPARE(run.canceled, true);
        QCOMPARE(aborts.count(), 2);
    }

    // The method tables keep the order and indexes they have always had:
    // code that calls or connects by index relies on them.
    void method_tables_data()
    {
        QTest::addColumn<QString>("class_name");
        QTest::addColumn<QStringList>("methods");
        QTest::newRow("CSocket") << "CSocket"
                                 << QStringList { "public signal bytesReceived(qlonglong)", "public slot abort()" };
        QTest::newRow("PelmRun") << "PelmRun"
                                 << QStringList { "public signal bytesReceived(qlonglong)",
                                                  "public signal currentFileName(QString)", "public signal abort()",
                                                  "public slot cancel()" };
    }

    void method_tables()
    {
        QFETCH(QString, class_name);
        QFETCH(QStringList, methods);
        // Only two rows exist, so any name other than CSocket selects PelmRun.
        const QMetaObject& meta = class_name == QLatin1String("CSocket") ? CSocket::staticMetaObject
                                                                          : PelmRun::staticMetaObject;
        QCOMPARE(QString::fromLatin1(meta.className()), class_name);
        // Derives from QObject directly, so every offset equals QObject's own count.
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(own_methods(meta).join(QLatin1String("; ")), methods.join(QLatin1String("; ")));
        QCOMPARE(meta.propertyCount(), meta.propertyOffset());
        QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
        QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    }

    // The indexes above are the ones the dispatch uses: a signal's member
    // pointer finds its index, and invoking an index runs its method.
    void methods_dispatch_by_index()
    {
        const int socket_offset = CSocket::staticMetaObject.methodOffset();
        QCOMPARE(QMetaMethod::fromSignal(&CSocket::bytesReceived).methodIndex() - socket_offset, 0);
        CSocket socket;
        QSignalSpy received(&socket, &CSocket::bytesReceived);
        qint64 count = 7;
        // For metacall, slot 0 of the array takes the return value and each later slot points to
        // one argument.
        void* emit_args[] = { nullptr, &count };
        // Invoking a signal's index emits the signal, which the spy counts.
        QMetaObject::metacall(&socket, QMetaObject::InvokeMetaMethod, socket_offset + 0, emit_args);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).value<qint64>(), qint64(7));
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // A real descriptor, so the abort slot at index 1 has something to close.
        socket.fd = pair[0];
        // Room for an argument, so that a method of another kind at the index
        // fails the test instead of reading past the array.
        qint64 unused = 0;
        void* no_args[] = { nullptr, &unused };
        QMetaObject::metacall(&socket, QMetaObject::InvokeMetaMethod, socket_offset + 1, no_args);
        const int left_open = socket.fd;
        // Closed here if the slot left it open, so the descriptor does not leak.
        if (socket.fd >= 0)
            socket.abort();
        ::close(pair[1]);
        QCOMPARE(left_open, -1);

        PelmRun run;
        const int run_offset = PelmRun::staticMetaObject.methodOffset();
        QCOMPARE(QMetaMethod::fromSignal(&PelmRun::bytesReceived).methodIndex() - run_offset, 0);
        QCOMPARE(QMetaMethod::fromSignal(&PelmRun::currentFileName).methodIndex() - run_offset, 1);
        QCOMPARE(QMetaMethod::fromSignal(&PelmRun::abort).methodIndex() - run_offset, 2);
        QSignalSpy aborts(&run, &PelmRun::abort);
        // Index 3 is the cancel slot, which both sets canceled and emits abort.
        QMetaObject::metacall(&run, QMetaObject::InvokeMetaMethod, run_offset + 3, no_args);
        QCOMPARE(run.canceled, true);
        QCOMPARE(aborts.count(), 1);
    }

    void instance_is_one_object()
    {
        PelmRun& first = PelmRun::instance();
        QCOMPARE(&PelmRun::instance(), &first);
        const std::string id = first.client_id;
        // The id is read again through instance() and must not change between calls.
        QCOMPARE(PelmRun::instance().client_id, id);
    }

    void printable_error_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // A tab separates words: it stays a gap between them.
        QTest::newRow("tab between words") << QString("third\tend") << QString("third end");
        QTest::newRow("tabs at the ends and in a row") << QString("\ta\t\tb\t") << QString(" a  b ");
        QTest::newRow("tab beside other controls") << QString("a\x1b\tb\x07\tc") << QString("a b c");
        QTest::newRow("line breaks stay, CR goes") << QStringLiteral("a\r\nb\u2028c") << QString("a\nb\nc");
        // ESC, BEL, DEL, VT, FF and U+0085 are all removed, while the printable "[1m" that
        // followed ESC stays.
        QTest::newRow("other controls go") << QStringLiteral("a\x1b[1m\x07\x7f\x0b\x0c\u0085b") << QString("a[1mb");
        QTest::newRow("bidirectional controls go") << QStringLiteral("a\u202eb\u2066c") << QString("abc");
    }
    void printable_error_text()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(::printable_error_text(text), shown);
    }
};

QTEST_MAIN(PelmRunTest)
#include "tst_pelm_run.moc"
