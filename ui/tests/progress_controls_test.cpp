/*
 * Paints the progress bar, the gradient label and the button panel's parts off screen and checks
 * them by single pixels, by counts of one colour and by what their getters answer. Each painted
 * part gets its own pure colour, so an exact match tells which part was drawn at a place.
 * Coordinates are those of the whole widget and so include the bar's 2-pixel edge. The panel is
 * also called from a second thread, and there the event loop has to run before its child widgets
 * are looked at.
 */
#include <QPushButton>
#include <QTest>
#include <QTreeWidgetItem>

#include <thread>

#include <gtest/gtest.h>

#include "ui/button_progress_bar.h"
#include "ui/color_static.h"
#include "ui/color_tree_view.h"
#include "ui/colorref.h"
#include "ui/corvane_dialog.h"
#include "ui/text_progress.h"
#include "ui_test_util.h"

namespace {

constexpr std::uint32_t kRed = 0x0000FF;    // colour values keep red in the low byte
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;
// Red in the low byte and green in the next make yellow; read as 0xRRGGBB the same number would be
// cyan.
constexpr std::uint32_t kYellow = 0x00FFFF;
// The same four colours in the form that pixels are compared in; the setters take the numbers
// above.
const QColor red(255, 0, 0), white(255, 255, 255), black(0, 0, 0), yellow(255, 255, 0);

// A 204 x 44 bar: 200 x 40 inside its 2-pixel edge.
struct PaintedBar {
    PaintedBar() {
        bar.resize(204, 44);
        bar.setBarColor(kRed);
        bar.setBkColor(kWhite);
        bar.setTextColor(kBlack);
        bar.setTextBarColor(kYellow);
        QFont big = bar.font();
        // Large bold strokes have a core in the full text colour. countColor matches exact values
        // only, so the blended pixels at the edge of a glyph do not count.
        big.setPixelSize(20);
        big.setBold(true);
        bar.setFont(big);
    }
    QImage grab() { return bar.grab().toImage(); }
    TTextProgress bar;
};

TEST(TextProgressPaint, BarFillsToThePositionOverTheBackground) {
    struct Case {
        int position;
        int barEndX;  // first background column inside the edge (x of the widget)
    } cases[] = {{0, 2}, {25, 52}, {50, 102}, {100, 202}};
    for (const Case& c : cases) {
        PaintedBar painted;
        // The range is still the default 0 to 100, so one position is two of the 200 inner
        // columns: 25 ends the bar at 2 + 200 * 25 / 100 = 52, the first background column.
        painted.bar.setPos(c.position);
        const QImage image = painted.grab();
        // Position 0 has no bar column to look at and position 100 no background column, so each
        // of these two cases skips one half of the checks.
        if (c.barEndX > 2) {
            EXPECT_EQ(pixelAt(image, 2, 22), red) << c.position;
            EXPECT_EQ(pixelAt(image, c.barEndX - 1, 3), red) << c.position;
        }
        if (c.barEndX < 202) {
            EXPECT_EQ(pixelAt(image, c.barEndX, 3), white) << c.position;
            EXPECT_EQ(pixelAt(image, 201, 40), white) << c.position;
        }
    }
}

TEST(TextProgressPaint, TextChangesColourWhereTheBarEnds) {
    PaintedBar painted;
    painted.bar.setText(QStringLiteral("MMMMMMMMMM"));
    // The halves meet at x = 102, where the bar ends at position 50: 2 + 200 * 50 / 100.
    const QRect left(2, 2, 100, 40), right(102, 2, 100, 40);

    painted.bar.setPos(0);
    QImage image = painted.grab();
    EXPECT_GT(countColor(image, QRect(2, 2, 200, 40), black), 50);
    // The zero counts are the strict part: not one pixel may carry the other text colour. The
    // lower bounds only make sure that text was painted at all.
    EXPECT_EQ(countColor(image, QRect(2, 2, 200, 40), yellow), 0);

    painted.bar.setPos(100);
    image = painted.grab();
    EXPECT_GT(countColor(image, QRect(2, 2, 200, 40), yellow), 50);
    EXPECT_EQ(countColor(image, QRect(2, 2, 200, 40), black), 0);

    painted.bar.setPos(50);  // a centred text crosses the end of the bar
    image = painted.grab();
    EXPECT_GT(countColor(image, left, yellow), 20);
    EXPECT_EQ(countColor(image, left, black), 0);
    EXPECT_GT(countColor(image, right, black), 20);
    EXPECT_EQ(countColor(image, right, yellow), 0);
}

TEST(TextProgressPaint, EmptyRangeDrawsNothingNotEvenTheEdge) {
    QWidget parent;
    parent.setAutoFillBackground(true);
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, QColor(0, 128, 0));
    parent.setPalette(pal);
    parent.resize(204, 44);
    TTextProgress bar(&parent);
    bar.setGeometry(0, 0, 204, 44);
    bar.setBarColor(kRed);
    bar.setText(QStringLiteral("text"));
    // Low equals high, so the range has no length. Bar colour, text and position are all set and
    // would show if anything were painted.
    bar.setRange32(50, 50);
    bar.setPos(50);
    const QImage image = parent.grab().toImage();
    // Every pixel is still the parent's green, the outermost two rows and columns included.
    EXPECT_EQ(countColor(image, image.rect(), QColor(0, 128, 0)), 204 * 44);
}

