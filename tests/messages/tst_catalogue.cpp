/*
 * Checks the message table both through the lookup MessageText and by reading its cells directly.
 * The lookup takes its language from the global LanguageIndex, which counts from one, while the
 * table's columns count from zero, so language 3 is column 2. Tests that change the global hold a
 * LanguageGuard, which puts the old value back. Chosen texts must match exactly, every cell must
 * be non-empty and printable in Windows-1252, and languages outside 1 to 5 must raise ERangeError.
 */
#include <QtTest>
#include <algorithm>
#include <cstring>

#include "messages/Errors.h"
#include "messages/MessageTable.h"

namespace {

QString U(const char16_t* text) {
  return QString::fromUtf16(text);
}

// The characters Windows-1252 adds above Latin-1 in 0x80 to 0x9F.
bool InWindows1252(char16_t c) {
  static constexpr char16_t Extra[] = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x017D, 0x2018,
                                       0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC,
                                       0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};
  // Line breaks, tabs and the delete code 0x7F fail this range, so no text may contain them.
  if (c >= 0x20 && c < 0x7F) return true;
  if (c >= 0xA0 && c <= 0xFF) return true;
  // Control codes 0x80 to 0x9F fail here, as do surrogate halves and U+FFFD, which fromUtf8 puts
  // in for malformed bytes. A badly encoded cell is therefore caught too.
  return std::find(std::begin(Extra), std::end(Extra), c) != std::end(Extra);
}

// Restores the language when the scope ends. A failing QCOMPARE leaves the test function early,
// and the destructor still runs then, so later tests do not inherit a changed language.
class LanguageGuard {
 public:
  LanguageGuard() : m_saved(LanguageIndex) {}
  ~LanguageGuard() { LanguageIndex = m_saved; }

 private:
  std::uint8_t m_saved;
};

}  // namespace

// Qt Test finds the private slots by name: a slot ending in _data fills the rows, and its namesake
// without that ending runs once per row.
class TestCatalogue : public QObject {
  Q_OBJECT

 private slots:
  void texts_are_exact_data();
  void texts_are_exact();
  void every_entry_is_a_printable_windows1252_text();
  void lookup_outside_the_five_languages_is_a_range_error_data();
  void lookup_outside_the_five_languages_is_a_range_error();
};

void TestCatalogue::texts_are_exact_data() {
  QTest::addColumn<int>("row");
  QTest::addColumn<int>("language");
  QTest::addColumn<QString>("expected");

  // Edge spaces, double spaces, quotes, accents and the literal "COMx" are where a copy slips.
  QTest::newRow("6 English: two inner spaces, one trailing")
      << 6 << 1 << U(u"Flash data integrity check failed.  Failure code ");
  QTest::newRow("6 German: two trailing spaces")
      << 6 << 2
      << U(u"Beim \u00FCberpr\u00FCfen der Flash-Daten ist ein Fehler aufgetreten.  Der "
           u"Fehlercode lautet  ");
  QTest::newRow("6 French")
      << 6 << 3
      << U(u"Le test d'int\u00E9grit\u00E9 des donn\u00E9es flash\u00E9es a \u00E9chou\u00E9.  "
           u"Code d'erreur ");
  QTest::newRow("6 Italian: quotes inside")
      << 6 << 4 << U(u"Controllo dei dati \"Flash\" fallito.  Codice di fallimento ");
  QTest::newRow("6 Spanish")
      << 6 << 5
      << U(u"Dato del \"flash\" fall\u00F3 el verificaci\u00F3n del integridad.  "
           u"Verificaci\u00F3n C\u00F3digo ");
  QTest::newRow("17 English: leading space") << 17 << 1 << U(u" flash utility initialized...");
  QTest::newRow("17 French") << 17 << 3 << U(u" utilitaire de flash d\u00E9marr\u00E9...");
  QTest::newRow("17 Italian") << 17 << 4 << U(u" utilita \"Flash\" inizializzata...");
  QTest::newRow("27 English") << 27 << 1 << U(u"Modem responded correctly -- starting modem code.");
  QTest::newRow("27 French: two spaces after the sentence")
      << 27 << 3 << U(u"Le modem r\u00E9pond correctement.  D\u00E9marrage du modem.");
  QTest::newRow("31 English: ends in COM")
      << 31 << 1 << U(u"Modem is in flash mode... resetting COM");
  QTest::newRow("31 German: COMx inside")
      << 31 << 2 << U(u"Das Modem an COMx befindet sich im Flash-Modus... zur\u00FCcksetzen");
  QTest::newRow("31 Spanish") << 31 << 5
                              << U(u"Modem en COMx esta en el modo recomponiendo de flash.");
  QTest::newRow("34 English: leading space") << 34 << 1 << U(u" modem found.");
  QTest::newRow("34 Italian: English text") << 34 << 4 << U(u" modem found.");
  QTest::newRow("36 English: trailing space") << 36 << 1 << U(u"Modem is not a ");
  QTest::newRow("36 Spanish: English text") << 36 << 5 << U(u"Modem is not a ");
  QTest::newRow("14 Spanish as Italian") << 14 << 5 << U(u"Completo.");
  QTest::newRow("8 German: capital umlaut")
      << 8 << 2 << U(u"\u00DCberpr\u00FCfe die Flash-Daten...");
  QTest::newRow("21 French: degree sign") << 21 << 3 << U(u"Flash du code n\u00B01.");
  QTest::newRow("0 Italian: apostrophe for an accent")
      << 0 << 4 << U(u"Il modulo per eliminazione errori (debug) e' attivo.");
}

