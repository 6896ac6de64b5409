/*
 * Checks that each message box call goes to one replaceable handler with its caption, text and
 * style and returns the handler's answer. With an empty handler set, a default answers without a
 * window: No, Cancel or OK, depending on the kind of box. The handler is one setting shared by the
 * tests, so a test that sets it has to clear it again.
 */
#include "base/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Shown {
    std::string caption;
    std::string text;
    unsigned style;
};

class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        setMessageBoxHandler([this](const char* caption, const char* text, unsigned style) {
            shown.push_back({caption, text, style});
            return answer;
        });
    }
    // The handler holds this fixture's address, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { setMessageBoxHandler({}); }

    std::vector<Shown> shown;
    int answer = IDYES;
};

TEST_F(MessageBoxTest, EachBoxSendsItsStyleAndReturnsTheAnswer) {
    struct Case {
        // A function pointer carries no default arguments, so the functions with an optional icon
        // are wrapped in lambdas; the others fit directly.
        int (*show)(const char*, const char*);
        unsigned style;
    } const cases[] = {
        {[](const char* c, const char* t) { return askYesNo(c, t); }, MB_YESNO},
        {[](const char* c, const char* t) { return askYesNo(c, t, MB_ICONQUESTION); },
         MB_YESNO | MB_ICONQUESTION},
        {[](const char* c, const char* t) { return askYesNoCancel(c, t, MB_ICONWARNING); },
         MB_YESNOCANCEL | MB_ICONWARNING},
        {showInformation, MB_ICONINFORMATION},
        {showError, MB_ICONERROR},
        {showMessage, MB_OK},
    };
    for (const auto& c : cases) {
        shown.clear();
        answer = static_cast<int>(c.style) + 100;  // distinct per row
        EXPECT_EQ(c.show("Pressline", "Setup file has been modified"), answer);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Pressline");
        EXPECT_EQ(shown[0].text, "Setup file has been modified");
        EXPECT_EQ(shown[0].style, c.style);
    }
}

TEST_F(MessageBoxTest, NullTextsReachTheHandlerEmpty) {
    // The handler builds a std::string from each pointer, which null does not allow, so null has
    // to be replaced before the handler is called.
    showError(nullptr, nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "");
    EXPECT_EQ(shown[0].text, "");
}

TEST(DefaultMessageBox, AnswersTheSafeChoiceWithoutAWindow) {
    setMessageBoxHandler({});
    EXPECT_EQ(askYesNo("c", "overwrite?"), IDNO);
    EXPECT_EQ(askYesNoCancel("c", "save?"), IDCANCEL);
    EXPECT_EQ(showMessage("c", "done"), IDOK);
    EXPECT_EQ(showError("c", "failed"), IDOK);
    EXPECT_EQ(showInformation("c", "info"), IDOK);
}

TEST(DefaultMessageBox, SetReturnsThePreviousHandler) {
    auto first = [](const char*, const char*, unsigned) { return 42; };
    setMessageBoxHandler(first);
    MessageBoxHandler previous = setMessageBoxHandler({});
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous("", "", 0), 42);
    EXPECT_EQ(showMessage("c", "t"), IDOK);
}

}  // namespace
