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

// Marks that reorder the text around them, so that what a viewer shows is
// not what the line holds.
bool is_bidi_control(char16_t c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool is_line_separator(char16_t c)
{
    return c == 0x2028 || c == 0x2029;
}

} // namespace

QString log_escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == '\\')
            out += QLatin1String("\\\\");
        else if (c == '\n')
            out += QLatin1String("\\n");
        else if (c == '\r')
            out += QLatin1String("\\r");
        else if (c == '\t')
            out += QLatin1String("\\t");
        else if (ch.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else if (is_line_separator(c) || is_bidi_control(c))
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        else
            out += ch;
    }
    return out;
}

QString printable_error_text(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == '\n' || is_line_separator(c))
            out += QLatin1Char('\n');
        else if (c == '\t')
            out += QLatin1Char(' '); // it parted two words
        else if (ch.category() != QChar::Other_Control && !is_bidi_control(c))
            out += ch;
    }
    return out;
}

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
