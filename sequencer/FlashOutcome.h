#pragma once

#include <QJsonObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

// What one flash did to the modem, written by the sequencer as each thing happens: per image
// whether the boot loader asked for it, what went over the line and what the loader said of
// it; whether the modem was left in its boot loader; and why the flash ended. The log says the
// same to people; everything that decides something after a flash reads this record.

// The boot loader's word on an image that was sent.
enum class TImageVerdict : std::uint8_t {
  NotRead,     // nothing was sent, so no verdict was waited for
  Successful,  // "Program was successful"
  NoRxData,    // "No RX data timeout": the loader did not take the text
  Error,       // "ERROR" in place of a verdict
  None,        // no verdict within the wait
};

// What the modem answered when told to start its code (after an image, or after the boot
// loader found the boot code current).
enum class TStartAnswer : std::uint8_t {
  NotSent,
  Starting,     // "Starting": the modem runs its code
  Corrupt,      // the boot loader finds the modem code corrupt and keeps the modem
  CommandMode,  // "OK": the modem's command interpreter answered, not its boot loader
  None,         // no answer; where the answer was not awaited, nothing that says "Starting"
};

struct TImageOutcome {
  // The release carries the image and this flash takes it at all.
  bool InRelease = false;
  // The boot loader's model asked for the image (true) or said its code is current (false);
  // empty while the loader was not asked.
  std::optional<bool> Needed;
  // An upload of the image began, and whether it ended with every byte handed to the line.
  bool Sent = false;
  bool SentWhole = false;
  std::int64_t Bytes = 0;
  std::int64_t Size = 0;
  std::chrono::milliseconds SendTime{0};
  TImageVerdict Verdict = TImageVerdict::NotRead;
  // The start command that followed the image (or the finding that it is current).
  TStartAnswer Start = TStartAnswer::NotSent;
  bool StartAwaited = true;
};

// Why the flash ended.
enum class TFlashEnd : std::uint8_t {
  NotBegun,           // no flash since the last detection
  Running,            // begun, not ended yet
  SettingsRewritten,  // the whole road, to the settings rewrite
  MainCurrent,        // the main code needs no update: the flash ends in the boot loader
  NoMainImage,        // the release carries no main image: the flash ends after the boot image
  PortUnusable,       // the country check could not use the port
  Refused,            // the modem's country is none the release is made for
  ReleaseDamaged,     // an image failed its check; nothing of it reached the modem
  NoBootLoader,       // the modem refused or ignored the boot loader command (or the port failed)
  NoProgramming,      // the boot loader refused or ignored the programming command
  CodeNotStarted,     // after the boot image the start command got "OK" or no answer
  Stopped,            // the program was stopped from outside (closed, a stop signal)
  LineFailed,         // the steps went on to the settings rewrite on a line that had failed
};

struct TFlashOutcome {
  TImageOutcome Boot;
  TImageOutcome Main;
  // Where the modem is, as far as the flash knows: in its boot loader from entering it (or
  // from being found there) until it answers the start command with "Starting" or "OK". At
  // the end: the modem was left there.
  bool InBootLoader = false;
  TFlashEnd End = TFlashEnd::NotBegun;
  // The line failed on the way (a device gone, a write error); empty when it did not.
  QString LineFailure;

  bool Begun() const { return End != TFlashEnd::NotBegun; }
  TImageOutcome& Image(int image) { return image == 1 ? Boot : Main; }
  const TImageOutcome& Image(int image) const { return image == 1 ? Boot : Main; }
};

// What the outcome alone says of the flash, before anyone looks at the modem again. The three
// readers apply it as follows:
//  - the window's end notice says "Complete." for Good and Unconfirmed, and "Flash programming
//    was not successful." for every other judgement;
//  - the record of the flash in progress goes only after Good: every image the loader asked
//    for is known to be in the modem, and the modem runs its code after the last one;
//  - depot mode ends Failed as "failed" and NotFlashed as "refused" or "failed" by its end;
//    Good and Unconfirmed lead to the second probe, which alone can make a port "verified"
//    (Good only) and otherwise makes it "unverified" or, when it finds the code corrupt,
//    "failed".
enum class TFlashJudgement : std::uint8_t {
  // Every image the boot loader asked for went over whole, the loader said "Program was
  // successful" of it, and the modem started its code after the last image it took.
  Good,
  // As Good, except that the loader gave no verdict at all on an image it took.
  Unconfirmed,
  // An image was rejected ("No RX data timeout", "ERROR"), was asked for and not sent, or not
  // sent whole; the modem did not start its code after an image; or the line failed.
  Failed,
  // The flash ended before the modem's boot loader was asked for anything (refused, a damaged
  // release, a port that could not be used, stopped before it began).
  NotFlashed,
};

TFlashJudgement Judge(const TFlashOutcome& outcome);

// Readable names, for results and reports.
const char* VerdictName(TImageVerdict verdict);
const char* StartAnswerName(TStartAnswer answer);
const char* EndName(TFlashEnd end);
const char* JudgementName(TFlashJudgement judgement);

// What one image's record says, as JSON: in_release, needed (true, false, or null while the
// boot loader was not asked), sent, sent_whole, bytes, size, verdict and the answer to the
// start command that followed ("start"). Without its time, which no two runs share.
QJsonObject ImageOutcomeJson(const TImageOutcome& image);
// The whole record as JSON, as a capture keeps it: "end", "judgement",
// "left_in_boot_loader", "line_failure" (empty when the line held) and "images" ("boot" and
// "main", as ImageOutcomeJson says each).
QJsonObject OutcomeJson(const TFlashOutcome& outcome);