TEST(TextProgressPaint, LinesAreSpreadWithEqualGaps) {
    TTextProgress bar;
    bar.resize(204, 124);  // 120 high inside the edge
    bar.setBkColor(kWhite);
    bar.setTextColor(kBlack);
    QFont f = bar.font();
    f.setPixelSize(14);
    bar.setFont(f);
    bar.setText(QStringLiteral("HHHH\nHHHH\n\nHHHH"));  // the empty line drops out
    const QImage image = bar.grab().toImage();
    // Rows that carry text, grouped into runs.
    std::vector<std::pair<int, int>> runs;
    // Rows 2 to 121 are the 120 inside the edge.
    for (int y = 2; y < 122; ++y) {
        const bool ink = countColor(image, QRect(2, y, 200, 1), black) > 0;
        // A row with ink starts a new run unless the row right above it had ink too. Ink in rows
        // 10, 11, 12 and 40 gives the runs {10, 12} and {40, 40}.
        if (ink && (runs.empty() || runs.back().second != y - 1)) {
            runs.push_back({y, y});
        } else if (ink) {
            runs.back().second = y;
        }
    }
    // The stems of an H put ink in every row of its height, so a line of text cannot fall apart
    // into two runs.
    ASSERT_EQ(runs.size(), 3u);
    const int gapAbove = runs[0].first - 2;
    // One more than the number of blank rows between the runs: a run ending at 12 and the next
    // starting at 40 give 28 for 27 blank rows. gap2 has the same excess, so comparing the two is
    // fair.
    const int gap1 = runs[1].first - runs[0].second;
    const int gap2 = runs[2].first - runs[1].second;
    const int gapBelow = 121 - runs[2].second;
    EXPECT_NEAR(gap1, gap2, 1);
    // Gaps of the line boxes are equal; the ink sits a little lower in its box than the
    // box's own spacing, so the ink gap above and below differ by the font's descent at most.
    EXPECT_NEAR(gapAbove, gapBelow, 6) << gapAbove << " " << gapBelow << " " << gap1;
    EXPECT_GT(gapBelow, gap1 / 2);  // the last line does not sit on the bottom edge
}

