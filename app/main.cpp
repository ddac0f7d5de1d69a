#include "app/main_window.h"

#include <QApplication>
#include <QTranslator>

namespace {

// The maker's web domain; the program itself never reads it back.
const char kOrganizationDomain[] = "pelmora.ru";

} // namespace

// The X11 platform integration comes from the system's Qt (a shared build),
// so no static plugins are registered here.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("orlund"));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(kOrganizationDomain));

    // Qt's own texts (standard buttons) in Russian; without the catalogue
    // they merely stay in English.
    QTranslator translator;
    if (translator.load(QStringLiteral(":/ru/base")))
        QCoreApplication::installTranslator(&translator);

    // The window builds the run object, which installs the program, and
    // schedules the update run for the first turn of the event loop.
    MainWindow window;
    return app.exec();
}
