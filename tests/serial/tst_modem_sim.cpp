#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>
#include <csignal>
#include <memory>

#include "RawPty.h"
#include "SimProcess.h"
#include "SocketPeer.h"
#include "modem/SerialLink.h"

namespace {

constexpr const char* VerdictList = "Program was successful^No RX data timeout";
constexpr const char* StartList = "OK^Starting^Corrupt";

// One Intel HEX record from its fields, with its checksum.
QByteArray Record(int address, int type, const QByteArray& data) {
  QByteArray bytes;
  bytes.append(static_cast<char>(data.size()));
  bytes.append(static_cast<char>(address >> 8));
  bytes.append(static_cast<char>(address & 0xFF));
  bytes.append(static_cast<char>(type));
  bytes.append(data);
  int sum = 0;
  for (const char c : bytes) sum += static_cast<unsigned char>(c);
  bytes.append(static_cast<char>(-sum & 0xFF));
  return ':' + bytes.toHex().toUpper() + "\r\n";
}

QByteArray Image(int dataRecords) {
  QByteArray text;
  for (int i = 0; i < dataRecords; ++i) {
    text += Record(i * 16, 0, QByteArray(16, static_cast<char>('A' + i % 26)));
  }
  return text + Record(0, 1, {});
}

}  // namespace

class TestModemSim : public QObject {
  Q_OBJECT

 private slots:
  void answers_the_dialogue_by_state_data();
  void answers_the_dialogue_by_state();
  void answers_no_more_than_the_dialogue_gives_data();
  void answers_no_more_than_the_dialogue_gives();
  void loader_that_starts_the_code_itself_leaves_the_start_command_to_the_modem();
  void transcript_matches_the_golden_file();
  void keeps_answering_when_the_port_is_reopened();
  void judges_the_upload_record_by_record_data();
  void judges_the_upload_record_by_record();
  void line_goes_dead_in_the_upload_data();
  void line_goes_dead_in_the_upload();
  void unplugged_modem_comes_back_under_another_name_in_its_boot_loader();
  void rate_holds_the_writer_back();
  void simulator_kept_from_running_still_takes_the_waiting_text();
  void stalled_modem_reads_nothing_until_it_goes_on();
  void stop_removes_the_link_and_a_stale_link_is_replaced();
  void socket_line_carries_the_dialogue_from_one_peer_to_the_next();
  void device_line_is_opened_again_once_the_device_is_back();
  void command_line_is_checked();

 private:
  // Opens a link on the simulator and brings it to "Prog HEX".
  static void StartProgramming(TSimProcess& sim, SerialLink& link);
  static void Send(SerialLink& link, const QByteArray& text);
};

void TestModemSim::StartProgramming(TSimProcess& sim, SerialLink& link) {
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(1);
  link.SendString("AT{A}\r");
  QCOMPARE(link.WaitForAnswer("ERROR^Prog HEX", 36), 2);
}

// Hands a text of any length to the line in blocks, as the plain-text sender does.
void TestModemSim::Send(SerialLink& link, const QByteArray& text) {
  for (qsizetype at = 0; at < text.size(); at += 8191) {
    while (link.OutBuffUsed() > 0) link.WaitMs(5);
    link.PutBlock(text.mid(at, 8191));
  }
  while (link.OutBuffUsed() > 0) link.WaitMs(5);
}

