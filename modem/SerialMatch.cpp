/*
 * Finds texts in a stream of received characters and does the tick arithmetic of the waits.
 * Matchers keep their progress between calls, so a text may arrive in pieces; the two tick
 * functions hold no state and work only on the readings passed in.
 */
#include "modem/SerialMatch.h"

#include <QByteArrayList>

#include "modem/TickClock.h"

TTextMatcher::TTextMatcher(const QByteArray& text, bool foldCase) : m_text(text), m_fold(foldCase) {
  if (m_fold) {
    for (char& c : m_text) c = FoldCase(c);
  }
  // m_fallback[i]: length of the longest proper prefix of text[0..i] that is also its suffix.
  m_fallback.assign(static_cast<std::size_t>(m_text.size()), 0);
  int k = 0;
  for (int i = 1; i < m_text.size(); ++i) {
    while (k > 0 && m_text[i] != m_text[k]) k = m_fallback[static_cast<std::size_t>(k - 1)];
    if (m_text[i] == m_text[k]) ++k;
    // For "aab" the table becomes 0, 1, 0.
    m_fallback[static_cast<std::size_t>(i)] = k;
  }
}

bool TTextMatcher::Feed(char c) {
  if (m_text.isEmpty()) return false;
  if (m_fold) c = FoldCase(c);
  // A completed match resets m_matched to 0, so this index stays inside the text.
  while (m_matched > 0 && m_text[m_matched] != c) {
    m_matched = m_fallback[static_cast<std::size_t>(m_matched - 1)];
  }
  if (m_text[m_matched] == c) ++m_matched;
  if (m_matched < m_text.size()) return false;
  m_matched = 0;
  return true;
}

TAnswerList::TAnswerList(const QByteArray& list) {
  QByteArrayList parts = list.split(Separator);
  // A "^" at the very end adds no empty answer, so a list of only "^" has none at all.
  if (list.endsWith(Separator)) parts.removeLast();
  if (parts.size() == 1 && parts.front().isEmpty()) parts.clear();
  // An empty answer between separators never matches but keeps its number: in "A^^B", B is answer
  // 3.
  for (const QByteArray& part : parts) {
    if (Count() == MaxAnswers) break;
    m_answers.emplace_back(part, true);
  }
}

int TAnswerList::Feed(char c) {
  for (std::size_t i = 0; i < m_answers.size(); ++i) {
    if (m_answers[i].Feed(c)) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool TimeoutExpired(std::uint32_t startTick, std::uint32_t timeoutTicks, std::uint32_t nowTick) {
  const std::uint64_t limit = std::uint64_t{startTick} + timeoutTicks;
  if (nowTick > limit) return true;
  // With start 39045150 and time-out 10 the limit is 39045160, so a wrapped count of 4 expires and
  // 3 does not.
  return nowTick < startTick && std::uint64_t{nowTick} + TicksInCounter > limit;
}

std::uint16_t AddElapsed(std::uint16_t elapsed, std::uint16_t requested, std::uint32_t previous,
                         std::uint32_t now) {
  const std::uint32_t difference = (now - previous) & TickCounterMask;
  // Testing elapsed first keeps the subtraction from going negative; past this point the sum is
  // below requested and fits 16 bits.
  if (elapsed >= requested || difference >= static_cast<std::uint32_t>(requested - elapsed)) {
    return requested;
  }
  return static_cast<std::uint16_t>(elapsed + difference);
}
