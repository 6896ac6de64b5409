#pragma once
// Message boxes and file and folder pickers go through one small interface, so that tests answer
// them (TScriptedPrompts) and never block. The process has one current prompts object: the Qt
// one unless a test or a program installs another.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class QWidget;

namespace ui {

// Answers of a message box and of a picker, with the numbers the callers compare against.
enum DialogResult : int {
    kIdFailed = -1,  // a picker's choice that is not a file-system path
    kIdOk = 1,
    kIdCancel = 2,
    kIdYes = 6,
    kIdNo = 7,
};

// Message-box style: one button set, optionally one icon.
enum MessageStyle : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbYesNoCancel = 0x3,
    kMbYesNo = 0x4,
    kMbButtonMask = 0xF,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbIconMask = 0xF0,
    kMbDefButton2 = 0x100,  // No (Cancel for OK/Cancel) is what Enter answers
};

// Folder-picker options.
enum BrowseFlags : unsigned {
    kBifReturnOnlyFsDirs = 0x0001,
    kBifStatusText = 0x0004,
    kBifEditBox = 0x0010,
    kBifNewDialogStyle = 0x0040,
    kBifBrowseIncludeFiles = 0x4000,
};

struct FolderRequest {
    QWidget* parent = nullptr;
    std::string title;
    std::string initialFolder;  // empty: the picker's own start
    unsigned flags = kBifReturnOnlyFsDirs | kBifNewDialogStyle;
    std::string pattern;        // with kBifBrowseIncludeFiles: the files listed, e.g. "*.iso"
};

struct PickerChoice {
    int result = kIdCancel;  // kIdOk, kIdCancel or kIdFailed
    std::string path;        // with kIdOk
};

struct FileRequest {
    QWidget* parent = nullptr;
    std::string title;
    std::string initialPath;
    std::string filter;  // Qt name filters, e.g. "Configuration (*.cfg)"; empty: all files
    bool save = false;
};

class IUserPrompts {
public:
    virtual ~IUserPrompts() = default;
    // Without owner window; returns kIdOk, kIdCancel, kIdYes or kIdNo.
    virtual int messageBox(const std::string& caption, const std::string& text, unsigned style) = 0;
    virtual PickerChoice chooseFolder(const FolderRequest& request) = 0;
    virtual PickerChoice chooseFile(const FileRequest& request) = 0;
};

// The current prompts object (the Qt one unless another was installed).
IUserPrompts& userPrompts();
// Installs `prompts` (not owned; null restores the Qt one); answers the previous one.
IUserPrompts* setUserPrompts(IUserPrompts* prompts);

// Routes the programs' message boxes (askYesNo, showMessage ... of the common utilities) to the
// current prompts object. A box asked for on another thread is shown on the GUI thread while
// the asking thread waits: the GUI thread must not wait for (join) a thread that may ask.
void installMessageBoxHandler();

// Qt dialogs, run modally on the GUI thread.
class TQtUserPrompts : public IUserPrompts {
public:
    int messageBox(const std::string& caption, const std::string& text, unsigned style) override;
    PickerChoice chooseFolder(const FolderRequest& request) override;
    PickerChoice chooseFile(const FileRequest& request) override;
};

// Answers from queues filled in advance and records every question, for tests of the pages.
// With an empty queue a picker answers kIdCancel and a message box what Esc gives: OK for a box
// with only OK, No for yes/no, Cancel otherwise.
class TScriptedPrompts : public IUserPrompts {
public:
    struct Question {
        enum Kind { Message, Folder, File } kind;
        std::string caption;  // message caption or picker title
        std::string text;     // message text, or the picker's initial folder or path
        unsigned style = 0;   // message style or browse flags
        std::string pattern;  // picker pattern or filter
    };

    TScriptedPrompts();  // installs itself
    ~TScriptedPrompts() override;  // restores the previous prompts

    void answerMessage(int answer);
    void answerPicker(PickerChoice choice);
    std::vector<Question> questions() const;

    int messageBox(const std::string& caption, const std::string& text, unsigned style) override;
    PickerChoice chooseFolder(const FolderRequest& request) override;
    PickerChoice chooseFile(const FileRequest& request) override;

private:
    mutable std::mutex lock_;
    std::deque<int> messageAnswers_;
    std::deque<PickerChoice> pickerAnswers_;
    std::vector<Question> questions_;
    IUserPrompts* previous_ = nullptr;
};

// The prompts of an unattended run: no person is there to answer, so every message box takes
// its safe answer (No, Cancel or OK: the one that changes nothing) and every picker is
// cancelled, each said on stderr and in the system log. Installs itself; the previous prompts
// come back when it goes.
class TUnattendedPrompts : public IUserPrompts {
public:
    TUnattendedPrompts();
    ~TUnattendedPrompts() override;
    TUnattendedPrompts(const TUnattendedPrompts&) = delete;
    TUnattendedPrompts& operator=(const TUnattendedPrompts&) = delete;

    int messageBox(const std::string& caption, const std::string& text, unsigned style) override;
    PickerChoice chooseFolder(const FolderRequest& request) override;
    PickerChoice chooseFile(const FileRequest& request) override;

private:
    IUserPrompts* previous_ = nullptr;
};

}  // namespace ui