void TestModemSim::answers_the_dialogue_by_state_data() {
  QTest::addColumn<QStringList>("options");
  // "command|answer list|expected answer"; the carriage return is added to the command.
  QTest::addColumn<QStringList>("dialogue");

  const QStringList probe{"AT|OK^Boot>|1", "ATI3|Strato 56K^Boot>|1", "ATY14|016|1"};
  QTest::newRow("running modem, defaults")
      << QStringList{}
      << probe + QStringList{"ATGM|OK^Starting^Corrupt|1", "AT&F1S0=0&W&F2S0=0&W1YZ|OK|1",
                             "AT{A}|ERROR^Prog HEX|1",     "ATGBOOT5|ERROR^Boot>|2",
                             "ATI0|ERROR^STB-2.10|2",      "ATI0|ERROR^STM-4.07|2",
                             "AT{A}|ERROR^Prog HEX|2"};
  QTest::newRow("running modem on a noisy line") << QStringList{"--noise"} << probe;
  QTest::newRow("another identification and country")
      << QStringList{"--ati3", "Halvern Tarrow Brisk 33.6", "--country", "001"}
      << QStringList{"ATI3|Strato 56K^Boot>|0", "ATY14|016|0", "ATY14|001|1"};
  QTest::newRow("boot loader, code intact")
      << QStringList{"--state", "boot"}
      << QStringList{"AT|OK^Boot>|2", "ATI3|Strato 56K^Boot>|2",
                     "ATGM|Starting Modem Code^Corrupt^Missing|1", "AT|OK^Boot>|1",
                     "ATI3|Strato 56K^Boot>|1"};
  QTest::newRow("boot loader, code corrupt")
      << QStringList{"--state", "corrupt"}
      << QStringList{"AT|OK^Boot>|2", "ATGM|Starting Modem Code^Corrupt^Missing|2",
                     "ATI3|Strato 56K^Boot>|2", "ATGBOOT5|ERROR^Boot>|2"};
  QTest::newRow("boot loader, code missing")
      << QStringList{"--state", "missing", "--ati0", "STB-2.09"}
      << QStringList{"ATGM|Starting Modem Code^Corrupt^Missing|3", "ATI0|ERROR^STB-2.10|0",
                     "ATI0|ERROR^STB-2.09|2"};
  QTest::newRow("silent and refusing commands")
      << QStringList{"--silent", "ATGBOOT5", "--error", "ATY14"}
      << QStringList{"ATGBOOT5|ERROR^Boot>|0", "ATY14|016^ERROR|2", "AT|OK^Boot>|1"};
  QTest::newRow("boot loader refusing to program")
      << QStringList{"--state", "boot", "--error", "AT{A}"}
      << QStringList{"AT{A}|ERROR^Prog HEX|1"};
  QTest::newRow("faults on one receipt of a command only")
      << QStringList{"--state", "boot", "--silent", "ATI0#1", "--error", "ATI0#3"}
      << QStringList{"ATI0|ERROR^STB-2.10|0", "ATI0|ERROR^STB-2.10|2", "ATI0|ERROR^STB-2.10|1",
                     "ATI0|ERROR^STB-2.10|2"};
  // The burst holds "ProgSt&0" and follows the answer as well.
  QTest::newRow("noise around one answer only")
      << QStringList{"--noise-on", "ATI3#1"}
      << QStringList{"AT|ProgSt&0^OK|2", "ATI3|OK\r\n~#%|1", "ATI3|ProgSt&0^OK|2"};
  QTest::newRow("line dropping on a command")
      << QStringList{"--drop-on", "ATI3#2"}
      << QStringList{"ATI3|Strato 56K|1", "ATI3|Strato 56K^OK|0", "AT|OK|0"};
}

void TestModemSim::answers_the_dialogue_by_state() {
  QFETCH(QStringList, options);
  QFETCH(QStringList, dialogue);
  TSimProcess sim(options);
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(1);
  SerialLink link;
  for (const QString& step : dialogue) {
    const QStringList parts = step.split('|');
    const int expected = parts[2].toInt();
    link.SendString(parts[0].toLatin1() + '\r');
    QCOMPARE(link.WaitForAnswer(parts[1].toLatin1(), expected == 0 ? 12 : 36), expected);
    // The rest of the answer goes with the step, as a real exchange's pauses would take it.
    link.WaitForAnswer("^", 2);
  }
}

void TestModemSim::answers_no_more_than_the_dialogue_gives_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QByteArray>("command");
  QTest::addColumn<QByteArray>("reply");  // everything the modem sends back, echo included

  const QStringList boot{"--state", "boot"};
  QTest::newRow("loader: prompt to AT") << boot << QByteArray("AT") << QByteArray("AT\r\r\nBoot>");
  QTest::newRow("loader: model text, no prompt behind it")
      << boot << QByteArray("ATI0") << QByteArray("ATI0\r\r\nSTB-2.10 STM-4.07\r\n");
  QTest::newRow("loader: corrupt code, no prompt behind it")
      << QStringList{"--state", "corrupt"} << QByteArray("ATGM")
      << QByteArray("ATGM\r\r\nCorrupt\r\n");
  QTest::newRow("loader: missing code, no prompt behind it")
      << QStringList{"--state", "missing"} << QByteArray("ATGM")
      << QByteArray("ATGM\r\r\nMissing\r\n");
  QTest::newRow("loader: refused command, no prompt behind it")
      << boot + QStringList{"--error", "ATGBOOT5"} << QByteArray("ATGBOOT5")
      << QByteArray("ATGBOOT5\r\r\nERROR\r\n");
  QTest::newRow("loader: a command it does not know")
      << boot << QByteArray("ATY14") << QByteArray("ATY14\r\r\nERROR\r\n");
  QTest::newRow("loader: programming command")
      << boot << QByteArray("AT{A}") << QByteArray("AT{A}\r\r\nProg HEX\r\n");
  QTest::newRow("running: refused command")
      << QStringList{"--error", "ATI3"} << QByteArray("ATI3") << QByteArray("ATI3\r\r\nERROR\r\n");
  QTest::newRow("running: boot loader command")
      << QStringList{} << QByteArray("ATGBOOT5") << QByteArray("ATGBOOT5\r\r\nBoot>");
}

