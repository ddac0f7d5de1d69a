#include "app/main_window.h"

#include "app/install.h"
#include "app/pelm_run.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 78;
constexpr int kShowDelayMs = 1000;

} // namespace

QPoint centred_top_left(const QRect& frame, const QRect& area)
{
    QRect placed = frame;
    placed.moveCenter(area.center());
    return placed.topLeft();
}

MainWindow::MainWindow()
    : ui(std::make_unique<Ui>())
    , run(&PelmRun::instance())
{
    // The run object is built (and the program installed) before any widget.
    setObjectName(QStringLiteral("MainWindow"));
    setFixedSize(kWidth, kHeight);
    setContextMenuPolicy(Qt::NoContextMenu);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/MainIcon"), QSize(), QIcon::Normal, QIcon::Off);
    setWindowIcon(icon);
    setWindowTitle(tr("Загрузка обновлений"));

    ui->centralWidget = new QWidget(this);
    ui->centralWidget->setObjectName(QStringLiteral("centralWidget"));
    ui->gl = new QGridLayout(ui->centralWidget);
    ui->gl->setObjectName(QStringLiteral("gl"));
    ui->gl->setHorizontalSpacing(6);
    ui->gl->setVerticalSpacing(10);
    ui->gl->setContentsMargins(10, 10, 10, 10);

    ui->current_file = new QLabel(ui->centralWidget);
    ui->current_file->setObjectName(QStringLiteral("current_file"));
    QSizePolicy label_policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label_policy.setHorizontalStretch(0);
    label_policy.setVerticalStretch(0);
    label_policy.setHeightForWidth(ui->current_file->sizePolicy().hasHeightForWidth());
    ui->current_file->setSizePolicy(label_policy);
    ui->current_file->setTextFormat(Qt::PlainText);
    ui->current_file->setScaledContents(true);
    ui->current_file->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ui->current_file->setText(tr("Подождите, пытаюсь подключиться к серверу обновлений..."));
    ui->gl->addWidget(ui->current_file, 0, 0, 1, 2);

    ui->progressBar = new QProgressBar(ui->centralWidget);
    ui->progressBar->setObjectName(QStringLiteral("progressBar"));
    ui->progressBar->setMaximum(0);
    ui->progressBar->setValue(0);
    ui->progressBar->setAlignment(Qt::AlignCenter);
    ui->gl->addWidget(ui->progressBar, 1, 0, 1, 1);

    ui->cancelBtn = new QPushButton(ui->centralWidget);
    ui->cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    ui->cancelBtn->setText(tr("Отмена"));
    ui->gl->addWidget(ui->cancelBtn, 1, 1, 1, 1);

    setCentralWidget(ui->centralWidget);
    connect(ui->cancelBtn, SIGNAL(clicked()), this, SLOT(close()));

    setWindowFlags(windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    fit_to_texts();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(centred_top_left(frameGeometry(), screen->availableGeometry()));

    // Direct, so that the handlers run inside the emission, in the middle of
    // a download's receive loop.
    connect(
        run, &PelmRun::bytesReceived, this,
        [this](qint64 received) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            download_progress.receive(received);
            show_progress();
        },
        Qt::DirectConnection);
    // A window gone since (tests build several) is told nothing.
    run->reply_announced = [window = QPointer<MainWindow>(this)](qint64 size) {
        if (!window)
            return;
        window->download_progress.announce(size);
        window->show_progress();
    };
    connect(
        run, &PelmRun::currentFileName, this,
        [this](const QString& text) {
            ui->current_file->setText(text);
            fit_to_texts();
        },
        Qt::DirectConnection);

    QTimer::singleShot(0, this, SLOT(check_updates()));
    QTimer::singleShot(kShowDelayMs, this, SLOT(show_window()));
}

MainWindow::~MainWindow() = default;

// Shares that add up beyond the range (negative sizes in the list) show a
// full bar rather than one that stops moving.
void MainWindow::show_progress()
{
    progress = download_progress.value();
    ui->progressBar->setValue(qMin(progress, ui->progressBar->maximum()));
}

// 420 x 78 unless the status line or the button needs more; then wider (or
// taller) by just that, up to the screen's width. Never narrower again, so
// the window does not jump from one file name to the next.
void MainWindow::fit_to_texts()
{
    // Before the first show the layout is not told that a text changed.
    ui->gl->invalidate();
    QSize wanted = size().expandedTo(ui->centralWidget->sizeHint());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        wanted = wanted.boundedTo(screen->availableGeometry().size()).expandedTo(size());
    if (wanted == size())
        return;
    const QSize grown = wanted - size();
    setFixedSize(wanted);
    // Grows about its centre, where it was placed.
    move(pos() - QPoint(grown.width() / 2, grown.height() / 2));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    run->cancel();
    closed = true;
    event->accept();
}

void MainWindow::show_window()
{
    if (!finished)
        show();
}

void MainWindow::finish_run(bool update_complete)
{
    finished = true;
    hide();

    const QString exe = local_file_path(QStringLiteral("pelmora"));
    if (!QFileInfo::exists(exe)) {
        if (!closed) {
            const QString text = run->last_error.isEmpty()
                ? tr("Не удалось установить клиентскую часть программы.")
                : tr("Ошибка получения обновления сервера: ") + printable_error_text(run->last_error);
            QMessageBox::critical(this, windowTitle(), text, QMessageBox::Ok, QMessageBox::NoButton);
            run->log(text);
        }
    } else {
        const bool launch = update_complete
            || QMessageBox::question(this, windowTitle(),
                                     tr("Не удалось проверить или установить обновления, запустить текущую версию "
                                        "программы?"),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
                == QMessageBox::Yes;
        if (launch) {
            QStringList args = QCoreApplication::arguments();
            args << QStringLiteral("-pelmrun");
            QProcess::startDetached(exe, args);
        }
    }
    close();
}
