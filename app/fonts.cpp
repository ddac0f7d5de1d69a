#include "app/install.h"
#include "app/main_window.h"
#include "app/pelm_run.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace {

QString home_folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
}

} // namespace

FontArchive::Outcome MainWindow::unpack_fonts(const QString& archive_path)
{
    FontArchive archive(home_folder(), install_folder());
    return archive.unpack(archive_path);
}

void MainWindow::report_fonts(FontArchive::Outcome outcome)
{
    if (outcome != FontArchive::Outcome::Unpacked) {
        run->log(QCoreApplication::translate("PelmRun", "Ошибка при распаковке шрифтов"));
        return;
    }
    QProcess::execute(QStringLiteral("fc-cache"), {QStringLiteral("-f"), home_folder() + QStringLiteral("/.fonts")});
}

void MainWindow::extract_fonts(const QString& archive_path)
{
    const FontArchive::Outcome outcome = unpack_fonts(archive_path);
    // Whether the archive is fetched is decided by its hash alone: one that
    // the home folder could not take must not stay, so that a later run
    // fetches and unpacks it again. One refused for what it holds stays, and
    // is fetched again only when the list gives another.
    if (outcome == FontArchive::Outcome::NotWritten)
        QFile::remove(archive_path);
    report_fonts(outcome);
}