// What a wait finds after a command is only what the dialogue answers to it: a prompt or an
// "OK" that is not asked for would be taken by the next wait as that one's answer.
void TestModemSim::answers_no_more_than_the_dialogue_gives() {
  QFETCH(QStringList, options);
  QFETCH(QByteArray, command);
  QFETCH(QByteArray, reply);
  TSimProcess sim(options);
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(1);
  SerialLink link;
  link.SendString(command + '\r');
  link.WaitMs(500);
  QByteArray got;
  while (link.InBuffUsed() > 0) got += link.ReadChar();
  QCOMPARE(got, reply);
}

void TestModemSim::loader_that_starts_the_code_itself_leaves_the_start_command_to_the_modem() {
  TSimProcess sim({"--state", "boot", "--self-start"});
  SerialLink link;
  StartProgramming(sim, link);
  if (QTest::currentTestFailed()) return;
  Send(link, Image(10));
  QCOMPARE(link.WaitForAnswer(VerdictList, 36), 1);
  link.SendString("ATGM\r");
  QCOMPARE(link.WaitForAnswer(StartList, 72), 1);
  link.SendString("ATI3\r");
  QCOMPARE(link.WaitForAnswer("Strato 56K^Boot>", 36), 1);
}

void TestModemSim::transcript_matches_the_golden_file() {
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(1);
  SerialLink link;
  link.SendString("AT\r");
  QCOMPARE(link.WaitForAnswer("OK^Boot>", 36), 1);
  link.SendString("ATI3\r");
  QCOMPARE(link.WaitForAnswer("Strato 56K^Boot>", 36), 1);
  link.SendString("ATY14\r");
  QCOMPARE(link.WaitForAnswer("016", 12), 1);
  QTRY_COMPARE(sim.Transcript(), TSimProcess::ReadGolden("serial/golden/probe_running.txt"));
  const auto timed = sim.TimedTranscript();
  QVERIFY(timed.size() == 9 && timed.last().ms >= timed.first().ms);
}

void TestModemSim::keeps_answering_when_the_port_is_reopened() {
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(1);
  SerialLink link;
  for (int probe = 0; probe < 3; ++probe) {
    link.SetOpen(true);
    link.SendString("AT\r");
    QCOMPARE(link.WaitForAnswer("OK^Boot>", 36), 1);
    link.SetOpen(false);
  }
}

void TestModemSim::judges_the_upload_record_by_record_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QByteArray>("hex");
  QTest::addColumn<int>("verdict");  // in VerdictList, 0 for none
  QTest::addColumn<int>("start");    // the answer to ATGM in StartList
  QTest::addColumn<QString>("summary");

  const QByteArray good = Image(40);
  QByteArray badChecksum = good;
  badChecksum[Record(0, 0, QByteArray(16, 'A')).size() + 20] = 'F';  // a data digit of record 2
  QTest::newRow("good image")
      << QStringList{} << good << 1 << 2
      << QString(">> [HEX upload: %1 bytes, 41 records]").arg(good.size() - 2);
  QTest::newRow("bad checksum")
      << QStringList{} << badChecksum << 2 << 3
      << QString(">> [HEX upload: %1 bytes, 2 records, record 2 bad]").arg(good.size());
  QTest::newRow("text stops early")
      << QStringList{} << good.left(300) << 2 << 3
      << QString(">> [HEX upload: 300 bytes, 6 records, no end record]");
  QTest::newRow("loader reports a timeout")
      << QStringList{"--verdict", "rx-timeout"} << good << 2 << 3
      << QString(">> [HEX upload: %1 bytes, 41 records]").arg(good.size() - 2);
  QTest::newRow("loader gives no verdict")
      << QStringList{"--silent", "HEX"} << good << 0 << 2
      << QString(">> [HEX upload: %1 bytes, 41 records]").arg(good.size() - 2);
  QTest::newRow("loader refuses the text")
      << QStringList{"--error", "HEX"} << good << 0 << 3 << QString("<< \\r\\nERROR\\r\\n");
}