TEST(TextProgressPaint, VerticalBarFillsFromTheBottom) {
    TTextProgress bar(nullptr, true);
    bar.resize(44, 104);  // 40 x 100 inside
    bar.setBarColor(kRed);
    bar.setBkColor(kWhite);
    bar.setTextColor(kBlack);
    bar.setTextBarColor(kYellow);
    // 30 of the 100 inner rows are filled, counted up from row 101: 102 - 30 = 72 is the highest
    // bar row and 71 the lowest background row.
    bar.setPos(30);
    bar.setText(QStringLiteral("WWWWWW"));
    const QImage image = bar.grab().toImage();
    EXPECT_EQ(pixelAt(image, 3, 101), red);
    EXPECT_EQ(pixelAt(image, 3, 72), red);
    EXPECT_EQ(pixelAt(image, 3, 71), white);
    EXPECT_EQ(pixelAt(image, 3, 2), white);
    // Rotated text runs along the bar: its ink is taller than wide.
    const QRect inside(2, 2, 40, 100);
    // The limits start outside the image, so the first ink pixel sets all four. If there is no
    // ink, bottom stays -1 and the assertion after the loops stops the test.
    int top = 200, bottom = -1, left = 200, right = -1;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = pixelAt(image, x, y);
            // Both text colours count as ink, because the text may lie partly over the bar and
            // partly over the background.
            if (c == black || c == yellow) {
                top = std::min(top, y), bottom = std::max(bottom, y);
                left = std::min(left, x), right = std::max(right, x);
            }
        }
    }
    ASSERT_GE(bottom, 0);
    EXPECT_GT(bottom - top, 2 * (right - left));
}

TEST(TextProgressOperations, AnswerOldValuesAndClampToTheRange) {
    TTextProgress bar;
    EXPECT_EQ(bar.setRange32(0, 200), (TTextProgress::Range{0, 100}));
    // The setters answer the value they replace, here the initial 0. The next call answers 150 and
    // asks for 500, which stops at the upper bound of 200.
    EXPECT_EQ(bar.setPos(150), 0);
    EXPECT_EQ(bar.setPos(500), 150);
    EXPECT_EQ(bar.getPos(), 200);
    bar.setPos(-3);
    EXPECT_EQ(bar.getPos(), 0);
    EXPECT_EQ(bar.setStep(30), 10);
    // The position was clamped from -3 to 0, so one step of the new size 30 leads to 30.
    bar.stepIt();
    EXPECT_EQ(bar.getPos(), 30);
    EXPECT_EQ(bar.deltaPos(-10), 30);
    EXPECT_EQ(bar.getPos(), 20);
    EXPECT_EQ(bar.setBarColor(kRed), ui::kClrDefault);
    EXPECT_EQ(bar.getBarColor(), kRed);
    EXPECT_EQ(bar.setTextAlign(0), 1);
    EXPECT_EQ(bar.setMarqueeSize(30), 30);
    // Colour getters resolve the defaults to the system colours.
    EXPECT_EQ(ui::colorFromRef(bar.getBkColor()), bar.palette().color(QPalette::Button));
    // With the marquee the position may run past the top by the block's length.
    bar.setMarquee(true, 1000);
    bar.setPos(1000);
    // The block size of 30 works as a percentage of the range: 30 % of 200 is 60, so 1000 stops at
    // 200 + 60 = 260.
    EXPECT_EQ(bar.getPos(), 260);
    bar.setMarquee(false, 0);
    // Switching the marquee off pulls the position back into the plain range without another
    // setPos.
    EXPECT_EQ(bar.getPos(), 200);
}

