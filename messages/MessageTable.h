#pragma once

#include <QString>
#include <cstdint>

// The catalogue of status texts: 37 rows, one column per language
// (1 English, 2 German, 3 French, 4 Italian, 5 Spanish). Sources hold the texts as UTF-8;
// every character is one of the Windows-1252 set.
inline constexpr int MessageRows = 37;
inline constexpr int LanguageColumns = 5;

extern const char* const MessageTable[MessageRows][LanguageColumns];

// The column in force; 1 (English) until the trailer's language is applied.
extern std::uint8_t LanguageIndex;

// Row `row` in the column LanguageIndex. Throws ERangeError when LanguageIndex lies
// outside 1 to 5.
QString MessageText(int row);
