// The roads of the flashing phase that part from the full one at the boot image: the loader
// refusing, the boot code already current, the loader's verdicts and the answers to the start
// command, a boot image that fails its check, and a payload without a main image.

#include "Roads.h"

using namespace e2e;
using namespace e2e::rows;

class TestRoadsBoot : public QObject {
  Q_OBJECT

 private slots:
  void road_data();
  void road() { RunRoad(); }
};

void TestRoadsBoot::road_data() {
  AddRoadColumns();
  const QStringList none;
  const QStringList bootDialogue{"ATY14", "ATGBOOT5", "ATI0", "AT{A}", "HEX", "ATGM"};
  const QStringList mainDialogue{"ATGBOOT5", "ATI0", "AT{A}", "HEX", "ATGM", Rewrite};

  QTest::newRow("no main image: ends after the boot image")
      << "no main" << none
      << QStringList{Passed1, Entering, Needs1, Programming, Sent, Checking, Starting, Complete}
      << bootDialogue << "boot" << none
      << QStringList{"ATI0#1>=680", "AT{A}#1>=480", "ATGM#1>=1980"};

  QTest::newRow("boot code current: start command, then the main image")
      << "both" << QStringList{"--ati0", "STM-4.07"}
      << QStringList{Passed1,     Entering, NoNeed1,  Passed2,  Entering,  Needs2,
                     Programming, Sent,     Checking, Starting, Resetting, Complete}
      << QStringList{"ATY14", "ATGBOOT5", "ATI0", "ATGM"} + mainDialogue << "main"
      << none
      // 500 ms before the start command, 2000 ms after it, then four ticks and the loader;
      // the start's answer is not waited for, so the whole is counted from the model's answer.
      << QStringList{"ATGM#1>=480", "ATGBOOT5#2>=5750 after ATI0"};

  QTest::newRow("no RX data timeout, loader reports the code corrupt: goes on")
      << "both" << QStringList{"--verdict", "rx-timeout"}
      << QStringList{Passed1,       Entering,    Needs1,    Programming, Sent,        NotSuccessful,
                     CodeCorrupt,   Passed2,     Entering,  Needs2,      Programming, Sent,
                     NotSuccessful, CodeCorrupt, Resetting, Complete}
      << bootDialogue + mainDialogue << "boot+main" << none << QStringList{"ATGM#1>=1980"};

  QTest::newRow("no RX data timeout, start command unanswered: failure")
      << "both" << QStringList{"--verdict", "rx-timeout", "--silent", "ATGM"}
      << QStringList{Passed1, Entering,      Needs1,        Programming,
                     Sent,    NotSuccessful, NotResponding, Complete}
      << bootDialogue << "boot" << none << QStringList{};

  QTest::newRow("no verdict at all reads as a good one")
      << "both" << QStringList{"--verdict", "none"}
      << QStringList{Passed1,  Entering, Needs1,    Programming, Sent,        Checking,
                     Starting, Passed2,  Entering,  Needs2,      Programming, Sent,
                     Checking, Starting, Resetting, Complete}
      << bootDialogue + mainDialogue << "boot+main" << none << QStringList{};

  QTest::newRow("loader refuses ATGBOOT5")
      << "both" << QStringList{"--error", "ATGBOOT5"} << QStringList{Passed1, NoFlash, Complete}
      << QStringList{"ATY14", "ATGBOOT5"} << "" << none << QStringList{"ATGBOOT5#1>=1550"};

  QTest::newRow("loader ignores ATGBOOT5")
      << "both" << QStringList{"--silent", "ATGBOOT5"} << QStringList{Passed1, NoFlash, Complete}
      << QStringList{"ATY14", "ATGBOOT5"} << "" << none << QStringList{};

  // The boot image's HEX work file stays until the next start-up.
  QTest::newRow("loader refuses AT{A}")
      << "both" << QStringList{"--error", "AT{A}"}
      << QStringList{Passed1, Entering, Needs1, NoFlash, Complete}
      << QStringList{"ATY14", "ATGBOOT5", "ATI0", "AT{A}"} << "" << QStringList{"~1~Z~6~X.$$$"}
      << QStringList{"AT{A}#1>=480"};

  // A modem whose loader reported its code corrupt at detection counts as sitting in its boot
  // loader. Once it answers a start command with "Starting" it runs its code: the main image's
  // step enters the loader again, so the main image is checked and sent.
  const QStringList inLoader{"--state", "boot", "--corrupt-on", "ATGM#1"};
  QTest::newRow("found in its boot loader: code started after the boot image")
      << "both, any country" << inLoader
      << QStringList{Passed1,  Entering, Needs1,    Programming, Sent,        Checking,
                     Starting, Passed2,  Entering,  Needs2,      Programming, Sent,
                     Checking, Starting, Resetting, Complete}
      << QStringList{"ATI3", "ATY14", "ATI0", "AT{A}", "HEX", "ATGM"} + mainDialogue << "boot+main"
      << none << QStringList{};
  // The start command's answer is not awaited when the boot code is current; the "Starting"
  // that comes in the pause behind it counts all the same.
  QTest::newRow("found in its boot loader: code started, boot code current")
      << "both, any country" << inLoader + QStringList{"--ati0", "STM-4.07"}
      << QStringList{Passed1,     Entering, NoNeed1,  Passed2,  Entering,  Needs2,
                     Programming, Sent,     Checking, Starting, Resetting, Complete}
      << QStringList{"ATI3", "ATY14", "ATI0", "ATGM"} + mainDialogue << "main" << none
      << QStringList{"ATGBOOT5#1>=5750 after ATI0"};

  QTest::newRow("damaged boot image never enters the boot loader")
      << "damaged boot" << QStringList{}
      << QStringList{"Flash data integrity check failed.  Failure code  -2", Complete}
      << QStringList{"ATY14"} << "" << none << QStringList{};
}

HT_E2E_TEST_MAIN(TestRoadsBoot)
#include "tst_roads_boot.moc"
