// Saves the picture of a window of the X display as PNG, for a program driven from outside
// (xdotool names the window): window-shot WINDOW-ID FILE. Exit 0 saved, 1 not, 2 wrong arguments.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    bool ok = args.size() == 3;
    const WId window = ok ? WId(args[1].toULongLong(&ok, 0)) : 0;
    if (!ok) {
        std::fputs("usage: window-shot WINDOW-ID FILE.png\n", stderr);
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen ? screen->grabWindow(window) : QPixmap();
    if (shot.isNull() || !shot.save(args[2], "PNG")) {
        std::fprintf(stderr, "window-shot: no picture of window %s saved to %s\n", qPrintable(args[1]), qPrintable(args[2]));
        return 1;
    }
    return 0;
}
