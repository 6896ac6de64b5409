/*
 * Joins two links in one Qt window: bytes from the handler machine's socket go to the list and on
 * to the session, and the session calls back through IBridgeDialog to send replies, records and
 * reports. Records from Pressline arrive on the local link, are decoded and given to the same
 * session, which may answer them through an echo callback. m_closing is the shared stop: once it
 * is set, link messages and delayed tasks are ignored. OnInitDialog comes before listen, so that
 * no record is taken without a dictionary.
 */
#include "velmar/dialog_velmar.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "base/system_logger.h"
#include "config/access_ini.h"
#include "handler/bridge/bridge_record_io.h"
#include "handler/host/dropped_texts.h"
#include "platform/window_messages.h"
#include "ui/gui_local_link.h"

TDialogVelmar::TDialogVelmar(Options options, QWidget* parent)
    : TCorvaneDialog(parent), m_options(std::move(options)) {
    // The main window of the program that started this one, when it has one; else any.
    if (!m_options.mainWindowFinder)
        m_options.mainWindowFinder = [] { return platform::LocalLink::findWindow(kMainWindowClass, ::getppid()); };
    // IBridgeDialog is a private base, so the conversion is allowed here but not inside
    // make_unique; the reference is therefore taken first.
    IBridgeDialog& self = *this;
    m_session = std::make_unique<TBridgeSession>(m_dictionary, self);
    m_socket = new TAsyncSocket(this);
    TAsyncSocket::Handlers handlers;
    handlers.connected = [this] {
        report("Connected to the handler machine at " + m_address + ":" + std::to_string(m_port));
        // The greeting belongs to one connection: it is cleared once tried, so a later connection
        // does not send it again.
        if (!m_greeting.empty()) sendText(m_greeting);
        m_greeting.clear();
    };
    handlers.received = [this](std::string_view bytes) { onReceived(bytes); };
    handlers.connectFailed = [this](const std::string& text) {
        report("No connection to the handler machine at " + m_address + ":" + std::to_string(m_port));
        notice(windowTitle().toStdString(), text, true);
        notice(windowTitle().toStdString(), "Please close the application", false);
    };
    handlers.closed = [this] {
        report("The handler machine closed the connection");
        m_session->handlerClosed();
    };
    m_socket->setHandlers(std::move(handlers));
    m_link = std::make_unique<TGuiLocalLink>(
        [this](const platform::LinkMessage& message, const platform::LinkPeerRef& from, int depth) {
            return onLinkMessage(message, from, depth);
        },
        this);
    m_link->link().setClosedHandler([this](const platform::LinkPeerRef& peer) { onPeerClosed(peer); });
    // report() writes to m_status, which is null until this call, so nothing above may report
    // while the constructor runs; the handlers set above do so only when called later.
    buildWindow();
}

TDialogVelmar::~TDialogVelmar() {
    // Set first, so that a message arriving during the teardown is answered with 0 and does not
    // reach the session.
    m_closing = true;
    m_socket->close();
    // The link's handlers use m_mainWindow and m_session, so the link goes while both still exist.
    // Left to member destruction, m_mainWindow, declared after m_link, would go before it.
    m_link.reset();
}

platform::LocalLink& TDialogVelmar::link() { return m_link->link(); }

// ---- Window -------------------------------------------------------------------------------------

