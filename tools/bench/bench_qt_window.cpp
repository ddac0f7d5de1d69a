// The floor for a start-up figure: a Qt Widgets program that opens one
// window, lets it reach the display server and quits.

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench"));
    window.resize(420, 78);
    window.show();
    QTimer::singleShot(0, &app, &QApplication::quit);
    return app.exec();
}
