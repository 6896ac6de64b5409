#pragma once
// A handler machine for the bridge's tests: a TCP server on loopback that takes the bridge's
// connection, keeps what it receives and sends texts to it. Lives on the GUI thread.
#include <QByteArray>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <string>

class QTcpServer;
class QTcpSocket;

class TFakeHandler : public QObject {
public:
    TFakeHandler();
    ~TFakeHandler() override;

    std::uint16_t port() const;
    bool connected() const;
    // Everything received on the current connection.
    std::string received() const { return m_received.toStdString(); }
    void clearReceived() { m_received.clear(); }
    void send(const std::string& text);
    void dropConnection();
    // Waits until the received bytes hold `text`, at most `bound`.
    bool waitFor(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(20));
    bool waitConnected(std::chrono::milliseconds bound = std::chrono::seconds(20));
    int connections() const { return m_connections; }

private:
    QTcpServer* m_server;
    QTcpSocket* m_client = nullptr;
    QByteArray m_received;
    int m_connections = 0;
};
