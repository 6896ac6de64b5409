/*
 * Drives a small dialog page through the calls its base class offers and checks what the controls
 * then hold. The ids given to the controls in the page's constructor are the ones the tests look
 * them up by. Timer ticks and language changes land in the page's overrides, which only record
 * them; ticks need the event loop to run, while a language change is a plain call. The keyboard
 * tests show the page and wait for an active window first, since focus and keys depend on it. The
 * last test builds a plain window and checks the text dump made of it.
 */
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ui/corvane_dialog.h"
#include "ui/text_progress.h"
#include "ui/window_texts.h"
#include "ui_test_util.h"

namespace {

// A page with a few controls, as the setup pages build them.
class TestPage : public TCorvaneDialog {
public:
    // The controls are children of the page, which deletes them. The label and combo pointers are
    // kept only so that tests can reach those two without a lookup, and they are valid for as long
    // as the page is.
    TestPage() {
        auto* layout = new QVBoxLayout(this);
        for (int id : {1001, 1002, 1003}) {
            auto* edit = new QLineEdit(this);
            setControlId(edit, id);
            layout->addWidget(edit);
        }
        label = new QLabel(QStringLiteral("Serial No:"), this);
        setControlId(label, 1010);
        layout->addWidget(label);
        combo = new QComboBox(this);
        setControlId(combo, 1020);
        layout->addWidget(combo);
    }
    // Keeps ids in order of arrival, so a test can count the ticks of one timer among those of
    // another.
    void OnTimer(unsigned id) override { fired.push_back(id); }
    void applyLanguage() override { ++languageApplied; }

