#pragma once
// Folder pickers. TFolderDialog asks the current prompts object (user_prompts.h) for a folder;
// TFilteredFolderDialog also lists the files that match one pattern (with
// kBifBrowseIncludeFiles the chosen item may be such a file).
#include <QSortFilterProxyModel>

#include <string>
#include <string_view>

#include "ui/user_prompts.h"

class QWidget;

class TFolderDialog {
public:
    // `initialFolder` may be null or empty.
    TFolderDialog(std::string title, const char* initialFolder, QWidget* parent, unsigned flags);
    virtual ~TFolderDialog() = default;
    TFolderDialog(const TFolderDialog&) = delete;
    TFolderDialog& operator=(const TFolderDialog&) = delete;

    // kIdOk when a folder (or file) with a file-system path was chosen, kIdCancel when the
    // picker was cancelled, kIdFailed when the chosen item has no file-system path.
    virtual int DoModal();
    const std::string& getFolderPath() const { return folderPath_; }

protected:
    // Fills the picker's request before it opens; the base puts in the initial folder.
    virtual void OnInitialized(ui::FolderRequest& request);

    std::string title_;
    std::string initialFolder_;
    QWidget* parent_;
    unsigned flags_;
    std::string folderPath_;
};

class TFilteredFolderDialog : public TFolderDialog {
public:
    using TFolderDialog::TFolderDialog;
    void setFilter(std::string_view pattern) { pattern_ = pattern; }
    const std::string& filter() const { return pattern_; }

protected:
    void OnInitialized(ui::FolderRequest& request) override;

private:
    std::string pattern_;
};

namespace ui {

// File-name pattern test as the shell does it: case-insensitive, "*" any run of characters,
// "?" one character, several patterns separated by ";", "*.*" matches every name.
bool matchesFilePattern(std::string_view name, std::string_view pattern);

// What the filtered picker lists: every folder, and the files whose names match the pattern;
// without a pattern everything.
bool folderFilterShouldShow(bool isFolder, std::string_view name, std::string_view pattern);

// The filter as a proxy over a QFileSystemModel, for the Qt picker.
class TFolderFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TFolderFilterProxy(std::string pattern, QObject* parent = nullptr);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    std::string pattern_;
};

}  // namespace ui
