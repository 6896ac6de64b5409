/*
 * Checks by trial whether a picture can be written at a path, and writes it as a PNG. Both
 * functions answer with text that says what went wrong, empty on success. When savePicture()
 * cannot open the file, it runs the check again to explain why.
 */
#include "ui/picture_file.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageWriter>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_reach.h"

namespace ui {

namespace {

const char* const kWhatToDo = "give a file in a folder this user may write";

}  // namespace

std::string pictureFileProblem(const std::filesystem::path& file) {
    struct stat info {};
    const bool there = ::stat(file.c_str(), &info) == 0;
    if (there && S_ISDIR(info.st_mode))
        return "it is a folder: give a file, such as " + (file / "picture.png").string();
    // Opening a FIFO to write waits for a reader: the program would hang at its start.
    if (there && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        return std::string("it is ") + (S_ISFIFO(info.st_mode) ? "a FIFO" : "a socket") +
               ", in which no picture can be saved: give a file in a folder this user may write";
    const std::filesystem::path folder = file.parent_path();
    // Reuses info for the folder, so the tests on the file itself have to come before this.
    if (::stat(folder.c_str(), &info) != 0) {
        // Kept at once, since the calls that follow may change errno.
        const int error = errno;
        if (const std::string unreachable = platform::unreachableText(folder); !unreachable.empty())
            return "its folder " + folder.string() + " cannot be reached: " + unreachable;
        if (error == ENOENT) return "its folder " + folder.string() + " does not exist: make it (mkdir -p " + folder.string() + ")";
        return "its folder " + folder.string() + " cannot be reached (" + std::strerror(error) + "): " + kWhatToDo;
    }
    if (!S_ISDIR(info.st_mode)) return "its folder " + folder.string() + " is a file, not a folder: " + kWhatToDo;
    // With O_EXCL, success proves that this call made the file, and only then is it removed below.
    // A file that was already there is opened without O_TRUNC, so its content stays.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool made = fd >= 0;
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the test above.
    if (fd < 0 && errno == EEXIST) fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A file that exists is itself what may not be written; otherwise the folder is named as
        // the place where none can be made.
        return (::access(file.c_str(), F_OK) == 0 ? "this user may not write it ("
                                                   : "no file can be made in " + folder.string() + " (") +
               std::strerror(error) + "): " + kWhatToDo;
    }
    ::close(fd);
    if (made) ::unlink(file.c_str());
    return {};
}

std::string savePicture(const QPixmap& picture, const std::filesystem::path& file) {
    // Made whole in memory first: what the file's writing meets (a full disk) is the file's to say.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "PNG");
    if (!writer.write(picture.toImage())) return "the picture could not be made (" + writer.errorString().toStdString() + ")";
    QFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // Said as the start would have said it: the folder gone, or no longer this user's to write.
        const std::string problem = pictureFileProblem(file);
        // The check may find nothing wrong, for instance if the cause has gone by now; then the
        // error of the failed open is given.
        return problem.empty() ? "cannot write it (" + out.errorString().toStdString() + "): " + kWhatToDo : problem;
    }
    // QFile buffers what is written, so an error such as a full disk may show only at the flush;
    // both results are needed.
    if (out.write(png) != png.size() || !out.flush()) return "cannot write it (" + out.errorString().toStdString() + ")";
    out.close();
    return {};
}

}  // namespace ui