void TDialogVelmar::buildWindow() {
    setWindowTitle(QStringLiteral("Velmar - handler bridge"));
    setFont(QFont(QStringLiteral("Courier New"), 12));
    auto* layout = new QVBoxLayout(this);

    m_list = new QListWidget(this);
    setControlId(m_list, kReceivedList);
    m_list->setMinimumSize(520, 220);
    // One line each: a line added is laid out alone, not with the thousand before it.
    m_list->setUniformItemSizes(true);
    layout->addWidget(m_list);

    auto* fields = new QGridLayout();
    const auto addField = [&](int row, const char* label, int id) {
        fields->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0);
        auto* edit = new QLineEdit(this);
        setControlId(edit, id);
        fields->addWidget(edit, row, 1);
        return edit;
    };
    addField(0, "IP:", kAddress);
    addField(1, "Port:", kPort);
    addField(2, "Message:", kMessage)->setMaxLength(259);
    layout->addLayout(fields);

    const auto addButton = [&](QBoxLayout* row, const char* text, int id) {
        auto* button = new QPushButton(QString::fromLatin1(text), this);
        setControlId(button, id);
        // Push buttons in a Qt dialog are auto-default unless told otherwise, and Enter would
        // press the focused one; here OK is made the default explicitly.
        button->setAutoDefault(false);
        row->addWidget(button);
        return button;
    };
    auto* linkRow = new QHBoxLayout();
    connect(addButton(linkRow, "Connect", kConnect), &QPushButton::clicked, this, [this] { OnBnClickedConnect(); });
    connect(addButton(linkRow, "Send", kSend), &QPushButton::clicked, this, [this] { OnBnClickedSend(); });
    connect(addButton(linkRow, "Close", kClose), &QPushButton::clicked, this, [this] { OnBnClickedClose(); });
    addButton(linkRow, "Listen", kListen);
    addButton(linkRow, "Stop", kStop);
    layout->addLayout(linkRow);

    m_status = new QLabel(this);
    setControlId(m_status, kStatus);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_status);

    auto* endRow = new QHBoxLayout();
    endRow->addStretch();
    QPushButton* ok = addButton(endRow, "OK", kOk);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { close(); });
    connect(addButton(endRow, "Cancel", kCancel), &QPushButton::clicked, this, [this] { close(); });
    layout->addLayout(endRow);

    // Both setters write into the edit fields by control id, so they come after the fields are
    // built.
    setAddress(m_address);
    setPort(m_port);
    setButtons(false);
}

void TDialogVelmar::setButtons(bool connected) {
    item(kConnect)->setEnabled(!connected);
    item(kSend)->setEnabled(connected);
    item(kClose)->setEnabled(connected);
}

void TDialogVelmar::OnInitDialog() {
    TAccessIni defaults;
    defaults.setFileName("default.ini");
    const std::string file = defaults.readString("DATA_SOURCE", "AUTO_HANDLER_DICTIONARY", "");
    m_dictionary.load(file);
    // Must follow load: the session takes its framing from the dictionary as it stands at this
    // call.
    m_session->dictionaryLoaded();
    // Said as such: a bridge that answers nothing looks like a handler machine that asks wrong.
    report(m_dictionary.lastLoad().line("the bridge program"));
}

bool TDialogVelmar::listen(std::string* error) { return m_link->link().listen(kWindowClass, error); }

void TDialogVelmar::changeEvent(QEvent* event) {
    // The showMinimized below raises a state change of its own; isMinimized() is then true, so the
    // exchange ends there. It is put off to the next turn of the event loop, so the state is not
    // changed again while this change is still being handled. A hidden window is left alone, as
    // showMinimized would make it visible.
    TCorvaneDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && m_options.keepMinimized && !isMinimized() && isVisible())
        QTimer::singleShot(0, this, [this] { showMinimized(); });
}

void TDialogVelmar::closeEvent(QCloseEvent* event) {
    m_closing = true;
    m_socket->close();
    TCorvaneDialog::closeEvent(event);
}

QStringList TDialogVelmar::receivedLines() const {
    QStringList lines;
    for (int i = 0; i < m_list->count(); ++i) lines << m_list->item(i)->text();
    return lines;
}

// ---- Handler connection -------------------------------------------------------------------------

void TDialogVelmar::setAddress(const std::string& address) {
    m_address = address;
    setItemText(kAddress, address);
}

void TDialogVelmar::setPort(std::uint16_t port) {
    m_port = port;
    setItemText(kPort, std::to_string(port));
}

