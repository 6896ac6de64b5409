/*
 * Checks the controls and dialogs through which a user gives input: a hex-digit edit, file
 * patterns with the folder list they filter, folder dialogs and message boxes. The dialog tests
 * put scripted prompts in place of the real ones; these take over while they exist, hand out
 * queued answers in order and record each question for the checks that follow. The folder list
 * runs against a real temporary directory, so its test waits for the model to load. One test opens
 * real message boxes and presses Enter from a timer.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "ui/folder_dialog.h"
#include "ui/hex_edit.h"
#include "ui/user_prompts.h"
#include "ui_test_util.h"

namespace {

// Letters are raised to capitals and unwanted characters are dropped one at a time, without
// stopping the rest: "fG9 z-F" adds only F, 9 and F. Backspace then takes the last F, and Delete
// at the start takes the A, which leaves "B0.F9".
TEST(HexEdit, TypedCharactersAreFiltered) {
    THexEdit edit;
    edit.show();
    QTest::keyClicks(&edit, "ab0x.");
    EXPECT_EQ(edit.text(), QStringLiteral("AB0."));
    QTest::keyClicks(&edit, "fG9 z-F");
    EXPECT_EQ(edit.text(), QStringLiteral("AB0.F9F"));
    QTest::keyClick(&edit, Qt::Key_Backspace);
    QTest::keyClick(&edit, Qt::Key_Home);
    QTest::keyClick(&edit, Qt::Key_Delete);
    EXPECT_EQ(edit.text(), QStringLiteral("B0.F9"));
}

// A result of 0 means the character is refused. Backspace must come through as itself, or it would
// be refused like any other character that is not a hex digit or a dot.
TEST(HexEdit, CharacterTable) {
    const std::pair<char, char> cases[] = {{'0', '0'}, {'9', '9'}, {'A', 'A'}, {'F', 'F'}, {'a', 'A'},
                                           {'f', 'F'}, {'.', '.'}, {'\b', '\b'}, {'g', 0},   {'G', 0},
                                           {'x', 0},   {' ', 0},   {'-', 0},     {',', 0}};
    for (auto [typed, kept] : cases) {
        EXPECT_EQ(THexEdit::filterChar(typed), kept) << typed;
    }
}

// Case is ignored, a pattern covers the whole name, and a semicolon separates alternatives, with a
// blank after it allowed. "*.*" also takes a name without a dot. An empty pattern matches nothing
// here, but folderFilterShouldShow reads it as no filter and shows the file.
TEST(FilePattern, MatchesAsTheShellDoes) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"image.iso", "*.iso", true},   {"IMAGE.ISO", "*.iso", true},  {"image.iso.txt", "*.iso", false},
        {"iso", "*.iso", false},        {"a.bin", "*.iso;*.bin", true}, {"a.bin", "*.iso; *.bin", true},
        {"noext", "*.*", true},         {"ab.cfg", "a?.cfg", true},     {"abc.cfg", "a?.cfg", false},
        {"x", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::matchesFilePattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
    }
    EXPECT_TRUE(ui::folderFilterShouldShow(true, "folder", "*.iso"));
    EXPECT_FALSE(ui::folderFilterShouldShow(false, "notes.txt", "*.iso"));
    EXPECT_TRUE(ui::folderFilterShouldShow(false, "notes.txt", ""));
}

TEST(FolderFilterProxy, ListsEveryFolderAndOnlyMatchingFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    // A folder named like a file that the filter rejects, so it can be in the list only because it
    // is a folder.
    root.mkdir(QStringLiteral("sub.txt"));
    for (const char* name : {"disk.iso", "DISK2.ISO", "readme.txt"}) {
        QFile file(root.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QFileSystemModel model;
    // The model reads directories in the background, so the spy is connected before the path is
    // set; otherwise the signal could come before anyone listens.
    QSignalSpy loaded(&model, &QFileSystemModel::directoryLoaded);
    const QModelIndex rootIndex = model.setRootPath(dir.path());
    ASSERT_TRUE(loaded.wait(5000) || model.rowCount(rootIndex) == 4);
    // One folder and three files make four rows. The proxy is looked at only when they are all
    // there.
    ASSERT_TRUE(processEventsUntil([&] { return model.rowCount(rootIndex) == 4; }));
    ui::TFolderFilterProxy proxy("*.iso");
    proxy.setSourceModel(&model);
    // This index is valid only because the filter lets folders through: a proxy has no index for a
    // row it rejects or for one below it.
    const QModelIndex proxyRoot = proxy.mapFromSource(rootIndex);
    QStringList shown;
    for (int row = 0; row < proxy.rowCount(proxyRoot); ++row) {
        shown << proxy.index(row, 0, proxyRoot).data().toString();
    }
    // Sorting makes the check independent of the order the model lists in. Capitals sort before
    // small letters, so "DISK2.ISO" comes ahead of "disk.iso".
    shown.sort();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("DISK2.ISO"), QStringLiteral("disk.iso"),
                                  QStringLiteral("sub.txt")}));
}

TEST(FolderDialog, AnswersComeFromThePrompts) {
    // Declared first, so the prompts are in place before a dialog asks and outlive the dialogs.
    // The answers are used up in the order given here.
    ui::TScriptedPrompts prompts;
    prompts.answerPicker({ui::kIdOk, "/data/images"});
    prompts.answerPicker({ui::kIdCancel, ""});
    prompts.answerPicker({ui::kIdFailed, ""});

    TFolderDialog chosen("Select Log file path", "/var/log", nullptr,
                         ui::kBifReturnOnlyFsDirs | ui::kBifEditBox | ui::kBifNewDialogStyle);
    EXPECT_EQ(chosen.DoModal(), ui::kIdOk);
    EXPECT_EQ(chosen.getFolderPath(), "/data/images");

    // With a null starting folder the question carries an empty text, as questions[1] shows below.
    TFolderDialog cancelled("Pick", nullptr, nullptr, 0);
    EXPECT_EQ(cancelled.DoModal(), ui::kIdCancel);
    EXPECT_EQ(cancelled.getFolderPath(), "");

    TFilteredFolderDialog filtered("Select ISO file", "/iso", nullptr, 0x4051);
    filtered.setFilter("*.iso");
    EXPECT_EQ(filtered.DoModal(), ui::kIdFailed);  // an item without a file-system path

    const auto questions = prompts.questions();
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions[0].caption, "Select Log file path");
    EXPECT_EQ(questions[0].text, "/var/log");
    EXPECT_EQ(questions[0].pattern, "");
    EXPECT_EQ(questions[1].text, "");
    // The style bits reach the prompt unchanged.
    EXPECT_EQ(questions[2].style, 0x4051u);
    EXPECT_EQ(questions[2].pattern, "*.iso");
}

TEST(UserPrompts, ScriptedMessagesAndTheirDefaults) {
    // The address is kept to show that the scripted prompts replace the current ones only for the
    // length of the block and that the same object is back afterwards.
    ui::IUserPrompts* before = &ui::userPrompts();
    {
        ui::TScriptedPrompts prompts;
        EXPECT_EQ(&ui::userPrompts(), &prompts);
        prompts.answerMessage(ui::kIdYes);
        EXPECT_EQ(ui::userPrompts().messageBox("Pressline", "Setup file has been modified", ui::kMbYesNoCancel),
                  ui::kIdYes);
        // With no answer queued: what Esc would give.
        EXPECT_EQ(ui::userPrompts().messageBox("c", "t", ui::kMbYesNo), ui::kIdNo);
        // A box with nothing but OK has no refusing button, so OK is the answer without a queue; a
        // Yes/No box falls back to No.
        EXPECT_EQ(ui::userPrompts().messageBox("c", "t", ui::kMbOk | ui::kMbIconError), ui::kIdOk);
        ASSERT_EQ(prompts.questions().size(), 3u);
        EXPECT_EQ(prompts.questions()[0].text, "Setup file has been modified");
        EXPECT_EQ(prompts.questions()[2].style, ui::kMbOk | ui::kMbIconError);
    }
    EXPECT_EQ(&ui::userPrompts(), before);
}

// Enter answers the default button: the first, or the second when the box is asked for it (a
// question whose Yes gives something up).
TEST(UserPrompts, EnterAnswersTheDefaultButton) {
    const std::pair<unsigned, int> cases[] = {{ui::kMbYesNo, ui::kIdYes},
                                              {ui::kMbYesNo | ui::kMbDefButton2, ui::kIdNo},
                                              {ui::kMbYesNoCancel | ui::kMbDefButton2, ui::kIdNo},
                                              {ui::kMbOkCancel | ui::kMbDefButton2, ui::kIdCancel}};
    for (const auto& [style, expected] : cases) {
        SCOPED_TRACE(style);
        // messageBox returns only when the box is answered, so the key has to come from inside the
        // box's own event loop. The timer keeps ticking there and presses it.
        QTimer press;
        QObject::connect(&press, &QTimer::timeout, [&] {
            // Until the box is up there is no modal widget, and the tick does nothing but wait for
            // the next one.
            if (QWidget* box = QApplication::activeModalWidget()) {
                // Stopped before the key goes out, so that no later tick sends a second Enter.
                press.stop();
                QTest::keyClick(box, Qt::Key_Return);
            }
        });
        press.start(10);
        ui::TQtUserPrompts prompts;
        EXPECT_EQ(prompts.messageBox("c", "t", style), expected);
    }
}

}  // namespace
