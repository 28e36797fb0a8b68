#include "messages/OutsideText.h"

#include <QStringView>
#include <algorithm>
#include <limits>

#include "messages/Codepage.h"

namespace {

// What a spreadsheet takes for the start of a formula in a cell.
constexpr QStringView FormulaStarts = u"=+-@\t\r";
// What makes a CSV field more than one field, or more than one cell in a spreadsheet that
// splits at semicolons or tabs.
constexpr QStringView FieldBreakers = u"\",;\t\r\n";
constexpr QStringView CutNote = u"... (%1 bytes left out)";

bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Whether `c` is shown by its escape: what moves a terminal's cursor, starts a command of a
// terminal, breaks a line or reorders what follows it. A tab stays; line ends stay where
// `keepLineEnds` says so (inside a quoted CSV field).
bool Escaped(char32_t c, bool keepLineEnds) {
  if (c == U'\t') return false;
  if (keepLineEnds && (c == U'\n' || c == U'\r')) return false;
  return (c < 0x100 && IsControlCharacter(QChar(char16_t(c)))) || c == 0x2028 || c == 0x2029 ||
         IsBidiControl(c) || (c >= 0xD800 && c <= 0xDFFF);
}

QString EscapeOf(char32_t c) {
  if (c == U'\n') return QStringLiteral("\\n");
  if (c == U'\r') return QStringLiteral("\\r");
  if (c < 0x100) return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
  return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

qsizetype Utf8Length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The code point at `at` of `text` and how many UTF-16 units it takes; a lone surrogate is
// taken as it is.
char32_t CodePointAt(QStringView text, qsizetype at, qsizetype& units) {
  const QChar c = text[at];
  if (c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
    units = 2;
    return QChar::surrogateToUcs4(c, text[at + 1]);
  }
  units = 1;
  return c.unicode();
}

// `text` with what Escaped() names shown by its escape; when that would be longer than `bound`
// bytes of UTF-8, cut so that it and the note of the bytes of `text` left out fit in `bound`
// (so a line shown once is shown again as it is).
QString Shown(QStringView text, bool keepLineEnds, qsizetype bound) {
  const qsizetype room =
      bound - (CutNote.size() - 2 + std::numeric_limits<qsizetype>::digits10 + 1);
  QString shown;
  shown.reserve(std::min(text.size(), bound));
  qsizetype bytes = 0;
  // Where `shown` and `text` are cut, should the whole not fit.
  qsizetype cutShown = -1;
  qsizetype cutText = -1;
  for (qsizetype at = 0; at < text.size();) {
    qsizetype units = 1;
    const char32_t c = CodePointAt(text, at, units);
    const bool escaped = Escaped(c, keepLineEnds);
    const QString escape = escaped ? EscapeOf(c) : QString();
    const qsizetype size = escaped ? escape.size() : Utf8Length(c);
    if (cutText < 0 && bytes + size > room) {
      cutShown = shown.size();
      cutText = at;
    }
    if (bytes + size > bound) {
      qsizetype left = 0;
      for (qsizetype rest = cutText; rest < text.size(); rest += units)
        left += Utf8Length(CodePointAt(text, rest, units));
      return shown.left(cutShown) + CutNote.toString().arg(left);
    }
    if (escaped)
      shown += escape;
    else
      shown += text.mid(at, units);
    bytes += size;
    at += units;
  }
  return shown;
}

}  // namespace

QString OneLine(const QString& text) {
  return Shown(text, false, LineBound);
}

QString CsvField(const QString& text) {
  QString field;
  if (!text.isEmpty() && FormulaStarts.contains(text.front())) field += QLatin1Char('\'');
  // A report keeps what came whole; only a line on a terminal is cut.
  field += Shown(text, true, std::numeric_limits<qsizetype>::max());
  bool breaks = false;
  for (const QChar c : field) breaks = breaks || FieldBreakers.contains(c);
  if (!breaks) return field;
  field.replace(QLatin1Char('"'), QLatin1String("\"\""));
  return QLatin1Char('"') + field + QLatin1Char('"');
}

QString PlainTipMarkup(const QString& text) {
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + OneLine(text).toHtmlEscaped() +
         QStringLiteral("</p>");
}
