#pragma once
// The local link of a Qt program: received messages are handled on the GUI thread, in the
// order they arrived, through the link's own dispatch (see platform/local_link.h).
#include <QObject>

#include <atomic>
#include <memory>

#include "platform/local_link.h"

class TGuiLocalLink : public QObject {
    Q_OBJECT
public:
    // Made on the GUI thread, which becomes the link's owner thread.
    explicit TGuiLocalLink(platform::LocalLink::Handler handler, QObject* parent = nullptr);
    // Closes the link first: its thread has ended before this object goes.
    ~TGuiLocalLink() override;

    platform::LocalLink& link() { return *link_; }

private:
    void wake();

    std::atomic<bool> wakeQueued_{false};
    std::unique_ptr<platform::LocalLink> link_;
};
