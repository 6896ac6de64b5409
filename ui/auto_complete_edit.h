#pragma once
// An edit field that could offer a completion list below itself. The one page that uses it never
// adds an entry, so no list is ever shown: the field behaves as a plain edit field and the list
// operations only keep their settings.
#include <QLineEdit>

class TAutoCompleteEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

    void createList() { listCreated_ = true; }
    void setMode(unsigned flags) { mode_ = flags; }
    bool hasList() const { return listCreated_; }
    unsigned mode() const { return mode_; }

private:
    bool listCreated_ = false;
    unsigned mode_ = 0;
};
