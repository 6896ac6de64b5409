#pragma once
// Helpers of the dialog-layer tests.
#include <QApplication>
#include <QColor>
#include <QDeadlineTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>

#include <gtest/gtest.h>

// Runs the event loop until `done` or the bound passes; answers `done()`.
inline bool processEventsUntil(const std::function<bool()>& done, int boundMs = 5000) {
    QDeadlineTimer deadline(boundMs);
    while (!done() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Bounds a modal wait (exec) of the enclosing scope: when it has not ended after boundMs the
// test fails and `escape` runs, which must end the wait.
class TModalBound {
public:
    explicit TModalBound(std::function<void()> escape, int boundMs = 10000) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [escape = std::move(escape), boundMs] {
            ADD_FAILURE() << "modal wait still running after " << boundMs << " ms";
            escape();
        });
        timer_.start(boundMs);
    }

private:
    QTimer timer_;
};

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