// The 16-bit range words are unsigned: 0..40000 is a range, and the bar fills along it.
TEST(TextProgressOperations, SixteenBitRangeIsUnsigned) {
    PaintedBar painted;
    // As a signed 16-bit number 40000 would be 40000 - 65536 = -25536, below the lower bound.
    EXPECT_EQ(painted.bar.setRange(0, 40000), (TTextProgress::Range{0, 100}));
    EXPECT_EQ(painted.bar.getRange(), (TTextProgress::Range{0, 40000}));
    painted.bar.setPos(20000);
    EXPECT_EQ(painted.bar.getPos(), 20000);
    const QImage image = painted.grab();
    // 20000 is half of the range, so the bar ends before column 102; columns 100 and 103 lie on
    // either side of that end.
    EXPECT_EQ(pixelAt(image, 100, 3), red);
    EXPECT_EQ(pixelAt(image, 103, 3), white);
    // Only 16 bits of each bound are taken, as the message carries them.
    EXPECT_EQ(painted.bar.setRange(0x1FFFF, 65535 + 65536 * 3).high, 40000);
    // Both bounds keep only their low word: 0x1FFFF leaves 0xFFFF, and 65535 + 196608 = 0x3FFFF
    // leaves 0xFFFF as well.
    EXPECT_EQ(painted.bar.getRange(), (TTextProgress::Range{65535, 65535}));
}

class DetailPanel : public TButtonProgressBar {
public:
    using TButtonProgressBar::TButtonProgressBar;
    void showDetail() override { ++details; }
    int details = 0;
};

TEST(ButtonProgressBar, LayoutFollowsTheRotation) {
    DetailPanel upright(false);
    DetailPanel tall(true);
    // The children carry their control number as object name, and the two rotations use different
    // numbers for the button and the bar.
    ASSERT_NE(upright.findChild<QPushButton*>(QStringLiteral("1014")), nullptr);
    ASSERT_NE(upright.findChild<TTextProgress*>(QStringLiteral("1016")), nullptr);
    ASSERT_NE(tall.findChild<QPushButton*>(QStringLiteral("1025")), nullptr);
    auto* tallBar = tall.findChild<TTextProgress*>(QStringLiteral("1324"));
    ASSERT_NE(tallBar, nullptr);
    EXPECT_TRUE(tallBar->isVertical());
    EXPECT_GT(upright.width(), upright.height());
    EXPECT_GT(tall.height(), tall.width());
    // The button sits left of the bar, or above it.
    EXPECT_LE(upright.button()->geometry().right(), upright.bar()->geometry().left());
    EXPECT_LE(tall.button()->geometry().bottom(), tall.bar()->geometry().top());
    EXPECT_EQ(upright.getButtonText(), "01");
    EXPECT_EQ(upright.button()->text(), QStringLiteral("01"));
    // The panel gives its bar a range of 0 to 200 in place of the bare bar's 0 to 100.
    EXPECT_EQ(upright.bar()->getRange(), (TTextProgress::Range{0, 200}));
}

TEST(ButtonProgressBar, ClickOnTheBarOpensTheDetail) {
    DetailPanel panel(false);
    panel.show();
    QTest::mouseClick(panel.bar(), Qt::LeftButton);
    EXPECT_EQ(panel.details, 1);
    // Neither a right click on the bar nor a left click on the button may count, so the total
    // stays at 1.
    QTest::mouseClick(panel.bar(), Qt::RightButton);
    QTest::mouseClick(panel.button(), Qt::LeftButton);
    EXPECT_EQ(panel.details, 1);
}

TEST(ButtonProgressBar, CallsFromASlotThreadReachTheWidgetsInOrder) {
    DetailPanel panel(false);
    std::thread slot([&] {
        panel.setRangeHigh(400);
        panel.setPos(100);
        panel.setProgressText("Testing\nsdc");
        panel.setButtonText("07");
        panel.setBarColor(kRed);
        // The wait below watches for the effect of this call. As it comes last and calls arrive in
        // order, the earlier ones have taken effect by then.
        panel.enable(false);
        // Kept values are there at once, for the thread itself.
        EXPECT_EQ(panel.getRangeHigh(), 400);
        EXPECT_EQ(panel.getProgressText(), "Testing\nsdc");
        EXPECT_FALSE(panel.isEnabled());
    });
    // No events are processed during the join, so a setter that waited for the GUI thread would
    // hang here.
    slot.join();
    ASSERT_TRUE(processEventsUntil([&] { return !panel.button()->isEnabled(); }));
    EXPECT_EQ(panel.bar()->getRange(), (TTextProgress::Range{0, 400}));
    EXPECT_EQ(panel.bar()->getPos(), 100);
    EXPECT_EQ(panel.bar()->text(), QStringLiteral("Testing\nsdc"));
    EXPECT_EQ(panel.button()->text(), QStringLiteral("07"));
    EXPECT_EQ(panel.bar()->getBarColor(), kRed);
    EXPECT_FALSE(panel.bar()->isEnabled());
}

