#include "ui/dialog_loading.h"

#include <QPointer>
#include <QVBoxLayout>

#include <string>
#include <exception>

#include "platform/window_messages.h"
#include "base/system_logger.h"
#include "ui/corvane_dialog.h"
#include "ui/gui_thread.h"
#include "ui/picture.h"

TDialogLoading::TDialogLoading(QWidget* parent)
    : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
    CORVANE_CHECK_GUI_THREAD();
    // The splash draws nothing of its own: only the picture shows.
    setAttribute(Qt::WA_TranslucentBackground);
    picture_ = new TPicture(this);
    TCorvaneDialog::setControlId(picture_, kPictureId);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(picture_);
}

TDialogLoading::~TDialogLoading() {
    if (execLoop_ != nullptr) {
        execLoop_->exit();  // destroyed from inside exec: let it return
    }
    waitLoader();
    picture_->stop();
}

void TDialogLoading::waitLoader() {
    if (loader_.joinable()) {
        loader_.join();
    }
}

int TDialogLoading::exec() {
    CORVANE_CHECK_GUI_THREAD();
    if (execLoop_ != nullptr) {
        return -1;  // already running modally, as QDialog refuses a recursive exec
    }
    const bool deleteOnClose = testAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_DeleteOnClose, false);
    const bool wasShowModal = testAttribute(Qt::WA_ShowModal);
    setAttribute(Qt::WA_ShowModal, true);
    setResult(0);
    show();
    // Hidden already: ended (done, hide) while it was being shown.
    if (isVisible()) {
        QPointer<TDialogLoading> guard(this);
        QEventLoop loop;
        execLoop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        if (guard.isNull()) {
            return QDialog::Rejected;
        }
        execLoop_ = nullptr;
    }
    setAttribute(Qt::WA_ShowModal, wasShowModal);
    const int answer = result();
    if (deleteOnClose) {
        delete this;
    }
    return answer;
}

void TDialogLoading::setVisible(bool visible) {
    QDialog::setVisible(visible);
    if (!visible && execLoop_ != nullptr) {
        execLoop_->exit();
    }
}

void TDialogLoading::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (started_) {
        return;
    }
    started_ = true;
    // A missing picture leaves the splash empty; the start-up work runs all the same.
    if (picture_->loadFromResource("113", "GIF")) {
        picture_->draw();
        adjustSize();
    }
    loader_ = std::thread(&TDialogLoading::loaderThread, this);
}

void TDialogLoading::loaderThread() {
    // A failing step must not keep the splash up: the announcement is always made.
    auto run = [](const std::function<void()>& step, const char* name) {
        if (!step) {
            return;
        }
        std::string failure;
        try {
            step();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (!failure.empty()) {
            const std::string text = std::string("start-up step ") + name + " failed: " + failure;
            TSystemLogger::instance().log(3, "TDialogLoading::loaderThread", __LINE__, text.c_str());
        }
    };
    run(steps_.enumerateHubs, "hub enumeration");
    run(steps_.loadPortMap, "port map");
    run(steps_.startBridge, "bridge start");
    postMessageTo(&notify_, WM_BRIDGE_ANNOUNCE, 0, 0);
    run(steps_.afterAnnounce, "image folder");
}