void TestModemSim::judges_the_upload_record_by_record() {
  QFETCH(QStringList, options);
  QFETCH(QByteArray, hex);
  QFETCH(int, verdict);
  QFETCH(int, start);
  QFETCH(QString, summary);
  TSimProcess sim(options + QStringList{"--state", "boot"});
  SerialLink link;
  StartProgramming(sim, link);
  if (QTest::currentTestFailed()) return;
  Send(link, hex);
  QCOMPARE(link.WaitForAnswer(VerdictList, 36), verdict);
  link.SendString("ATGM\r");
  QCOMPARE(link.WaitForAnswer(StartList, 72), start);
  QCOMPARE(sim.SavedUpload(), hex);
  QVERIFY2(sim.Transcript().contains(summary), qPrintable(sim.Transcript().join('\n')));
}

void TestModemSim::line_goes_dead_in_the_upload_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<int>("received");
  QTest::newRow("after the given bytes") << QStringList{"--drop-after", "100"} << 100;
  // ':' and the 42 digits of a record of 16 data bytes.
  QTest::newRow("after the first record") << QStringList{"--drop-on", "HEX"} << 43;
}

void TestModemSim::line_goes_dead_in_the_upload() {
  QFETCH(QStringList, options);
  QFETCH(int, received);
  TSimProcess sim(QStringList{"--state", "boot"} + options);
  SerialLink link;
  StartProgramming(sim, link);
  if (QTest::currentTestFailed()) return;
  QSignalSpy lineErrors(&link, &SerialLink::LineError);
  link.PutBlock(Image(100).left(8191));
  QTRY_COMPARE(lineErrors.size(), 1);
  QCOMPARE(sim.SavedUpload().size(), received);
  QVERIFY(sim.WaitForTranscriptLine(
      QString("-- line dropped after %1 bytes of the upload").arg(received)));
  QVERIFY(sim.Running());
}

void TestModemSim::stalled_modem_reads_nothing_until_it_goes_on() {
  {
    // For a while after a command: what came meanwhile is read, in order, once it goes on.
    TSimProcess sim({"--stall-on", "ATI3", "--stall-for", "500"});
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
    sim.MapToCom(1);
    SerialLink link;
    link.SendString("ATI3\r");
    QCOMPARE(link.WaitForAnswer("OK", 36), 1);
    link.SendString("AT\r");
    QCOMPARE(link.WaitForAnswer("OK", 4), 0);
    QCOMPARE(link.WaitForAnswer("OK", 36), 1);
    const QStringList transcript = sim.Transcript();
    const qsizetype stopped = transcript.indexOf("-- reading stopped for 500 ms");
    const qsizetype resumed = transcript.indexOf("-- reading resumed");
    QVERIFY2(stopped > transcript.indexOf(">> ATI3\\r") && resumed > stopped &&
                 transcript.indexOf(">> AT\\r") > resumed,
             qPrintable(transcript.join('\n')));
  }
  {
    // For good, once the upload has brought the given bytes.
    TSimProcess sim({"--state", "boot", "--stall-after", "100"});
    SerialLink link;
    StartProgramming(sim, link);
    if (QTest::currentTestFailed()) return;
    link.PutBlock(Image(100).left(8191));
    link.WaitMs(1000);
    QCOMPARE(sim.SavedUpload(), Image(100).left(100));
    QVERIFY(sim.Transcript().contains("-- reading stopped"));
    QVERIFY(sim.Running());
  }
}