void TDialogVelmar::reconnect() {
    report("Connecting to the handler machine at " + m_address + ":" + std::to_string(m_port));
    // The session must end the old connection before the new one opens, or a half-received command
    // would be joined to the new machine's first bytes. Waiting commands keep their old connection
    // number: one taken on connection 1 finds 2 and gets no reply.
    m_session->handlerClosed();
    m_socket->connectTo(m_address, m_port);
}

void TDialogVelmar::connectHandler(const std::string& address, std::uint16_t port, const std::string& greeting) {
    setAddress(address);
    setPort(port);
    // Set before reconnecting, because the connected handler reads it.
    m_greeting = greeting;
    reconnect();
}

void TDialogVelmar::OnBnClickedConnect() {
    // A greeting left over from a connectHandler whose connection was never made would otherwise
    // go out on this one.
    m_greeting.clear();
    reconnect();
    setButtons(true);
}

void TDialogVelmar::OnBnClickedSend() { sendText(getText(item(kMessage))); }

void TDialogVelmar::OnBnClickedClose() {
    m_socket->close();
    m_session->handlerClosed();
    report("Connection to the handler machine closed");
    setButtons(false);
}

bool TDialogVelmar::sendText(const std::string& text) {
    if (m_socket->send(text)) return true;
    report("Not connected to the handler machine: \"" + text + "\" not sent");
    return false;
}

void TDialogVelmar::onReceived(std::string_view bytes) {
    // Without a zero byte, find gives npos and min picks the size, so the whole block is shown.
    // For the five bytes A, B, 0, C, D the list shows AB, while the session below still gets all
    // five.
    const std::string_view shown = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    // Line noise shows as escapes, never as a run of glyphs the fonts must be searched for.
    m_list->addItem(QString::fromStdString(printableText(shown, kMaxLineBytes)));
    while (m_list->count() > kMaxListLines) delete m_list->takeItem(0);
    m_list->scrollToBottom();
    m_session->received(bytes);
}

// ---- Main window link ---------------------------------------------------------------------------

std::int64_t TDialogVelmar::onLinkMessage(const platform::LinkMessage& message, const platform::LinkPeerRef& from,
                                          int depth) {
    // Every path returns 0: an answer to a record travels as a record of its own through the echo
    // callback, not as this result.
    if (m_closing) return 0;
    if (message.message == WM_CLOSE) {
        closeProgram();
        return 0;
    }
    if (message.message != WM_COPYDATA) return 0;
    std::string problem;
    auto record = readBridgeRecord(message, &problem);
    if (!record) {
        report("Record refused: " + problem);
        notice("Communication Error", "Message format is error", true);
        return 0;
    }
    // The callback holds `from` by reference, so it may be called only during onRecord and must
    // not be kept. The answer goes to the sender, whichever peer that is, not to m_mainWindow.
    m_session->onRecord(*record, depth, [&](const TBridgeRecord& answered) {
        if (!m_link->link().send(from, bridgeMessage(answered), TBridgeSession::kRecordTimeout))
            report("Record " + std::to_string(answered.command()) + " not sent back");
    });
    return 0;
}

TRecordSend TDialogVelmar::sendRecord(const TBridgeRecord& record, std::chrono::milliseconds timeout) {
    // An open link is reused; a closed one is dropped and the main window looked for anew, so a
    // restarted Pressline is found at the next record.
    if (!m_mainWindow || !m_mainWindow->isOpen()) {
        m_mainWindow.reset();
        const std::filesystem::path path = m_options.mainWindowFinder();
        if (!path.empty()) m_mainWindow = m_link->link().connect(path);
    }
    if (!m_mainWindow) {
        notice("HWND error", "Could not find Pressline", false);
        return TRecordSend::NotSent;
    }
    // Records and closings can be handled while the send waits, and onPeerClosed then resets
    // m_mainWindow; this copy keeps the peer for the isOpen check afterwards.
    const platform::LinkPeerRef to = m_mainWindow;
    // Stays false when the record never got onto the link, which gives NotSent. A record delivered
    // but not answered in time gives Unanswered while the link is open, and NotSent once it has
    // closed, since no report can follow.
    bool delivered = false;
    if (m_link->link().send(to, bridgeMessage(record), timeout, &delivered)) return TRecordSend::Handled;
    // Delivered on a link still open: the main window is only slow to take it.
    return delivered && to->isOpen() ? TRecordSend::Unanswered : TRecordSend::NotSent;
}

