// htnetdelay: a TCP relay on loopback that holds every byte for a fixed time in each direction,
// as a network with that latency would, between a client and a network serial server.
//
//   htnetdelay --to HOST:PORT [--delay MS] [--answer-baud N]
//
// Listens on a free port of 127.0.0.1 and prints "htnetdelay: listening on 127.0.0.1:PORT"
// once it accepts. One client at a time; each gets its own connection to the server. With
// --answer-baud the server's answers to a line-speed request (telnet COM port option) are
// rewritten to N, as a server would answer that cannot take the speed asked for.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

namespace {

// What one side holds back before it stops reading, so the peer feels the back-pressure.
constexpr qint64 HeldLimit = 64 * 1024;

// Finds the answer to a line-speed request (IAC SB COM-PORT-OPTION 101 and four value bytes)
// in a stream and rewrites its value.
class TBaudAnswerRewriter {
 public:
  explicit TBaudAnswerRewriter(std::optional<quint32> baud) : m_baud(baud) {}
  void Rewrite(QByteArray& bytes) {
    if (!m_baud) return;
    static const unsigned char prefix[] = {0xFF, 0xFA, 44, 101};
    for (qsizetype i = 0; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (m_state < 4) {
        m_state = c == prefix[m_state] ? m_state + 1 : (c == prefix[0] ? 1 : 0);
      } else {
        const int shift = 8 * (3 - (m_state - 4));
        bytes[i] = static_cast<char>((*m_baud >> shift) & 0xFF);
        m_state = m_state == 7 ? 0 : m_state + 1;
      }
    }
  }

 private:
  std::optional<quint32> m_baud;
  int m_state = 0;
};

// One direction: what was read, each piece with the time it may go on.
class TDirection {
 public:
  TDirection(QTcpSocket& from, QTcpSocket& to, int delayMs, std::optional<quint32> baud)
      : m_from(from), m_to(to), m_delayMs(delayMs), m_rewriter(baud) {
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Release(); });
    QObject::connect(&m_from, &QTcpSocket::readyRead, [this] { Take(); });
    QObject::connect(&m_to, &QTcpSocket::bytesWritten, [this] { Take(); });
  }

  void Take() {
    if (m_held + m_to.bytesToWrite() >= HeldLimit) return;
    QByteArray bytes = m_from.read(HeldLimit - m_held);
    if (bytes.isEmpty()) return;
    m_rewriter.Rewrite(bytes);
    m_held += bytes.size();
    m_pieces.push_back({m_clock.elapsed() + m_delayMs, bytes});
    if (!m_timer.isActive()) Release();
  }

  void Release() {
    const qint64 now = m_clock.elapsed();
    while (!m_pieces.empty() && m_pieces.front().due <= now) {
      m_held -= m_pieces.front().bytes.size();
      m_to.write(m_pieces.front().bytes);
      m_pieces.pop_front();
    }
    if (!m_pieces.empty()) m_timer.start(static_cast<int>(m_pieces.front().due - now));
    Take();
  }

  bool Empty() const { return m_pieces.empty(); }

 private:
  struct TPiece {
    qint64 due;
    QByteArray bytes;
  };
  QTcpSocket& m_from;
  QTcpSocket& m_to;
  int m_delayMs;
  TBaudAnswerRewriter m_rewriter;
  QElapsedTimer m_clock;
  QTimer m_timer;
  std::deque<TPiece> m_pieces;
  qint64 m_held = 0;
};

struct TRelay {
  std::unique_ptr<QTcpSocket> client;
  QTcpSocket server;
  std::unique_ptr<TDirection> up;
  std::unique_ptr<TDirection> down;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString to;
  int delayMs = 50;
  std::optional<quint32> answerBaud;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const auto value = [&]() { return i + 1 < args.size() ? args[++i] : QString(); };
    if (args[i] == QLatin1String("--to")) {
      to = value();
    } else if (args[i] == QLatin1String("--delay")) {
      delayMs = value().toInt();
    } else if (args[i] == QLatin1String("--answer-baud")) {
      answerBaud = value().toUInt();
    } else {
      std::fprintf(stderr, "usage: htnetdelay --to HOST:PORT [--delay MS] [--answer-baud N]\n");
      return 2;
    }
  }
  const qsizetype colon = to.lastIndexOf(QLatin1Char(':'));
  const QString host = to.left(colon);
  const auto port = static_cast<quint16>(to.mid(colon + 1).toUInt());
  if (colon <= 0 || port == 0 || delayMs < 0) {
    std::fprintf(stderr, "htnetdelay: --to HOST:PORT and a delay of 0 ms or more are needed\n");
    return 2;
  }

  QTcpServer listener;
  if (!listener.listen(QHostAddress::LocalHost, 0)) {
    std::fprintf(stderr, "htnetdelay: cannot listen: %s\n", qPrintable(listener.errorString()));
    return 1;
  }
  std::unique_ptr<TRelay> relay;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* incoming = listener.nextPendingConnection()) {
      // A new client replaces the one before, as a server that takes one user at a time.
      relay = std::make_unique<TRelay>();
      relay->client.reset(incoming);
      incoming->setParent(nullptr);
      relay->client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      relay->server.setSocketOption(QAbstractSocket::LowDelayOption, 1);
      TRelay* r = relay.get();
      r->up = std::make_unique<TDirection>(*r->client, r->server, delayMs, std::nullopt);
      r->down = std::make_unique<TDirection>(r->server, *r->client, delayMs, answerBaud);
      // Either side's end ends the other, once what it sent has gone on.
      QObject::connect(r->client.get(), &QTcpSocket::disconnected,
                       [r] { QTimer::singleShot(0, [r] { r->server.disconnectFromHost(); }); });
      QObject::connect(&r->server, &QTcpSocket::disconnected, [r, delayMs] {
        QTimer::singleShot(delayMs, [r] { r->client->disconnectFromHost(); });
      });
      r->server.connectToHost(host, port);
    }
  });
  std::printf("htnetdelay: listening on 127.0.0.1:%u\n", listener.serverPort());
  std::fflush(stdout);
  return app.exec();
}
