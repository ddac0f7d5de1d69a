/*
 * Tests the per-user installation: the running program and its settings are copied into an install
 * folder under the home, an icon, a menu entry, a URL-handler entry and a desktop copy are
 * written, and the handler is registered through xdg-mime. Before each test, init builds a fresh
 * TempHome with a Desktop folder. Most tests then make a source program with make_program, call
 * install_for_user and check contents, permission bits, inodes and the xdg-mime record.
 * Data-driven rows check the Exec quoting, template filling, desktop-copy rule and local file
 * mapping directly. Rows that need desktop-file-validate, gio, xdg-mime or a private mount
 * namespace skip when these are absent.
 */
#include "app/install.h"
#include "app/pelm_run.h"

#include "tests/common/private_mounts.h"
#include "tests/common/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QResource>
#include <QStandardPaths>
#include <QTranslator>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Builds the expected filled entry: install is the install folder with its trailing slash, so Icon
// becomes install + pelmora.png and Path the folder itself. exec_line_tail is the whole Exec
// value, and extra is appended after it for the URL entry's MimeType and NoDisplay lines.
QString expected_entry(const QString& install, const QString& exec_line_tail, const QString& extra = QString())
{
    return QStringLiteral("[Desktop Entry]\nEncoding=UTF-8\nVersion=1.0\nType=Application\nTerminal=false\n"
                          "Name=Пелмора\nIcon=")
        + install + QStringLiteral("pelmora.png\nPath=") + install + QStringLiteral("\nExec=") + exec_line_tail
        + QStringLiteral("\n") + extra;
}