// A pulled adapter: its device goes with the line; plugged in again it is another device, and
// the modem, cut off in its upload, waits in its boot loader with its code corrupt.
void TestModemSim::unplugged_modem_comes_back_under_another_name_in_its_boot_loader() {
  QTemporaryDir elsewhere;
  const QString replugged = elsewhere.filePath("replugged");
  TSimProcess sim({"--state", "boot", "--unplug", "--drop-after", "100", "--replug-after", "300",
                   "--replug-link", replugged});
  {
    SerialLink link;
    StartProgramming(sim, link);
    if (QTest::currentTestFailed()) return;
    QSignalSpy lineErrors(&link, &SerialLink::LineError);
    link.PutBlock(Image(100).left(8191));
    QTRY_COMPARE(lineErrors.size(), 1);
    QVERIFY(!QFileInfo::exists(sim.LinkPath()));
  }
  QTRY_VERIFY(QFileInfo::exists(replugged));
  QVERIFY(sim.WaitForTranscriptLine("-- device unplugged"));
  QVERIFY(sim.WaitForTranscriptLine("-- plugged in again at " + replugged));

  qputenv("HTFLASH_COM1", QFile::encodeName(replugged));
  SerialLink link;
  link.SendString("AT\r");
  QCOMPARE(link.WaitForAnswer("OK^Boot>", 36), 2);
  link.SendString("ATGM\r");
  QCOMPARE(link.WaitForAnswer(StartList, 72), 3);
}

void TestModemSim::rate_holds_the_writer_back() {
  constexpr int Rate = 20000;
  TSimProcess sim({"--state", "boot", "--rate", QString::number(Rate)});
  SerialLink link;
  StartProgramming(sim, link);
  if (QTest::currentTestFailed()) return;
  const QByteArray hex = Image(800);  // about 35 KB
  QElapsedTimer clock;
  clock.start();
  link.PutBlock(hex.left(8191));
  link.WaitMs(200);
  // What has crossed the line so far: no more than the rate carries, and a little slack.
  const double carried = Rate * (clock.elapsed() / 1000.0) + 600;
  QVERIFY2(sim.SavedUpload().size() <= carried,
           qPrintable(QString("%1 bytes read").arg(sim.SavedUpload().size())));
  Send(link, hex.mid(8191));
  QCOMPARE(link.WaitForAnswer(VerdictList, 72), 1);
  const double seconds = clock.elapsed() / 1000.0;
  const double lineSeconds = static_cast<double>(hex.size()) / Rate;
  QVERIFY2(seconds >= 0.9 * lineSeconds && seconds < lineSeconds + 3.0,
           qPrintable(QString("%1 s for %2 s of line").arg(seconds).arg(lineSeconds)));
  // The loader gives its verdict at the end record; the line end behind it reaches the saved
  // text a moment later at this pace.
  QTRY_VERIFY_WITH_TIMEOUT(sim.SavedUpload().size() >= hex.size(), 2000);
  const QByteArray saved = sim.SavedUpload();
  qsizetype differ = 0;
  while (differ < saved.size() && differ < hex.size() && saved[differ] == hex[differ]) ++differ;
  QVERIFY2(saved == hex, qPrintable(QString("%1 bytes saved of %2 sent, the first difference at "
                                            "byte %3; the transcript:\n%4")
                                        .arg(saved.size())
                                        .arg(hex.size())
                                        .arg(differ)
                                        .arg(sim.Transcript().join('\n'))));
}

// A loaded machine may not run the simulator for longer than the loader's pause that ends an
// upload (800 ms), while the text waits on the line: that text has arrived, and the verdict is
// the text's, not "No RX data timeout".
void TestModemSim::simulator_kept_from_running_still_takes_the_waiting_text() {
  constexpr int Rate = 20000;
  TSimProcess sim({"--state", "boot", "--rate", QString::number(Rate)});
  SerialLink link;
  StartProgramming(sim, link);
  if (QTest::currentTestFailed()) return;
  const QByteArray hex = Image(800);
  link.PutBlock(hex.left(8191));
  link.WaitMs(100);
  const auto pid = static_cast<pid_t>(sim.ProcessId());
  QCOMPARE(::kill(pid, SIGSTOP), 0);
  link.WaitMs(1500);
  QCOMPARE(::kill(pid, SIGCONT), 0);
  Send(link, hex.mid(8191));
  QCOMPARE(link.WaitForAnswer(VerdictList, 72), 1);
  QTRY_VERIFY_WITH_TIMEOUT(sim.SavedUpload().size() >= hex.size(), 2000);
  QVERIFY(sim.SavedUpload() == hex);
}

void TestModemSim::stop_removes_the_link_and_a_stale_link_is_replaced() {
  TSimProcess sim;
  QVERIFY(QFile::link("/dev/ht-gone-long-ago", sim.LinkPath()));
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  QVERIFY(QFileInfo(sim.LinkPath()).symLinkTarget().startsWith("/dev/pts/"));
  sim.Stop();
  QVERIFY(!sim.Running());
  QCOMPARE(sim.ExitCode(), 0);
  QVERIFY(!QFileInfo(sim.LinkPath()).isSymLink());
}

