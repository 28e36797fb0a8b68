// A flash cut short after the modem entered its boot loader leaves a record of the flash in
// progress; the next flash on the same port finishes the modem through that record, because
// a boot loader cannot report the modem's country, once the person has said it is that modem
// and its boot loader answers ATI0 as it did. Every other modem in its boot loader is refused
// as before; depot mode finishes one only when its command line says so.

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>

#include "E2eFixture.h"
#include "modem/LineAddress.h"
#include "modem/PortIdentity.h"
#include "services/FlashRecordStore.h"
#include "services/StopSignals.h"

using namespace e2e;

namespace {

const QString Refusal = QStringLiteral("Incorrect flash utility for modem.");

// The port as the utility is given it: a link that stays in place while the simulator behind
// it is replaced, as a stable device name stays while the modem behind it restarts.
class TStableLine {
 public:
  TStableLine() : m_path(m_dir.filePath(QStringLiteral("com1"))) {}
  QString Path() const { return m_path; }
  // COM1 leads to `sim` from now on.
  bool Lead(const TSimProcess& sim) const {
    QFile::remove(m_path);
    qputenv("HTFLASH_COM1", m_path.toLocal8Bit());
    return QFile::link(sim.LinkPath(), m_path);
  }

 private:
  QTemporaryDir m_dir;
  QString m_path;
};

// The flash that finishes the modem: the boot image, whose programming leaves the modem code
// corrupt, and the main image, which starts it.
const QStringList FinishingLog = {
    "Flash data integrity check passed..  (1)",
    "Entering FLASH mode on COM1.",
    "Modem needs flash update #1..  (1)",
    "Programming FLASHROM on COM1.",
    "Flash file upload sent successfully.",
    "Checking modem integrity...",
    "Modem code is corrupt.",
    "Flash data integrity check passed..  (2)",
    "Entering FLASH mode on COM1.",
    "Modem needs flash update #1..  (2)",
    "Programming FLASHROM on COM1.",
    "Flash file upload sent successfully.",
    "Checking modem integrity...",
    "Modem responded correctly -- starting modem code.",
    "Resetting modem...",
    "Complete.",
};
// Detection, the boot loader's models compared with the record's, then both images; no
// country question, no boot loader command.
const QStringList FinishingCommands = {
    "AT",
    "ATGM",
    "ATI3",
    "ATI0",
    "ATI0",
    "AT{A}",
    "HEX",
    "ATGM",
    "ATI0",
    "AT{A}",
    "HEX",
    "ATGM",
    "AT&F1S0=0&W&F2S0=0&W1YZ",
};
// What the simulated boot loader answers to ATI0 unless told otherwise.
const QByteArray LoaderModels = "STB-2.10 STM-4.07";
const QString Question = QStringLiteral("Finish the flash of this modem?");

TPayloadPlan Plan() {
  TPayloadPlan plan;
  plan.boot = HexImage(40, 1);
  plan.main = HexImage(3000, 2);
  plan.countries = {16};
  return plan;
}

TFlashRecord RecordOf(const QByteArray& country, const QDateTime& checked) {
  TFlashRecord record;
  record.Country = country;
  record.CountryChecked = checked;
  record.Ati3Response = TPayloadPlan().ati3;
  record.BootLoaderAnswer = LoaderModels;
  return record;
}

}  // namespace

class TestUnfinishedFlash : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void flash_cut_short_is_finished_through_its_record();
  void boot_loader_without_a_trustworthy_record_is_refused_data();
  void boot_loader_without_a_trustworthy_record_is_refused();
  void depot_finishes_through_a_record_only_when_told_data();
  void depot_finishes_through_a_record_only_when_told();

 private:
  QTemporaryDir m_state;
  QTemporaryDir m_programs;
  QString m_program;
};

void TestUnfinishedFlash::initTestCase() {
  QVERIFY(m_state.isValid() && m_programs.isValid());
  m_program = QDir(m_programs.path()).filePath(QStringLiteral("htflash-unfinished"));
  QVERIFY(BuildProgram(Plan(), m_program));
}

