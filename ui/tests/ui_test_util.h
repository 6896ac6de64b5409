#pragma once
// Helpers of the dialog-layer tests.
#include <QApplication>
#include <QColor>
#include <QDeadlineTimer>
#include <QImage>
#include <QWidget>

#include <functional>

// Runs the event loop until `done` or the bound passes; answers `done()`.
inline bool processEventsUntil(const std::function<bool()>& done, int boundMs = 5000) {
    QDeadlineTimer deadline(boundMs);
    while (!done() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

inline QColor pixelAt(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }

// Number of pixels of `color` inside the rectangle.
inline int countColor(const QImage& image, const QRect& area, const QColor& color) {
    int count = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            if (QColor(image.pixel(x, y)).rgb() == color.rgb()) {
                ++count;
            }
        }
    }
    return count;
}
