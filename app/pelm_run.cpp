#include "app/pelm_run.h"

#include "app/install.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QUuid>

namespace {

// New at every start and never stored: the server tells runs apart by it.
std::string make_client_id()
{
    return "PelmRun-" + QUuid::createUuid().toString().toStdString();
}

} // namespace

PelmRun& PelmRun::instance()
{
    static PelmRun run;
    return run;
}

PelmRun::PelmRun()
    : log_stream(&log_file)
    , client_id(make_client_id())
{
    install();
    read_settings();
}

PelmRun::~PelmRun()
{
    log_stream.flush();
    log_file.close();
}

// Installs the running program for the user and opens the log beside the
// installed copy. Nothing here stops the start; an unopened log just drops
// its lines.
void PelmRun::install()
{
    const Installation installation = install_for_user(QCoreApplication::applicationFilePath());
    log_path = installation.program + QStringLiteral(".log");
    log_file.setFileName(log_path);
    log_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    ini_path = installation.settings;
    install_folder_writable = installation.folder_writable;
}

void PelmRun::cancel()
{
    canceled = true;
    emit abort();
}

void PelmRun::log(const QString& text)
{
    QMutexLocker lock(&log_mutex);
    log_stream << text << Qt::endl;
}
