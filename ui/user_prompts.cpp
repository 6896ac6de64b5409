/*
 * Answers message boxes and file pickers through one replaceable object. userPrompts() gives the
 * installed object or falls back to the Qt one, and installMessageBoxHandler brings message boxes
 * raised on other threads to it on the GUI thread. The scripted and unattended variants install
 * themselves when constructed and put the previous object back when destroyed, so nested ones must
 * go in reverse order of creation.
 */
#include "ui/user_prompts.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "base/message_box.h"
#include "base/system_logger.h"
#include "ui/folder_dialog.h"
#include "ui/gui_thread.h"

namespace ui {

namespace {

TQtUserPrompts qtPrompts;
// Null stands for qtPrompts. The atomic protects just the pointer: whoever installs an object must
// keep it alive until no call is still running in it.
std::atomic<IUserPrompts*> current{nullptr};

QString fromText(const std::string& text) { return QString::fromUtf8(text.c_str()); }

// Reads the selection from a dialog that has finished but still exists. A choice that is not a
// local file answers kIdFailed with an empty path, so callers can tell it from a cancel.
PickerChoice choiceFrom(const QFileDialog& dialog, int code) {
    PickerChoice choice;
    if (code != QDialog::Accepted || dialog.selectedUrls().isEmpty()) {
        return choice;  // kIdCancel
    }
    const QUrl url = dialog.selectedUrls().first();
    if (!url.isLocalFile()) {
        choice.result = kIdFailed;
        return choice;
    }
    choice.result = kIdOk;
    choice.path = QDir::toNativeSeparators(url.toLocalFile()).toStdString();
    return choice;
}

}  // namespace

IUserPrompts& userPrompts() {
    IUserPrompts* prompts = current.load();
    return prompts != nullptr ? *prompts : qtPrompts;
}

IUserPrompts* setUserPrompts(IUserPrompts* prompts) {
    IUserPrompts* previous = current.exchange(prompts);
    return previous;
}

void installMessageBoxHandler() {
    setMessageBoxHandler([](const char* caption, const char* text, unsigned style) {
        const std::string captionText = caption != nullptr ? caption : "";
        const std::string bodyText = text != nullptr ? text : "";
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            return defaultMessageBoxAnswer(style);
        }
        // On the GUI thread the box must be asked directly: a blocking queued call to the thread's
        // own event loop would wait for itself forever.
        if (isGuiThread()) {
            return userPrompts().messageBox(captionText, bodyText, style);
        }
        // This default stands if the call cannot be delivered. Capturing by reference holds
        // because this thread waits until the lambda has run; userPrompts() is read on the GUI
        // thread at that moment.
        int answer = defaultMessageBoxAnswer(style);
        QMetaObject::invokeMethod(
            app, [&] { answer = userPrompts().messageBox(captionText, bodyText, style); },
            Qt::BlockingQueuedConnection);
        return answer;
    });
}