TEST(ColorStatic, GradientRunsFromStartToEndColour) {
    TColorStatic label;
    label.resize(200, 30);
    label.setStartColor(kRed);
    label.setEndColor(0xFF0000);  // blue
    label.setGradient(true);
    QImage image = label.grab().toImage();
    // One column in from the end of a 200-pixel blend changes a channel by only about 255 / 200,
    // little more than 1.
    EXPECT_GT(pixelAt(image, 1, 15).red(), 240);
    EXPECT_GT(pixelAt(image, 198, 15).blue(), 240);
    label.setGradient(true, true);  // vertical: top to bottom
    image = label.grab().toImage();
    // Over 30 rows one step is about 255 / 30 = 8.5, hence the looser limit of 230.
    EXPECT_GT(pixelAt(image, 100, 0).red(), 230);
    EXPECT_GT(pixelAt(image, 100, 29).blue(), 230);
}

TEST(ColorStatic, TextInItsColourAtTheChosenSide) {
    TColorStatic label;
    label.resize(300, 30);
    label.setGradient(true);
    // With both ends white the gradient is flat, and the red text is the only red in the image.
    label.setStartColor(kWhite);
    label.setEndColor(kWhite);
    label.setTextColor(kRed);
    label.setText(std::string("WWW"));
    // Answers the first and last column with pure red; both stay -1 when there is none.
    auto inkColumns = [&] {
        const QImage image = label.grab().toImage();
        int first = -1, last = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (countColor(image, QRect(x, 0, 1, 30), red) > 0) {
                if (first < 0) first = x;
                last = x;
            }
        }
        return std::make_pair(first, last);
    };
    auto [leftFirst, leftLast] = inkColumns();
    EXPECT_GE(leftFirst, label.margin());
    EXPECT_LT(leftFirst, label.margin() + 4);
    // 2 puts the text at the right and 1 in the centre; the measurement before this used the
    // initial setting, the left.
    label.setTextAlignment(2);
    auto [rightFirst, rightLast] = inkColumns();
    EXPECT_LE(rightLast, 300 - label.margin());
    EXPECT_GT(rightLast, 300 - label.margin() - 5);
    label.setTextAlignment(1);
    auto [centreFirst, centreLast] = inkColumns();
    EXPECT_NEAR((centreFirst + centreLast) / 2, 150, 4);
}

TEST(ColorTreeView, ItemColourKeepsItsFont) {
    TColorTreeView tree;
    // The tree is the item's parent, so it owns the item and deletes it.
    auto* item = new QTreeWidgetItem(&tree, {QStringLiteral("Port 1")});
    QFont bold = tree.font();
    bold.setBold(true);
    tree.setItemFont(item, bold);
    tree.setItemColor(item, kRed);
    EXPECT_EQ(item->foreground(0).color(), red);
    EXPECT_TRUE(item->font(0).bold());
    // The default removes the item's own foreground entry instead of storing a colour, so the role
    // holds no valid value afterwards. The font is kept under a role of its own and stays bold.
    tree.setItemColor(item, TColorTreeView::kDefaultColor);
    EXPECT_FALSE(item->data(0, Qt::ForegroundRole).isValid());
    EXPECT_TRUE(item->font(0).bold());
}

}  // namespace
