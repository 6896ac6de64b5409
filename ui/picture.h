#pragma once
// Shows a picture from memory or from the program's resources, and plays an animated GIF on a
// thread of its own. Frames are decoded once, at load time; the thread composes them into one
// surface (honouring each frame's delay and disposal method) and asks the GUI thread to repaint
// from it. Loading, drawing and stopping are GUI-thread operations.
#include <QColor>
#include <QImage>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

class TPicture : public QWidget {
    Q_OBJECT
public:
    // Pixels a load may decode in all (the frames, each at least the size of the picture, and
    // the drawing surface): 16 Mi pixels, 64 MiB. A picture that needs more is refused before
    // anything is decoded, so a tiny file that declares huge frames cannot hold the GUI thread
    // or exhaust memory.
    static constexpr std::int64_t kMaxDecodedPixels = std::int64_t{1} << 24;

    explicit TPicture(QWidget* parent = nullptr);
    ~TPicture() override;

    // A picture of the program's resources, e.g. ("113", "GIF").
    bool loadFromResource(const char* name, const char* type);
    // GIF (animated or not) or any other format the image reader knows; false when nothing
    // could be shown or the picture needs more than kMaxDecodedPixels. The control takes the
    // picture's size.
    bool load(std::span<const std::uint8_t> data);
    // Starts showing: an animated picture starts its thread, a still one is drawn once. False
    // when nothing is loaded.
    bool draw();
    // Ends the animation and waits for its thread.
    void stop();
    void unload();
    bool isAnimated() const;
    bool isRunning() const;

    int pictureWidth() const { return width_; }
    int pictureHeight() const { return height_; }
    int frameCount() const { return static_cast<int>(frames_.size()); }
    QColor backgroundColor() const { return background_; }
    // A copy of what the control shows.
    QImage surface() const;

    // Test hooks: with manual stepping a frame stays until stepFrame(), not for its delay.
    void setManualStepping(bool manual);
    void stepFrame();
    // Frames drawn so far by the animation; waits (at most `bound`) until `count` were drawn.
    int framesShown() const;
    bool waitFramesShown(int count, std::chrono::milliseconds bound) const;
    // The delays (ms) the animation waited or is waiting for, in order.
    std::vector<int> delaysRequested() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Frame {
        QImage image;  // the frame's own rectangle
        int left, top, width, height;
        int delay;     // hundredths, -1 none
        int disposal;
    };

    bool prepareSurface();
    void animationThread();
    void disposeFrame(const Frame& frame, QImage& saved, bool& haveSaved);
    void requestRepaint();

    int width_ = 0;
    int height_ = 0;
    QColor background_{Qt::white};
    bool gif_ = false;
    bool ready_ = false;
    QImage still_;
    std::vector<Frame> frames_;
    int current_ = 0;

    // Shared with the animation thread.
    mutable std::mutex lock_;
    mutable std::condition_variable wake_;
    QImage surface_;
    bool stopRequested_ = false;
    bool running_ = false;
    bool manual_ = false;
    int pendingSteps_ = 0;
    int shown_ = 0;
    std::vector<int> delays_;
    std::thread thread_;
};
