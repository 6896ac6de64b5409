/*
 * Decodes a picture within a pixel budget and shows it through one drawing surface. load() clears
 * the old picture, fills still_ or frames_ and lets prepareSurface() make the surface; draw() then
 * paints the still image once or starts the animation thread. paintEvent() only copies the surface
 * to the widget. lock_ guards the surface and the flags, counters and delays shared with the
 * thread, which gives it up only while it waits between frames.
 */
#include "ui/picture.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMetaObject>
#include <QPainter>

#include <algorithm>
#include <cstdio>

#include "ui/gif_structure.h"
#include "ui/gui_thread.h"
#include "base/system_logger.h"

// Stands outside any namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initUiResources() {
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(corvane_ui);
        done = true;
    }
}

TPicture::TPicture(QWidget* parent) : QWidget(parent) {
    CORVANE_CHECK_GUI_THREAD();
}

// The thread must be joined before the members it uses go; destroying a joinable std::thread would
// also end the program.
TPicture::~TPicture() { unload(); }

bool TPicture::loadFromResource(const char* name, const char* type) {
    initUiResources();
    QFile file(QStringLiteral(":/%1/%2").arg(QString::fromUtf8(type), QString::fromUtf8(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing resource clears the old picture, just as a failed load() does.
        unload();
        return false;
    }
    const QByteArray bytes = file.readAll();
    return load(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                              static_cast<std::size_t>(bytes.size())));
}

namespace {

// Works in 64 bits so that the product of two int sizes cannot overflow; an empty or negative size
// counts as 0.
std::int64_t area(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 ? width * height : 0;
}

// The image, decoded by a reader that refuses to allocate more than the load's budget.
QImage decodeImage(std::span<const std::uint8_t> bytes) {
    // Wraps the caller's bytes without copying them, so they must stay valid until the reader is
    // done.
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The limit is in MiB: 2^24 pixels at 4 bytes each give 64.
    reader.setAllocationLimit(static_cast<int>(TPicture::kMaxDecodedPixels * 4 / (1024 * 1024)));
    const QSize size = reader.size();
    // A size the reader cannot tell in advance passes this test and is held by the allocation
    // limit alone.
    if (size.isValid() && area(size.width(), size.height()) > TPicture::kMaxDecodedPixels) {
        return QImage();
    }
    return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

bool refuseOversized(std::int64_t pixels, const char* what) {
    if (pixels <= TPicture::kMaxDecodedPixels) {
        return false;
    }
    char text[160];
    std::snprintf(text, sizeof text, "Picture refused: %s needs %lld pixels decoded, more than %lld", what,
                  static_cast<long long>(pixels), static_cast<long long>(TPicture::kMaxDecodedPixels));
    TSystemLogger::instance().log(3, "TPicture::load", __LINE__, text);
    return true;
}

}  // namespace

bool TPicture::load(std::span<const std::uint8_t> data) {
    CORVANE_CHECK_GUI_THREAD();
    unload();
    if (!ui::isGifData(data)) {
        still_ = decodeImage(data);
        if (still_.isNull()) {
            return false;
        }
        width_ = still_.width();
        height_ = still_.height();
        return prepareSurface();
    }
    gif_ = true;
    std::optional<ui::GifStructure> gif = ui::readGifStructure(data);
    if (!gif || gif->imageCount == 0) {
        return false;
    }
    // Counted before anything is decoded: the surface, and each frame at least at the size of
    // the picture (the reader may decode the whole screen for every frame).
    std::int64_t pixels = area(gif->width, gif->height);
    if (gif->imageCount == 1) pixels += area(gif->width, gif->height);
    for (const ui::GifFrameData& frame : gif->frames) {
        // A frame that reaches past the screen enlarges the area counted: on a 100x50 screen, a
        // frame 40 wide and 50 high at left 80, top 0 counts as 120x50, or 6000 pixels.
        pixels += area(std::max(gif->width, frame.left + frame.width), std::max(gif->height, frame.top + frame.height));
        if (pixels > kMaxDecodedPixels) {
            break;
        }
    }
    if (refuseOversized(pixels, gif->imageCount == 1 ? "a GIF picture" : "an animated GIF")) {
        return false;
    }
    width_ = gif->width;
    height_ = gif->height;
    if (gif->imageCount == 1) {
        still_ = decodeImage(data);
        if (still_.isNull()) {
            return false;
        }
        return prepareSurface();
    }
    // Within the loop, data is the frame and hides the parameter of that name. Each frame's bytes
    // are decoded as a picture of their own.
    for (const ui::GifFrameData& data : gif->frames) {
        QImage decoded = decodeImage(data.gif);
        if (decoded.isNull()) {
            continue;  // a frame the reader refuses is left out
        }
        // The reader may give the whole logical screen with the frame in place: keep the
        // frame's own rectangle.
        if (decoded.width() != data.width || decoded.height() != data.height) {
            // Any part of the rectangle outside the decoded image comes out transparent.
            decoded = decoded.copy(data.left, data.top, data.width, data.height);
        }
        frames_.push_back({decoded, data.left, data.top, data.width, data.height, data.delay,
                           data.disposal});
    }
    if (frames_.empty()) {
        return false;
    }
    return prepareSurface();
}

// The last step of a successful load: only here does ready_ become true, and draw() refuses until
// it is.
bool TPicture::prepareSurface() {
    if (width_ <= 0 || height_ <= 0) {
        return false;
    }
    setFixedSize(width_, height_);
    background_ = palette().color(QPalette::Button);
    QImage surface(width_, height_, QImage::Format_ARGB32_Premultiplied);
    if (surface.isNull()) {
        return false;
    }
    surface.fill(palette().color(QPalette::Window));
    std::lock_guard<std::mutex> guard(lock_);
    surface_ = std::move(surface);
    ready_ = true;
    return true;
}

// Goes by the frames that were decoded and kept, not by the number the file declares.
bool TPicture::isAnimated() const { return gif_ && frames_.size() >= 2; }

bool TPicture::isRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

bool TPicture::draw() {
    CORVANE_CHECK_GUI_THREAD();
    if (!ready_) {
        return false;
    }
    if (isAnimated()) {
        // The thread stays joinable until stop() joins it, so calling draw() again during an
        // animation starts no second one.
        if (!thread_.joinable()) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                stopRequested_ = false;
                // Set before the thread starts, so isRunning() is already true when draw()
                // returns.
                running_ = true;
            }
            thread_ = std::thread(&TPicture::animationThread, this);
        }
        return true;
    }
    if (!still_.isNull()) {
        std::lock_guard<std::mutex> guard(lock_);
        QPainter painter(&surface_);
        painter.drawImage(0, 0, still_);
    }
    update();
    return true;
}

