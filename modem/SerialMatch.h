#pragma once

#include <QByteArray>
#include <cstdint>
#include <vector>

// ASCII letters a to z become A to Z; every other byte stays as it is.
constexpr char FoldCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Looks for one text in a stream of characters fed one at a time. A text is found whenever its
// characters arrive in a row, also when its opening characters repeat inside it ("aab" in
// "aaab", "001" in "0001"): after a mismatch the search falls back to the longest part of the
// text that still matches, not just to its first character.
class TTextMatcher {
 public:
  TTextMatcher(const QByteArray& text, bool foldCase);

  // True when `c` completes the text; the search then starts afresh.
  bool Feed(char c);
  const QByteArray& Text() const { return m_text; }

 private:
  QByteArray m_text;
  std::vector<int> m_fallback;
  int m_matched = 0;
  bool m_fold;
};

// The answers of a "^"-separated answer list, compared with folded case.
class TAnswerList {
 public:
  static constexpr int MaxAnswers = 127;
  static constexpr char Separator = '^';

  explicit TAnswerList(const QByteArray& list);

  int Count() const { return static_cast<int>(m_answers.size()); }
  // 0, or the number (from 1) of the first answer in list order that `c` completes.
  int Feed(char c);

 private:
  std::vector<TTextMatcher> m_answers;
};

// The waits' time-out rule on the 55 ms tick count: expired once the count passes start plus
// time-out, and also once a count that has wrapped below the start, plus the ticks of the
// counter's range, passes it.
inline constexpr std::uint32_t TicksInCounter = 39045157;
bool TimeoutExpired(std::uint32_t startTick, std::uint32_t timeoutTicks, std::uint32_t nowTick);

// WaitMs's elapsed count: the difference of two readings of the 31-bit counter (right across
// its wrap), added to the 16-bit count. A difference that reaches the requested count ends
// the wait, however long it is.
std::uint16_t AddElapsed(std::uint16_t elapsed, std::uint16_t requested, std::uint32_t previous,
                         std::uint32_t now);