int TQtUserPrompts::messageBox(const std::string& caption, const std::string& text,
                               unsigned style) {
    CORVANE_CHECK_GUI_THREAD();
    QMessageBox box;
    box.setWindowTitle(fromText(caption));
    box.setText(fromText(text));
    // The values overlap bitwise (kMbIconWarning contains the bits of kMbIconError and
    // kMbIconQuestion), so masked fields are compared whole. Style 0x134 splits into icon 0x30,
    // buttons 0x4 and 0x100: a warning with Yes and No, where No is the default button.
    switch (style & kMbIconMask) {
    case kMbIconError: box.setIcon(QMessageBox::Critical); break;
    case kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
    case kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
    case kMbIconInformation: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    switch (style & kMbButtonMask) {
    case kMbOkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        if (style & kMbDefButton2) box.setDefaultButton(QMessageBox::Cancel);
        break;
    case kMbYesNoCancel:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (style & kMbDefButton2) box.setDefaultButton(QMessageBox::No);
        break;
    case kMbYesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        if (style & kMbDefButton2) box.setDefaultButton(QMessageBox::No);
        break;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Cancel: return kIdCancel;
    case QMessageBox::Ok: return kIdOk;
    default:
        // Closed by the window frame: what Esc answers for that button set.
        return (style & kMbButtonMask) == kMbYesNo ? kIdNo
               : (style & kMbButtonMask) == kMbOk  ? kIdOk
                                                   : kIdCancel;
    }
}

PickerChoice TQtUserPrompts::chooseFolder(const FolderRequest& request) {
    CORVANE_CHECK_GUI_THREAD();
    QFileDialog dialog(request.parent, fromText(request.title), fromText(request.initialFolder));
    // The Qt dialog, not the desktop's: the file filter below is a proxy model.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // The one flag read here. With it the user picks an existing file, so the path answered is a
    // file and not a folder. The proxy has the dialog as parent and is deleted with it.
    if ((request.flags & kBifBrowseIncludeFiles) != 0) {
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setProxyModel(new TFolderFilterProxy(request.pattern, &dialog));
    } else {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    }
    return choiceFrom(dialog, dialog.exec());
}

PickerChoice TQtUserPrompts::chooseFile(const FileRequest& request) {
    CORVANE_CHECK_GUI_THREAD();
    QFileDialog dialog(request.parent, fromText(request.title), fromText(request.initialPath));
    if (!request.filter.empty()) {
        dialog.setNameFilter(fromText(request.filter));
    }
    // AnyFile lets a save name a file that does not exist yet; opening insists on an existing one.
    if (request.save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    return choiceFrom(dialog, dialog.exec());
}

// previous_ is declared last, so lock_ and the queues are already built when the object becomes
// reachable, and the destructor takes it out before they are destroyed. Keep that order.
TScriptedPrompts::TScriptedPrompts() : previous_(setUserPrompts(this)) {}

TScriptedPrompts::~TScriptedPrompts() { setUserPrompts(previous_); }

void TScriptedPrompts::answerMessage(int answer) {
    std::lock_guard<std::mutex> guard(lock_);
    messageAnswers_.push_back(answer);
}

void TScriptedPrompts::answerPicker(PickerChoice choice) {
    std::lock_guard<std::mutex> guard(lock_);
    pickerAnswers_.push_back(std::move(choice));
}

// Answers a copy, so a test can read it while further questions are being recorded.
std::vector<TScriptedPrompts::Question> TScriptedPrompts::questions() const {
    std::lock_guard<std::mutex> guard(lock_);
    return questions_;
}

// Records the question before answering, so it shows up even when no answer was queued. A queued
// answer is given as it stands, without checking that the box has such a button.
int TScriptedPrompts::messageBox(const std::string& caption, const std::string& text,
                                 unsigned style) {
    std::lock_guard<std::mutex> guard(lock_);
    questions_.push_back({Question::Message, caption, text, style, {}});
    if (messageAnswers_.empty()) {
        switch (style & kMbButtonMask) {
        case kMbOk: return kIdOk;
        case kMbYesNo: return kIdNo;
        default: return kIdCancel;
        }
    }
    int answer = messageAnswers_.front();
    messageAnswers_.pop_front();
    return answer;
}

// Folder and file pickers draw from the same queue, so answers must be queued in the order the
// pickers will be asked.
PickerChoice TScriptedPrompts::chooseFolder(const FolderRequest& request) {
    std::lock_guard<std::mutex> guard(lock_);
    questions_.push_back(
        {Question::Folder, request.title, request.initialFolder, request.flags, request.pattern});
    if (pickerAnswers_.empty()) {
        return {};
    }
    PickerChoice choice = pickerAnswers_.front();
    pickerAnswers_.pop_front();
    return choice;
}

// The recorded style holds the save flag here: 1 for save, 0 for open.
PickerChoice TScriptedPrompts::chooseFile(const FileRequest& request) {
    std::lock_guard<std::mutex> guard(lock_);
    questions_.push_back({Question::File, request.title, request.initialPath,
                          request.save ? 1u : 0u, request.filter});
    if (pickerAnswers_.empty()) {
        return {};
    }
    PickerChoice choice = pickerAnswers_.front();
    pickerAnswers_.pop_front();
    return choice;
}

namespace {

void sayUnattended(const std::string& what) {
    const std::string line = "unattended run: " + what;
    std::fprintf(stderr, "%s\n", line.c_str());
    TSystemLogger::instance().log(1, "TUnattendedPrompts", 0, line.c_str());
}

std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// A box's lines as sentences on one line: a line that ends without its own stop gets one, so
// "Found the different hub\nReset port mapping?" reads "Found the different hub. Reset port mapping?".
std::string sentences(const std::string& text) {
    std::string joined, line;
    auto take = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty()) return;
        if (!joined.empty()) {
            // A stop is added only once another line follows, so the last line keeps its own
            // ending. "Saved\r\n\nGo on?" becomes "Saved. Go on?": both \n find an empty line and
            // add nothing.
            if (std::string_view(".?!:;,").find(joined.back()) == std::string_view::npos) joined += '.';
            joined += ' ';
        }
        joined += line;
        line.clear();
    };
    for (char c : text) {
        if (c == '\n' || c == '\r') take();
        else line += c;
    }
    // The last line may have no break after it and would be lost without this call.
    take();
    return joined;
}

const char* answerName(int answer) {
    switch (answer) {
    case kIdYes: return "Yes";
    case kIdNo: return "No";
    case kIdCancel: return "Cancel";
    default: return "OK";
    }
}

}  // namespace

TUnattendedPrompts::TUnattendedPrompts() : previous_(setUserPrompts(this)) {}

TUnattendedPrompts::~TUnattendedPrompts() { setUserPrompts(previous_); }

int TUnattendedPrompts::messageBox(const std::string& caption, const std::string& text, unsigned style) {
    const int answer = defaultMessageBoxAnswer(style);
    // A question with a choice says how to make it oneself; a notice only says it was seen.
    const bool choice = (style & kMbButtonMask) != kMbOk;
    // With caption "Hub", text "Remove it?\nNow" and the answer kIdNo, this says "Hub: Remove it?
    // Now" answered No, followed by the hint.
    sayUnattended("\"" + oneLine(caption) + ": " + sentences(text) + "\" answered " + answerName(answer) +
                  (choice ? ", the safe answer (to answer it yourself, run the program in a window without --quit)" : ""));
    return answer;
}

// The empty braces give PickerChoice's defaults, kIdCancel and no path, the same as when a user
// cancels the Qt dialog.
PickerChoice TUnattendedPrompts::chooseFolder(const FolderRequest& request) {
    sayUnattended("folder choice \"" + oneLine(request.title) + "\" cancelled");
    return {};
}

PickerChoice TUnattendedPrompts::chooseFile(const FileRequest& request) {
    sayUnattended("file choice \"" + oneLine(request.title) + "\" cancelled");
    return {};
}

}  // namespace ui
