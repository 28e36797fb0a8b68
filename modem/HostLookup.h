#pragma once

#include <QHostAddress>
#include <QList>
#include <QSocketNotifier>
#include <QString>
#include <memory>

// A host name's lookup on a thread of its own that nothing waits for: a resolver that does not
// answer holds up neither a wait (its caller bounds it) nor the program's end. Done() turns
// true through the event loop, which the lookup wakes when it ends.
class THostLookup {
 public:
  explicit THostLookup(const QString& host);
  ~THostLookup();
  THostLookup(const THostLookup&) = delete;
  THostLookup& operator=(const THostLookup&) = delete;

  bool Done() const;
  // The host's addresses once done; none, with the resolver's reason, when it has none.
  QList<QHostAddress> Addresses() const;
  QString Error() const;

 private:
  struct TShared;
  std::shared_ptr<TShared> m_shared;
  std::unique_ptr<QSocketNotifier> m_wake;
};
