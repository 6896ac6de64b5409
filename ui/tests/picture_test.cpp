/*
 * Feeds GIFs built in memory to the structure reader and to the picture control, and compares
 * frames, delays and single pixels with known values. The main sample has four frames, each with
 * its own disposal or delay, so one pass over it covers the rules of the animation. Drawing an
 * animated picture starts a thread; the tests wait on its count of shown frames, and step it by
 * hand where the surface must hold still for inspection. Damaged files and files declaring huge
 * frames check what loading accepts and refuses.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "gif_writer.h"
#include "ui/gif_structure.h"
#include "ui/picture.h"
#include "ui_test_util.h"

namespace {

using std::chrono::milliseconds;

// Frames name their colour by its place here: 1 is red, 2 green, 3 blue, 4 white.
const std::vector<std::uint32_t> kPalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
const QColor red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255), white(255, 255, 255);
const QColor background(100, 100, 100);  // the control's background colour (button face)
const QColor firstFill(200, 200, 0);     // what the surface holds before any frame

// Four frames over a 20 x 10 picture, each showing one rule of the animation.
std::vector<std::uint8_t> fourFrameGif() {
    // It covers columns 5 to 14, across the border between the green and the blue frame, so what
    // each of them left behind stays visible on either side.
    TestGifFrame last = solidFrame(5, 0, 10, 10, 4, 0);
    last.delay = -1;  // no graphic control extension at all
    return makeTestGif(20, 10, kPalette,
                       {solidFrame(0, 0, 20, 5, 1, 3),         // top half red, 0.03 s
                        solidFrame(0, 0, 10, 10, 2, 5, 2),     // left green, then background
                        solidFrame(10, 0, 10, 10, 3, 0, 3),    // right blue, then what was there
                        last});                                 // middle white
}

// The span only points into the vector. In a call such as load(bytes(fourFrameGif())) the vector
// is gone when the statement ends, so the span may be read during the call but not kept.
std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& data) { return data; }

// Gives the two palette roles different colours, so that a pixel tells whether it was cleared by
// the animation (Button) or never drawn on (Window).
void usePalette(TPicture& picture) {
    QPalette pal = picture.palette();
    pal.setColor(QPalette::Button, background);
    pal.setColor(QPalette::Window, firstFill);
    picture.setPalette(pal);
}

// The reader must report what was written, not what will be played: delays stay in hundredths, and
// -1 stands for a frame without a graphic control extension.
TEST(GifStructure, CutsFramesWithTheirPlaceDelayAndDisposal) {
    const std::vector<std::uint8_t> data = fourFrameGif();
    std::optional<ui::GifStructure> gif = ui::readGifStructure(data);
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->width, 20);
    EXPECT_EQ(gif->height, 10);
    EXPECT_EQ(gif->colorTableSize, 768u);
    EXPECT_EQ(gif->backgroundRgb, 0x000000u);
    ASSERT_EQ(gif->imageCount, 4);
    ASSERT_EQ(gif->frames.size(), 4u);
    struct Expected {
        int left, top, width, height, delay, disposal;
    } expected[] = {{0, 0, 20, 5, 3, 0}, {0, 0, 10, 10, 5, 2}, {10, 0, 10, 10, 0, 3}, {5, 0, 10, 10, -1, 0}};
    for (int i = 0; i < 4; ++i) {
        const ui::GifFrameData& frame = gif->frames[i];
        EXPECT_EQ(frame.left, expected[i].left) << i;
        EXPECT_EQ(frame.top, expected[i].top) << i;
        EXPECT_EQ(frame.width, expected[i].width) << i;
        EXPECT_EQ(frame.height, expected[i].height) << i;
        EXPECT_EQ(frame.delay, expected[i].delay) << i;
        EXPECT_EQ(frame.disposal, expected[i].disposal) << i;
        // Each frame is a GIF of its own: the file's header and table, one image, the trailer.
        ASSERT_GT(frame.gif.size(), 13u + 768u);
        // The first 781 bytes, 13 of header and 768 of table, are the same in each cut-out frame
        // as in the whole file, so a frame can be decoded alone with the right colours.
        EXPECT_EQ(std::memcmp(frame.gif.data(), data.data(), 13 + 768), 0);
        EXPECT_EQ(frame.gif.back(), 0x3B);
        std::optional<ui::GifStructure> single = ui::readGifStructure(frame.gif);
        ASSERT_TRUE(single);
        EXPECT_EQ(single->imageCount, 1);
    }
}

TEST(GifStructure, SkipsExtensionsAndStopsAtDamage) {
    std::vector<std::uint8_t> data = fourFrameGif();
    // An application extension and a comment before the first image are skipped.
    const std::vector<std::uint8_t> extensions = {
        0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0x00, 0x00, 0x00,
        0x21, 0xFE, 0x03, 'a', 'b', 'c', 0x00};
    // Byte 781 is the first after the colour table, so both blocks stand ahead of the first frame.
    data.insert(data.begin() + 13 + 768, extensions.begin(), extensions.end());
    EXPECT_EQ(ui::readGifStructure(data)->imageCount, 4);

    struct Case {
        const char* what;
        std::size_t keep;  // bytes kept of the file
        int images;
    };
    // Counted with the added extensions. Dropping 20 bytes takes the trailer, the end mark of the
    // last image and 18 bytes of its pixel data, so only three images are complete. A file cut
    // inside the table still has its full 13-byte header, and so gives a structure with no images.
    const std::size_t full = data.size();
    const Case cases[] = {
        {"whole file", full, 4},
        {"without trailer", full - 1, 4},
        {"last image cut", full - 20, 3},
        {"header and table only", 13 + 768, 0},
        {"table cut", 100, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.keep));
        std::optional<ui::GifStructure> gif = ui::readGifStructure(cut);
        ASSERT_TRUE(gif) << c.what;
        EXPECT_EQ(gif->imageCount, c.images) << c.what;
    }
    // An unknown block ends the walk; the images before it count.
    std::vector<std::uint8_t> odd = fourFrameGif();
    std::optional<ui::GifStructure> gif = ui::readGifStructure(odd);
    // A cut-out frame is header and table, its own blocks and a one-byte trailer, so its size less
    // 1 is the offset at which the first frame ends in the whole file. The two 781s cancel out and
    // only show the parts.
    const std::size_t secondImage = 13 + 768 + gif->frames[0].gif.size() - (13 + 768) - 1;
    // 0x99 starts no block that GIF knows; extensions start with 0x21, images with 0x2C, and the
    // trailer is 0x3B.
    odd.insert(odd.begin() + static_cast<std::ptrdiff_t>(secondImage), 0x99);
    EXPECT_EQ(ui::readGifStructure(odd)->imageCount, 1);

    // Without the signature, or with the signature and nothing after it, there is no structure at
    // all, unlike the cut files above.
    EXPECT_FALSE(ui::readGifStructure(std::vector<std::uint8_t>{'P', 'N', 'G'}));
    EXPECT_FALSE(ui::readGifStructure(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}));
}

// A GIF that declares frames of the given size, each with an empty picture: a few bytes a
// frame, whatever the size.
std::vector<std::uint8_t> hugeFrameGif(int screen, int frameSize, int frames) {
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    auto put16 = [&gif](int v) {
        gif.push_back(static_cast<std::uint8_t>(v & 0xFF));
        gif.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put16(screen);
    put16(screen);
    // In 0x80 the top bit announces a colour table and the low bits, being zero, give it two
    // entries: black and white.
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // two colours
    for (int i = 0; i < frames; ++i) {
        gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00});
        gif.push_back(0x2C);
        put16(0);
        put16(0);
        put16(frameSize);
        put16(frameSize);
        gif.push_back(0x00);
        // With a code size of 2 the clear code is 4 and the end code 5, each 3 bits wide, so both
        // fit one byte: 4 + 5 * 8 = 44, or 0x2C. A frame takes 22 bytes in all.
        gif.insert(gif.end(), {0x02, 0x01, 0x2C, 0x00});  // clear code, end code
    }
    gif.push_back(0x3B);
    return gif;
}

// What counts is the pixels that the frames declare, not the file's size or the screen alone. The
// cases come to 200, 40, 75, 400 and 3 million; the third has a screen of only 10 x 10 and is
// refused for its frames.
TEST(PictureLoad, PicturesThatWouldDecodeTooManyPixelsAreRefused) {
    struct Case {
        const char* what;
        int screen, frameSize, frames;
        bool loads;
    } cases[] = {
        {"8 frames of 5000 x 5000", 5000, 5000, 8, false},
        {"40 frames of 1000 x 1000", 1000, 1000, 40, false},
        {"small screen, huge frames", 10, 5000, 3, false},
        {"one image of 20000 x 20000", 20000, 20000, 1, false},
        {"3 frames of 1000 x 1000", 1000, 1000, 3, true},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> data = hugeFrameGif(c.screen, c.frameSize, c.frames);
        // The longest has 40 frames: 19 bytes up to the first, 40 * 22 = 880 for the frames and 1
        // for the trailer, 900 in all.
        EXPECT_LT(data.size(), 1000u);  // a small file, whatever it declares
        TPicture picture;
        EXPECT_EQ(picture.load(bytes(data)), c.loads) << c.what;
        // frameCount is 0 for a refused picture and would be 0 for a still one as well.
        EXPECT_EQ(picture.frameCount(), c.loads && c.frames > 1 ? c.frames : 0) << c.what;
        EXPECT_FALSE(picture.draw() && !c.loads) << c.what;
    }
}

// Delays are in hundredths of a second. Below 5 they are replaced by 100 ms, a missing one (-1)
// included; from 5 on they are multiplied by 10, so 4 plays slower than 5.
TEST(GifStructure, ShortDelaysPlayAtATenthOfASecond) {
    const std::pair<int, int> cases[] = {{-1, 100}, {0, 100}, {4, 100}, {5, 50}, {7, 70}, {100, 1000}};
    for (auto [delay, ms] : cases) {
        EXPECT_EQ(ui::gifFrameDelayMs(delay), ms) << delay;
    }
}

TEST(PictureAnimation, FramesAreDrawnAndDisposedInTurn) {
    TPicture picture;
    usePalette(picture);
    ASSERT_TRUE(picture.load(bytes(fourFrameGif())));
    EXPECT_TRUE(picture.isAnimated());
    EXPECT_EQ(picture.frameCount(), 4);
    EXPECT_EQ(picture.size(), QSize(20, 10));
    // Set before draw(), which starts the thread; otherwise frames could move on by their own
    // delays while the surface is being checked.
    picture.setManualStepping(true);
    ASSERT_TRUE(picture.draw());

    // The frame is drawn on another thread, so the surface is read only once the count says it is
    // there. The time limit makes a stuck thread fail the test instead of hanging it.
    ASSERT_TRUE(picture.waitFramesShown(1, milliseconds(5000)));
    QImage s = picture.surface();
    EXPECT_EQ(pixelAt(s, 15, 2), red);
    // The first frame covers only rows 0 to 4, so row 8 still has the colour from before any
    // frame.
    EXPECT_EQ(pixelAt(s, 15, 8), firstFill);

    picture.stepFrame();
    ASSERT_TRUE(picture.waitFramesShown(2, milliseconds(5000)));
    s = picture.surface();
    EXPECT_EQ(pixelAt(s, 2, 8), green);
    // The red frame's disposal of 0 leaves it in place, so it shows to the right of the green one.
    EXPECT_EQ(pixelAt(s, 15, 2), red);

    picture.stepFrame();  // green goes back to the background; blue saves what it covers
    ASSERT_TRUE(picture.waitFramesShown(3, milliseconds(5000)));
    s = picture.surface();
    EXPECT_EQ(pixelAt(s, 2, 8), background);
    EXPECT_EQ(pixelAt(s, 15, 2), blue);

    picture.stepFrame();  // blue gives back what was under it
    ASSERT_TRUE(picture.waitFramesShown(4, milliseconds(5000)));
    s = picture.surface();
    // Column 17 lies under the blue frame but outside the white one, so it shows what was put
    // back: red above, and the untouched fill below.
    EXPECT_EQ(pixelAt(s, 17, 2), red);
    EXPECT_EQ(pixelAt(s, 17, 8), firstFill);
    EXPECT_EQ(pixelAt(s, 7, 8), white);
    EXPECT_EQ(pixelAt(s, 2, 8), background);

    picture.stepFrame();  // after the last frame the whole picture is cleared first
    ASSERT_TRUE(picture.waitFramesShown(5, milliseconds(5000)));
    s = picture.surface();
    EXPECT_EQ(pixelAt(s, 7, 2), red);
    EXPECT_EQ(pixelAt(s, 7, 8), background);
    // This pixel had the first fill until now. The clearing at the start of a new round uses the
    // background colour, so the second round does not look quite like the first.
    EXPECT_EQ(pixelAt(s, 17, 8), background);

    // The stored delays of 3, 5, 0 and none become 100, 50, 100 and 100 ms, and the fifth entry is
    // the first frame again.
    EXPECT_EQ(picture.delaysRequested(), (std::vector<int>{100, 50, 100, 100, 100}));
    picture.stop();  // ends the thread while it waits
    EXPECT_FALSE(picture.isRunning());
    // What the control paints is the surface.
    EXPECT_EQ(pixelAt(picture.grab().toImage(), 7, 2), red);
}

TEST(PictureAnimation, RunsOnItsOwnUntilStopped) {
    // Delays of 0 must not hold the animation up.
    auto gif = makeTestGif(8, 8, kPalette,
                           {solidFrame(0, 0, 8, 8, 1, 0), solidFrame(0, 0, 8, 8, 2, 0),
                            solidFrame(0, 0, 8, 8, 3, 0)});
    TPicture picture;
    ASSERT_TRUE(picture.load(bytes(gif)));
    ASSERT_TRUE(picture.draw());
    EXPECT_TRUE(picture.isRunning());
    // There are three frames, so a fourth one shown means the animation started over.
    EXPECT_TRUE(picture.waitFramesShown(4, milliseconds(10000)));  // wrapped round once
    picture.stop();
    EXPECT_FALSE(picture.isRunning());
    const int shown = picture.framesShown();
    // Here the wait is meant to run out: no further frame may come in a quarter of a second after
    // stop().
    EXPECT_FALSE(picture.waitFramesShown(shown + 1, milliseconds(250)));
    // A new load stops and replaces everything.
    ASSERT_TRUE(picture.draw());
    // Loaded while the animation runs, with no stop() before it, so load itself has to end the
    // thread and reset the count.
    ASSERT_TRUE(picture.load(bytes(fourFrameGif())));
    EXPECT_FALSE(picture.isRunning());
    EXPECT_EQ(picture.framesShown(), 0);
}

// A single image stays a still picture even though its frame carries a delay. It is on the surface
// after draw(), yet framesShown stays 0, so waiting for a first frame would be in vain.
TEST(PictureStill, OneImageIsAStillPictureWithoutThread) {
    TPicture picture;
    ASSERT_TRUE(picture.load(bytes(makeTestGif(6, 4, kPalette, {solidFrame(0, 0, 6, 4, 3, 10)}))));
    EXPECT_FALSE(picture.isAnimated());
    ASSERT_TRUE(picture.draw());
    EXPECT_FALSE(picture.isRunning());
    EXPECT_EQ(picture.framesShown(), 0);
    EXPECT_EQ(pixelAt(picture.surface(), 5, 3), blue);
    EXPECT_EQ(picture.size(), QSize(6, 4));
}

// The same picture object takes one bad input after another, and draw() must refuse after each.
// The third input is a well-formed GIF header and trailer with no image between them. A resource
// that does not exist fails in the same way.
TEST(PictureStill, UnreadableDataShowsNothing) {
    TPicture picture;
    const std::vector<std::uint8_t> cases[] = {
        {},
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
        {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0, 0, 0, 0x3B},  // no image
    };
    for (const auto& data : cases) {
        EXPECT_FALSE(picture.load(data));
        EXPECT_FALSE(picture.draw());
    }
    EXPECT_FALSE(picture.loadFromResource("999", "GIF"));
}

// Loads from the program's own resources, so it also fails when the animation was not built in.
TEST(PictureResource, TheSplashAnimationIsBuiltIn) {
    TPicture picture;
    ASSERT_TRUE(picture.loadFromResource("113", "GIF"));
    EXPECT_TRUE(picture.isAnimated());
    EXPECT_GT(picture.pictureWidth(), 0);
}

}  // namespace
