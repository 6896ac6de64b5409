#pragma once
// The bridge program's dialog: the list of texts received from the handler machine, the
// handler's address and port, a text to send by hand, and Connect / Send / Close. It owns the
// connection to the handler machine, the local link on which Pressline's main window and the
// bridge exchange records, the handler dictionary and the session that joins them.
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/local_link.h"
#include "ui/corvane_dialog.h"
#include "velmar/async_socket.h"
#include "velmar/bridge_session.h"
#include "velmar/handler_dictionary.h"

class QLabel;
class QListWidget;
class TGuiLocalLink;

class TDialogVelmar : public TCorvaneDialog, private IBridgeDialog {
    Q_OBJECT
public:
    // The window classes: the bridge's own (served on the local link) and the main window's.
    static constexpr const char* kWindowClass = "VELMAR";
    static constexpr const char* kMainWindowClass = "CORVANE";
    static constexpr const char* kDefaultAddress = "192.168.0.100";
    static constexpr std::uint16_t kDefaultPort = 7000;
    // Lines kept in the list of received texts.
    static constexpr int kMaxListLines = 1000;
    // Bytes of a received block a line of the list shows; bytes outside 0x20 to 0x7E show as \xNN.
    static constexpr std::size_t kMaxLineBytes = 256;
    // Message boxes waiting to be shown, and notices and reports kept.
    static constexpr std::size_t kMaxNotices = 100;
    // At a signal's end, the longest the commands the handler sent and the bridge has not read
    // yet are read for, to be counted with what is left unsent.
    static constexpr std::chrono::milliseconds kEndReadBound{500};

    enum ControlId {
        kOk = 1,
        kCancel = 2,
        kReceivedList = 1001,
        kListen = 1002,
        kStop = 1003,
        kAddress = 1004,
        kPort = 1005,
        kMessage = 1006,
        kSend = 1007,
        kConnect = 1008,
        kClose = 1009,
        kStatus = 1010,
    };

    struct Options {
        // The main window's link; by default the one served under kMainWindowClass.
        std::function<std::filesystem::path()> mainWindowFinder;
        // Message boxes are shown (one at a time, never modal); they are always kept in notices().
        bool showBoxes = true;
        // Restoring the minimized window is refused, as the unattended bridge wants.
        bool keepMinimized = false;
    };

    explicit TDialogVelmar(Options options, QWidget* parent = nullptr);
    explicit TDialogVelmar(QWidget* parent = nullptr) : TDialogVelmar(Options{}, parent) {}
    ~TDialogVelmar() override;

    // Any thread (a signal's watcher): the program is to end. Waits for Pressline's answers give
    // up at once and no further command is carried out; endOnSignal then closes the dialog.
    void requestEnd();
    // Says what the end leaves unsent, the commands still unread on the connection counted too,
    // and closes the dialog.
    void endOnSignal(const char* signal);

    // Reads default.ini [DATA_SOURCE] AUTO_HANDLER_DICTIONARY and loads that dictionary, saying
    // how many commands it has (and why none, when it has none). Before listen: the link is served
    // only with the dictionary in place.
    void OnInitDialog();
    // Serves the bridge's link under kWindowClass.
    bool listen(std::string* error);

    void OnBnClickedConnect();
    void OnBnClickedSend();
    void OnBnClickedClose();

    void setAddress(const std::string& address);
    void setPort(std::uint16_t port);
    void reconnect();
    bool sendText(const std::string& text) override;

    const std::string& address() const { return m_address; }
    std::uint16_t port() const { return m_port; }
    bool handlerConnected() const { return m_socket->isConnected(); }
    TBridgeSession& session() { return *m_session; }
    THandlerDictionary& dictionary() { return m_dictionary; }
    platform::LocalLink& link();
    QStringList receivedLines() const;
    // Caption and text of the message boxes, in order (the last kMaxNotices).
    const std::vector<std::pair<std::string, std::string>>& notices() const { return m_notices; }
    // The lines reported on the state of the links, in order (the last kMaxNotices).
    const std::vector<std::string>& reports() const { return m_reports; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // IBridgeDialog
    TRecordSend sendRecord(const TBridgeRecord& record, std::chrono::milliseconds timeout) override;
    void connectHandler(const std::string& address, std::uint16_t port, const std::string& greeting) override;
    void closeProgram() override;
    void runLater(std::chrono::milliseconds delay, std::function<void()> task) override;
    void report(const std::string& text) override;
    bool ending() const override { return m_endRequested.load(); }

    void buildWindow();
    void setButtons(bool connected);
    std::int64_t onLinkMessage(const platform::LinkMessage& message, const platform::LinkPeerRef& from, int depth);
    void onPeerClosed(const platform::LinkPeerRef& peer);
    void onReceived(std::string_view bytes);
    void notice(const std::string& caption, const std::string& text, bool error);
    void showNextNotice();

    Options m_options;
    std::string m_address = kDefaultAddress;
    std::uint16_t m_port = kDefaultPort;
    std::string m_greeting;
    THandlerDictionary m_dictionary;
    std::unique_ptr<TBridgeSession> m_session;
    TAsyncSocket* m_socket = nullptr;
    std::unique_ptr<TGuiLocalLink> m_link;
    platform::LinkPeerRef m_mainWindow;
    bool m_closing = false;
    std::atomic<bool> m_endRequested{false};

    QListWidget* m_list = nullptr;
    QLabel* m_status = nullptr;
    struct Notice {
        std::string caption, text;
        bool error;
    };
    std::deque<Notice> m_waitingNotices;
    bool m_noticeShown = false;
    std::vector<std::pair<std::string, std::string>> m_notices;
    std::vector<std::string> m_reports;
};
