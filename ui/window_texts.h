#pragma once
// What a window shows, as text: one line for each control of it that is shown, in the order of
// the window's tree, with its kind, its id (the object name), its place in the window and what
// it says (its text, the entries of a tab bar, a bar's colour and position, whether a box holds
// more than it shows). Two windows that show the same texts in the same places give the same
// lines, whatever the fonts draw, so a picture of the window can be checked against it.
#include <QWidget>

#include <string>

namespace ui {

std::string windowTexts(const QWidget& window);

}  // namespace ui
