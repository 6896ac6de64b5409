#pragma once
// The main window as the handler link sees it in page tests: tasks run queued on the GUI thread,
// bridge records are kept with whether each was sent from the GUI thread.
#include <QApplication>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "handler/host/handler_page.h"

class TGuiHandlerWindow : public IHandlerWindow {
public:
    static bool onGuiThread() { return QThread::currentThread() == QApplication::instance()->thread(); }

    void runOnOwnerThread(std::function<void()> task) override {
        QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
    }
    void runLater(std::chrono::milliseconds delay, std::function<void()> task) override {
        QTimer::singleShot(delay, &m_context, std::move(task));
    }
    int catalog() const override { return catalogValue.load(); }
    void exitWithoutSaving() override {}
    bool sendBridgeRecord(const TBridgeRecord& record, const THandlerAsker&, const std::string&) override {
        records.push_back(record);
        recordsOnGuiThread = recordsOnGuiThread && onGuiThread();
        return true;
    }

    void countPreTestRound(bool passed) override { preTestRounds.push_back(passed); }

    std::atomic<int> catalogValue{1};
    std::vector<TBridgeRecord> records;
    std::vector<bool> preTestRounds;
    bool recordsOnGuiThread = true;

private:
    QObject m_context;
};
