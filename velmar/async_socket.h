#pragma once
// The connection to the handler machine: one TCP client socket whose events arrive on the
// dialog's thread. Received bytes are read in blocks of at most kReceiveBlock; a connection that
// cannot be made is reported with its text; nothing reconnects on its own.
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QTcpSocket;

class TAsyncSocket : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kReceiveBlock = 1024;
    // At most this many blocks are handled before the dialog's thread takes its other events (a
    // signal, a record of Pressline's); the socket holds at most kReadBuffer bytes not handled, so
    // a handler machine that sends faster is slowed down by the network.
    static constexpr int kBlocksPerTurn = 16;
    static constexpr qint64 kReadBuffer = 64 * 1024;
    // No more is read while this many bytes of replies wait to be sent: a handler machine that
    // sends commands and reads no replies is slowed down, not answered into our memory.
    static constexpr qint64 kWriteBacklog = 64 * 1024;

    struct Handlers {
        std::function<void()> connected;
        // One block of received bytes.
        std::function<void(std::string_view bytes)> received;
        // The connection could not be made: the text for the error.
        std::function<void(const std::string& text)> connectFailed;
        // An open connection ended (closed by the peer or lost).
        std::function<void()> closed;
    };

    explicit TAsyncSocket(QObject* parent = nullptr);
    ~TAsyncSocket() override;

    void setHandlers(Handlers handlers) { m_handlers = std::move(handlers); }

    // Closes what is open and starts a new connection; the outcome arrives later.
    void connectTo(const std::string& address, std::uint16_t port);
    // Closes without reporting it.
    void close();
    // One write of the bytes; false when not connected (nothing is queued or retried).
    bool send(std::string_view bytes);
    // The program ends: hands `sink` every byte received and not handed on yet, in blocks, what
    // the system holds for the connection too, without waiting for more; for at most `bound`.
    void drain(std::chrono::milliseconds bound, const std::function<void(std::string_view bytes)>& sink);
    bool isConnected() const;

    // The text shown for a connection that failed with this error code.
    static std::string connectErrorText(int code);

private:
    void onReadyRead() { readBlocks(kBlocksPerTurn); }
    // Hands on up to `most` blocks (-1: all); when more wait, the rest is read on a later turn.
    void readBlocks(int most);
    void onError();
    void onDisconnected();

    QTcpSocket* m_socket = nullptr;
    Handlers m_handlers;
    bool m_wasConnected = false;
    bool m_turnPending = false;
    bool m_reading = false;
};
