#include "app/install.h"
#include "app/main_window.h"
#include "app/pelm_run.h"
#include "app/received_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

MainWindow::FontsStep MainWindow::unpack_fonts(ReceivedFile* received, const QString& installed)
{
    const bool arrived = received && received->ok();
    FontArchive archive(home_folder(), install_folder());
    FontsStep step;
    step.outcome = archive.unpack(arrived ? received->path() : installed);
    // Whether the archive is fetched is decided by its hash alone: one that
    // the home folder could not take must not stay, so that a later run
    // fetches and unpacks it again. One refused for what it holds stays, and
    // is fetched again only when the list gives another.
    const bool kept = step.outcome != FontArchive::Outcome::NotWritten;
    // One that arrived takes its place only now that its unpack has ended:
    // a run killed while it unpacks leaves the old archive, or none, and the
    // next run fetches and unpacks it again. It arrived whole and right, so
    // it counts as fetched even where it does not stay.
    if (arrived)
        step.fetched = !kept || received->put_in_place();
    else if (!kept)
        QFile::remove(installed);
    return step;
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
    report_fonts(unpack_fonts(nullptr, archive_path).outcome);
}