void TestUnfinishedFlash::init() {
  // Each test keeps its records to itself.
  static int tests = 0;
  const QString state = QDir(m_state.path()).filePath(QString::number(++tests));
  qputenv("XDG_STATE_HOME", state.toLocal8Bit());
}

void TestUnfinishedFlash::flash_cut_short_is_finished_through_its_record() {
  TStableLine line;
  const TFlashRecordStore records;
  const TPortIdentity identity = ReadPortIdentity(ParseLine(line.Path()));
  {
    // The first flash: the modem answers its country, and the program is stopped in the middle
    // of the main image's upload, the modem in its boot loader.
    TE2eRun run;
    TSimProcess sim({"--rate", "2000"});
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
    QVERIFY(line.Lead(sim));
    TForm1& form = run.Show({m_program});
    QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
    TStopSignals stop;
    QObject::connect(&stop, &TStopSignals::Stopping, &form, [&form] { form.StopBySignal(); });
    bool raised = false;
    bool recordedDuringUpload = false;
    run.OnPoll = [&] {
      if (!raised && form.Station.Sequencer.FlashStep == 60 && form.Gauge1->Progress() > 0) {
        raised = true;
        recordedDuringUpload = QFileInfo::exists(records.PathFor(identity));
        std::raise(SIGTERM);
      }
    };
    form.Button2->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), FlashTimeoutMs);
    QVERIFY(raised);
    QVERIFY(recordedDuringUpload);
    form.CleanUpAfterStop();
    QVERIFY(Commands(sim).contains(QStringLiteral("ATY14")));
    // The line drops with the modem.
    sim.Stop();
  }
  QFileInfo file(records.PathFor(identity));
  QVERIFY2(file.exists(), qPrintable(file.filePath()));
  QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                 QFileDevice::WriteGroup | QFileDevice::WriteOther),
           QFileDevice::Permissions());
  TFlashRecordStore reader;
  const std::optional<TFlashRecord> left = reader.Find(identity);
  QVERIFY(left);
  QCOMPARE(left->Country, QByteArray("016"));
  QCOMPARE(left->Ati3Response, TPayloadPlan().ati3);
  QCOMPARE(left->BootLoaderAnswer, LoaderModels);
  QVERIFY(std::chrono::abs(std::chrono::milliseconds(left->CountryChecked.msecsTo(
              QDateTime::currentDateTimeUtc()))) < std::chrono::minutes(10));
  QTemporaryDir scratch;
  const auto [bootText, mainText] = ExpandedImages(m_program, scratch.path());
  QCOMPARE(left->BootDigest,
           QCryptographicHash::hash(bootText, QCryptographicHash::Sha256).toHex());
  QCOMPARE(left->MainDigest,
           QCryptographicHash::hash(mainText, QCryptographicHash::Sha256).toHex());

  // The modem restarts in its boot loader, its code corrupt; the next run finishes it.
  // Its boot code is programmed first, its modem code only by the main image.
  TSimProcess sim({"--state", "corrupt", "--boot-code-first"});
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  TE2eRun run;
  QVERIFY(line.Lead(sim));
  TForm1& form = run.Show({m_program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(run.Log().contains(QStringLiteral("Modem code is corrupt on COM")));
  QVERIFY(form.Button2->isEnabled());

  // The person is asked, and says it is that modem.
  run.Answer = [](const TBox&) { return QMessageBox::Yes; };
  TStderrCapture capture;
  const qsizetype before = run.Log().size();
  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(run.Closed(), FlashTimeoutMs);
  const QStringList log = run.Log().mid(before);
  const QString said = capture.Text();
  QCOMPARE(run.Boxes.size(), qsizetype(1));
  QVERIFY2(run.Boxes[0].text.contains(Question) && run.Boxes[0].text.contains("COM1") &&
               run.Boxes[0].text.contains("016"),
           qPrintable(run.Boxes[0].text));
  QVERIFY2(said.contains(QStringLiteral("the modem on COM1 was left in its boot loader by an "
                                        "unfinished flash on %1")
                             .arg(left->CountryChecked.toLocalTime().toString(
                                 QStringLiteral("yyyy-MM-dd HH:mm")))) &&
               said.contains(QStringLiteral("; its country 016 was checked then: the record of "
                                            "that flash, not the modem, vouches for the country")),
           qPrintable(said));
  VerifyClosed(run);
  QCOMPARE(log, FinishingLog);
  // The boot loader was never asked for a country, and took both images whole.
  QCOMPARE(Commands(sim), FinishingCommands);
  QVERIFY2(sim.SavedUpload() == Plan().boot + Plan().main,
           qPrintable(QStringLiteral("%1 bytes uploaded, %2 expected; %3")
                          .arg(sim.SavedUpload().size())
                          .arg(Plan().boot.size() + Plan().main.size())
                          .arg(sim.Transcript().join('\n').right(3000))));
  // The flash ended well: its record is gone.
  QVERIFY(!QFileInfo::exists(records.PathFor(identity)));
}

void TestUnfinishedFlash::boot_loader_without_a_trustworthy_record_is_refused_data() {
  QTest::addColumn<QString>("record");
  QTest::addColumn<QString>("said");
  QTest::addColumn<QStringList>("modem");
  QTest::addColumn<bool>("asked");
  const QStringList same;
  QTest::newRow("no record") << "none"
                             << "" << same << false;
  QTest::newRow("a record for another port") << "other port"
                                             << "" << same << false;
  QTest::newRow("a record older than 7 days") << "old"
                                              << "more than 7 days ago" << same << false;
  QTest::newRow("a country this release does not allow")
      << "country"
      << "its country 005 is none this release is made for" << same << false;
  QTest::newRow("a record made for another modem") << "other modem"
                                                   << "made for another modem" << same << false;
  QTest::newRow("a damaged record") << "damaged"
                                    << "is ignored: it is damaged" << same << false;
  QTest::newRow("a record others may write")
      << "open"
      << "is ignored: others may read or write" << same << false;
  QTest::newRow("a record without the boot loader's answer")
      << "no answer"
      << "it keeps no answer of the modem's boot loader" << same << false;
  // The port is the same adapter, the modem behind it another one.
  QTest::newRow("another modem's boot loader on the same port")
      << "kept"
      << "the boot loader answers ATI0 with \"STB-2.11 STM-4.09\", the modem the record was "
         "made for answered \"STB-2.10 STM-4.07\""
      << QStringList{"--ati0", "STB-2.11 STM-4.09"} << false;
  QTest::newRow("the person says it is not that modem")
      << "kept"
      << "finishing the modem through it was not agreed to" << same << true;
}

void TestUnfinishedFlash::boot_loader_without_a_trustworthy_record_is_refused() {
  QFETCH(QString, record);
  QFETCH(QString, said);
  QFETCH(QStringList, modem);
  QFETCH(bool, asked);
  TStableLine line;
  TSimProcess sim(QStringList{"--state", "corrupt"} + modem);
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  TE2eRun run;
  QVERIFY(line.Lead(sim));

  TFlashRecordStore records;
  const TPortIdentity identity = ReadPortIdentity(ParseLine(line.Path()));
  const QDateTime now = QDateTime::currentDateTimeUtc();
  TFlashRecord kept = RecordOf("016", now.addSecs(-3600));
  if (record == QLatin1String("other port")) {
    records.Write(ReadPortIdentity(ParseLine(line.Path() + QStringLiteral("-other"))), kept);
  } else if (record == QLatin1String("old")) {
    records.Write(identity, RecordOf("016", now.addDays(-7).addSecs(-60)));
  } else if (record == QLatin1String("country")) {
    records.Write(identity, RecordOf("005", now.addSecs(-60)));
  } else if (record == QLatin1String("other modem")) {
    kept.Ati3Response = "Strato 33K";
    records.Write(identity, kept);
  } else if (record == QLatin1String("no answer")) {
    kept.BootLoaderAnswer.clear();
    records.Write(identity, kept);
  } else if (record == QLatin1String("kept")) {
    records.Write(identity, kept);
  } else if (record != QLatin1String("none")) {
    records.Write(identity, kept);
    const QString path = records.PathFor(identity);
    if (record == QLatin1String("damaged")) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::ReadWrite));
      const QByteArray text = file.readAll();
      QVERIFY(file.resize(text.size() / 2));
    } else {
      QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    }
  }

  TForm1& form = run.Show({m_program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.Button2->isEnabled());
  // Asked, the person says No (the default).
  run.Answer = [](const TBox&) { return QMessageBox::No; };
  TStderrCapture capture;
  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), FlashTimeoutMs);
  const QString stderrText = capture.Text();
  QCOMPARE(run.Boxes.size(), qsizetype(asked ? 2 : 1));
  if (asked) QVERIFY2(run.Boxes[0].text.contains(Question), qPrintable(run.Boxes[0].text));
  QCOMPARE(run.Boxes.last().text, Refusal);
  // The boot loader was asked for the country, as without records, and could not answer.
  QVERIFY(Commands(sim).contains(QStringLiteral("ATY14")));
  QVERIFY(!Commands(sim).contains(QStringLiteral("AT{A}")));
  QVERIFY(!stderrText.contains(QStringLiteral("was left in its boot loader")));
  if (!said.isEmpty()) QVERIFY2(stderrText.contains(said), qPrintable(stderrText));
}

