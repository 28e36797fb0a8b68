// The answer matcher of the waits against the rule it keeps, written the plain way: after each
// received character, the first answer in list order that the text received so far in this
// wait ends with (ASCII letters folded to capitals on both sides, nothing else changed) is
// the result. A wait ends at the character that completes an answer; the next wait starts on
// the characters after it with nothing received yet.
// Input: control byte, list length (2 bytes, little-endian), the list, then the stream.
//   bit 0  bytes are mapped onto a few characters ("aAbB^0\r1"), so answers repeat inside
//          themselves and overlap each other often

#include <QByteArray>
#include <algorithm>
#include <vector>

#include "FuzzCheck.h"
#include "modem/SerialMatch.h"

namespace {

constexpr char Alphabet[] = "aAbB^0\r1";
constexpr std::size_t MaxAnswers = 127;

char Fold(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

QByteArray Folded(QByteArray text) {
  for (char& c : text) c = Fold(c);
  return text;
}

// Answers separated by "^"; one "^" at the very end adds none, so "^" alone has none at all.
std::vector<QByteArray> ReferenceAnswers(const QByteArray& list) {
  std::vector<QByteArray> answers;
  QByteArray current;
  for (const char c : list) {
    if (c == '^') {
      answers.push_back(current);
      current.clear();
    } else {
      current.append(c);
    }
  }
  if (!list.endsWith('^')) answers.push_back(current);
  if (answers.size() == 1 && answers.front().isEmpty()) answers.clear();
  if (answers.size() > MaxAnswers) answers.resize(MaxAnswers);
  for (QByteArray& answer : answers) answer = Folded(answer);
  return answers;
}

int ReferenceResult(const std::vector<QByteArray>& answers, const QByteArray& received) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i].isEmpty() && received.endsWith(answers[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool small = data[0] & 1;
  const std::size_t listLength = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
  const auto map = [small](std::uint8_t b) {
    return small ? Alphabet[b % (sizeof Alphabet - 1)] : static_cast<char>(b);
  };
  QByteArray list;
  for (std::size_t i = 0; i < listLength; ++i) list.append(map(data[3 + i]));

  const std::vector<QByteArray> answers = ReferenceAnswers(list);
  TAnswerList matcher(list);
  HT_FUZZ_CHECK(static_cast<std::size_t>(matcher.Count()) == answers.size(),
                "the number of answers taken from the list");

  QByteArray received;
  for (std::size_t i = 3 + listLength; i < size; ++i) {
    const char c = map(data[i]);
    received.append(Fold(c));
    const int expected = ReferenceResult(answers, received);
    const int got = matcher.Feed(c);
    if (got != expected) {
      std::fprintf(stderr, "list \"%s\", received \"%s\": matcher %d, rule %d\n",
                   list.toPercentEncoding().constData(), received.toPercentEncoding().constData(),
                   got, expected);
    }
    HT_FUZZ_CHECK(got == expected, "the matcher keeps the rule");
    if (got != 0) {
      matcher = TAnswerList(list);
      received.clear();
    }
  }
  return 0;
}
