#include "app/pelm_run.h"

#include "tests/common/temp_home.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Several run objects per process are fine here: each one is one "start" of
// the program in the fixture's home folder.
class PelmRunTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> home;

    QString installed_copy() const
    {
        return home->install() + QFileInfo(QCoreApplication::applicationFilePath()).baseName();
    }

private slots:
    void init()
    {
        home = std::make_unique<TempHome>();
        QVERIFY(home->valid());
        home->add_recording_xdg_mime();
    }
    void cleanup() { home.reset(); }

    void constructor_installs_and_names_files()
    {
        PelmRun run;
        QCOMPARE(run.log_path, installed_copy() + QStringLiteral(".log"));
        QCOMPARE(run.ini_path, installed_copy() + QStringLiteral(".ini"));
        QVERIFY(QFileInfo(installed_copy()).isExecutable());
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
        QCOMPARE(TempHome::read_file(log_path), QByteArray("first start\nsecond start\n"));
    }

    void log_keeps_multi_line_entry()
    {
        PelmRun run;
        run.log(QStringLiteral("(502) Bad Gateway\nconnection refused"));
        run.log(QString());
        run.log(QStringLiteral("next"));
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
        QVERIFY(QFileInfo(run.log_path).isDir());
    }

    void client_ids_differ_between_starts()
    {
        const QRegularExpression form(QStringLiteral(
            "^PelmRun-\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
        PelmRun first;
        PelmRun second;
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
        run.cancel();
        QCOMPARE(run.canceled, true);
        QCOMPARE(aborts.count(), 2);
    }

    void instance_is_one_object()
    {
        PelmRun& first = PelmRun::instance();
        QCOMPARE(&PelmRun::instance(), &first);
        const std::string id = first.client_id;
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
