#include "app/font_archive.h"
#include "app/install.h"
#include "app/main_window.h"
#include "app/pelm_run.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

void MainWindow::extract_fonts(const QString& archive_path)
{
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    FontArchive archive(home, install_folder());
    if (!archive.unpack(archive_path)) {
        run->log(QCoreApplication::translate("PelmRun", "Ошибка при распаковке шрифтов"));
        // Whether the archive is fetched is decided by its hash alone: one
        // that failed to unpack must not stay installed, or it is never
        // fetched and unpacked again.
        QFile::remove(archive_path);
        return;
    }
    QProcess::execute(QStringLiteral("fc-cache"), {QStringLiteral("-f"), home + QStringLiteral("/.fonts")});
}
