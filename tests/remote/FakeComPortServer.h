#pragma once

// A network serial server on a thread of the test's own, for the cases ser2net cannot play: it
// confirms the line settings it is asked for (or answers nothing at all), answers the request
// for its signature after a chosen delay, and greets each client with whatever bytes the case
// needs before it answers anything. It runs beside the code under test, so a wait that holds
// the test's thread up holds up nothing of the server.
//
//   TFakeComPortServer server({.greeting = QByteArray(8192, 'x')});
//   line.Open(ParseLine(server.Address(), QStringLiteral("COM1")), 115200, {});

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <memory>

class TFakeComPortServer {
 public:
  struct TScript {
    // Sent to each client at once, before any answer.
    QByteArray greeting;
    // Answers the settings and the signature; otherwise reads and answers nothing.
    bool answer = true;
    int signatureDelayMs = 0;
    QByteArray signature = "fake rack, slot 3";
  };

  explicit TFakeComPortServer(TScript script)
      : m_server(std::make_unique<TServer>(std::move(script))) {
    m_server->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(m_server.get(), &TServer::Listen, Qt::BlockingQueuedConnection,
                              &m_port);
  }
  ~TFakeComPortServer() {
    QMetaObject::invokeMethod(m_server.get(), &TServer::Stop, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
  }
  TFakeComPortServer(const TFakeComPortServer&) = delete;
  TFakeComPortServer& operator=(const TFakeComPortServer&) = delete;

  QString Address(const QString& host = QStringLiteral("127.0.0.1")) const {
    return QStringLiteral("rfc2217://%1:%2").arg(host).arg(m_port);
  }
  // Everything the client has sent so far.
  QByteArray Received() {
    QByteArray received;
    QMetaObject::invokeMethod(m_server.get(), &TServer::Received, Qt::BlockingQueuedConnection,
                              &received);
    return received;
  }

 private:
  class TServer : public QObject {
   public:
    explicit TServer(TScript script) : m_script(std::move(script)) {}

    quint16 Listen() {
      m_listener = std::make_unique<QTcpServer>();
      m_listener->listen(QHostAddress::LocalHost);
      QObject::connect(m_listener.get(), &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_listener->nextPendingConnection()) {
          m_client.reset(client);
          client->setParent(nullptr);
          // Reading nothing: what the client sends stays in the network's buffers.
          if (!m_script.answer) client->setReadBufferSize(1);
          client->write(m_script.greeting);
          QObject::connect(client, &QTcpSocket::readyRead, this, [this] {
            if (m_script.answer) Answer();
          });
        }
      });
      return m_listener->serverPort();
    }
    void Stop() {
      m_client.reset();
      m_listener.reset();
    }
    QByteArray Received() {
      if (m_client) m_received += m_client->readAll();
      return m_received;
    }

   private:
    // Answers each whole COM port request (IAC SB 44 command value IAC SE) of a setting with
    // the same value, the signature request with the signature.
    void Answer() {
      Received();
      for (;;) {
        const qsizetype start = m_received.indexOf("\xff\xfa\x2c", m_parsed);
        if (start < 0) return;
        const qsizetype end = m_received.indexOf("\xff\xf0", start);
        if (end < 0) return;
        m_parsed = end + 2;
        const auto command = static_cast<quint8>(m_received[start + 3]);
        const QByteArray value = m_received.mid(start + 4, end - start - 4);
        if (command == 0) {
          QTimer::singleShot(m_script.signatureDelayMs, this,
                             [this] { Send(0, m_script.signature); });
        } else if (command >= 1 && command <= 5) {
          Send(command, value);
        }
      }
    }
    void Send(quint8 command, const QByteArray& value) {
      if (m_client)
        m_client->write(QByteArray("\xff\xfa\x2c") + char(command + 100) + value + "\xff\xf0");
    }

    TScript m_script;
    std::unique_ptr<QTcpServer> m_listener;
    std::unique_ptr<QTcpSocket> m_client;
    QByteArray m_received;
    qsizetype m_parsed = 0;
  };

  std::unique_ptr<TServer> m_server;
  QThread m_thread;
  quint16 m_port = 0;
};
