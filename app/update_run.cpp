#include "app/install.h"
#include "app/main_window.h"
#include "app/messages.h"
#include "app/params_dlg.h"
#include "app/pelm_run.h"
#include "app/received_file.h"
#include "app/request_targets.h"
#include "common/scope_guard.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>

#include <optional>


void MainWindow::check_updates()
{
    // Requests serve the event loop while they wait; whatever those events
    // do, the run itself never starts twice.
    if (in_run)
        return;
    in_run = true;
    ScopeGuard run_over([this] { in_run = false; });

    remove_stale_temp_files(QFile::encodeName(install_folder()));
    for (;;) {
        if (run->request(&run->tree, file_list_target(*run), false)) {
            // The failures of earlier attempts are mended now.
            run->last_error.clear();
            break;
        }
        if (closed) {
            finish_run(false);
            return;
        }
        ParamsDlg dialog(this);
        if (dialog.exec() != QDialog::Accepted) {
            finish_run(false);
            return;
        }
    }
    if (run->build_download_list() <= 0) {
        finish_run(true);
        return;
    }
    download_files();
}

void MainWindow::download_files()
{
    ui->progressBar->setRange(0, run->total);
    run->log(QCoreApplication::translate("PelmRun", "[Обновление от %1 с сервера: %2:%3]")
                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")), run->host)
                 .arg(run->port));

    for (const auto& item : run->downloads) {
        if (run->canceled)
            break;
        const FileEntry& entry = item.second;
        const QFileInfo info(entry.local_path);
        const QString suffix = info.completeSuffix();
        const QString display = suffix.isEmpty() ? info.baseName() : info.baseName() + QLatin1Char('.') + suffix;
        emit run->currentFileName(display);
        download_progress.start_file(progress_share(entry.size));

        CNode reply;
        bool ok = false;
        // A name the file system cannot hold as given fails before anything
        // is fetched: a NUL byte would cut it to another file's name.
        const bool can_store = storable(entry);
        if (!can_store)
            run->last_error = QCoreApplication::translate(run_text::kContext, run_text::kUnstorableName)
                                 .arg(log_escaped(display));
        if (!item.first.empty() && can_store)
            ok = run->request(&reply, download_target(*run, item.first), true);
        download_progress.finish_file();
        show_progress();

        std::optional<ReceivedFile> received;
        if (ok)
            received.emplace(reply, entry);
        std::optional<FontsStep> fonts;
        if (display.toLower() == QLatin1String("fonts.zip"))
            fonts = unpack_fonts(received ? &*received : nullptr, entry.local_path);
        const bool fetched = fonts ? fonts->fetched : received && received->ok() && received->put_in_place();
        const QString failure = received ? received->failure() : QString();
        if (ok && !fetched)
            run->last_error = failure;
        if (fetched) {
            --run->file_count;
            // Padded first, then filled in one call, so that a '%' in a
            // name or a date is never taken for a place marker. Both come
            // from the server: escaped, they cannot forge a line.
            run->log(QCoreApplication::translate("PelmRun", "Получен файл: %1 Дата создания: %2 Размер: %3")
                         .arg(QStringLiteral("%1").arg(log_escaped(display), -14),
                              QStringLiteral("%1").arg(log_escaped(QString::fromUtf8(entry.time.c_str())), -21),
                              QString::number(entry.size)));
        }

        if (fonts)
            report_fonts(fonts->outcome);
    }

    finish_run(run->file_count == 0);
}
