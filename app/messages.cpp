#include "app/messages.h"

#include <QCoreApplication>

namespace messages {

QString install_folder_not_writable(const QString& folder)
{
    return QCoreApplication::translate("MainWindow",
                                       "Не удалось записать в папку установки:\n%1\n\n"
                                       "Обновления не будут установлены. Проверьте права на эту папку "
                                       "и свободное место на диске.")
        .arg(folder);
}

QString settings_not_saved(const QString& path)
{
    return QCoreApplication::translate("ParamsDlg",
                                       "Не удалось сохранить параметры в файл:\n%1\n\n"
                                       "Новые параметры будут действовать только до закрытия программы.")
        .arg(path);
}

} // namespace messages