void TDialogVelmar::onPeerClosed(const platform::LinkPeerRef& peer) {
    // Other peers may close their links without touching the commands that wait on the main
    // window.
    if (!m_mainWindow || peer != m_mainWindow) return;
    // Reset before the session is told, so that a record sent from there looks for a new link.
    m_mainWindow.reset();
    report("Pressline closed its link; it is looked for again at the next record");
    m_session->mainWindowClosed();
}

// ---- Program ------------------------------------------------------------------------------------

void TDialogVelmar::closeProgram() { close(); }

void TDialogVelmar::requestEnd() {
    // The flag goes up before the waits are given up: a send that returns early leads back into
    // the session, which must already see ending() as true.
    m_endRequested.store(true);
    m_link->link().abandonWaits();
}

void TDialogVelmar::endOnSignal(const char* signal) {
    // Order matters: the flag makes the session count instead of run, the drain feeds it the
    // unread commands, and only then is leftUnsent complete. The bytes go straight to the session,
    // so they add no lines to the list.
    requestEnd();
    // Read, not carried out: the commands are counted, none runs once the program is ending.
    m_socket->drain(kEndReadBound, [this](std::string_view bytes) { m_session->received(bytes); });
    const std::string left = m_session->leftUnsent();
    report(std::string("Ending on ") + signal + (left.empty() ? ": nothing left unsent" : "; left unsent: " + left));
    close();
}

void TDialogVelmar::runLater(std::chrono::milliseconds delay, std::function<void()> task) {
    // With the dialog as context, Qt drops the timer when the dialog is destroyed; the m_closing
    // check covers the time between closing and destruction.
    QTimer::singleShot(delay, this, [this, task = std::move(task)] {
        if (!m_closing) task();
    });
}

void TDialogVelmar::report(const std::string& text) {
    // Kept in the system log too: the dialog shows only the last line.
    TSystemLogger::instance().log(3, "Velmar", 0, ("Bridge program: " + text).c_str());
    m_reports.push_back(text);
    if (m_reports.size() > kMaxNotices) m_reports.erase(m_reports.begin());
    // Latin-1 maps each byte to one character, so a report quoting handler bytes that are not
    // valid UTF-8 still shows them.
    m_status->setText(QString::fromLatin1(text.data(), qsizetype(text.size())));
}

void TDialogVelmar::notice(const std::string& caption, const std::string& text, bool error) {
    m_notices.emplace_back(caption, text);
    if (m_notices.size() > kMaxNotices) m_notices.erase(m_notices.begin());
    // The two bounds work differently: with 100 boxes waiting, a new notice gets no box but is
    // still kept in m_notices, which drops its oldest entry instead.
    if (!m_options.showBoxes || m_waitingNotices.size() >= kMaxNotices) return;
    m_waitingNotices.push_back({caption, text, error});
    showNextNotice();
}

void TDialogVelmar::showNextNotice() {
    // One box at a time and never modal: the links keep running while it is open.
    if (m_noticeShown || m_waitingNotices.empty()) return;
    // A copy, since pop_front destroys the element.
    const Notice next = m_waitingNotices.front();
    m_waitingNotices.pop_front();
    auto* box = new QMessageBox(next.error ? QMessageBox::Critical : QMessageBox::Information,
                                QString::fromStdString(next.caption), QString::fromStdString(next.text),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    m_noticeShown = true;
    // Closing a box shows the next one. Of three notices in a row, the first is shown at once and
    // the other two stay queued until their turn.
    connect(box, &QDialog::finished, this, [this] {
        m_noticeShown = false;
        showNextNotice();
    });
    box->show();
}
