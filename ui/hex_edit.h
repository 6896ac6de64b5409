#pragma once
// An edit field for hexadecimal input: typed 0-9, A-F and "." pass, a-f become A-F, every other
// typed character is dropped. Keys that type nothing (cursor keys, Delete, Backspace, shortcuts
// such as paste) keep their normal effect.
#include <QLineEdit>

class THexEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit THexEdit(QWidget* parent = nullptr);

    // What a typed character becomes: itself, its upper-case form, or 0 when it is dropped.
    static char filterChar(char c);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
