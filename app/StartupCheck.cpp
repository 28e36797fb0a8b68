/*
 * Checks the release in the program file, hands what was found to the caller and turns notes and
 * faults into diagnostics, with an error box only for faults.
 */
#include "app/StartupCheck.h"

#include "app/ErrorReport.h"
#include "messages/Diagnostics.h"
#include "payload/Release.h"

namespace {

constexpr char MissingOrDamaged[] = "the flash utility's firmware release is missing or damaged";
constexpr char Reinstall[] = "Reinstall the flash utility.";

}  // namespace

bool CheckOwnRelease(const QString& programPath, TCheckedRelease* checked) {
  const TReleaseReport report = CheckProgramRelease(programPath);
  if (checked) *checked = report.Checked;
  // Notes are reported for a sound release too, so this loop stands before the early return.
  for (const QString& note : report.Notes)
    Diagnose(QStringLiteral("htflash: %1 (%2)").arg(note, programPath));
  if (report.Ok) return true;
  const QString faults = report.Faults.join(QStringLiteral("; "));
  Diagnose(QStringLiteral("htflash: %1 (%2): %3. %4")
               .arg(QString::fromLatin1(MissingOrDamaged), programPath, faults,
                    QString::fromLatin1(Reinstall)));
  QString box = QString::fromLatin1(MissingOrDamaged);
  // The shared text begins in lower case to follow "htflash:"; here it opens the box.
  box[0] = box[0].toUpper();
  ShowErrorBox(QStringLiteral("%1:\n%2.\n\n%3").arg(box, faults, QString::fromLatin1(Reinstall)));
  return false;
}
