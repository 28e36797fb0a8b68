// What an outcome is judged to be. The window's end notice, the removal of the record of a
// flash in progress and depot mode's result all follow this judgement.

#include <QtTest>

#include "sequencer/FlashOutcome.h"

Q_DECLARE_METATYPE(TFlashOutcome)
Q_DECLARE_METATYPE(TFlashJudgement)

namespace {

TImageOutcome Taken(TImageVerdict verdict = TImageVerdict::Successful,
                    TStartAnswer start = TStartAnswer::Starting) {
  TImageOutcome image;
  image.InRelease = true;
  image.Needed = true;
  image.Sent = true;
  image.SentWhole = true;
  image.Bytes = image.Size = 1000;
  image.Verdict = verdict;
  image.Start = start;
  return image;
}

TImageOutcome Current() {
  TImageOutcome image;
  image.InRelease = true;
  image.Needed = false;
  return image;
}

TFlashOutcome Outcome(TImageOutcome boot, TImageOutcome main,
                      TFlashEnd end = TFlashEnd::SettingsRewritten) {
  TFlashOutcome o;
  o.Boot = boot;
  o.Main = main;
  o.End = end;
  return o;
}

}  // namespace

class TestFlashOutcome : public QObject {
  Q_OBJECT

 private slots:
  void judgement_data();
  void judgement();
};

void TestFlashOutcome::judgement_data() {
  QTest::addColumn<TFlashOutcome>("outcome");
  QTest::addColumn<TFlashJudgement>("judged");
  using J = TFlashJudgement;

  QTest::newRow("both images taken, code started") << Outcome(Taken(), Taken()) << J::Good;
  // The boot loader calls the old code corrupt until the main image is in: that is no fault.
  QTest::newRow("code corrupt after the boot image, started after the main image")
      << Outcome(Taken(TImageVerdict::Successful, TStartAnswer::Corrupt), Taken()) << J::Good;
  QTest::newRow("nothing needed") << Outcome(Current(), Current(), TFlashEnd::MainCurrent)
                                  << J::Good;
  QTest::newRow("boot image taken, main code current")
      << Outcome(Taken(), Current(), TFlashEnd::MainCurrent) << J::Good;
  // A loader that starts the new code by itself leaves the command interpreter to answer.
  QTest::newRow("command interpreter answers after the main image")
      << Outcome(Taken(), Taken(TImageVerdict::Successful, TStartAnswer::CommandMode)) << J::Good;
  QTest::newRow("no verdict on the main image")
      << Outcome(Taken(), Taken(TImageVerdict::None)) << J::Unconfirmed;

  QTest::newRow("boot image rejected, main image taken")
      << Outcome(Taken(TImageVerdict::NoRxData, TStartAnswer::Corrupt), Taken()) << J::Failed;
  QTest::newRow("ERROR in place of the main image's verdict")
      << Outcome(Taken(), Taken(TImageVerdict::Error, TStartAnswer::Corrupt)) << J::Failed;
  QTest::newRow("code corrupt after the main image")
      << Outcome(Taken(), Taken(TImageVerdict::Successful, TStartAnswer::Corrupt)) << J::Failed;
  QTest::newRow("no answer to the start command after the main image")
      << Outcome(Taken(), Taken(TImageVerdict::Successful, TStartAnswer::None)) << J::Failed;
  TImageOutcome cut = Taken();
  cut.SentWhole = false;
  QTest::newRow("main image not sent whole") << Outcome(Taken(), cut) << J::Failed;
  TImageOutcome asked;
  asked.InRelease = true;
  asked.Needed = true;
  QTest::newRow("main image asked for, programming refused")
      << Outcome(Taken(), asked, TFlashEnd::NoProgramming) << J::Failed;
  TFlashOutcome pulled = Outcome(Taken(), Taken());
  pulled.LineFailure = QStringLiteral("the device disappeared");
  QTest::newRow("line failed during the settings rewrite") << pulled << J::Failed;
  // The steps went on to the rewrite on a dead line: what the images' records say is no proof.
  QTest::newRow("line failed before the settings rewrite")
      << Outcome(Taken(), Taken(), TFlashEnd::LineFailed) << J::Failed;
  QTest::newRow("stopped during the main image")
      << Outcome(Taken(), asked, TFlashEnd::Stopped) << J::Failed;

  QTest::newRow("refused") << Outcome({}, {}, TFlashEnd::Refused) << J::NotFlashed;
  QTest::newRow("damaged release before the boot loader")
      << Outcome({}, {}, TFlashEnd::ReleaseDamaged) << J::NotFlashed;
  QTest::newRow("stopped in the country check")
      << Outcome({}, {}, TFlashEnd::Stopped) << J::NotFlashed;
}

void TestFlashOutcome::judgement() {
  QFETCH(TFlashOutcome, outcome);
  QFETCH(TFlashJudgement, judged);
  QCOMPARE(Judge(outcome), judged);
}

QTEST_GUILESS_MAIN(TestFlashOutcome)
#include "tst_flash_outcome.moc"
