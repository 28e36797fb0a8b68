#pragma once

#include <QString>
#include <cstdint>

// The catalogue of status texts: 37 rows, one column per language
// (1 English, 2 German, 3 French, 4 Italian, 5 Spanish). Sources hold the texts as UTF-8;
// every character is one of the Windows-1252 set.
inline constexpr int MessageRows = 37;
inline constexpr int LanguageColumns = 5;

extern const char* const MessageTable[MessageRows][LanguageColumns];

// The rows by what each says (the English column's words).
enum TMessageRow : int {
  RowDebugMode = 0,
  RowPressFlash = 1,
  RowChooseModem = 2,
  RowNoModems = 3,
  RowInstallModem = 4,
  RowCheckPassed = 5,
  RowCheckFailed = 6,
  RowFlashingBoot = 7,
  RowCheckingIntegrity = 8,
  RowProgrammingFailed = 9,
  RowFlashingMain = 10,
  RowRewritingNvram = 11,
  RowResettingModem = 12,
  RowFailure = 13,
  RowComplete = 14,
  RowUploadSent = 15,
  RowUploadFailed = 16,
  RowInitialized = 17,
  RowEnteringFlashMode = 18,
  RowNoFlashCapability = 19,
  RowCannotOpenPort = 20,
  RowNoUpdateNeeded = 21,
  RowUpdateNeeded = 22,
  RowNotResponding = 23,
  RowProgramming = 24,
  RowModemSilent = 25,
  RowCommandMode = 26,
  RowCodeStarting = 27,
  RowCodeCorrupt = 28,
  RowNoDevice = 29,
  RowDevicePresent = 30,
  RowInFlashMode = 31,
  RowCodeCorruptOnPort = 32,
  RowCodeMissingOnPort = 33,
  RowModemFound = 34,
  RowNoModemFound = 35,
  RowNotA = 36,
};

// The column in force; 1 (English) until the trailer's language is applied.
extern std::uint8_t LanguageIndex;

// Row `row` in the column LanguageIndex. Throws ERangeError when LanguageIndex lies
// outside 1 to 5.
QString MessageText(int row);
