#pragma once

#include <QtGlobal>

// Where a text lives: a window's labels and the texts one file both makes
// and shows stay inline, in tr() or translate() where they are used; a text
// made in one file and shown by another (a failure that reaches the error
// box and the settings dialog through the run's last error) lives here, so
// that such texts speak with one voice: what failed, and what the user can
// do. The connection's own texts, which are never translated, are in
// net/messages.h.

// Failures of the update run's own, looked up with the context "PelmRun",
// like the run's other texts.
namespace run_text {

inline constexpr char kContext[] = "PelmRun";

// %1: the file's name; %2: what the system said.
inline constexpr char kCannotWrite[] = QT_TRANSLATE_NOOP("PelmRun", "Не удалось записать файл %1: %2");
inline constexpr char kHashDiffers[] =
    QT_TRANSLATE_NOOP("PelmRun", "Файл %1 пришёл с ошибкой: контрольная сумма не совпадает");
inline constexpr char kDamaged[] = QT_TRANSLATE_NOOP("PelmRun", "Файл %1 пришёл повреждённым");
// %1: the file's name, its control characters escaped.
inline constexpr char kUnstorableName[] =
    QT_TRANSLATE_NOOP("PelmRun", "Имя файла %1 нельзя сохранить в файловой системе");
inline constexpr char kEmptyFile[] = QT_TRANSLATE_NOOP("PelmRun", "Сервер прислал пустой файл %1");

} // namespace run_text