    QLabel* label;
    QComboBox* combo;
    std::vector<unsigned> fired;
    int languageApplied = 0;
};

TEST(CorvaneDialogControls, ReachedByTheirResourceId) {
    TestPage page;
    ASSERT_NE(page.item(1002), nullptr);
    EXPECT_EQ(TCorvaneDialog::controlId(page.item(1002)), 1002);
    EXPECT_EQ(page.itemAs<QComboBox>(1020), page.combo);
    EXPECT_EQ(page.itemAs<QComboBox>(1001), nullptr);  // wrong kind
    EXPECT_EQ(page.item(4242), nullptr);
    // The last two bytes are one accented letter in UTF-8. Reading the same bytes back shows that
    // the text goes into the control and out again as UTF-8, not byte by byte.
    page.setItemText(1003, "ab\xC3\xA9");
    EXPECT_EQ(page.itemText(1003), "ab\xC3\xA9");
}

// The value goes after the first colon and one space, and whatever stood there is dropped. "Time:
// 10:20" given "5" becomes "Time: 5": the cut is at the first colon, so the one inside the old
// value plays no part. A label without a colon keeps its text.
TEST(CorvaneDialogControls, LabelValueReplacesTheTextAfterTheFirstColon) {
    struct Case {
        const char* before;
        const char* value;
        const char* after;
    } cases[] = {
        {"Serial No:", "123", "Serial No: 123"},
        {"Serial No: 77", "123", "Serial No: 123"},
        {"Time: 10:20", "5", "Time: 5"},
        {"No colon here", "123", "No colon here"},
    };
    TestPage page;
    for (const Case& c : cases) {
        page.label->setText(QString::fromUtf8(c.before));
        page.setLabelValue(page.label, c.value);
        EXPECT_EQ(page.label->text().toStdString(), c.after) << c.before;
    }
}

// An item is added first, and its data then goes to the first item whose text starts with the
// added text, whatever the case. Adding "erase" with 2 therefore finds "Erase All" at index 0 and
// replaces its 1, while the new item at index 1 is left without data. "Sorting" matches only
// itself, so its 3 stays with it.
TEST(CorvaneDialogControls, ComboItemDataGoesToTheFirstItemStartingWithTheText) {
    TestPage page;
    page.addComboItem(page.combo, "Erase All", 1);
    page.addComboItem(page.combo, "erase", 2);  // case-insensitive prefix of item 0
    page.addComboItem(page.combo, "Sorting", 3);
    page.addComboItem(page.combo, "", 9);       // ignored
    page.addComboItem(page.combo, nullptr, 9);  // ignored
    ASSERT_EQ(page.combo->count(), 3);
    EXPECT_EQ(page.combo->itemData(0).toLongLong(), 2);
    EXPECT_FALSE(page.combo->itemData(1).isValid());
    EXPECT_EQ(page.combo->itemData(2).toLongLong(), 3);
    page.combo->setCurrentIndex(2);
    EXPECT_EQ(page.getComboSelText(page.combo), "Sorting");
    EXPECT_EQ(page.getComboItemText(page.combo, 1), "erase");
    // An index past the end gives an empty text.
    EXPECT_EQ(page.getComboItemText(page.combo, 7), "");
    page.clearCombo(page.combo);
    EXPECT_EQ(page.combo->count(), 0);
}

TEST(CorvaneDialogControls, NumbersAndBoundedTexts) {
    TestPage page;
    page.setNumberText(page.item(1001), -42);
    EXPECT_EQ(page.itemText(1001), "-42");
    page.setItemText(1002, "1234");
    EXPECT_EQ(page.getNumberText(page.item(1002)), 1234u);
    // Texts are cut to 259 bytes, never inside a character.
    page.setItemText(1003, std::string(258, 'x') + "\xC3\xA9" + "tail");
    // The 258 letters and the two-byte character make 260 bytes, one more than the limit. Cutting
    // at 259 would leave half the character, so it goes whole and 258 bytes remain.
    EXPECT_EQ(page.getText(page.item(1003)), std::string(258, 'x'));
}

TEST(CorvaneDialogKeyboard, EnterMovesFocusLikeTabAndEscDoesNotClose) {
    TestPage page;
    page.show();
    page.activateWindow();
    // A widget has the keyboard focus only while its window is active, so the focus checks below
    // would fail if the test went on before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    page.item(1001)->setFocus();
    ASSERT_TRUE(processEventsUntil([&] { return page.item(1001)->hasFocus(); }));
    QTest::keyClick(page.item(1001), Qt::Key_Return);
    EXPECT_TRUE(page.item(1002)->hasFocus());
    // The Enter key of the number pad has its own key code and comes with a modifier, so it is
    // tried apart from Return.
    QTest::keyClick(page.item(1002), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(page.item(1003)->hasFocus());
    QTest::keyClick(page.item(1003), Qt::Key_Escape);
    EXPECT_TRUE(page.isVisible());
    // Rejected is also the result a dialog starts with, so this check says something only together
    // with the visibility check above it.
    EXPECT_EQ(page.result(), QDialog::Rejected);  // never ended
    QTest::keyClick(page.item(1003), Qt::Key_A);
    EXPECT_EQ(page.itemText(1003), "a");  // other keys reach the control
}

TEST(CorvaneDialogKeyboard, OtherWindowsOverAPageKeepTheirKeys) {
    TestPage page;
    page.show();
    // The box is a child of the page, so parentage alone cannot tell which keys belong to the
    // page. It is declared after the page and so destroyed first; the other way round, the page
    // would try to delete an object that lives on the stack.
    QDialog box(&page);  // e.g. a message box or a combo box's list
    auto* edit = new QLineEdit(&box);
    box.show();
    box.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_FALSE(box.isVisible());  // Esc closed it as usual
    EXPECT_TRUE(page.isVisible());
}

TEST(CorvaneDialogTimers, TimersAreKeyedById) {
    TestPage page;
    // Both timers run at 1 ms and repeat: the wait below asks for two ticks of the first one.
    page.setTimer(61132, 1);
    page.setTimer(100, 1);
    ASSERT_TRUE(processEventsUntil([&] {
        return std::count(page.fired.begin(), page.fired.end(), 61132u) >= 2 &&
               std::count(page.fired.begin(), page.fired.end(), 100u) >= 1;
    }));
    page.killTimerById(100);
    EXPECT_FALSE(page.isTimerActive(100));
    EXPECT_TRUE(page.isTimerActive(61132));
    // The record starts empty, and three more ticks of the surviving timer give the killed one
    // time to show itself if it still ran.
    page.fired.clear();
    ASSERT_TRUE(processEventsUntil(
        [&] { return std::count(page.fired.begin(), page.fired.end(), 61132u) >= 3; }));
    EXPECT_EQ(std::count(page.fired.begin(), page.fired.end(), 100u), 0);
    // Had the old 1 ms timer stayed alive beside the new one, it would tick many times in the 30
    // ms wait below; the new interval of a minute cannot.
    page.setTimer(61132, 60000);  // same id: re-armed, not doubled
    page.fired.clear();
    QTest::qWait(30);
    EXPECT_TRUE(page.fired.empty());
}

// The call is static and is given no page, so both pages must be found by the class itself, and
// each is refreshed exactly once.
TEST(CorvaneDialogLanguage, RefreshReachesEveryPage) {
    TestPage first;
    TestPage second;
    TCorvaneDialog::applyLanguageToAll();
    EXPECT_EQ(first.languageApplied, 1);
    EXPECT_EQ(second.languageApplied, 1);
}

// What a window shows, as text: every control shown, with its id, place and text; a bar with its
// colour and position; a box that holds more than it shows says so. Controls hidden, or inside a
// hidden one, are left out, as a picture of the window leaves them out.
TEST(WindowTexts, EachControlShownWithItsPlaceAndText) {
    // The window is on the stack and owns the controls created below, so they go with it. Object
    // names serve as the ids in the dump, and geometry is relative to the window.
    QWidget window;
    window.resize(300, 200);
    auto* label = new QLabel(QStringLiteral("Device"), &window);
    label->setObjectName(QStringLiteral("1190"));
    label->setGeometry(10, 5, 60, 20);
    auto* bar = new TTextProgress(&window);
    bar->setObjectName(QStringLiteral("1016"));
    bar->setGeometry(10, 30, 200, 40);
    bar->setRange(0, 200);
    bar->setPos(200);
    bar->setBarColor(0x008000);
    bar->setText(QStringLiteral("UFD recovery is OK\nrestored 6 of 6 files"));
    auto* report = new QPlainTextEdit(&window);
    report->setObjectName(QStringLiteral("1401"));
    report->setGeometry(10, 80, 200, 40);
    // The 18 characters repeated 30 times make 540, far more than a box of 200 by 40 can show,
    // which is what brings out the "(scrolls)" mark.
    report->setPlainText(QString(QStringLiteral("a line that wraps ")).repeated(30));
    auto* hidden = new QGroupBox(QStringLiteral("Hidden"), &window);
    hidden->setObjectName(QStringLiteral("1323"));
    // This label is never hidden itself; it is left out only because the box around it is hidden.
    new QLabel(QStringLiteral("inside the hidden box"), hidden);
    hidden->hide();
    auto* button = new QPushButton(QStringLiteral("Start"), &window);
    button->setObjectName(QStringLiteral("1022"));
    button->setGeometry(220, 5, 60, 24);
    button->setEnabled(false);
    window.show();
    // Lets the pending show and layout events run, so that the dump reads the window in its
    // settled state.
    QApplication::processEvents();

    const std::string texts = ui::windowTexts(window);
    EXPECT_NE(texts.find("QLabel 1190 10,5 60x20: Device\n"), std::string::npos) << texts;
    // The line break in the bar's text is written as a backslash and an n, which keeps each
    // control on one line of the dump.
    EXPECT_NE(texts.find("TTextProgress 1016 10,30 200x40: bar #008000 at 200 of 0-200: UFD recovery is OK\\nrestored 6 "
                         "of 6 files\n"),
              std::string::npos)
        << texts;
    EXPECT_NE(texts.find("QPlainTextEdit 1401 10,80 200x40: (scrolls) a line that wraps"), std::string::npos) << texts;
    EXPECT_NE(texts.find("QPushButton 1022 220,5 60x24: Start (disabled)\n"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("Hidden"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("inside the hidden box"), std::string::npos) << texts;
}

}  // namespace
