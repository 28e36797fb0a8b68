#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <deque>

// What counts as sent on a network serial server's line: what left the server's UART, not what
// the socket took (a TCP send buffer holds seconds of the line). At most MaxLineTimeInFlight
// of line time waits at the server ahead of what it has sent (besides two round trips' worth
// on the network). How far the server has read is learnt from the layer below (Confirm); from
// there the bytes leave at the line's rate, unless the server reports its transmitter empty
// sooner. It keeps no socket and no timer: it is told the time.
class TLinePacing {
 public:
  using Clock = std::chrono::steady_clock;

  // A new line at `baud`, with nothing sent.
  void Reset(std::int32_t baud, Clock::time_point now);
  void SetBaud(std::int32_t baud);

  // Takes bytes to send; they wait here until the line has room for them.
  void Hold(const QByteArray& bytes);
  // Bytes held.
  qint64 Held() const { return m_held.size(); }
  // The held bytes the line has room for now (none while the server holds the line back),
  // counted as handed to the server.
  QByteArray Take(Clock::time_point now);
  // Every byte handed to the server so far.
  qint64 Handed() const { return m_handed; }
  // The server holds the line back (flow control) or lets it go again.
  void SetSuspended(bool suspended) { m_suspended = suspended; }

  // The server has read the bytes up to `upTo` by `at`: from then they leave at the line's rate.
  void Confirm(qint64 upTo, Clock::time_point at);
  qint64 Confirmed() const { return m_confirmed; }
  // The server's transmitter has sent its last bit: once it has read everything and nothing
  // is held here, the line has nothing left, whatever its nominal time says.
  void TransmitterEmpty(Clock::time_point now);
  // What waits here and at the server is dropped: it counts as gone.
  void Drop(Clock::time_point now);

  // A round trip to the server: the shortest seen is the way there and back.
  void NoteRoundTrip(Clock::duration sample);
  Clock::duration RoundTrip() const { return m_roundTrip; }

  // Bytes handed to the server that have not left its line by `now`.
  qint64 InFlight(Clock::time_point now) const;
  // What the server's line still has to send beyond one round trip: the next block handed over
  // when this reaches zero arrives at the server as its line runs dry, so a distant server's
  // line does not pause between blocks.
  qint64 Queued(Clock::time_point now) const;
  // How long from now until what was handed over last can have reached the far end of the
  // line: half a round trip and the line time of what goes before it.
  std::chrono::milliseconds ReachDelay(Clock::time_point now) const;
  // Whether the bytes that have left the line moved since the last call.
  bool Progressed(Clock::time_point now);

 private:
  struct TChunk {
    qint64 from = 0;
    qint64 to = 0;
    Clock::time_point start;
    Clock::time_point finish;
  };
  Clock::duration ByteTime() const;
  qint64 Gone(Clock::time_point now) const;

  std::int32_t m_baud = 1;
  QByteArray m_held;
  bool m_suspended = false;
  qint64 m_handed = 0;
  qint64 m_confirmed = 0;
  mutable qint64 m_goneBase = 0;
  mutable std::deque<TChunk> m_chunks;
  Clock::time_point m_lineFreeAt;
  qint64 m_goneReported = 0;
  Clock::duration m_roundTrip = Clock::duration::zero();
};
