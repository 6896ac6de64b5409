// Test main of the bridge's Qt tests (one QApplication for the run) and the fake handler.
#include "velmar_test_support.h"

#include <QApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstdlib>

#include <gtest/gtest.h>

// Plays the peer of the bridge over loopback TCP, inside the test's own event loop. Accepting and
// reading happen in signal handlers, so state changes only while events run, as the two wait
// methods make them do. A newer connection replaces the current one and empties the received
// bytes.
TFakeHandler::TFakeHandler() : m_server(new QTcpServer(this)) {
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* next = m_server->nextPendingConnection()) {
            if (m_client) m_client->deleteLater();
            m_client = next;
            m_received.clear();
            ++m_connections;
            connect(next, &QTcpSocket::readyRead, this, [this, next] { m_received += next->readAll(); });
        }
    });
}

TFakeHandler::~TFakeHandler() = default;

// The system picks this port, since the constructor listens on port 0.
std::uint16_t TFakeHandler::port() const { return m_server->serverPort(); }

bool TFakeHandler::connected() const { return m_client && m_client->state() == QAbstractSocket::ConnectedState; }

void TFakeHandler::send(const std::string& text) {
    if (!m_client) return;
    m_client->write(text.data(), qint64(text.size()));
    m_client->flush();
}

void TFakeHandler::dropConnection() {
    if (!m_client) return;
    m_client->disconnectFromHost();
    m_client->deleteLater();
    m_client = nullptr;
}

// Searches everything kept so far, so text split over several reads matches, and so does older
// text unless clearReceived() ran first.
bool TFakeHandler::waitFor(const std::string& text, std::chrono::milliseconds bound) {
    return QTest::qWaitFor([&] { return received().find(text) != std::string::npos; }, int(bound.count()));
}

bool TFakeHandler::waitConnected(std::chrono::milliseconds bound) {
    return QTest::qWaitFor([&] { return connected(); }, int(bound.count()));
}

int main(int argc, char** argv) {
    // Must precede QApplication, which loads the platform plugin; the 0 keeps a value already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