void TestCatalogue::texts_are_exact() {
  QFETCH(int, row);
  QFETCH(int, language);
  QFETCH(QString, expected);

  LanguageGuard guard;
  LanguageIndex = static_cast<std::uint8_t>(language);
  QCOMPARE(MessageText(row), expected);
  // Reading the cell itself tells wrong bytes in the table from a wrong lookup. Row 8 in German is
  // column 1 and must start with the UTF-8 bytes C3 9C.
  QCOMPARE(QByteArray(MessageTable[row][language - 1]), expected.toUtf8());
}

void TestCatalogue::every_entry_is_a_printable_windows1252_text() {
  for (int row = 0; row < MessageRows; ++row) {
    for (int column = 0; column < LanguageColumns; ++column) {
      const QString text = QString::fromUtf8(MessageTable[row][column]);
      // An empty text would pass the character loop below without a single check.
      QVERIFY2(!text.isEmpty(),
               qPrintable(QStringLiteral("row %1 column %2").arg(row).arg(column)));
      for (const QChar c : text) {
        QVERIFY2(InWindows1252(c.unicode()),
                 qPrintable(QStringLiteral("row %1 column %2: U+%3")
                                .arg(row)
                                .arg(column + 1)
                                .arg(c.unicode(), 4, 16, QLatin1Char('0'))));
      }
    }
  }
  // The probe's port-line texts are English in every language.
  for (const int row : {34, 35, 36}) {
    // Column 0 is the reference, so comparing starts at column 1.
    for (int column = 1; column < LanguageColumns; ++column) {
      QCOMPARE(QByteArray(MessageTable[row][column]), QByteArray(MessageTable[row][0]));
    }
  }
}

void TestCatalogue::lookup_outside_the_five_languages_is_a_range_error_data() {
  QTest::addColumn<int>("language");
  // 0 and 6 sit right beside the valid range, and 255 is the largest value the index can hold.
  QTest::newRow("0") << 0;
  QTest::newRow("6, language byte 5") << 6;
  QTest::newRow("255") << 255;
}

void TestCatalogue::lookup_outside_the_five_languages_is_a_range_error() {
  QFETCH(int, language);
  LanguageGuard guard;
  LanguageIndex = static_cast<std::uint8_t>(language);
  try {
    // Row 17 has texts, as the exact comparisons show, so only the language can cause the error.
    // An exception of another type is not caught here and fails the test.
    MessageText(17);
    QFAIL("no error raised");
  } catch (const ERangeError& error) {
    QCOMPARE(QByteArray(error.what()), QByteArray("Range check error"));
  }
}

// These tests need no event loop, so no application object is created.
QTEST_APPLESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
