#include "app/install.h"

#include "app/pelm_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>

// The resources live in an object library folded into a static library; this
// reference makes every program that installs itself link them in, and their
// registration then runs before main.
static void init_resources()
{
    Q_INIT_RESOURCE(pelmora_resources);
}

namespace {

const char kTemplateResource[] = ":/link/pelmora_link";
const char kIconResource[] = ":/icons/MainIcon";
const char kEntryName[] = "Пелмора";

// What became of a desktop entry that was to be written.
enum class EntryWrite { NotCreated, Empty, Written };

// One file under two names, such as a home folder reached through a link and
// the real path the kernel gives the running program.
bool same_file(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    const QString canonical = QFileInfo(a).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}

// Creates `path` only when it does not exist yet and fills it from the
// template. The file is created before the template is read, so a template
// that cannot be read leaves an empty entry behind.
EntryWrite write_entry(const QString& path, const QString& icon, const QString& folder, const QString& exec)
{
    QFile entry(path);
    if (!entry.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::NewOnly))
        return EntryWrite::NotCreated;
    QFile source(QString::fromLatin1(kTemplateResource));
    if (!source.open(QIODevice::ReadOnly | QIODevice::Text))
        return EntryWrite::Empty;
    const QString text = fill_desktop_template(QString::fromUtf8(source.readAll()),
                                               QString::fromUtf8(kEntryName), icon, folder, exec);
    // Desktop entries are UTF-8 whatever the locale, and the template says so.
    QTextStream out(&entry);
    out.setCodec("UTF-8");
    out << text;
    out.flush();
    entry.close();
    return EntryWrite::Written;
}

} // namespace

QString home_folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
}

QString install_folder()
{
    return home_folder() + QStringLiteral("/pelmora/");
}

QString installed_copy_path(const QString& running_program)
{
    return install_folder() + QFileInfo(running_program).baseName();
}

bool replace_file(const QString& source, const QString& target, QFileDevice::Permissions permissions)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // QSaveFile writes a temporary file beside the target and renames it over
    // the target on commit; it removes the temporary file on every failure.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    char buffer[64 * 1024];
    for (;;) {
        const qint64 got = in.read(buffer, sizeof(buffer));
        if (got < 0) {
            out.cancelWriting();
            return false;
        }
        if (got == 0)
            break;
        if (out.write(buffer, got) != got) {
            out.cancelWriting();
            return false;
        }
    }
    // Set on the temporary file, so the copy is executable the moment it
    // takes its place.
    if (!out.setPermissions(permissions)) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

QString desktop_exec_argument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool quote = false;
    for (const QChar c : argument) {
        if (reserved.contains(c)) {
            quote = true;
            break;
        }
    }
    QString arg;
    for (const QChar c : argument) {
        if (c == QLatin1Char('%'))
            arg += QLatin1Char('%'); // a literal percent sign is doubled
        else if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
                           || c == QLatin1Char('\\')))
            arg += QLatin1Char('\\');
        arg += c;
    }
    if (quote)
        arg = QLatin1Char('"') + arg + QLatin1Char('"');
    // The string-value escapes apply on top of the quoting rule.
    return desktop_string_value(arg);
}

QString desktop_string_value(const QString& value)
{
    QString escaped;
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            escaped += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            escaped += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            escaped += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    return escaped;
}

QString fill_desktop_template(const QString& text, const QString& name, const QString& icon,
                              const QString& folder, const QString& exec)
{
    const struct {
        QString key;
        const QString& value;
    } fields[] = {
        {QStringLiteral("%%NAME%%"), name},
        {QStringLiteral("%%ICON%%"), icon},
        {QStringLiteral("%%PATH%%"), folder},
        {QStringLiteral("%%EXEC%%"), exec},
    };
    QString result;
    int pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        for (const auto& field : fields) {
            if (text.midRef(pos, field.key.size()) == field.key) {
                result += field.value;
                pos += field.key.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            result += text.at(pos++);
    }
    return result;
}

bool desktop_copy_wanted(const QString& product_type, const QString& product_version)
{
    return !(product_type == QLatin1String("ubuntu") && product_version.toFloat() > 18.1f);
}

Installation install_for_user(const QString& running_program)
{
    init_resources();

    const QString folder = install_folder();
    QDir().mkpath(folder);

    Installation result;
    // A start of the installed copy itself (what the entries start) replaces
    // nothing.
    const QString installed = installed_copy_path(running_program);
    result.program = installed;
    result.settings = installed + QStringLiteral(".ini");
    if (!same_file(installed, running_program)) {
        replace_file(running_program, installed, kProgramPermissions);
        const QString settings = running_program + QStringLiteral(".ini");
        // When it cannot be installed, the settings file the user got with
        // the program still says which server to ask.
        if (QFile::exists(settings) && !replace_file(settings, result.settings, kProgramPermissions))
            result.settings = settings;
    }

    const QString icon = folder + QStringLiteral("pelmora.png");
    if (!QFile::exists(icon) && QFile::copy(QString::fromLatin1(kIconResource), icon))
        QFile::setPermissions(icon, kIconPermissions);

    const QString applications =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications");
    QDir().mkpath(applications);
    const QString menu_entry = applications + QStringLiteral("/pelmora.desktop");
    // Values go in escaped: a line break in the home folder's path must not
    // start a key of its own.
    const QString icon_value = desktop_string_value(icon);
    const QString folder_value = desktop_string_value(folder);
    const QString exec = desktop_exec_argument(installed);
    if (write_entry(menu_entry, icon_value, folder_value, exec) != EntryWrite::NotCreated)
        QFile::setPermissions(menu_entry, kProgramPermissions);

    if (desktop_copy_wanted(QSysInfo::productType(), QSysInfo::productVersion())) {
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        // Never overwrites: an existing desktop copy stays.
        if (!desktop.isEmpty())
            QFile::copy(menu_entry, desktop + QStringLiteral("/pelmora.desktop"));
    }

    // Hidden from menus: started without a URL it does what the menu entry
    // does, and a second "Пелмора" beside it only confuses.
    const QString url_entry = applications + QStringLiteral("/pelmora.exe.desktop");
    const QString url_exec =
        exec + QStringLiteral(" -saml2 %u\nMimeType=x-scheme-handler/pelmora;\nNoDisplay=true");
    if (write_entry(url_entry, icon_value, folder_value, url_exec) == EntryWrite::Written) {
        // The entry declares x-scheme-handler/pelmora, which is what "pelmora"
        // links ask for; the ".exe" type is kept for what relies on it.
        QProcess::execute(QStringLiteral("xdg-mime"),
                          {QStringLiteral("default"), QStringLiteral("pelmora.exe.desktop"),
                           QStringLiteral("x-scheme-handler/pelmora"), QStringLiteral("x-scheme-handler/pelmora.exe")});
    }
    return result;
}

QString local_file_path(const QString& name)
{
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString file = n.mid(n.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = file.indexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? file : file.left(dot);
    const QString complete_suffix = dot < 0 ? QString() : file.mid(dot + 1);
    const QString suffix = complete_suffix.left(complete_suffix.indexOf(QLatin1Char('.')));

    const QString folder = install_folder();
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    return suffix.isEmpty() ? folder + base : folder + base + QLatin1Char('.') + suffix;
}
