#pragma once

#include <QFileDevice>
#include <QString>

// Installing the program for the current user: the install folder with the
// program's copy, its settings file and icon, and the desktop entries that
// start the copy (menu, desktop, handler of "pelmora" URLs).

// rwxr-xr-x and rw-r--r--: nothing the program writes becomes writable for
// group or others.
inline constexpr QFileDevice::Permissions kProgramPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
inline constexpr QFileDevice::Permissions kIconPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// The user's home folder, as Qt finds it (HOME).
QString home_folder();

// home + "/pelmora/", with the final slash.
QString install_folder();

// Maps a file name as the server gives it to a path directly inside the
// install folder (folder components dropped, only the first suffix kept),
// making the folder when it is missing.
QString local_file_path(const QString& name);

// The installed copy's path for a running program: the install folder plus
// the program file's name up to its first ".".
QString installed_copy_path(const QString& running_program);

// What an installation left for the run.
struct Installation {
    QString program;  // the installed copy's path
    QString settings; // the settings file to read and to store into
};

// Every install step, in order: install folder, program copy and settings
// file (only when started from outside the install folder), icon, menu
// entry, desktop copy, URL-handler entry and its registration. Failures
// never stop the later steps.
Installation install_for_user(const QString& running_program);

// Replaces `target` by a complete copy of `source` in one rename, giving it
// `permissions`; on failure `target` stays as it was and no temporary file
// is left behind.
bool replace_file(const QString& source, const QString& target, QFileDevice::Permissions permissions);

// One Exec argument written as desktop entries require: as it is when it
// holds no reserved character, otherwise quoted and escaped.
QString desktop_exec_argument(const QString& argument);

// A string value of a desktop entry with the escapes the format requires
// (backslash, line feed, tab, carriage return).
QString desktop_string_value(const QString& value);

// The template with every "%%NAME%%", "%%ICON%%", "%%PATH%%" and "%%EXEC%%"
// replaced in one pass (a replacement is never scanned again).
QString fill_desktop_template(const QString& text, const QString& name, const QString& icon,
                              const QString& folder, const QString& exec);

// Recent Ubuntu desktops do not start entries copied onto the desktop, so no
// copy is made there.
bool desktop_copy_wanted(const QString& product_type, const QString& product_version);
