#pragma once
// Base of every page of the Setup tab. A page edits sections of the configuration in place:
// each control writes its value into its section at once (an edit when it loses the focus, a
// list when the user picks an entry, a box or radio button when it is clicked) and no page
// keeps a copy of a value. refresh() puts the language texts on the page and loads every
// control from the configuration; it runs on the GUI thread, so a page's controls only ever
// change there and the pages refresh in a fixed order.
//
// Handlers react to the user's own changes only (clicked, activated, edited, focus lost): a
// value that refresh() puts into a control never writes back into a section.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/corvane_dialog.h"

class QAbstractButton;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class TConfigManager;

class TSettingPage : public TCorvaneDialog {
    Q_OBJECT
public:
    explicit TSettingPage(QWidget* parent = nullptr);
    ~TSettingPage() override;

    // Language texts, then the values of the configuration.
    virtual void refresh();
    // The texts registered with translate(), in the current language.
    void applyLanguage() override;

protected:
    // Loads the controls from the configuration; empty in the base.
    virtual void loadValues();

    // The configuration the page edits.
    static TConfigManager& config();

    // A new control of type W with its resource id, a child of `parent` (the page when null).
    template <typename W>
    W* make(int id, QWidget* parent = nullptr) {
        auto* control = new W(parent != nullptr ? parent : this);
        setControlId(control, id);
        return control;
    }
    // The control's text follows the language: text `textId`, `builtIn` when the table has none.
    void translate(QWidget* control, unsigned textId, const char* builtIn);
    QLabel* makeLabel(int id, unsigned textId, const char* builtIn, QWidget* parent = nullptr);
    // A label whose text is never translated.
    QLabel* makeFixedLabel(int id, const char* text, QWidget* parent = nullptr);
    QGroupBox* makeGroup(int id, unsigned textId, const char* builtIn);

    // Runs `handler` whenever the control loses the keyboard focus.
    void onFocusLost(QWidget* control, std::function<void()> handler);

    // Shows entry `index` of the list, or, for an index the list does not hold, no entry with
    // the stored value as the list's grey placeholder: the list never shows a value that is
    // not the stored one.
    static void showIndexOrValue(QComboBox* combo, int index, const QString& stored);
    // The check state without running the click handler.
    static void showChecked(QAbstractButton* button, bool checked);
    // The text without running a handler; the cursor goes to the start so a long text shows
    // its beginning.
    static void showText(QLineEdit* edit, const QString& text);
    static void showText(QLineEdit* edit, const std::string& text);

private:
    struct Text {
        QWidget* control;
        unsigned id;
        const char* builtIn;
    };
    std::vector<Text> texts_;
};

namespace setup {

// Runs `handler` whenever the control loses the keyboard focus.
void onFocusLost(QWidget* control, std::function<void()> handler);

// The entry a list's select-string operation finds for `text`: the first entry after entry 0
// that starts with the text (case-insensitive), entry 0 last; -1 for none and for the empty
// text (which would otherwise match every entry).
int findEntryStartingWith(const QStringList& entries, const QString& text);

// A number typed into a field: the empty text is 0, otherwise decimal digits only (no sign,
// blanks around are ignored), and the value must lie within [min, max]. None otherwise, so the
// caller keeps the stored value instead of a wrapped or guessed one.
std::optional<std::int64_t> parseNumberField(std::string_view text, std::int64_t min, std::int64_t max);

}  // namespace setup
