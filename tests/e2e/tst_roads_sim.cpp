// Roads that only a modem answering exactly as its dialogue gives can show: a boot loader that
// sends no prompt behind its answers, that refuses a command with "ERROR" alone, and one that
// starts the new code by itself so the modem's command interpreter answers the start command.

#include "Roads.h"

using namespace e2e;
using namespace e2e::rows;

namespace {

const QString CommandMode = QStringLiteral("Modem is in command mode...");
const QString NoModems = QStringLiteral("No modems found to FLASH.");
const QString InstallModem = QStringLiteral(
    "Ensure that you have your modem installed and press the \"Start Over\" button.");

}  // namespace

class TestRoadsSim : public QObject {
  Q_OBJECT

 private slots:
  void loader_without_code_silent_to_ati3_is_not_flashable_data();
  void loader_without_code_silent_to_ati3_is_not_flashable();
  void road_data();
  void road() { RunRoad(); }
};

void TestRoadsSim::loader_without_code_silent_to_ati3_is_not_flashable_data() {
  QTest::addColumn<QString>("state");
  QTest::addColumn<QString>("codeLine");
  QTest::newRow("code corrupt") << "corrupt"
                                << "Modem code is corrupt on COM";
  QTest::newRow("code missing") << "missing"
                                << "Modem code is missing on COM";
}

// The loader reports its code and then says nothing to the identification: the modem counts
// as present for the moment, is marked as sitting in its loader, and is not offered.
void TestRoadsSim::loader_without_code_silent_to_ati3_is_not_flashable() {
  QFETCH(QString, state);
  QFETCH(QString, codeLine);
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(2, {"--state", state, "--silent", "ATI3"});
  QVERIFY(sim);
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  QCOMPARE(run.Log().mid(1), (QStringList{"Modem is in flash mode... resetting COM2.", codeLine,
                                          NoModems, InstallModem, Complete}));
  QCOMPARE(form.Edit2->text(), QStringLiteral("Modem is not a Strato 56K."));
  QVERIFY(!form.CheckBox2->isChecked());
  const TModemState& modem = form.Station.Sequencer.Modem;
  QCOMPARE(modem.PortPresent[2], std::uint8_t(0));
  QCOMPARE(modem.PortFlashable[2], std::uint8_t(0));
  QCOMPARE(modem.PortInBootLoader[2], std::uint8_t(1));
  QCOMPARE(modem.ModemsFound, std::uint8_t(0));
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(99));
  QCOMPARE(Commands(*sim), (QStringList{"AT", "ATGM", "ATI3"}));
}

void TestRoadsSim::road_data() {
  AddRoadColumns();
  const QStringList none;
  const QStringList bootDialogue{"ATY14", "ATGBOOT5", "ATI0", "AT{A}", "HEX", "ATGM"};

  // The boot image's text arrives short of the loader's liking; the loader calls the old code
  // corrupt, so the flash goes on to the main image, and then refuses the boot loader command:
  // the flash ends there, the main image's work file left for the next start.
  QTest::newRow("corrupt boot verdict, then ATGBOOT5 refused")
      << "both" << QStringList{"--verdict", "rx-timeout", "--error", "ATGBOOT5#2"}
      << QStringList{Passed1,       Entering,    Needs1,  Programming, Sent,
                     NotSuccessful, CodeCorrupt, Passed2, NoFlash,     Complete}
      << bootDialogue + QStringList{"ATGBOOT5"} << "boot" << QStringList{"~1~Z~6~2.$$$"}
      << QStringList{"ATGBOOT5#2>=2750"};

  // The loader starts the new boot code by itself, so the modem's command interpreter answers
  // the start command: the flash fails after the boot image.
  QTest::newRow("command mode after the boot image: failure")
      << "both" << QStringList{"--self-start"}
      << QStringList{Passed1, Entering, Needs1, Programming, Sent, Checking, CommandMode, Complete}
      << bootDialogue << "boot" << none << QStringList{"ATGM#1>=1980"};

  // After the main image the answer decides nothing: the settings are rewritten all the same.
  QTest::newRow("command mode after the main image: settings rewritten")
      << "no boot" << QStringList{"--self-start"}
      << QStringList{Passed2,  Entering,    Needs2,    Programming, Sent,
                     Checking, CommandMode, Resetting, Complete}
      << bootDialogue + QStringList{Rewrite} << "main" << none << QStringList{"ATGM#1>=5980"};
}

HT_E2E_TEST_MAIN(TestRoadsSim)
#include "tst_roads_sim.moc"