void TestUnfinishedFlash::depot_finishes_through_a_record_only_when_told_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QStringList>("modem");
  QTest::addColumn<QString>("result");
  QTest::addColumn<QString>("reason");
  QTest::addColumn<int>("exitCode");
  QTest::newRow("without being told: refused, the way named")
      << QStringList{} << QStringList{} << "refused"
      << "--finish-unfinished finishes that modem" << 1;
  QTest::newRow("told: ready, the record vouching for the country")
      << QStringList{"--finish-unfinished"} << QStringList{} << "ready"
      << "the record of an unfinished flash, not the modem, vouches for its country 016" << 0;
  QTest::newRow("told, another modem on the port: refused")
      << QStringList{"--finish-unfinished"} << QStringList{"--ati0", "STB-2.11 STM-4.09"}
      << "refused"
      << "Incorrect flash utility for modem." << 1;
}

void TestUnfinishedFlash::depot_finishes_through_a_record_only_when_told() {
  QFETCH(QStringList, options);
  QFETCH(QStringList, modem);
  QFETCH(QString, result);
  QFETCH(QString, reason);
  QFETCH(int, exitCode);
  TStableLine line;
  TSimProcess sim(QStringList{"--state", "corrupt"} + modem);
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  QVERIFY(line.Lead(sim));
  // A record written by hand, fresh: the depot cannot tell it from one a flash left.
  TFlashRecordStore records;
  records.Write(ReadPortIdentity(ParseLine(line.Path())),
                RecordOf("016", QDateTime::currentDateTimeUtc().addSecs(-60)));
  QTemporaryDir drive;
  QVERIFY(QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  QProcess depot;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), drive.path());
  depot.setProcessEnvironment(environment);
  depot.start(m_program, QStringList{"--batch", "--json", "--dry-run", "--port", line.Path(),
                                     "--report", drive.filePath("report.csv")} +
                             options);
  QVERIFY2(depot.waitForStarted(5000), qPrintable(depot.errorString()));
  QVERIFY(depot.waitForFinished(60000));
  const QByteArray err = depot.readAllStandardError();
  QVERIFY2(depot.exitCode() == exitCode, err.constData());
  QJsonObject last;
  for (const QByteArray& text : depot.readAllStandardOutput().split('\n')) {
    const QJsonObject event = QJsonDocument::fromJson(text).object();
    if (event.value("event").toString() == QLatin1String("result")) last = event;
  }
  QCOMPARE(last.value("result").toString(), result);
  QVERIFY2(last.value("reason").toString().contains(reason), err.constData());
  QCOMPARE(last.value("country_source").toString(),
           result == QLatin1String("ready") ? QStringLiteral("record") : QString());
  // Nothing that programs or starts the modem went to it.
  QVERIFY(!Commands(sim).contains(QStringLiteral("AT{A}")));
  QVERIFY(!Commands(sim).contains(QStringLiteral("ATGBOOT5")));
}

HT_E2E_TEST_MAIN(TestUnfinishedFlash)
#include "tst_unfinished_flash.moc"
