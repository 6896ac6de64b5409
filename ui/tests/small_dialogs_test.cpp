/*
 * Fills, shows and ends the small dialogs and the message boxes, then compares their getters and
 * child controls, found by control number, with fixed texts. A modal case arranges what will end
 * the dialog before it calls exec, because exec does not return earlier, and a TModalBound fails
 * the test and ends the wait if that does not happen. The splash runs its steps on a loader thread
 * and one message box is asked for by a worker, so results are shared through a lock or an atomic,
 * or read after the thread has finished.
 */
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/window_messages.h"
#include "base/message_box.h"
#include "ui/corvane_version.h"
#include "ui/dialog_about.h"
#include "ui/dialog_loading.h"
#include "ui/dialog_password.h"
#include "ui/dialog_pcb_info.h"
#include "ui/gui_message_target.h"
#include "ui/picture.h"
#include "ui/user_prompts.h"
#include "ui_test_util.h"

namespace {

// qobject_cast answers null for a null pointer as well as for another type. A control that is not
// there and one that is neither label nor line edit therefore both give the marker text, which
// carries the id into the failure message.
QString textOf(QWidget* dialog, int id) {
    QWidget* control = dialog->findChild<QWidget*>(QString::number(id));
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
    return QStringLiteral("<no control %1>").arg(id);
}

TEST(DetailInfo, SettersKeepTheirTextForms) {
    TDialogPcbInfo info;
    // The id becomes lower-case hex without a prefix.
    info.setControllerId(0x2321ABu);
    EXPECT_EQ(info.controllerIdText(), "2321ab");
    info.setCeCount(4);
    EXPECT_EQ(info.ceCountText(), "4");
    info.setAccessMode(1);
    EXPECT_EQ(info.accessModeText(), "Word Mode");
    info.setAccessMode(7);  // unknown: the text stays
    EXPECT_EQ(info.accessModeText(), "Word Mode");
    info.setAccessMode(0);
    EXPECT_EQ(info.accessModeText(), "Byte Mode");
}

TEST(DetailInfo, FlashIdsGiveEightLines) {
    TDialogPcbInfo info;
    std::vector<std::uint8_t> ids(8 * 3);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    info.setFlashIdList(ids, 3);
    ASSERT_EQ(info.flashIdLines().size(), 8u);
    EXPECT_EQ(info.flashIdLines()[0], "ID00: A0-A1-A2\n");
    EXPECT_EQ(info.flashIdLines()[7], "ID07: B5-B6-B7\n");
    // Too few bytes: the chips get what is there, nothing is read beyond the data.
    info.setFlashIdList(std::span<const std::uint8_t>(ids.data(), 4), 3);
    ASSERT_EQ(info.flashIdLines().size(), 8u);
    EXPECT_EQ(info.flashIdLines()[0], "ID00: A0-A1-A2\n");
    // Four bytes at three per chip: the first line takes A0 to A2, the second the single A3 that
    // is left, and the third keeps its label with nothing after it.
    EXPECT_EQ(info.flashIdLines()[1], "ID01: A3\n");
    EXPECT_EQ(info.flashIdLines()[2], "ID02: \n");
}

TEST(DetailInfo, ShowingFillsTheControlsAndSizesByTheTable) {
    TDialogPcbInfo info;
    info.setFlashId("98DE9493");
    info.setPartNo("TH58TFT0");
    info.setControllerId(0x2321);
    info.setControllerPartNo("CV2321");
    info.setAccessMode(0);
    info.setCeCount(2);
    info.setPath("sim:slot01");
    std::vector<std::uint8_t> ids(16, 0x98);
    info.setFlashIdList(ids, 2);
    info.show();
    // Control ids with their expected texts: first the values set above, then the fixed captions.
    const std::pair<int, const char*> expected[] = {
        {1089, "98DE9493"}, {1175, "TH58TFT0"}, {1092, "2321"},   {1178, "CV2321"},
        {1096, "Byte Mode"}, {1180, "2"},       {1181, "sim:slot01"}, {1176, "Flash"},
        {1003, "Part No"},  {1013, "Part No"},  {1177, "Controller"}, {1179, "Channel Mode"},
        {1018, "Amount"},   {1020, "Path"}};
    for (auto [id, text] : expected) {
        EXPECT_EQ(textOf(&info, id), QString::fromUtf8(text)) << id;
    }
    auto* list = info.findChild<QListWidget*>(QStringLiteral("1182"));
    ASSERT_EQ(list->count(), 8);
    // The kept line ends in a newline, the list entry does not.
    EXPECT_EQ(list->item(3)->text(), QStringLiteral("ID03: 98-98"));
    auto* table = info.findChild<QTreeWidget*>(QStringLiteral("1335"));
    EXPECT_FALSE(table->isVisible());
    // No info items are set yet, so the table stays hidden and the dialog has its low form.
    EXPECT_EQ(info.size(), QSize(668, 350));
    info.hide();

    // Set while the dialog is hidden; after the next show the table is visible and the dialog is
    // 506 - 350 = 156 pixels higher at the same width.
    info.setInfoItems({{"Firmware", "1.02"}, {"Capacity", "7.5 GB"}});
    info.show();
    EXPECT_TRUE(table->isVisible());
    // Stops the test on a wrong count, since topLevelItem answers null for an index beyond the
    // end.
    ASSERT_EQ(table->topLevelItemCount(), 2);
    EXPECT_EQ(table->topLevelItem(1)->text(0), QStringLiteral("Capacity"));
    EXPECT_EQ(table->topLevelItem(1)->text(1), QStringLiteral("7.5 GB"));
    EXPECT_EQ(table->headerItem()->text(0), QStringLiteral("Item"));
    EXPECT_EQ(table->columnWidth(0), 120);
    EXPECT_EQ(info.size(), QSize(668, 506));
}

// Runs the password prompt modally; `typed` is entered and OK or Cancel pressed.
int runPassword(TDialogPassword& dialog, const QString& typed, bool ok) {
    // The zero timer fires only once the event loop inside exec runs, so the input meets a dialog
    // that is already up. The captured references stay valid because exec keeps this function from
    // returning.
    QTimer::singleShot(0, &dialog, [&] {
        auto* edit = dialog.findChild<QLineEdit*>(QString::number(TDialogPassword::kEditId));
        bool ascii = true;
        // A single character of 0x80 or above sends the whole text through insert.
        for (QChar c : typed) ascii = ascii && c.unicode() < 0x80;
        if (ascii) {
            QTest::keyClicks(edit, typed);
        } else {
            edit->insert(typed);  // the key simulation knows ASCII keys only
        }
        const int button = ok ? TDialogPassword::kOkId : TDialogPassword::kCancelId;
        QTest::mouseClick(dialog.findChild<QPushButton*>(QString::number(button)), Qt::LeftButton);
    });
    // Shown again first: a hidden dialog's reject would not end exec.
    TModalBound bound([&] {
        dialog.show();
        dialog.reject();
    });
    // The bound is destroyed on return and its timer with it, so it cannot fire into a later run.
    return dialog.exec();
}

TEST(PasswordDialog, CheckModeAsksTheChecker) {
    std::vector<std::string> checked;
    TDialogPassword dialog;
    dialog.setMode(TDialogPassword::kModeCheck);
    dialog.setChecker([&](const std::string& typed) {
        checked.push_back(typed);
        return typed == "s3cret";
    });

    // The dialog's result only tells which button was pressed. A wrong password with OK is still
    // Accepted; the checker's verdict is in isPasswordAccepted.
    EXPECT_EQ(runPassword(dialog, QStringLiteral("wrong"), true), QDialog::Accepted);
    EXPECT_FALSE(dialog.isPasswordAccepted());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Check Password"));
    EXPECT_EQ(textOf(&dialog, TDialogPassword::kLabelId), QStringLiteral("Password"));

    // The prompt is kept between uses: the field starts empty again.
    EXPECT_EQ(runPassword(dialog, QStringLiteral("s3cret"), true), QDialog::Accepted);
    EXPECT_TRUE(dialog.isPasswordAccepted());
    EXPECT_EQ(dialog.getPassword(), "s3cret");

    EXPECT_EQ(runPassword(dialog, QStringLiteral("s3cret"), false), QDialog::Rejected);
    // Cancel clears the verdict of the run before, although the password text stays.
    EXPECT_FALSE(dialog.isPasswordAccepted());
    EXPECT_EQ(dialog.getPassword(), "s3cret");  // Cancel leaves the entered text as it was
    // Three runs but two entries: Cancel does not ask the checker. Text left over from the first
    // run would have made the second entry "wrongs3cret".
    EXPECT_EQ(checked, (std::vector<std::string>{"wrong", "s3cret"}));
}

TEST(PasswordDialog, ChangeModeKeepsTheNewText) {
    TDialogPassword dialog;
    dialog.setMode(TDialogPassword::kModeChange);
    bool asked = false;
    // The assignment is also the answer: a call would set the flag and accept the password, and
    // both are checked to be false below.
    dialog.setChecker([&](const std::string&) { return asked = true; });
    // C3 A9 is one character in UTF-8. It takes the insert path of runPassword, and getPassword
    // answers the same bytes.
    EXPECT_EQ(runPassword(dialog, QString::fromUtf8("n\xC3\xA9w"), true), QDialog::Accepted);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Change Password"));
    EXPECT_EQ(dialog.getPassword(), "n\xC3\xA9w");
    EXPECT_FALSE(dialog.isPasswordAccepted());
    EXPECT_FALSE(asked);
    auto* edit = dialog.findChild<QLineEdit*>(QString::number(TDialogPassword::kEditId));
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
}

TEST(AboutDialog, ShowsTheBuildsNameAndVersion) {
    TDialogAbout about;
    about.show();
    // The getters answer the bare texts; the labels and the window title put them into a phrase,
    // the product name in square brackets.
    EXPECT_EQ(about.productName(), CORVANE_PRODUCT_NAME_TEXT);
    EXPECT_EQ(about.productVersion(), CORVANE_VERSION_TEXT);
    EXPECT_EQ(textOf(&about, TDialogAbout::kProductId),
              QStringLiteral("Product: [%1]").arg(QStringLiteral(CORVANE_PRODUCT_NAME_TEXT)));
    EXPECT_EQ(textOf(&about, TDialogAbout::kVersionId),
              QStringLiteral("Version: %1").arg(QStringLiteral(CORVANE_VERSION_TEXT)));
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About: %1").arg(QStringLiteral(CORVANE_PRODUCT_NAME_TEXT)));
    EXPECT_FALSE(textOf(&about, TDialogAbout::kCompanyId).isEmpty());
}

TEST(SplashDialog, LoaderRunsTheStepsAndTheAnnouncementEndsTheSplash) {
    std::vector<std::string> steps;
    std::mutex stepsLock;
    // Makes a step that appends its name to the list. The steps run on the loader thread, hence
    // the lock; name is kept as a pointer, which holds for the string literals passed here.
    auto record = [&](const char* name) {
        return [&, name] {
            std::lock_guard<std::mutex> guard(stepsLock);
            steps.push_back(name);
        };
    };
    // Held by pointer so that the reset at the end can destroy it while mainWindow still exists;
    // left to the scope, mainWindow would go first.
    auto splash = std::make_unique<TDialogLoading>();
    int announcements = 0;
    // Plays the main window: on the announcement it accepts the splash, and that ends exec with
    // Accepted.
    TGuiMessageTarget mainWindow([&](unsigned message, std::uintptr_t, std::intptr_t) {
        if (message == WM_BRIDGE_ANNOUNCE) {
            ++announcements;
            splash->accept();
        }
        return std::intptr_t{0};
    });
    splash->setNotifyWindow(mainWindow.target());
    // The third step throws. "image folder" is recorded all the same and the announcement still
    // comes, so a failing step holds up neither.
    splash->setLoaderSteps({record("hubs"), record("port map"),
                            [] { throw std::runtime_error("bridge program missing"); },
                            record("image folder")});
    TModalBound bound([&] {
        splash->show();
        splash->reject();
    });
    EXPECT_EQ(splash->exec(), QDialog::Accepted);
    EXPECT_EQ(announcements, 1);
    EXPECT_TRUE(splash->picture()->isAnimated());
    EXPECT_TRUE(splash->picture()->isRunning());
    // After this the loader adds nothing more, so the list can be read without the lock.
    splash->waitLoader();
    EXPECT_EQ(steps, (std::vector<std::string>{"hubs", "port map", "image folder"}));
    splash.reset();  // stops the animation and has joined the loader
}

// Showing a window can deliver queued events, so the announcement may end the splash while
// exec is still showing it: exec must return then instead of waiting for a loop nobody ends.
class TEndOnShow : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            static_cast<QDialog*>(watched)->accept();
        }
        // False lets the show event go on to the dialog, so it is shown as usual.
        return false;
    }
};

