#pragma once

#include <QString>

// Texts the program shows beyond those it always had, kept together so that
// they speak with one voice: what failed, and what the user can do.
namespace messages {

// At start-up, when the install folder cannot be written.
QString install_folder_not_writable(const QString& folder);

// After OK in the settings dialog, when the settings file cannot be written.
QString settings_not_saved(const QString& path);

} // namespace messages
