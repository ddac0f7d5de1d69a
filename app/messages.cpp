/*
 * Builds the warning for a settings file that could not be written, with its path as %1,
 * translated in the ParamsDlg context.
 */
#include "app/messages.h"

#include <QCoreApplication>

namespace messages {

QString settings_not_saved(const QString& path)
{
    return QCoreApplication::translate("ParamsDlg",
                                       "Не удалось сохранить параметры в файл:\n%1\n\n"
                                       "Новые параметры будут действовать только до закрытия программы.")
        .arg(path);
}

} // namespace messages
