#include "velmar/async_socket.h"

#include <QHostAddress>
#include <QScopedValueRollback>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <array>

namespace {

// The texts of the socket error codes the handler machine's operators know.
struct ErrorText {
    int code;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {10014, "The lpSockAddrLen argument is incorrect.\n"},
    {10022, "The socket is already bound to an address.\n"},
    {10024, "No more file descriptors are available.\n"},
    {10038, "The descriptor is a file, not a socket.\n"},
    {10039, "A destination address is required.\n"},
    {10047, "Addresses in the specified family cannot be used with this socket.\n"},
    {10048, "The specified address is already in use.\n"},
    {10049, "The specified address is not available from the local machine.\n"},
    {10051, "The network cannot be reached from this host at this time.\n"},
    {10055, "No buffer space is available. The socket cannot be connected.\n"},
    {10056, "The socket is already connected.\n"},
    {10057, "The socket is not connected.\n"},
    {10060, "The attempt to connect timed out without establishing a connection. \n"},
    {10061, "The attempt to connect was forcefully rejected.\n"},
};

// The socket error of a failed connection as its code.
int errorCode(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return 10061;
    case QAbstractSocket::SocketTimeoutError: return 10060;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError: return 10051;
    case QAbstractSocket::AddressInUseError: return 10048;
    case QAbstractSocket::SocketAddressNotAvailableError: return 10049;
    case QAbstractSocket::SocketResourceError: return 10055;
    case QAbstractSocket::UnsupportedSocketOperationError: return 10047;
    default: return 10000 + int(error);
    }
}

}  // namespace

TAsyncSocket::TAsyncSocket(QObject* parent) : QObject(parent) {}

TAsyncSocket::~TAsyncSocket() { close(); }

std::string TAsyncSocket::connectErrorText(int code) {
    for (const ErrorText& entry : kErrorTexts)
        if (entry.code == code) return entry.text;
    return "OnConnect error: " + std::to_string(code);
}

void TAsyncSocket::connectTo(const std::string& address, std::uint16_t port) {
    close();
    m_socket = new QTcpSocket(this);
    m_socket->setReadBufferSize(kReadBuffer);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_wasConnected = true;
        if (m_handlers.connected) m_handlers.connected();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &TAsyncSocket::onReadyRead);
    // Replies gone out: reading held back by them goes on.
    connect(m_socket, &QTcpSocket::bytesWritten, this, &TAsyncSocket::onReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TAsyncSocket::onError);
    connect(m_socket, &QTcpSocket::disconnected, this, &TAsyncSocket::onDisconnected);
    m_wasConnected = false;
    m_socket->connectToHost(QHostAddress(QString::fromStdString(address)), port);
}

void TAsyncSocket::close() {
    if (m_socket == nullptr) return;
    QTcpSocket* socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

bool TAsyncSocket::isConnected() const {
    return m_socket != nullptr && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool TAsyncSocket::send(std::string_view bytes) {
    if (!isConnected()) return false;
    return m_socket->write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
}

void TAsyncSocket::drain(std::chrono::milliseconds bound, const std::function<void(std::string_view bytes)>& sink) {
    if (!isConnected()) return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto timeLeft = [&] { return m_socket != nullptr && std::chrono::steady_clock::now() < deadline; };
    std::array<char, kReceiveBlock> block;
    const auto handOn = [&](std::size_t got) { sink(std::string_view(block.data(), got)); };
    // What the socket read already, then what the system holds: the socket reads no more of it
    // while its buffer is full, and never again once the program ends.
    for (qint64 got = 0; timeLeft() && (got = m_socket->read(block.data(), qint64(block.size()))) > 0;)
        handOn(std::size_t(got));
    for (ssize_t got = 0;
         timeLeft() && (got = ::recv(int(m_socket->socketDescriptor()), block.data(), block.size(), MSG_DONTWAIT)) > 0;)
        handOn(std::size_t(got));
}

void TAsyncSocket::readBlocks(int most) {
    // Blocks are handed on one after another, never from inside a handler's own turn.
    if (m_reading) return;
    const QScopedValueRollback reading(m_reading, true);
    std::array<char, kReceiveBlock> block;
    QTcpSocket* const socket = m_socket;
    // The handler may close the socket from inside `received`.
    for (int n = 0; m_socket == socket && socket != nullptr && socket->bytesAvailable() > 0; ++n) {
        if (n == most) {
            // The socket reads no more while its buffer is full, so no readyRead would come.
            if (!m_turnPending) {
                m_turnPending = true;
                QTimer::singleShot(0, this, [this] {
                    m_turnPending = false;
                    onReadyRead();
                });
            }
            return;
        }
        // Taken up again once the replies waiting drop (bytesWritten); a closed socket sends none.
        if (most >= 0 && socket->bytesToWrite() >= kWriteBacklog) return;
        const qint64 got = socket->read(block.data(), qint64(block.size()));
        if (got <= 0) break;
        if (m_handlers.received) m_handlers.received(std::string_view(block.data(), std::size_t(got)));
    }
}

void TAsyncSocket::onError() {
    if (m_socket == nullptr) return;
    if (m_wasConnected) {
        // A lost connection ends through onDisconnected.
        if (m_socket->state() != QAbstractSocket::UnconnectedState) return;
        onDisconnected();
        return;
    }
    const int code = errorCode(m_socket->error());
    close();
    if (m_handlers.connectFailed) m_handlers.connectFailed(connectErrorText(code));
}

void TAsyncSocket::onDisconnected() {
    if (m_socket == nullptr || !m_wasConnected) return;
    // Bytes that came with the close are still taken, all of them.
    readBlocks(-1);
    close();
    if (m_handlers.closed) m_handlers.closed();
}