void TestModemSim::socket_line_carries_the_dialogue_from_one_peer_to_the_next() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("line.sock"));
  QProcess sim;
  sim.start(TSimProcess::Executable(), {"--socket", path, "--state", "corrupt"});
  QVERIFY(sim.waitForReadyRead(5000));
  QCOMPARE(sim.readLine().trimmed(), ("htmodemsim: " + path + " -> unix socket").toLocal8Bit());

  // One exchange over a fresh connection: what the peer reads back within half a second.
  const auto exchange = [&](const QByteArray& command) {
    return SocketExchange(path, command, 500);
  };
  QCOMPARE(exchange("AT\r"), QByteArray("AT\r\r\nBoot>"));
  // The modem keeps its state for the next peer, as across a cable plugged in again.
  QCOMPARE(exchange("ATGM\r"), QByteArray("ATGM\r\r\nCorrupt\r\n"));

  sim.terminate();
  QVERIFY(sim.waitForFinished(5000));
  QCOMPARE(sim.exitCode(), 0);
  QVERIFY(!QFileInfo::exists(path));
}

// The modem on a serial device of the machine (here a pseudo-terminal's slave, standing for a
// USB gadget's terminal): set raw, so nothing is echoed or translated by the terminal, and
// when the device hangs up, opened again as soon as it is back, the modem in the state it was.
void TestModemSim::device_line_is_opened_again_once_the_device_is_back() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("device"));
  auto device = std::make_unique<TRawPty>();
  QVERIFY(device->Valid());
  QVERIFY(QFile::link(device->SlaveName(), path));
  QProcess sim;
  sim.start(TSimProcess::Executable(), {"--device", path, "--state", "corrupt"});
  QVERIFY(sim.waitForReadyRead(5000));
  QCOMPARE(sim.readLine().trimmed(), ("htmodemsim: " + path + " -> serial device").toLocal8Bit());

  // What the modem sends back to `command` within its answer's time.
  const auto exchange = [&](const QByteArray& command, const QByteArray& expected) {
    device->Write(command);
    QByteArray got;
    const bool whole = QTest::qWaitFor(
        [&] {
          got += device->ReadAvailable();
          return got.size() >= expected.size();
        },
        3000);
    return whole ? got : QByteArray("(in 3 s only) ") + got;
  };
  QCOMPARE(exchange("AT\r", "AT\r\r\nBoot>"), QByteArray("AT\r\r\nBoot>"));

  // Gone and back under the same name: the modem keeps its state.
  device->Hangup();
  QTest::qWait(200);
  device = std::make_unique<TRawPty>();
  QVERIFY(device->Valid());
  QVERIFY(QFile::remove(path));
  QVERIFY(QFile::link(device->SlaveName(), path));
  // The command waits in the terminal until the modem has opened it again.
  QCOMPARE(exchange("ATGM\r", "ATGM\r\r\nCorrupt\r\n"), QByteArray("ATGM\r\r\nCorrupt\r\n"));

  sim.terminate();
  QVERIFY(sim.waitForFinished(5000));
  QCOMPARE(sim.exitCode(), 0);
}

void TestModemSim::command_line_is_checked() {
  QProcess help;
  help.start(TSimProcess::Executable(), {"--help"});
  QVERIFY(help.waitForFinished(5000));
  QCOMPARE(help.exitCode(), 0);
  const QByteArray text = help.readAllStandardOutput();
  for (const char* option : {"--link",       "--ati3",       "--country",      "--ati0",
                             "--state",      "--silent",     "--error",        "--verdict",
                             "--drop-after", "--noise",      "--noise-on",     "--drop-on",
                             "--rate",       "--transcript", "--save-upload",  "--socket",
                             "--self-start", "--unplug",     "--replug-after", "--replug-link",
                             "--stall-on",   "--stall-for",  "--stall-after",  "--boot-code-first",
                             "--device"}) {
    QVERIFY2(text.contains(option), option);
  }
  QProcess wrong;
  wrong.start(TSimProcess::Executable(), {"--link", "/tmp/x", "--state", "asleep"});
  QVERIFY(wrong.waitForFinished(5000));
  QCOMPARE(wrong.exitCode(), 2);
  QVERIFY(wrong.readAllStandardError().contains("--state"));
}

QTEST_GUILESS_MAIN(TestModemSim)
#include "tst_modem_sim.moc"
