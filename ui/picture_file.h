#pragma once
// The picture a program saves of its window (--screenshot): whether it can be saved where it was
// asked for, and the saving, each with why not and what to do.
#include <QPixmap>

#include <filesystem>
#include <string>

namespace ui {

// Why no picture can be saved at `file` ("its folder /x does not exist: make it (mkdir -p /x)",
// "no file can be made in /proc (No such file or directory): ..."); empty when one can. Looked
// at by making the file, which goes again when it was not there.
std::string pictureFileProblem(const std::filesystem::path& file);

// Saves `picture` as a PNG at `file`; empty when saved, else why not and what to do.
std::string savePicture(const QPixmap& picture, const std::filesystem::path& file);

}  // namespace ui
