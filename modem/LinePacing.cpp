#include "modem/LinePacing.h"

#include <algorithm>

#include "modem/LineTransport.h"

using namespace std::chrono_literals;

namespace {

// The line time that may travel to the server ahead of what its UART has sent: enough to keep
// the line busy across a network's round trip, little enough that the upload's progress and
// end follow the line closely.
constexpr auto MaxLineTimeInFlight = 250ms;

}  // namespace

void TLinePacing::Reset(std::int32_t baud, Clock::time_point now) {
  *this = TLinePacing();
  SetBaud(baud);
  m_lineFreeAt = now;
}

void TLinePacing::SetBaud(std::int32_t baud) {
  m_baud = std::max<std::int32_t>(baud, 1);
}

TLinePacing::Clock::duration TLinePacing::ByteTime() const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(1'000'000'000LL * LineBitsPerByte / m_baud));
}

void TLinePacing::Hold(const QByteArray& bytes) {
  m_held.append(bytes);
}

QByteArray TLinePacing::Take(Clock::time_point now) {
  if (m_held.isEmpty() || m_suspended) return {};
  // What travels on the network towards the server is not yet queued at its UART: the bytes
  // of two round trips may be on their way besides, so that a distant server's line is kept
  // busy as a near one's.
  const qint64 budget = std::max<qint64>(1, (MaxLineTimeInFlight + 2 * m_roundTrip) / ByteTime());
  const qint64 room = budget - InFlight(now);
  if (room <= 0) return {};
  const auto count = static_cast<qsizetype>(std::min<qint64>(m_held.size(), room));
  QByteArray part = m_held.left(count);
  m_held.remove(0, count);
  m_handed += count;
  return part;
}

void TLinePacing::Confirm(qint64 upTo, Clock::time_point at) {
  if (upTo <= m_confirmed) return;
  const auto start = std::max(m_lineFreeAt, at);
  const auto finish = start + (upTo - m_confirmed) * ByteTime();
  m_chunks.push_back({m_confirmed, upTo, start, finish});
  m_confirmed = upTo;
  m_lineFreeAt = finish;
}

void TLinePacing::TransmitterEmpty(Clock::time_point now) {
  if (m_confirmed != m_handed || !m_held.isEmpty()) return;
  m_chunks.clear();
  m_goneBase = m_confirmed;
  m_lineFreeAt = now;
}

void TLinePacing::Drop(Clock::time_point now) {
  m_held.clear();
  m_confirmed = m_handed;
  m_goneBase = m_handed;
  m_chunks.clear();
  m_lineFreeAt = now;
  m_goneReported = m_handed;
}

void TLinePacing::NoteRoundTrip(Clock::duration sample) {
  if (m_roundTrip == Clock::duration::zero() || sample < m_roundTrip) m_roundTrip = sample;
}

qint64 TLinePacing::Gone(Clock::time_point now) const {
  while (!m_chunks.empty() && m_chunks.front().finish <= now) {
    m_goneBase = m_chunks.front().to;
    m_chunks.pop_front();
  }
  if (m_chunks.empty() || now <= m_chunks.front().start) return m_goneBase;
  const TChunk& c = m_chunks.front();
  const double part = std::chrono::duration<double>(now - c.start) / (c.finish - c.start);
  return c.from + static_cast<qint64>(static_cast<double>(c.to - c.from) * part);
}

qint64 TLinePacing::InFlight(Clock::time_point now) const {
  return m_handed - Gone(now);
}

qint64 TLinePacing::Queued(Clock::time_point now) const {
  return std::max<qint64>(0, InFlight(now) - m_roundTrip / ByteTime());
}

std::chrono::milliseconds TLinePacing::ReachDelay(Clock::time_point now) const {
  const qint64 ahead = m_held.size() + InFlight(now);
  return std::chrono::ceil<std::chrono::milliseconds>(m_roundTrip / 2 + ahead * ByteTime());
}

bool TLinePacing::Progressed(Clock::time_point now) {
  const qint64 gone = m_handed - InFlight(now);
  if (gone == m_goneReported) return false;
  m_goneReported = gone;
  return true;
}
