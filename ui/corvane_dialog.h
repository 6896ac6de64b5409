#pragma once
// Base of the main window, the production page, the setup dialog and its pages.
//
// Controls are reached by their resource id: each carries the id in decimal as its object name
// (setControlId). Timers are reached by id too (setTimer / killTimerById, handled in OnTimer).
// Keyboard: Esc never closes a page, and Enter moves the focus on like Tab (preTranslateKey,
// called for every key press and release that a widget inside the dialog receives).
#include <QDialog>
#include <QString>

#include <cstdint>
#include <map>
#include <string>

class QComboBox;
class QKeyEvent;
class QTimer;

class TCorvaneDialog : public QDialog {
    Q_OBJECT
public:
    explicit TCorvaneDialog(QWidget* parent = nullptr);
    ~TCorvaneDialog() override;

    // Controls by id -------------------------------------------------------------------------
    static void setControlId(QWidget* control, int id);
    static int controlId(const QWidget* control);  // -1 when it has none
    // Gives a control made for a page its id and place, and answers it, so one line makes it.
    template <class W>
    static W* placed(W* control, int id, int x, int y, int w, int h) {
        setControlId(control, id);
        control->setGeometry(x, y, w, h);
        return control;
    }
    QWidget* item(int id) const;
    template <typename T>
    T* itemAs(int id) const {
        return findChild<T*>(QString::number(id));
    }
    // Window text of any control: label, button, line edit, combo box (its edit or current
    // text), group box title, text box; a top-level window's caption.
    static QString windowText(const QWidget* control);
    static void setWindowText(QWidget* control, const QString& text);
    std::string itemText(int id) const;
    void setItemText(int id, const std::string& text);

    // Operations of the pages, in this order -------------------------------------------------
    // The text is taken as a label and a value separated by the first ":" and becomes
    // "label: value"; a text without ":" is left as it is.
    virtual void setLabelValue(QWidget* window, const std::string& value);
    // Item texts, at most 259 bytes.
    virtual std::string getComboItemText(QComboBox* combo, int index);
    virtual std::string getComboSelText(QComboBox* combo);
    // Adds `text` (nothing for null or empty), then sets `itemData` on the first item that
    // starts with the text, case-insensitively (not necessarily the one just added).
    virtual void addComboItem(QComboBox* combo, const char* text, std::intptr_t itemData);
    virtual void clearCombo(QComboBox* combo);
    virtual void setNumberText(QWidget* window, long long number);
    virtual std::uint32_t getNumberText(QWidget* window);
    // The window text, at most 259 bytes (cut on a character boundary).
    virtual std::string getText(QWidget* window);
    // Puts the language texts on the controls; empty in the base.
    virtual void applyLanguage();

    // Timers by id ---------------------------------------------------------------------------
    // Starts (or restarts with the new interval) the timer `id`; OnTimer(id) at each expiry.
    void setTimer(unsigned id, int milliseconds);
    void killTimerById(unsigned id);
    bool isTimerActive(unsigned id) const;
    virtual void OnTimer(unsigned id);

    // Keyboard -------------------------------------------------------------------------------
    // Called with each key press or release that `receiver` (this dialog or a widget inside it)
    // gets; answers true when the event is handled and goes no further.
    virtual bool preTranslateKey(QWidget* receiver, QKeyEvent* event);

    // applyLanguage on every TCorvaneDialog that exists (after the language changed).
    static void applyLanguageToAll();

private:
    std::map<unsigned, QTimer*> timers_;
};

namespace ui {
// At most 259 bytes of UTF-8, cut before a partial character.
std::string boundedText(const QString& text);
}  // namespace ui