void TPicture::stop() {
    {
        // Setting the flag under the lock keeps the thread from missing the wake between its test
        // and its wait. The lock must be released before the join, because the thread needs it to
        // wake up and finish.
        std::lock_guard<std::mutex> guard(lock_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared for the next draw(). current_ is left alone, so the animation goes on from the frame
    // it stopped at.
    stopRequested_ = false;
    running_ = false;
}

// manual_ is not reset, so a stepping mode chosen before a load holds for the new picture.
void TPicture::unload() {
    stop();
    frames_.clear();
    still_ = QImage();
    width_ = height_ = 0;
    background_ = Qt::white;
    gif_ = false;
    ready_ = false;
    current_ = 0;
    std::lock_guard<std::mutex> guard(lock_);
    surface_ = QImage();
    shown_ = 0;
    pendingSteps_ = 0;
    delays_.clear();
}

QImage TPicture::surface() const {
    std::lock_guard<std::mutex> guard(lock_);
    return surface_.copy();
}

void TPicture::setManualStepping(bool manual) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        manual_ = manual;
    }
    // Frees a thread that waits for a step when manual stepping is turned off. Turned on during a
    // timed delay, it takes effect only after that delay has run out.
    wake_.notify_all();
}

void TPicture::stepFrame() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Steps add up: three calls made ahead let three frames pass without waiting.
        ++pendingSteps_;
    }
    wake_.notify_all();
}

int TPicture::framesShown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
}

bool TPicture::waitFramesShown(int count, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_for(guard, bound, [&] { return shown_ >= count; });
}

std::vector<int> TPicture::delaysRequested() const {
    std::lock_guard<std::mutex> guard(lock_);
    return delays_;
}

void TPicture::requestRepaint() {
    // May be called with lock_ held, since it only queues; update() itself belongs to the GUI
    // thread.
    QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

// Called with lock_ held.
void TPicture::disposeFrame(const Frame& frame, QImage& saved, bool& haveSaved) {
    // Disposal 2 clears the frame's rectangle to the background and 3 puts back what was there
    // before the frame; other values leave the surface as it is. Source mode replaces pixels,
    // where the default mode would blend transparent ones over the old frame.
    if (frame.disposal == 2) {
        QPainter painter(&surface_);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(frame.left, frame.top, frame.width, frame.height, background_);
    } else if (frame.disposal == 3 && haveSaved) {
        QPainter painter(&surface_);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(frame.left, frame.top, saved);
        saved = QImage();
        haveSaved = false;
    }
}

void TPicture::animationThread() {
    // frames_, background_ and current_ are not changed by the GUI thread while this runs:
    // unload and load stop (join) first.
    std::unique_lock<std::mutex> guard(lock_);
    QImage saved;
    bool haveSaved = false;
    // After a stop(), current_ still names the frame last shown, so that frame is disposed of
    // before it is drawn again. Nothing is saved at this point, so disposal 3 has no effect here.
    disposeFrame(frames_[current_], saved, haveSaved);
    while (!stopRequested_) {
        const Frame& frame = frames_[current_];
        if (frame.disposal == 3) {
            // Must be taken before the frame is drawn over this area.
            saved = surface_.copy(frame.left, frame.top, frame.width, frame.height);
            haveSaved = true;
        }
        {
            // The scope ends the painter before the wait below releases the lock and lets other
            // threads read the surface.
            QPainter painter(&surface_);
            painter.drawImage(frame.left, frame.top, frame.image);
        }
        ++shown_;
        requestRepaint();
        const int delayMs = ui::gifFrameDelayMs(frame.delay);
        delays_.push_back(delayMs);
        wake_.notify_all();
        if (manual_) {
            wake_.wait(guard, [&] { return stopRequested_ || pendingSteps_ > 0 || !manual_; });
            if (pendingSteps_ > 0) {
                --pendingSteps_;
            }
        } else {
            // Only a stop ends the delay early; other notifications on wake_ leave it waiting.
            wake_.wait_for(guard, std::chrono::milliseconds(delayMs), [&] { return stopRequested_; });
        }
        if (stopRequested_) {
            break;
        }
        disposeFrame(frame, saved, haveSaved);
        // With 3 frames, current_ goes from 2 to 3 and back to 0, and the next round starts on a
        // cleared surface.
        if (++current_ >= static_cast<int>(frames_.size())) {
            current_ = 0;
            surface_.fill(background_);
        }
    }
    running_ = false;
}

void TPicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The surface is read between frames, never half drawn, because the thread composes under this
    // lock.
    std::lock_guard<std::mutex> guard(lock_);
    if (!surface_.isNull()) {
        painter.drawImage(0, 0, surface_);
    }
}
