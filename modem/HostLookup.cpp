/*
 * Resolves a host name with getaddrinfo on a detached thread and reports back through a pipe
 * watched by the Qt event loop. The thread and the object each hold the shared state, so either
 * may end first. The result is stored under the lock, then a byte wakes the loop.
 */
#include "modem/HostLookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

// What the lookup's thread and its caller share; whichever lets go of it last closes the pipe
// the thread wakes the caller through.
struct THostLookup::TShared {
  mutable std::mutex lock;
  bool done = false;
  QList<QHostAddress> addresses;
  QString error;
  int wake[2] = {-1, -1};

  ~TShared() {
    for (const int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Finish(QList<QHostAddress> found, QString why) {
    {
      const std::lock_guard<std::mutex> locked(lock);
      done = true;
      addresses = std::move(found);
      error = std::move(why);
    }
    // Written after the result is stored and the lock released, so a woken caller finds it
    // complete.
    if (wake[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
    }
  }
};

THostLookup::THostLookup(const QString& host) : m_shared(std::make_shared<TShared>()) {
  if (::pipe2(m_shared->wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_wake = std::make_unique<QSocketNotifier>(m_shared->wake[0], QSocketNotifier::Read);
    // The byte is never read, so the pipe stays readable; left enabled, the notifier would fire
    // again and again.
    QObject::connect(m_wake.get(), &QSocketNotifier::activated, m_wake.get(),
                     [notifier = m_wake.get()] { notifier->setEnabled(false); });
  }
  try {
    std::thread([shared = m_shared, name = host.toUtf8()] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // One socket type, or getaddrinfo would list an address once for each type.
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* found = nullptr;
      const int status = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
      if (status != 0) {
        shared->Finish({}, QString::fromLocal8Bit(::gai_strerror(status)));
        return;
      }
      QList<QHostAddress> addresses;
      for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const QHostAddress address(entry->ai_addr);
        if (!address.isNull() && !addresses.contains(address)) addresses << address;
      }
      ::freeaddrinfo(found);
      shared->Finish(addresses, {});
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started: the lookup is already done, with this error, when the constructor
    // returns.
    m_shared->Finish({}, QString::fromLocal8Bit(e.what()));
  }
}

// m_wake is declared after m_shared and so destroyed first, before the pipe it watches can close.
THostLookup::~THostLookup() = default;

bool THostLookup::Done() const {
  const std::lock_guard<std::mutex> locked(m_shared->lock);
  return m_shared->done;
}

QList<QHostAddress> THostLookup::Addresses() const {
  const std::lock_guard<std::mutex> locked(m_shared->lock);
  return m_shared->addresses;
}

QString THostLookup::Error() const {
  const std::lock_guard<std::mutex> locked(m_shared->lock);
  return m_shared->error;
}
