#pragma once

#include <QString>
#include <QtGlobal>

// Text from outside the program (a modem's answers, a USB device's names and serial number, a
// network serial server's signature, a bus peer's error text, a port's path) is shown, never
// obeyed. Where it goes decides its form:
//
//  - JSON keeps it exact: the JSON writer escapes what JSON must, and a script reads back
//    what came.
//  - A CSV field (CsvField) is inert in a spreadsheet and stays one field: one that begins
//    with =, +, -, @, a tab or a carriage return gets a leading apostrophe; one that holds a
//    quote, a comma, a semicolon, a tab, a carriage return or a line feed is quoted (a line
//    break stays a line break inside its field); every other control character is shown as
//    the lines below show it.
//  - A widget shows it as plain text, never as markup: labels and message boxes take plain
//    text; a tooltip, which Qt reads as markup whenever it looks like markup, takes
//    PlainTipMarkup().
//  - A line on a terminal, standard error or the support log (OneLine) is one line: control
//    characters, line and paragraph separators and the bidirectional controls are shown as
//    \n, \r, \xHH or \uHHHH, and a line longer than LineBound bytes is cut short of it and
//    ends with how many bytes of the text were left out ("... (1044480 bytes left out)").
//
// Chained QString::arg() calls substitute into the text an earlier call substituted: outside
// text goes into a single multi-argument arg() call, or is joined with +.

// The longest line that OneLine gives, in bytes of UTF-8 (the note of what was left out
// included): a bus peer's error text of megabytes stays a line a person can read.
inline constexpr qsizetype LineBound = 4096;

// `text` as one line of at most LineBound bytes, shown as the comment above says.
QString OneLine(const QString& text);

// `text` as one field of a CSV row, with its quotes where it needs them.
QString CsvField(const QString& text);

// Markup that shows `text` (as OneLine gives it) literally, for a tooltip.
QString PlainTipMarkup(const QString& text);
