/*
 * Qt Test suite for MainWindow. It checks the window's form (object names, grid cells, texts), its
 * fixed size and title-bar flags, centring through centred_top_left, how the cancel button and a
 * window close cancel the run, how the progress bar follows download_progress and the run's
 * signals, and what finish_run shows, logs and launches. Every test shares the PelmRun singleton
 * and one TempHome created in initTestCase. init resets the run's canceled flag and last_error and
 * deletes the product script and its record before each test, and cleanup fails any test that
 * leaves a top-level widget visible. BoxAnswerer polls for modal message boxes so that
 * finish_run's blocking dialogs get answered.
 */
#include "app/main_window.h"
#include "app/pelm_run.h"

#include "tests/common/ordinary_file_access.h"
#include "tests/common/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <climits>
#include <memory>
#include <vector>

namespace {

// Extra arguments the test process's application object is built with, as if
// the program had been started through the URL handler.
const char kSaml2[] = "-saml2";
// Appended after kSaml2 to the application's arguments in main; finish_run expects both as the
// last two of the application's own arguments.
const char kUrl[] = "pelmora://login?ticket=1";

// Expected both as the window title and as the title of every message box finish_run shows.
const QString kTitle = QStringLiteral("Загрузка обновлений");

// What the test saw of the one message box a finish_run call showed.
struct SeenBox {
    // Set by any message box seen; the fields below hold the details of the latest box only.
    bool shown = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    // Compared against Ok for a Critical box and against Yes|No for a Question box.
    QMessageBox::StandardButtons buttons;
    // finish_run expects this to be the window under test.
    QWidget* parent = nullptr;
    // Starts true, so this records a hidden window only when a box was actually seen with the
    // window hidden.
    bool window_visible = true;
};

// Answers the first modal message box with `answer`, recording it. Bounded:
// after five seconds any modal widget is closed so that no test hangs.
class BoxAnswerer : public QObject {
public:
    // Polling starts at construction, so the answerer must exist before the call that opens the
    // box. The timer fires inside the box's own modal event loop, and the five-second limit counts
    // from construction.
    BoxAnswerer(QMessageBox::StandardButton answer, QWidget* window)
        : answer_(answer)
        , window_(window)
    {
        clock_.start();
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::poll);
        timer_.start();
    }
    SeenBox seen;
    // Counts every message box answered; tests expect either 0 or 1.
    int boxes = 0;

private:
    void poll()
    {
        // Only a QMessageBox is recorded and answered; any other modal widget is left alone until
        // the time limit passes.
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++boxes;
            seen.shown = true;
            seen.icon = box->icon();
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.buttons = box->standardButtons();
            seen.parent = box->parentWidget();
            // window_ may be null, as in install_folder_is_not_told, and then this records false.
            seen.window_visible = window_ && window_->isVisible();
            // If the box lacks the requested button (for example NoButton, or Ok against a Yes/No
            // box), the box is rejected so that it still closes.
            if (QAbstractButton* button = box->button(answer_))
                button->click();
            else
                box->reject();
        } else if (modal && clock_.elapsed() > 5000) {
            // Closing only after 5000 ms turns a stuck modal into a failing comparison instead of
            // a hang.
            modal->close();
        }
    }

    QMessageBox::StandardButton answer_;
    QWidget* window_;
    QTimer timer_;
    QElapsedTimer clock_;
};

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Created once in initTestCase and kept for the whole run, because the run singleton is bound
    // to it; released in cleanupTestCase.
    std::unique_ptr<TempHome> home;

    // A window as the program builds it, less the scheduled update run,
    // which belongs to other tests.
    std::unique_ptr<MainWindow> make_window()
    {
        // Removes the queued meta-calls posted to the window before any event loop runs.
        // Timer-driven behaviour such as the delayed show is not a posted MetaCall and still
        // happens, which window_shows_itself_after_a_second relies on.
        auto window = std::make_unique<MainWindow>();
        QCoreApplication::removePostedEvents(window.get(), QEvent::MetaCall);
        return window;
    }

    // Plain concatenation: install() is expected to end with a separator, as the write-probe path
    // also assumes.
    QString product() const { return home->install() + QStringLiteral("pelmora"); }
    QString product_record() const { return home->root() + QStringLiteral("/product.args"); }

    // A stand-in product that writes the arguments it was started with, its
    // own path first, one per line.
    void install_product()
    {
        // The script writes a .tmp file and then renames it, so the record appears only once it is
        // complete. finish_run only polls for the file to exist and never sees a half-written one.
        // printf puts each argument on its own line with a final newline, so splitting the record
        // yields a trailing empty string.
        const QByteArray record = product_record().toUtf8();
        QVERIFY(TempHome::write_script(product(), "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record
                                                      + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n"));
    }

private slots:
    void initTestCase()
    {
        // The run object is a process-wide singleton: it installs the test
        // program into this home once, and the home stays for every test.
        home = std::make_unique<TempHome>();
        QVERIFY(home->valid());
        // Done before the singleton exists, so the run object is built against this prepared home.
        home->add_recording_xdg_mime();
        PelmRun::instance();
    }
    void init()
    {
        PelmRun& run = PelmRun::instance();
        // The singleton outlives each test, so the flags earlier tests set must be reset here.
        run.canceled = false;
        run.last_error.clear();
        // The product can be a file (install_product) or a directory
        // (product_folder_counts_as_present). QFile::remove handles the first case and
        // removeRecursively the second.
        QFile::remove(product_record());
        QFile::remove(product());
        QDir(product()).removeRecursively();
    }
    void cleanup()
    {
        // Windows held by a test are destroyed when the test returns, so this catches other
        // leftovers, such as a message box still open.
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName() + " left visible"));
    }
    void cleanupTestCase() { home.reset(); }

    void form_matches()
    {
        auto window = make_window();
        MainWindow& w = *window;
        QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w.windowTitle(), kTitle);
        QCOMPARE(w.run, &PelmRun::instance());
        QCOMPARE(w.contextMenuPolicy(), Qt::NoContextMenu);
        QVERIFY(!w.windowIcon().isNull());
        // The progress counter, the closed flag and the finished flag all start cleared.
        QCOMPARE(w.progress, 0);
        QCOMPARE(w.closed, false);
        QCOMPARE(w.finished, false);
        QVERIFY(!w.isVisible());

        QCOMPARE(w.centralWidget(), w.findChild<QWidget*>(QStringLiteral("centralWidget")));
        QCOMPARE(w.ui->centralWidget, w.centralWidget());
        auto* gl = w.findChild<QGridLayout*>(QStringLiteral("gl"));
        QVERIFY(gl);
        QCOMPARE(w.ui->gl, gl);
        QCOMPARE(gl->horizontalSpacing(), 6);
        QCOMPARE(gl->verticalSpacing(), 10);
        QCOMPARE(gl->contentsMargins(), QMargins(10, 10, 10, 10));

        auto* label = w.findChild<QLabel*>(QStringLiteral("current_file"));
        auto* bar = w.findChild<QProgressBar*>(QStringLiteral("progressBar"));
        auto* button = w.findChild<QPushButton*>(QStringLiteral("cancelBtn"));
        QVERIFY(label && bar && button);
        QCOMPARE(w.ui->current_file, label);
        QCOMPARE(w.ui->progressBar, bar);
        QCOMPARE(w.ui->cancelBtn, button);

        int row, column, rows, columns;
        gl->getItemPosition(gl->indexOf(label), &row, &column, &rows, &columns);
        // The status label spans both columns of row 0, and the bar and the button share row 1.
        QCOMPARE(QVector<int>({row, column, rows, columns}), QVector<int>({0, 0, 1, 2}));
        gl->getItemPosition(gl->indexOf(bar), &row, &column, &rows, &columns);
        QCOMPARE(QVector<int>({row, column, rows, columns}), QVector<int>({1, 0, 1, 1}));
        gl->getItemPosition(gl->indexOf(button), &row, &column, &rows, &columns);
        QCOMPARE(QVector<int>({row, column, rows, columns}), QVector<int>({1, 1, 1, 1}));

        QCOMPARE(label->text(), QStringLiteral("Подождите, пытаюсь подключиться к серверу обновлений..."));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->hasScaledContents());
        QCOMPARE(label->alignment(), Qt::AlignLeft | Qt::AlignTop);
        QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        QCOMPARE(label->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(bar->minimum(), 0);
        // A 0..0 range puts QProgressBar into its busy indicator until a real range is set.
        QCOMPARE(bar->maximum(), 0);
        QCOMPARE(bar->alignment(), Qt::AlignCenter);
        QCOMPARE(button->text(), QStringLiteral("Отмена"));
    }

    void window_is_fixed_without_min_max()
    {
        auto window = make_window();
        MainWindow& w = *window;
        // Fixed at 420 x 78, or at what its texts need beyond that.
        QVERIFY(w.width() >= 420 && w.height() >= 78);
        // Equal minimum and maximum sizes are what make the size fixed; the resize below checks
        // that it holds.
        QCOMPARE(w.minimumSize(), w.size());
        QCOMPARE(w.maximumSize(), w.size());
        const QSize fixed = w.size();
        const Qt::WindowFlags flags = w.windowFlags();
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Ignored, because minimum equals maximum.
        w.resize(600, 200);
        QCOMPARE(w.size(), fixed);
        w.hide();
    }

    void window_keeps_its_size_where_text_fits()
    {
        // A font small enough for every text, at either font size.
        const QFont normal = QApplication::font();
        // The font must be set before construction, because the window sizes itself when it is
        // built. It is restored at once so later tests use the normal font.
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 6));
        auto window = make_window();
        QApplication::setFont(normal);
        QCOMPARE(window->size(), QSize(420, 78));
        QCOMPARE(window->minimumSize(), QSize(420, 78));
        QCOMPARE(window->maximumSize(), QSize(420, 78));
    }

    // Every text read whole, measured with the widgets' own fonts; the test
    // runs at the default font and again at 125 % (QT_FONT_DPI=120).
    void texts_fit_data()
    {
        QTest::addColumn<QString>("status");
        // An empty status skips the signal, so the label keeps its initial waiting text.
        QTest::newRow("waiting for the server") << QString();
        QTest::newRow("a file name") << QStringLiteral("pelmora_client_resources_ru.dat");
        QTest::newRow("a long file name") << QStringLiteral("pelmora_client_resources_and_more_resources_ru.dat");
    }
    void texts_fit()
    {
        QFETCH(QString, status);
        auto window = make_window();
        MainWindow& w = *window;
        if (!status.isEmpty())
            emit w.run->currentFileName(status);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        QLabel* label = w.ui->current_file;
        // Advance width is compared with the label's contents rectangle, which excludes frame and
        // margins.
        const int text_width = label->fontMetrics().horizontalAdvance(label->text());
        QVERIFY2(text_width <= label->contentsRect().width(),
                 qPrintable(QStringLiteral("status line %1 wide in %2").arg(text_width).arg(label->contentsRect().width())));
        QVERIFY(label->fontMetrics().tightBoundingRect(label->text()).height() <= label->contentsRect().height());
        QPushButton* button = w.ui->cancelBtn;
        QStyleOptionButton option;
        option.initFrom(button);
        // The room a push button gives its label, as computed by the current style.
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) <= room.width());
        QVERIFY(button->geometry().right() < w.centralWidget()->width());

        // Grown by no more than the widest status line so far needs (the
        // window does not shrink back for a shorter one): margins 10 + 10.
        const int widest = qMax(text_width, label->fontMetrics().horizontalAdvance(
                                                QStringLiteral("Подождите, пытаюсь подключиться к серверу обновлений...")));
        // Example: widest 450 gives a limit of 472; anything narrower than 400 keeps the limit at
        // 420.
        QVERIFY2(w.width() <= qMax(420, widest + 20 + 2), qPrintable(QString::number(w.width())));
        QCOMPARE(w.minimumSize(), w.size());
        QCOMPARE(w.maximumSize(), w.size());
        w.hide();
    }

    void centring_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QPoint>("top_left");
        // Expected values place the frame's centre on QRect::center() of the area, where right =
        // left + width - 1 and halves truncate. Example: centre (959, 539) minus (419/2, 77/2) =
        // (209, 38) gives (750, 501).
        QTest::newRow("1920x1080") << QRect(0, 0, 420, 78) << QRect(0, 0, 1920, 1080) << QPoint(750, 501);
        // The frame's own position does not matter; only its size does.
        QTest::newRow("frame elsewhere") << QRect(-30, 900, 420, 78) << QRect(0, 0, 1920, 1080) << QPoint(750, 501);
        // Centre y = (27 + 1079) / 2 = 553, and 553 - 38 = 515.
        QTest::newRow("panel on top") << QRect(0, 0, 420, 78) << QRect(0, 27, 1920, 1053) << QPoint(750, 515);
        QTest::newRow("second screen") << QRect(0, 0, 420, 78) << QRect(1920, 0, 1280, 1024) << QPoint(2350, 473);
        QTest::newRow("odd sizes truncate") << QRect(0, 0, 421, 79) << QRect(0, 0, 801, 601) << QPoint(190, 261);
        // Centre (149, 24) minus (209, 38) gives a negative top-left; nothing clamps it.
        QTest::newRow("window larger than area") << QRect(0, 0, 420, 78) << QRect(0, 0, 300, 50) << QPoint(-60, -14);
    }
    void centring()
    {
        QFETCH(QRect, frame);
        QFETCH(QRect, area);
        QFETCH(QPoint, top_left);
        QCOMPARE(centred_top_left(frame, area), top_left);
    }

    void window_is_centred_on_screen()
    {
        auto window = make_window();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // The frame at the origin with the window's size, as the centring function takes it.
        QCOMPARE(window->pos(), centred_top_left(QRect(QPoint(0, 0), window->size()), area));
        // Under Xvfb the screen is 1920 x 1080 (see the test's registration).
        if (area == QRect(0, 0, 1920, 1080) && window->size() == QSize(420, 78))
            QCOMPARE(window->pos(), QPoint(750, 501));
    }

    void close_paths_cancel_run_data()
    {
        QTest::addColumn<bool>("by_button");
        QTest::newRow("cancel button") << true;
        QTest::newRow("window close") << false;
    }
    void close_paths_cancel_run()
    {
        QFETCH(bool, by_button);
        auto window = make_window();
        MainWindow& w = *window;
        // Both close paths must emit abort exactly once and leave canceled set.
        QSignalSpy aborts(w.run, &PelmRun::abort);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (by_button)
            QTest::mouseClick(w.ui->cancelBtn, Qt::LeftButton);
        else
            QVERIFY(w.close());
        QVERIFY(!w.isVisible());
        QCOMPARE(w.closed, true);
        QCOMPARE(w.run->canceled, true);
        QCOMPARE(aborts.count(), 1);
    }

    void close_inside_progress_handler()
    {
        auto window = make_window();
        MainWindow& w = *window;
        QSignalSpy aborts(w.run, &PelmRun::abort);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.ui->progressBar->setRange(0, 1000);
        // The whole 0..1000 range is this file's share.
        w.download_progress.start_file(1000);
        w.run->reply_announced(100);
        // The click waits in the event queue; the handler serves it before
        // it counts the bytes.
        QTimer::singleShot(0, w.ui->cancelBtn, &QPushButton::click);
        // Bytes are counted after the queued click is served. 25 of the announced 100 is a quarter
        // of 1000, so 250, even though the window is already closed by then.
        emit w.run->bytesReceived(25);
        QCOMPARE(w.closed, true);
        QCOMPARE(w.run->canceled, true);
        QCOMPARE(aborts.count(), 1);
        QCOMPARE(w.progress, 250);
        QCOMPARE(w.ui->progressBar->value(), 250);
    }

    // The bar follows each reply against the length it announces, within
    // the file's share of the range, whatever the bytes themselves add up to.
    void progress_follows_announced_length()
    {
        auto window = make_window();
        MainWindow& w = *window;
        w.ui->progressBar->setRange(0, 100);
        w.download_progress.start_file(40);
        // Bytes arriving before the reply announces its length are kept but not shown yet.
        emit w.run->bytesReceived(1000); // header not read yet
        QCOMPARE(w.ui->progressBar->value(), 0);
        // The 1000 bytes already received count now: 1000 / 4000 of the 40 share is 10.
        w.run->reply_announced(4000);
        QCOMPARE(w.ui->progressBar->value(), 10);
        // Increments add up: 4000 / 4000 fills the 40 share.
        emit w.run->bytesReceived(3000);
        QCOMPARE(w.ui->progressBar->value(), 40);
        QCOMPARE(w.progress, 40);
        w.download_progress.finish_file();
        // The next file's share starts where the last one ended, at 40; 5 of the announced 10 adds
        // 30, giving 70.
        w.download_progress.start_file(60);
        w.run->reply_announced(10);
        emit w.run->bytesReceived(5);
        QCOMPARE(w.ui->progressBar->value(), 70);
        emit w.run->bytesReceived(5);
        QCOMPARE(w.ui->progressBar->value(), 100);
        // Shares that add up beyond the range (negative sizes in the list)
        // leave the bar full rather than stuck.
        w.download_progress.finish_file();
        w.download_progress.start_file(50);
        w.run->reply_announced(1);
        emit w.run->bytesReceived(1);
        // 100 + 50 is clamped to the maximum.
        QCOMPARE(w.ui->progressBar->value(), 100);
    }

    void status_line_follows_file_name()
    {
        auto window = make_window();
        emit window->run->currentFileName(QStringLiteral("Загрузка: fonts.zip"));
        QCOMPARE(window->ui->current_file->text(), QStringLiteral("Загрузка: fonts.zip"));
    }

    void show_window_only_before_finish()
    {
        auto window = make_window();
        MainWindow& w = *window;
        w.finished = true;
        // Invoked by name, so show_window must be an invokable slot. The finished flag suppresses
        // the show.
        QMetaObject::invokeMethod(&w, "show_window");
        QVERIFY(!w.isVisible());
        w.finished = false;
        QMetaObject::invokeMethod(&w, "show_window");
        QVERIFY(w.isVisible());
        w.hide();
    }

    void window_shows_itself_after_a_second()
    {
        auto window = make_window();
        // Still hidden at 300 ms, and expected to show on its own within the following 3 s.
        QTest::qWait(300);
        QVERIFY(!window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 3000);
        window->hide();
    }

    void finish_run_data()
    {
        QTest::addColumn<bool>("product_installed");
        QTest::addColumn<bool>("update_complete");
        QTest::addColumn<bool>("user_closed");
        QTest::addColumn<QString>("last_error");
        QTest::addColumn<int>("answer");
        // NoIcon marks rows where no box may appear; the answer column is then unused.
        QTest::addColumn<int>("box"); // QMessageBox::Icon, NoIcon for none
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("launched");

        const QString failed = QStringLiteral("Ошибка получения обновления сервера: ");
        const QString no_client = QStringLiteral("Не удалось установить клиентскую часть программы.");
        const QString ask =
            QStringLiteral("Не удалось проверить или установить обновления, запустить текущую версию программы?");
        const QString error = QStringLiteral("(503) Service Unavailable\nСоединение отклонено");
        const int none = QMessageBox::NoButton;
        const int yes = QMessageBox::Yes;
        const int no = QMessageBox::No;
        const int ok = QMessageBox::Ok;

        // Taken together, the rows expect these outcomes. Without the product, a Critical box
        // shows the failure prefix plus last_error, or the no-client text when last_error is
        // empty. With the product and a complete update, it launches without asking. Otherwise a
        // Yes/No question decides the launch. A user close with no product shows nothing.
        QTest::newRow("list failed, dialog rejected, no product")
            << false << false << false << error << ok << int(QMessageBox::Critical) << failed + error << false;
        QTest::newRow("list failed, product, answered yes")
            << true << false << false << error << yes << int(QMessageBox::Question) << ask << true;
        QTest::newRow("list failed, product, answered no")
            << true << false << false << error << no << int(QMessageBox::Question) << ask << false;
        QTest::newRow("nothing to fetch, product starts at once")
            << true << true << false << QString() << none << int(QMessageBox::NoIcon) << QString() << true;
        QTest::newRow("nothing to fetch, no product, no failure")
            << false << true << false << QString() << ok << int(QMessageBox::Critical) << no_client << false;
        QTest::newRow("retry succeeded, no product: first failure shown")
            << false << true << false << QStringLiteral("first failure") << ok << int(QMessageBox::Critical)
            << failed + QStringLiteral("first failure") << false;
        QTest::newRow("empty error text counts as none")
            << false << false << false << QString() << ok << int(QMessageBox::Critical) << no_client << false;
        // Even with an error text, a user close with no product shows nothing and launches
        // nothing.
        QTest::newRow("closed during downloads, no product")
            << false << false << true << error << none << int(QMessageBox::NoIcon) << QString() << false;
        QTest::newRow("closed during downloads, product, asked anyway")
            << true << false << true << QString() << yes << int(QMessageBox::Question) << ask << true;
    }
    void finish_run()
    {
        QFETCH(bool, product_installed);
        QFETCH(bool, update_complete);
        QFETCH(bool, user_closed);
        QFETCH(QString, last_error);
        QFETCH(int, answer);
        QFETCH(int, box);
        QFETCH(QString, text);
        QFETCH(bool, launched);

        if (product_installed)
            install_product();
        auto window = make_window();
        MainWindow& w = *window;
        w.run->last_error = last_error;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Closing before finish_run imitates the user closing during downloads.
        if (user_closed)
            QVERIFY(w.close());
        // Only log lines added by finish_run are compared, so the earlier contents are captured
        // first.
        const QByteArray log_before = TempHome::read_file(w.run->log_path);

        // The spy is attached after any user close, so the single abort it expects comes from
        // finish_run's own close.
        QSignalSpy aborts(w.run, &PelmRun::abort);
        // Must exist before finish_run, whose box blocks inside that call.
        BoxAnswerer answerer(static_cast<QMessageBox::StandardButton>(answer), &w);
        w.finish_run(update_complete);

        QCOMPARE(w.finished, true);
        QCOMPARE(w.closed, true);
        QVERIFY(!w.isVisible());
        // The final close goes through the close handling once more.
        QCOMPARE(aborts.count(), 1);

        if (box == QMessageBox::NoIcon) {
            QCOMPARE(answerer.boxes, 0);
        } else {
            QCOMPARE(answerer.boxes, 1);
            QCOMPARE(int(answerer.seen.icon), box);
            QCOMPARE(answerer.seen.title, kTitle);
            QCOMPARE(answerer.seen.text, text);
            QCOMPARE(answerer.seen.parent, &w);
            // The window is expected to hide before the box appears.
            QVERIFY2(!answerer.seen.window_visible, "window still visible behind the box");
            QCOMPARE(answerer.seen.buttons, box == QMessageBox::Critical
                                                ? QMessageBox::StandardButtons(QMessageBox::Ok)
                                                : QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
        }

        // Only the error box is logged, with the same text.
        const QByteArray logged = TempHome::read_file(w.run->log_path).mid(log_before.size());
        // A Critical box writes its text plus a newline to the log; a Question box writes nothing.
        QCOMPARE(QString::fromUtf8(logged),
                 box == QMessageBox::Critical ? text + QLatin1Char('\n') : QString());

        if (launched) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(product_record()), 5000);
            const QStringList args =
                QString::fromUtf8(TempHome::read_file(product_record())).split(QLatin1Char('\n'));
            const QStringList own = QCoreApplication::arguments();
            // The product's path ($0), then the application's own arguments starting with its
            // program path, then -pelmrun, then the empty string from the record's final newline.
            QCOMPARE(args, QStringList({product()}) + own + QStringList({QStringLiteral("-pelmrun"), QString()}));
            // The updater's path, then its own arguments as the URL handler
            // passed them.
            QCOMPARE(own.mid(own.size() - 2), QStringList({kSaml2, kUrl}));
        } else {
            // Waits long enough that an unexpected launch would already have written its record.
            QTest::qWait(300);
            QVERIFY(!QFile::exists(product_record()));
        }
    }

    void install_folder_is_not_told_data()
    {
        QTest::addColumn<bool>("read_only");
        QTest::newRow("read-only install folder") << true;
        QTest::newRow("writable install folder") << false;
    }
    // Whether the folder can be written says nothing about whether anything
    // needs fetching: a download that cannot be written fails with its own
    // text, so the window starts the run without a word either way.
    void install_folder_is_not_told()
    {
        QFETCH(bool, read_only);
        const QString folder = home->install();
        // Back to writable on every way out: the later tests install there.
        struct Restore {
            QString folder;
            QFile::Permissions permissions;
            ~Restore() { QFile::setPermissions(folder, permissions); }
        } restore{folder, QFileInfo(folder).permissions()};
        if (read_only)
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup
                                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        {
            OrdinaryFileAccess ordinary;
            // What a download would meet (access() would still answer for
            // root's full capabilities).
            QFile probe(folder + QStringLiteral("write-probe"));
            // Opening a real file shows what a download would meet under the current permissions.
            const bool can_write = probe.open(QIODevice::WriteOnly);
            if (can_write)
                probe.remove();
            QCOMPARE(can_write, !read_only);
            // Built before the window, so a box raised while the window is being built would still
            // be caught.
            BoxAnswerer answerer(QMessageBox::Ok, nullptr);
            auto window = make_window();
            // Gives the event loop a turn; the window must stay hidden and quiet, well before its
            // one-second show.
            QTest::qWait(50);
            QCOMPARE(answerer.boxes, 0);
            QVERIFY(!QApplication::activeModalWidget());
            QVERIFY(!window->isVisible());
        }
    }

    void product_folder_counts_as_present()
    {
        // A folder at the product's path passes the test; its start fails
        // quietly and the window still closes.
        QVERIFY(QDir().mkpath(product()));
        auto window = make_window();
        BoxAnswerer answerer(QMessageBox::Ok, window.get());
        // A complete update with no error: no box appears, and the window still ends up closed.
        window->finish_run(true);
        QCOMPARE(answerer.boxes, 0);
        QCOMPARE(window->closed, true);
    }
};

int main(int argc, char** argv)
{
    // The application object gets the URL handler's arguments, so the
    // launch can be checked with them; QTest reads the original list.
    std::vector<char*> app_argv(argv, argv + argc);
    app_argv.push_back(const_cast<char*>(kSaml2));
    app_argv.push_back(const_cast<char*>(kUrl));
    app_argv.push_back(nullptr);
    int app_argc = argc + 2;
    QApplication app(app_argc, app_argv.data());
    // The font Qt gives windows on an X11 desktop without font settings, the
    // one users see; the offscreen platform's own 12 pt is no desktop's.
    QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
    QTEST_DISABLE_KEYPAD_NAVIGATION
    MainWindowTest test;
    // QTest gets the untouched argc and argv, so it never sees the two extra arguments.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
