#include "ui/gui_local_link.h"

#include <QMetaObject>

TGuiLocalLink::TGuiLocalLink(platform::LocalLink::Handler handler, QObject* parent)
    : QObject(parent), link_(std::make_unique<platform::LocalLink>(std::move(handler), [this] { wake(); })) {}

TGuiLocalLink::~TGuiLocalLink() { link_->close(); }

void TGuiLocalLink::wake() {
    // One queued dispatch at a time; it takes everything that arrived until it runs.
    if (wakeQueued_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            wakeQueued_.store(false);
            link_->dispatchPending();
        },
        Qt::QueuedConnection);
}