TEST(SplashDialog, EndedWhileBeingShownExecReturns) {
    TDialogLoading splash;
    TEndOnShow endOnShow;
    splash.installEventFilter(&endOnShow);
    TModalBound bound([&] {
        // Removed first, since the new show would otherwise accept the dialog again before reject
        // is reached.
        splash.removeEventFilter(&endOnShow);
        splash.show();
        splash.reject();
    });
    EXPECT_EQ(splash.exec(), QDialog::Accepted);
    EXPECT_FALSE(splash.isVisible());
    splash.waitLoader();
}

TEST(SplashDialog, WithoutANotifyWindowTheLoaderStillEnds) {
    std::atomic<int> ran{0};
    TDialogLoading splash;
    // The empty functions in the middle must not keep the last step from running: two of the four
    // entries count.
    splash.setLoaderSteps({[&] { ++ran; }, {}, {}, [&] { ++ran; }});
    splash.show();
    splash.waitLoader();
    EXPECT_EQ(ran.load(), 2);
}

TEST(MessageBoxes, TheProgramsBoxesReachThePrompts) {
    ui::installMessageBoxHandler();
    ui::TScriptedPrompts prompts;
    // The answer is laid down before the question, because askYesNo returns only with an answer.
    prompts.answerMessage(IDYES);
    EXPECT_EQ(askYesNo("Pressline", "Save?"), IDYES);
    // A box asked for by a worker is answered on the GUI thread while the worker waits.
    prompts.answerMessage(IDNO);
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = askYesNoCancel("Pressline", "Again?"); });
    // The worker waits for the GUI thread, so events have to run here before the join; joining
    // first would leave both waiting. 0 stands for no answer yet, as IDNO is not 0.
    ASSERT_TRUE(processEventsUntil([&] { return answer.load() != 0; }));
    worker.join();
    EXPECT_EQ(answer.load(), IDNO);
    ASSERT_EQ(prompts.questions().size(), 2u);
    // The mask keeps only the bits of the style that choose the buttons.
    EXPECT_EQ(prompts.questions()[1].style & MB_TYPEMASK, MB_YESNOCANCEL);
    // The handler was installed for the whole process, so it is taken out again for the tests that
    // follow.
    setMessageBoxHandler({});
}

}  // namespace