// Lists hidden and system entries too, sorted by name, so a temporary file left behind by a
// replacement shows up and breaks the exact list compared in the tests.
QStringList folder_entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The keys of a desktop entry, one per line after its group header, as a
// desktop reads them.
QStringList entry_keys(const QString& path)
{
    QStringList keys;
    // Empty lines are dropped and mid(1) skips the group header. A line without '=' has indexOf
    // -1, and left(-1) keeps the whole line, so a stray line from an escaped newline still counts
    // as an extra key.
    const QStringList lines = QString::fromUtf8(TempHome::read_file(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines.mid(1))
        keys << line.left(line.indexOf(QLatin1Char('=')));
    return keys;
}

// Set by main: the process has a mount namespace of its own.
bool g_private_mounts = false;

// A failed stat yields 0. Otherwise the inode lets a test tell a rename, which gives a new inode,
// from a rewrite in place.
ino_t inode(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// Each slot runs between init and cleanup, so every test sees a home of its own with an empty
// install folder and a Desktop folder.
class InstallTest : public QObject {
    Q_OBJECT

private:
    // Owned fixture. Resetting it ends the temporary home and its environment changes.
    std::unique_ptr<TempHome> home;
    // Folder under the fixture root where source programs are made; it always ends with a slash.
    QString source_folder;

    // A file that plays the running program, with optional settings beside it.
    QString make_program(const QString& name, const QByteArray& bytes, const QByteArray& settings = QByteArray())
    {
        const QString path = source_folder + name;
        TempHome::write_file(path, bytes);
        // isNull rather than isEmpty tells "no settings" apart from an empty settings file. A
        // default QByteArray writes no .ini, while QByteArray("") writes an empty one.
        if (!settings.isNull())
            TempHome::write_file(path + QStringLiteral(".ini"), settings);
        return path;
    }

    // A fresh home of this name in place of the fixture's, with the folder
    // the programs to install are made in, and the recording stand-in for
    // xdg-mime first on PATH unless the real one is wanted.
    [[nodiscard]] bool fresh_home(const QString& name = QStringLiteral("home"), bool recording_xdg_mime = true)
    {
        home.reset(); // restores the environment before the next fixture sets it
        home = std::make_unique<TempHome>(name);
        if (recording_xdg_mime)
            home->add_recording_xdg_mime();
        source_folder = home->root() + QStringLiteral("/src/");
        // False when the fixture failed or the source folder cannot be made; every caller wraps it
        // in QVERIFY.
        return home->valid() && QDir().mkpath(source_folder);
    }

private slots:
    void init()
    {
        QVERIFY(fresh_home());
        QVERIFY(QDir().mkpath(home->home() + QStringLiteral("/Desktop")));
    }
    void cleanup() { home.reset(); }

    // One install from scratch. The program and its .ini both get 0755, the icon 0644, and both
    // entries 0755. The desktop copy matches the menu entry byte for byte, and xdg-mime is called
    // once for both scheme types.
    void first_start_installs_everything()
    {
        const QString program = make_program(QStringLiteral("pelmrun"), "program v1", "[server]\naddress=a\n");
        const QString installed = install_for_user(program).program;

        const QString install = home->install();
        QCOMPARE(installed, install + QStringLiteral("pelmrun"));
        QCOMPARE(TempHome::read_file(installed), QByteArray("program v1"));
        QCOMPARE(TempHome::mode(installed), 0755);
        QCOMPARE(TempHome::read_file(installed + QStringLiteral(".ini")), QByteArray("[server]\naddress=a\n"));
        QCOMPARE(TempHome::mode(installed + QStringLiteral(".ini")), 0755);

        const QString icon = install + QStringLiteral("pelmora.png");
        QCOMPARE(TempHome::read_file(icon), TempHome::read_file(QStringLiteral(":/icons/MainIcon")));
        // The copied icon must carry the PNG signature, not just match the resource, so an empty
        // resource cannot make the comparison pass.
        QVERIFY(TempHome::read_file(icon).startsWith("\x89PNG"));
        QCOMPARE(TempHome::mode(icon), 0644);
        // Nothing else in the install folder: no temporary file left over.
        QCOMPARE(folder_entries(install), QStringList({"pelmora.png", "pelmrun", "pelmrun.ini"}));

        const QString menu = home->applications() + QStringLiteral("pelmora.desktop");
        QCOMPARE(QString::fromUtf8(TempHome::read_file(menu)), expected_entry(install, installed));
        QCOMPARE(TempHome::mode(menu), 0755);

        const QString desktop_copy = home->home() + QStringLiteral("/Desktop/pelmora.desktop");
        QCOMPARE(TempHome::read_file(desktop_copy), TempHome::read_file(menu));
        QCOMPARE(TempHome::mode(desktop_copy), 0755);

        const QString url = home->applications() + QStringLiteral("pelmora.exe.desktop");
        QCOMPARE(QString::fromUtf8(TempHome::read_file(url)),
                 expected_entry(install, installed + QStringLiteral(" -saml2 %u"),
                                QStringLiteral("MimeType=x-scheme-handler/pelmora;\nNoDisplay=true\n")));

        // The recording tool writes one line per call, so this single line means exactly one
        // registration, naming the URL entry as default for both schemes.
        QCOMPARE(TempHome::read_file(home->xdg_mime_record()),
                 QByteArray("default pelmora.exe.desktop x-scheme-handler/pelmora x-scheme-handler/pelmora.exe\n"));
    }

    void second_start_writes_nothing_new()
    {
        const QString program = make_program(QStringLiteral("pelmrun"), "program v1", "settings v1");
        install_for_user(program);
        // Removing the record means any later xdg-mime call would make it again, which the check
        // near the end detects.
        QVERIFY(QFile::remove(home->xdg_mime_record()));

        // The user's own changes to what was made once must survive.
        const QString icon = home->install() + QStringLiteral("pelmora.png");
        const QString menu = home->applications() + QStringLiteral("pelmora.desktop");
        const QString url = home->applications() + QStringLiteral("pelmora.exe.desktop");
        const QString desktop_copy = home->home() + QStringLiteral("/Desktop/pelmora.desktop");
        QVERIFY(TempHome::write_file(icon, "my icon"));
        QVERIFY(TempHome::write_file(menu, "my menu entry"));
        QVERIFY(TempHome::write_file(url, "my url entry"));
        QVERIFY(TempHome::write_file(desktop_copy, "my desktop copy"));

        // A newer program started from outside still replaces the copy.
        make_program(QStringLiteral("pelmrun"), "program v2", "settings v2");
        // The same source path now holds version 2, so the program and its settings are copied
        // again while the user-edited icon and entries are left alone.
        install_for_user(program);

        QCOMPARE(TempHome::read_file(icon), QByteArray("my icon"));
        QCOMPARE(TempHome::read_file(menu), QByteArray("my menu entry"));
        QCOMPARE(TempHome::read_file(url), QByteArray("my url entry"));
        QCOMPARE(TempHome::read_file(desktop_copy), QByteArray("my desktop copy"));
        QVERIFY2(!QFile::exists(home->xdg_mime_record()), "xdg-mime ran again");
        QCOMPARE(TempHome::read_file(home->install() + QStringLiteral("pelmrun")), QByteArray("program v2"));
        QCOMPARE(TempHome::read_file(home->install() + QStringLiteral("pelmrun.ini")), QByteArray("settings v2"));
        QCOMPARE(folder_entries(home->install()), QStringList({"pelmora.png", "pelmrun", "pelmrun.ini"}));
    }

    // Deleting only the URL entry must bring it back unchanged and register it again. The record
    // then holds two lines: the first install plus the re-registration.
    void deleted_entry_is_written_and_registered_again()
    {
        const QString program = make_program(QStringLiteral("pelmrun"), "program");
        install_for_user(program);
        const QString url = home->applications() + QStringLiteral("pelmora.exe.desktop");
        const QByteArray first = TempHome::read_file(url);
        QVERIFY(QFile::remove(url));
        install_for_user(program);
        QCOMPARE(TempHome::read_file(url), first);
        QCOMPARE(TempHome::read_file(home->xdg_mime_record()).count('\n'), 2);
    }

    // The source program has no .ini beside it, so the settings already in the install folder, for
    // example those stored by the dialog, must not be overwritten or removed.
    void installed_settings_kept_without_settings_beside_program()
    {
        QVERIFY(QDir().mkpath(home->install()));
        QVERIFY(TempHome::write_file(home->install() + QStringLiteral("pelmrun.ini"), "stored by the dialog"));
        install_for_user(make_program(QStringLiteral("pelmrun"), "program"));
        QCOMPARE(TempHome::read_file(home->install() + QStringLiteral("pelmrun.ini")),
                 QByteArray("stored by the dialog"));
    }

    // Starting the program from its installed path must not copy it onto itself. The unchanged
    // inodes rule out a rename, and the kept 0700 mode rules out even a chmod.
    void start_of_installed_copy_copies_nothing()
    {
        QVERIFY(QDir().mkpath(home->install()));
        const QString installed = home->install() + QStringLiteral("pelmrun");
        QVERIFY(TempHome::write_file(installed, "installed"));
        QVERIFY(TempHome::write_file(installed + QStringLiteral(".ini"), "installed settings"));
        QVERIFY(::chmod(QFile::encodeName(installed).constData(), 0700) == 0);
        const ino_t program_inode = inode(installed);
        const ino_t settings_inode = inode(installed + QStringLiteral(".ini"));

        QCOMPARE(install_for_user(installed).program, installed);

        // Not even rewritten in place: same files, same permissions.
        QCOMPARE(inode(installed), program_inode);
        QCOMPARE(inode(installed + QStringLiteral(".ini")), settings_inode);
        QCOMPARE(TempHome::mode(installed), 0700);
        QCOMPARE(TempHome::read_file(installed), QByteArray("installed"));
        // The icon and the entries are still made when missing.
        QVERIFY(QFile::exists(home->install() + QStringLiteral("pelmora.png")));
        QVERIFY(QFile::exists(home->applications() + QStringLiteral("pelmora.desktop")));
        QVERIFY(QFile::exists(home->applications() + QStringLiteral("pelmora.exe.desktop")));
    }

    // A program named setup.bin is installed as setup, and its settings follow the new name. The
    // path has no space, so Exec holds it unquoted.
    void setup_bin_installs_as_setup()
    {
        const QString program = make_program(QStringLiteral("setup.bin"), "setup program", "setup settings");
        const QString installed = install_for_user(program).program;
        QCOMPARE(installed, home->install() + QStringLiteral("setup"));
        QCOMPARE(TempHome::read_file(installed), QByteArray("setup program"));
        QCOMPARE(TempHome::read_file(installed + QStringLiteral(".ini")), QByteArray("setup settings"));
        QCOMPARE(folder_entries(home->install()), QStringList({"pelmora.png", "setup", "setup.ini"}));
        QVERIFY(TempHome::read_file(home->applications() + QStringLiteral("pelmora.desktop"))
                    .endsWith("\nExec=" + installed.toUtf8() + "\n"));
    }

    // Three ways the copy can fail. In the first two it fails before any byte is written; the
    // third needs a file size limit to fail during the write.
    void failed_program_copy_keeps_installed_copy_data()
    {
        QTest::addColumn<QString>("source_kind");
        QTest::addColumn<int>("file_size_limit");
        QTest::newRow("program missing") << QStringLiteral("missing") << 0;
        QTest::newRow("program is a folder") << QStringLiteral("folder") << 0;
        // The write of the copy fails part-way, after the temporary file
        // has been created and partly filled.
        QTest::newRow("copy fails part-way") << QStringLiteral("large") << 64 * 1024;
    }
    void failed_program_copy_keeps_installed_copy()
    {
        QFETCH(QString, source_kind);
        QFETCH(int, file_size_limit);

        QVERIFY(QDir().mkpath(home->install()));
        const QString installed = home->install() + QStringLiteral("pelmrun");
        const QByteArray old_copy("the installed copy, byte for byte");
        QVERIFY(TempHome::write_file(installed, old_copy));
        // Every kind is named pelmrun, so it would replace that installed copy.
        const QString source = source_folder + source_kind + QStringLiteral("/pelmrun");
        QVERIFY(QDir().mkpath(source_folder + source_kind));
        if (source_kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(source));
        else if (source_kind == QLatin1String("large"))
            QVERIFY(TempHome::write_file(source, QByteArray(1024 * 1024, 'x')));

        // Exceeding RLIMIT_FSIZE sends SIGXFSZ, which ends the process by default. With it
        // ignored, the write fails instead, after 64 KiB of the 1 MiB source.
        if (file_size_limit > 0) {
            struct rlimit old_limit;
            QVERIFY(::getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
            struct rlimit limit = old_limit;
            limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
            const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
            const bool copied = replace_file(source, installed, kProgramPermissions);
            // install_for_user also runs under the limit, so its own copy attempt meets the same
            // failure.
            install_for_user(source);
            ::setrlimit(RLIMIT_FSIZE, &old_limit);
            std::signal(SIGXFSZ, old_handler);
            // The limit and the handler are restored before the check, since a failing QCOMPARE
            // returns at once and would leave the whole run limited.
            QCOMPARE(copied, false);
        } else {
            QCOMPARE(replace_file(source, installed, kProgramPermissions), false);
            QCOMPARE(TempHome::read_file(installed), old_copy);
            install_for_user(source);
        }

        QCOMPARE(TempHome::read_file(installed), old_copy);
        // Only the icon joins the old copy: no temporary file survives the failed copy, and no
        // .ini appears because the source had none.
        QCOMPARE(folder_entries(home->install()), QStringList({"pelmora.png", "pelmrun"}));
    }

    // The permissions passed in, not those of the source, decide the mode: kIconPermissions gives
    // 0644.
    void replace_file_replaces_existing_target()
    {
        const QString target = home->root() + QStringLiteral("/target");
        QVERIFY(TempHome::write_file(target, "old"));
        const ino_t old_inode = inode(target);
        const QString source = make_program(QStringLiteral("source"), "new contents");
        QVERIFY(replace_file(source, target, kIconPermissions));
        QCOMPARE(TempHome::read_file(target), QByteArray("new contents"));
        QCOMPARE(TempHome::mode(target), 0644);
        // Replaced by a rename, not rewritten in place.
        QVERIFY(inode(target) != old_inode);
    }

    // A space in the home path makes the Exec value quoted, in both entries, while Icon and Path
    // stay unquoted.
    void home_with_space_quotes_exec()
    {
        QVERIFY(fresh_home(QStringLiteral("my home")));

        const QString installed = install_for_user(make_program(QStringLiteral("pelmrun"), "program")).program;
        QVERIFY(installed.contains(QLatin1Char(' ')));
        const QString quoted = QLatin1Char('"') + installed + QLatin1Char('"');
        QCOMPARE(QString::fromUtf8(TempHome::read_file(home->applications() + QStringLiteral("pelmora.desktop"))),
                 expected_entry(home->install(), quoted));
        QCOMPARE(QString::fromUtf8(TempHome::read_file(home->applications() + QStringLiteral("pelmora.exe.desktop"))),
                 expected_entry(home->install(), quoted + QStringLiteral(" -saml2 %u"),
                                QStringLiteral("MimeType=x-scheme-handler/pelmora;\nNoDisplay=true\n")));
    }

    // Homes whose paths need quoting or escaping. The newline row would add an X-Injected key if
    // the line break reached the entry unescaped.
    void entries_pass_validation_data()
    {
        QTest::addColumn<QString>("home_name");
        QTest::newRow("plain home") << QStringLiteral("home");
        QTest::newRow("home with a space") << QStringLiteral("my home");
        QTest::newRow("home with quote and dollar") << QStringLiteral("it's $HOME");
        QTest::newRow("home with a newline") << QStringLiteral("home\nX-Injected=yes");
        QTest::newRow("home with a backslash and a tab") << QStringLiteral("a\\b\tc");
    }
    void entries_pass_validation()
    {
        QFETCH(QString, home_name);
        // The row skips rather than fails when the validator is absent.
        if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
            QSKIP("desktop-file-validate is not installed");
        QVERIFY(fresh_home(home_name));
        install_for_user(make_program(QStringLiteral("pelmrun"), "program"));

        for (const QString& name : {QStringLiteral("pelmora.desktop"), QStringLiteral("pelmora.exe.desktop")}) {
            QProcess validate;
            validate.setProcessChannelMode(QProcess::MergedChannels);
            validate.start(QStringLiteral("desktop-file-validate"), {home->applications() + name});
            // Ten seconds at most for the validator; a hang fails the row.
            QVERIFY(validate.waitForFinished(10000));
            // Every message starts with the entry's path, which may itself
            // hold a line break.
            const QString path = home->applications() + name;
            const QStringList lines =
                QString::fromUtf8(validate.readAll()).split(path + QStringLiteral(": "), Qt::SkipEmptyParts);
            for (const QString& line : lines) {
                // The template carries the deprecated Encoding key; nothing
                // else may be reported.
                QVERIFY2(line.contains(QLatin1String("\"Encoding\"")), qPrintable(name + ": " + line));
            }
            // One key per line of the template, and no other.
            const QStringList keys = entry_keys(home->applications() + name);
            // The key list catches what the validator might accept: a key split off by an escaped
            // newline, or a missing line.
            QStringList expected{"Encoding", "Version", "Type", "Terminal", "Name", "Icon", "Path", "Exec"};
            if (name == QLatin1String("pelmora.exe.desktop"))
                expected << QStringLiteral("MimeType") << QStringLiteral("NoDisplay");
            QCOMPARE(keys, expected);
        }
    }

    // What a desktop makes of the entries: gio reads them with GLib's own
    // parser and starts what they say, where they say.
    void gio_launches_entries_data() { entries_pass_validation_data(); }
    // Each entry is launched by gio with the homes of the validation rows. The program records how
    // it was started, and the record is compared byte for byte.
    void gio_launches_entries()
    {
        QFETCH(QString, home_name);
        if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty())
            QSKIP("gio is not installed (libglib2.0-bin)");
        QVERIFY(fresh_home(home_name));
        const QString record = home->root() + QStringLiteral("/launched");
        // The program records its own path, its arguments and its folder.
        const QString installed = install_for_user(make_program(
            QStringLiteral("pelmrun"), "#!/bin/sh\n{ printf '%s\\0' \"$0\" \"$@\"; pwd; } > '" + record.toUtf8()
                                           + ".tmp'\nmv '" + record.toUtf8() + ".tmp' '" + record.toUtf8() + "'\n")).program;
        QVERIFY(::chmod(QFile::encodeName(installed).constData(), 0755) == 0);

        const struct {
            const char* entry;
            QStringList args;
            QByteArray recorded;
        } launches[] = {
            {"pelmora.desktop", {}, QByteArray()},
            {"pelmora.exe.desktop", {QStringLiteral("pelmora://login?x=1")}, QByteArray("-saml2\0pelmora://login?x=1\0", 27)},
        };
        for (const auto& launch : launches) {
            QFile::remove(record);
            QProcess gio;
            gio.setProcessChannelMode(QProcess::MergedChannels);
            gio.start(QStringLiteral("gio"), QStringList{QStringLiteral("launch"),
                                                          home->applications() + QLatin1String(launch.entry)}
                                                 + launch.args);
            QVERIFY(gio.waitForFinished(10000));
            // gio's merged output becomes the failure message, so a rejected entry shows why.
            QVERIFY2(gio.exitCode() == 0, gio.readAll().constData());
            // The launched program may still be running after gio exits, so the test polls up to
            // ten seconds for the record.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
            const QByteArray expected = installed.toUtf8() + '\0' + launch.recorded
                + QFileInfo(home->install()).canonicalFilePath().toUtf8() + '\n';
            QCOMPARE(TempHome::read_file(record), expected);
        }
    }

    void home_through_symlink_installs_once()
    {
        // HOME names a link to the real folder; the running copy's path is
        // the real one, as the kernel reports it.
        const QString link = home->root() + QStringLiteral("/link-home");
        QVERIFY(QFile::link(home->home(), link));
        // From here on HOME names the link, so the install path is built from the link.
        EnvOverride home_env("HOME", link.toUtf8());
        const QString program = make_program(QStringLiteral("pelmrun"), "program", "[server]\naddress=a\n");
        const Installation first = install_for_user(program);
        QCOMPARE(first.program, link + QStringLiteral("/pelmora/pelmrun"));
        const QString real = QFileInfo(first.program).canonicalFilePath();
        QCOMPARE(real, home->install() + QStringLiteral("pelmrun"));
        const ino_t program_inode = inode(real);
        const ino_t settings_inode = inode(real + QStringLiteral(".ini"));

        // Starting from the real path, as the kernel would report it, must be seen as the
        // installed copy: same inodes and no new files.
        install_for_user(real);
        QCOMPARE(inode(real), program_inode);
        QCOMPARE(inode(real + QStringLiteral(".ini")), settings_inode);
        QCOMPARE(folder_entries(home->install()), QStringList({"pelmora.png", "pelmrun", "pelmrun.ini"}));
    }

    // Ways a home folder cannot be written that hold for root too (the tests
    // run as root, which no permission bit stops): a home below a regular
    // file, an install folder that is a file, and a read-only mount in the
    // test's own mount namespace.
    void unwritable_install_folder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("settings_beside");
        QTest::newRow("home below a regular file") << QStringLiteral("file parent") << true;
        QTest::newRow("home below a regular file, no settings beside") << QStringLiteral("file parent") << false;
        QTest::newRow("install folder is a file") << QStringLiteral("file install") << true;
        QTest::newRow("read-only home") << QStringLiteral("read-only") << true;
    }
    // In every row the program cannot be installed. The result then points at a program path that
    // does not exist, and the settings fall back as checked at the end.
    void unwritable_install_folder()
    {
        QFETCH(QString, how);
        QFETCH(bool, settings_beside);
        // Both are held until the end of the test so that the override and the mount still apply
        // during install_for_user.
        std::unique_ptr<EnvOverride> home_env;
        std::unique_ptr<TmpfsMount> mount;
        if (how == QLatin1String("file parent")) {
            QVERIFY(TempHome::write_file(home->root() + QStringLiteral("/plain-file"), "x"));
            // HOME lies below a regular file, so no folder can be made there, whatever the user's
            // rights.
            home_env = std::make_unique<EnvOverride>(
                "HOME", QFile::encodeName(home->root() + QStringLiteral("/plain-file/home")));
        } else if (how == QLatin1String("file install")) {
            QVERIFY(TempHome::write_file(home->home() + QStringLiteral("/pelmora"), "x"));
        } else {
            if (!g_private_mounts)
                QSKIP("no private mount namespace for a read-only mount");
            // A 64 KiB read-only tmpfs hides the home. It is mounted in the test's own namespace,
            // so the host never sees it.
            mount = std::make_unique<TmpfsMount>(home->home(), MS_RDONLY, "size=64k");
            QVERIFY2(mount->mounted(), "mounting a read-only tmpfs failed");
        }
        const QString program = make_program(QStringLiteral("pelmrun"), "program",
                                             settings_beside ? QByteArray("[server]\naddress=beside\n") : QByteArray());

        const Installation result = install_for_user(program);
        QVERIFY(!QFile::exists(result.program));
        // The settings the user gave beside the program still count.
        QCOMPARE(result.settings, settings_beside ? program + QStringLiteral(".ini") : result.program + QStringLiteral(".ini"));
    }

    // The counterpart: once installed, the settings point at the installed copy, which holds the
    // source's contents.
    void writable_install_folder()
    {
        const Installation result = install_for_user(make_program(QStringLiteral("pelmrun"), "program", "s"));
        QVERIFY(QFile::exists(result.program));
        QCOMPARE(result.settings, home->install() + QStringLiteral("pelmrun.ini"));
        QCOMPARE(TempHome::read_file(result.settings), QByteArray("s"));
    }

    void real_xdg_mime_registers_url_handler()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
            QSKIP("xdg-mime is not installed");
        // A fresh home without the recording stand-in on PATH.
        QVERIFY(fresh_home(QStringLiteral("home"), false));
        // Another handler of both types: only the registration as default
        // makes the query answer our entry.
        QVERIFY(QDir().mkpath(home->applications()));
        QVERIFY(TempHome::write_file(home->applications() + QStringLiteral("aaa-other.desktop"),
                                     "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                                     "MimeType=x-scheme-handler/pelmora;x-scheme-handler/pelmora.exe;\n"));
        install_for_user(make_program(QStringLiteral("pelmrun"), "program"));

        for (const QString& type : {QStringLiteral("x-scheme-handler/pelmora"),
                                   QStringLiteral("x-scheme-handler/pelmora.exe")}) {
            QProcess query;
            query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), type});
            QVERIFY(query.waitForFinished(10000));
            // trimmed drops the line break that ends the tool's answer.
            QCOMPARE(query.readAllStandardOutput().trimmed(), QByteArray("pelmora.exe.desktop"));
        }
        // GLib's view of the same registration, for desktops that ask it.
        if (!QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty()) {
            QProcess gio;
            gio.start(QStringLiteral("gio"), {QStringLiteral("mime"), QStringLiteral("x-scheme-handler/pelmora")});
            QVERIFY(gio.waitForFinished(10000));
            const QByteArray out = gio.readAllStandardOutput();
            // Either quote style around the type is accepted, so the check holds whichever gio
            // prints.
            QVERIFY2(out.startsWith("Default application for \u201cx-scheme-handler/pelmora\u201d: pelmora.exe.desktop\n")
                         || out.startsWith("Default application for \"x-scheme-handler/pelmora\": pelmora.exe.desktop\n"),
                     out.constData());
        }
    }

    // Exec quoting as the Desktop Entry Specification reads it. A reserved character or whitespace
    // puts the value in double quotes, while non-ASCII text and '=' alone leave it bare.
    void desktop_exec_argument_quotes_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain path") << "/home/anna/pelmora/pelmrun" << "/home/anna/pelmora/pelmrun";
        QTest::newRow("non-ASCII stays") << "/home/анна/pelmora/pelmrun" << "/home/анна/pelmora/pelmrun";
        QTest::newRow("space") << "/home/a b/x" << "\"/home/a b/x\"";
        QTest::newRow("tilde") << "/home/~a/x" << "\"/home/~a/x\"";
        QTest::newRow("single quote") << "/home/it's/x" << "\"/home/it's/x\"";
        QTest::newRow("semicolon and parentheses") << "/a;b(c)" << "\"/a;b(c)\"";
        // Inside quotes ", `, $ and \ take a backslash; then every
        // backslash of the value is doubled by the string escapes.
        QTest::newRow("double quote") << "/a\"b" << "\"/a\\\\\"b\"";
        QTest::newRow("dollar") << "/a$b" << "\"/a\\\\$b\"";
        QTest::newRow("backtick") << "/a`b" << "\"/a\\\\`b\"";
        // Traced: the single backslash becomes two inside the quotes, then the string escape
        // doubles each, giving four in the file, written as eight in the C++ literal.
        QTest::newRow("backslash") << "/a\\b" << "\"/a\\\\\\\\b\"";
        // A newline or a tab becomes its string escape, backslash-n or backslash-t, which is not
        // doubled again.
        QTest::newRow("newline") << "/a\nb" << "\"/a\\nb\"";
        QTest::newRow("tab") << "/a\tb" << "\"/a\\tb\"";
        // A percent sign starts a field code in Exec, so it is written as %% whether the value is
        // quoted or not.
        QTest::newRow("percent unquoted") << "/a%b" << "/a%%b";
        QTest::newRow("percent quoted") << "/a b%c" << "\"/a b%%c\"";
        QTest::newRow("equals sign is not reserved") << "/a=b" << "/a=b";
    }
    void desktop_exec_argument_quotes()
    {
        QFETCH(QString, argument);
        QFETCH(QString, written);
        QCOMPARE(desktop_exec_argument(argument), written);
    }

    // Each placeholder occurs in the result only through its own value. A repeated placeholder is
    // replaced each time, and an unknown one such as %%OTHER%% stays as written.
    void template_placeholders_are_replaced_once()
    {
        const QString text = QStringLiteral("A=%%NAME%%\nB=%%ICON%%%%ICON%%\nC=%%PATH%%\nD=%%EXEC%%\n%%OTHER%%");
        // A value that itself holds a placeholder is not expanded again.
        QCOMPARE(fill_desktop_template(text, QStringLiteral("n"), QStringLiteral("i"), QStringLiteral("/%%EXEC%%/"),
                                       QStringLiteral("e")),
                 QStringLiteral("A=n\nB=ii\nC=/%%EXEC%%/\nD=e\n%%OTHER%%"));
    }

    void template_resource_is_the_nine_lines()
    {
        const QByteArray text = TempHome::read_file(QStringLiteral(":/link/pelmora_link"));
        // The exact size fails on any extra byte, such as a byte order mark or a trailing blank
        // line, before the text itself is compared.
        QCOMPARE(text.size(), 131);
        QCOMPARE(text,
                 QByteArray("[Desktop Entry]\nEncoding=UTF-8\nVersion=1.0\nType=Application\nTerminal=false\n"
                            "Name=%%NAME%%\nIcon=%%ICON%%\nPath=%%PATH%%\nExec=%%EXEC%%\n"));
    }

    // The icon is a 48x48 PNG with alpha. Qt's Russian base translation is compiled in,
    // zlib-compressed, while the icon and the entry template are stored uncompressed.
    void resources_compiled_in()
    {
        const QImage icon(QStringLiteral(":/icons/MainIcon"), "PNG");
        QCOMPARE(icon.size(), QSize(48, 48));
        QVERIFY(icon.hasAlphaChannel());
        // Qt's own Russian texts, for the standard buttons of the boxes.
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/ru/base")));
        QCOMPARE(translator.translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
        QCOMPARE(QResource(QStringLiteral(":/ru/base")).compressionAlgorithm(), QResource::ZlibCompression);
        QCOMPARE(QResource(QStringLiteral(":/icons/MainIcon")).compressionAlgorithm(), QResource::NoCompression);
        QCOMPARE(QResource(QStringLiteral(":/link/pelmora_link")).compressionAlgorithm(), QResource::NoCompression);
    }

    void desktop_copy_rule_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("wanted");
        // Shown rule: "ubuntu" with a version above 18.1 gets no desktop copy; every other type,
        // an empty version and earlier versions do.
        QTest::newRow("ubuntu 18.04") << "ubuntu" << "18.04" << true;
        // 18.10 reads as 18.1, which is not greater than 18.1.
        QTest::newRow("ubuntu 18.10") << "ubuntu" << "18.10" << true;
        QTest::newRow("ubuntu 19.04") << "ubuntu" << "19.04" << false;
        QTest::newRow("ubuntu 20.04") << "ubuntu" << "20.04" << false;
        QTest::newRow("ubuntu without version") << "ubuntu" << "" << true;
        QTest::newRow("debian 12") << "debian" << "12" << true;
        // Type matching is case-sensitive, so "Ubuntu" is treated as another type and still gets
        // the copy.
        QTest::newRow("type compared exactly") << "Ubuntu" << "22.04" << true;
    }
    void desktop_copy_rule()
    {
        QFETCH(QString, type);
        QFETCH(QString, version);
        QFETCH(bool, wanted);
        QCOMPARE(desktop_copy_wanted(type, version), wanted);
    }

    // Folders are dropped, whether separated by / or by \, including parent references. The name
    // keeps the part before its first dot and, when not empty, the suffix after it:
    // lib/libfoo.so.1 gives libfoo.so, and x..y gives x.
    void local_file_path_maps_into_install_folder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("result");
        QTest::newRow("bare name") << "pelmora" << "pelmora";
        QTest::newRow("backslash folder") << "bin\\pelmora" << "pelmora";
        QTest::newRow("only first suffix kept") << "lib/libfoo.so.1" << "libfoo.so";
        QTest::newRow("nested folders") << "a/b/x.tar.gz" << "x.tar";
        QTest::newRow("parent folder dropped") << "../x.dll" << "x.dll";
        QTest::newRow("parent folder with backslashes") << "..\\..\\x.dll" << "x.dll";
        QTest::newRow("leading dot") << ".profile" << ".profile";
        QTest::newRow("empty first suffix") << "x..y" << "x";
        QTest::newRow("empty name") << "" << "";
        // A name ending in a separator has no file part, so the result is the install folder
        // itself.
        QTest::newRow("name ending in a slash") << "fonts/" << "";
        QTest::newRow("UTF-8 name") << "шрифты/Пелмора.exe" << "Пелмора.exe";
    }
    void local_file_path_maps_into_install_folder()
    {
        QFETCH(QString, name);
        QFETCH(QString, result);
        // The fresh home has no install folder yet; the check after the call proves
        // local_file_path makes it.
        QVERIFY(!QDir(home->install()).exists());
        QCOMPARE(local_file_path(name), home->install() + result);
        // The folder is made on the way.
        QVERIFY(QDir(home->install()).exists());
    }
};

// Runs the tests with the mount namespace state known before any test starts.
int main(int argc, char** argv)
{
    // A mount namespace of the test's own, so that a read-only mount stops
    // root too and never outlives the process. Only possible while the
    // process has one thread; without the privilege those rows skip.
    g_private_mounts = enter_private_mount_namespace();
    QApplication app(argc, argv);
    InstallTest test;
    // qExec runs every private slot in order, with init and cleanup around each, and returns the
    // number of failed tests as the exit code.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_install.moc"
