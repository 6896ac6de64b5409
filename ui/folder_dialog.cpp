/*
 * Runs a folder picker through the current prompts object and decides which rows a filtered picker
 * lists. DoModal builds a request, lets the virtual OnInitialized complete it, and stores the
 * chosen path only on success. The proxy model applies folderFilterShouldShow to the rows of a
 * file system model, and that test relies on the wildcard matcher.
 */
#include "ui/folder_dialog.h"

#include <QFileSystemModel>

#include <cctype>
#include <utility>

// A null folder becomes an empty string, because std::string must not be built from a null
// pointer.
TFolderDialog::TFolderDialog(std::string title, const char* initialFolder, QWidget* parent,
                             unsigned flags)
    : title_(std::move(title)),
      initialFolder_(initialFolder != nullptr ? initialFolder : ""),
      parent_(parent),
      flags_(flags) {}

void TFolderDialog::OnInitialized(ui::FolderRequest& request) {
    if (!initialFolder_.empty()) {
        request.initialFolder = initialFolder_;
    }
}

int TFolderDialog::DoModal() {
    ui::FolderRequest request;
    request.parent = parent_;
    request.title = title_;
    request.flags = flags_;
    OnInitialized(request);
    ui::PickerChoice choice = ui::userPrompts().chooseFolder(request);
    if (choice.result == ui::kIdOk) {
        // OK without a path is reported as a failure, and folderPath_ keeps its earlier value, as
        // it does on cancel.
        if (choice.path.empty()) {
            return ui::kIdFailed;
        }
        folderPath_ = choice.path;
    }
    return choice.result;
}

void TFilteredFolderDialog::OnInitialized(ui::FolderRequest& request) {
    TFolderDialog::OnInitialized(request);
    request.pattern = pattern_;
}

namespace ui {

namespace {

bool matchOne(std::string_view name, std::string_view pattern) {
    // Iterative wildcard match with one backtrack point for the last "*".
    std::size_t n = 0, s = 0, starSpec = std::string_view::npos, starName = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        // Notes the position of the star and lets it match nothing at first.
        if (s < pattern.size() && pattern[s] == '*') {
            starSpec = s++;
            starName = n;
        } else if (s < pattern.size() && (pattern[s] == '?' || same(pattern[s], name[n]))) {
            ++s;
            ++n;
        } else if (starSpec != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes behind it.
            // For "*.bin" and "a.b.bin" the first dot fails at the second "b", so the star grows
            // until it covers "a.b".
            s = starSpec + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Stars left at the end match an empty rest, so "ab*" accepts "ab".
    while (s < pattern.size() && pattern[s] == '*') {
        ++s;
    }
    return s == pattern.size();
}

}  // namespace

bool matchesFilePattern(std::string_view name, std::string_view pattern) {
    while (!pattern.empty()) {
        std::size_t end = pattern.find(';');
        std::string_view one = pattern.substr(0, end);
        // Strips leading spaces, so "*.bin; *.hex" works; trailing spaces stay part of the
        // pattern.
        while (!one.empty() && one.front() == ' ') {
            one.remove_prefix(1);
        }
        // "*.*" is handled apart because the matcher would demand a dot and refuse "README".
        if (one == "*.*" || (!one.empty() && matchOne(name, one))) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        pattern.remove_prefix(end + 1);
    }
    return false;
}

bool folderFilterShouldShow(bool isFolder, std::string_view name, std::string_view pattern) {
    if (pattern.empty() || isFolder) {
        return true;
    }
    return matchesFilePattern(name, pattern);
}

TFolderFilterProxy::TFolderFilterProxy(std::string pattern, QObject* parent)
    : QSortFilterProxyModel(parent), pattern_(std::move(pattern)) {}

// Without a QFileSystemModel as source there is no folder information to test, so the row is
// accepted.
bool TFolderFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    auto* model = qobject_cast<QFileSystemModel*>(sourceModel());
    if (model == nullptr) {
        return true;
    }
    const QModelIndex index = model->index(sourceRow, 0, sourceParent);
    return folderFilterShouldShow(model->isDir(index), model->fileName(index).toStdString(),
                                  pattern_);
}

}  // namespace ui
