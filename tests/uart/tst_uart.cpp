// The utility on a real UART: a 16550A driven by the kernel's 8250 driver in a virtual
// machine, whose far end is htmodemsim on the host. tests/uart/run.sh boots the machine and
// runs a share of these functions in each of its scenarios; they do not run anywhere else.
//
// The environment names the line: HT_UART_LINE (the UART to the simulator), HT_UART_SIM_DIR
// (that simulator's transcript and saved upload, shared with the host), HT_UART_RATE (the
// simulator's pace in bytes per second) and HT_UART_VANISH (a UART on a PCI card that the
// machine can unplug, its far end a slow simulator). Where the machine makes a USB modem of a
// gadget (tests/uart/gadget.sh), HT_UART_GADGET and HT_UART_UDC name the gadget and its
// controller, and HT_UART_USB_ID, _MANUFACTURER, _PRODUCT and _SERIAL what its descriptors say.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextBlock>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "E2eFixture.h"
#include "Ser2NetProcess.h"
#include "StderrCapture.h"
#include "modem/AsciiProtocol.h"
#include "modem/SerialLink.h"
#include "sequencer/FlashOutcome.h"
#include "tests/serial/OpenAsUser.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

QString Env(const char* name) {
  return qEnvironmentVariable(name);
}

double LineRate() {
  return Env("HT_UART_RATE").toDouble();
}

// A second descriptor on a device the link holds: root may open a port held exclusively, and
// the kernel answers for the line through any descriptor.
class TDeviceView {
 public:
  explicit TDeviceView(const QString& device)
      : m_fd(::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~TDeviceView() {
    if (m_fd >= 0) ::close(m_fd);
  }
  TDeviceView(const TDeviceView&) = delete;
  TDeviceView& operator=(const TDeviceView&) = delete;

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  // Bytes in the driver's output queue.
  int Queued() const {
    int queued = -1;
    return ::ioctl(m_fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
  }
  // The transmitter has sent its last bit.
  bool TransmitterEmpty() const {
    unsigned int status = 0;
    return ::ioctl(m_fd, TIOCSERGETLSR, &status) == 0 && (status & TIOCSER_TEMT) != 0;
  }

 private:
  int m_fd;
};

// The simulator's transcript and saved upload, as the host writes them.
QString SimFile(const char* name) {
  return QDir(Env("HT_UART_SIM_DIR")).filePath(QString::fromLatin1(name));
}

QStringList SimTranscript() {
  return TSimProcess::ReadTranscript(SimFile("transcript.txt"));
}

QByteArray SimUpload() {
  return TSimProcess::ReadUpload(SimFile("upload.hex"));
}

// The times at which the simulator's transcript came to hold `text` once, twice, ..., read as
// often as every millisecond (or the interval given) from the moment the watch is armed: the
// simulator writes its
// "[HEX upload" line when the last byte of an upload has reached it, so each time is when this
// machine could first know of that upload's end.
class TTranscriptWatch {
 public:
  // In `transcript`, by default the line's simulator's, read every `interval`.
  explicit TTranscriptWatch(QByteArray text, QString transcript = SimFile("transcript.txt"),
                            std::chrono::milliseconds interval = 1ms)
      : m_text(std::move(text)), m_transcript(std::move(transcript)), m_interval(interval) {}
  ~TTranscriptWatch() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  TTranscriptWatch(const TTranscriptWatch&) = delete;
  TTranscriptWatch& operator=(const TTranscriptWatch&) = delete;

  void Arm() {
    if (m_thread.joinable()) return;
    const QByteArray path = QFile::encodeName(m_transcript);
    m_thread = std::thread([this, path] {
      off_t seenSize = -1;
      while (!m_stop) {
        struct stat st {};
        if (::stat(path.constData(), &st) == 0 && st.st_size != seenSize) {
          seenSize = st.st_size;
          QFile file(QString::fromLocal8Bit(path));
          const qsizetype count = file.open(QIODevice::ReadOnly) ? file.readAll().count(m_text) : 0;
          std::lock_guard lock(m_mutex);
          while (static_cast<qsizetype>(m_times.size()) < count) m_times.push_back(Clock::now());
        }
        std::this_thread::sleep_for(m_interval);
      }
    });
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(m_mutex);
    return m_times;
  }
  bool Found() { return !Times().empty(); }
  Clock::time_point Seen() { return Times().front(); }

 private:
  QByteArray m_text;
  QString m_transcript;
  std::chrono::milliseconds m_interval;
  std::thread m_thread;
  std::atomic<bool> m_stop = false;
  std::mutex m_mutex;
  std::vector<Clock::time_point> m_times;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Opens COM1 on `device`.
void MapCom1(const QString& device) {
  qputenv("HTFLASH_COM1", QFile::encodeName(device));
}

// Brings the simulated loader on the line to "Prog HEX" (from a running modem or its loader).
bool StartProgramming(SerialLink& link) {
  link.SendString("ATGBOOT5\r");
  if (link.WaitForAnswer("ERROR^Boot>", 36) != 2) return false;
  link.SendString("AT{A}\r");
  return link.WaitForAnswer("ERROR^Prog HEX", 36) == 2;
}

QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data) {
  const QString path = dir.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) return {};
  return path;
}

// The ports as a user's machine has them: no HTFLASH_COMn (the run's own mapping undone), no
// settings (XDG_CONFIG_HOME is empty).
void UseAutomaticPorts() {
  for (int n = 1; n <= 4; ++n) qunsetenv(("HTFLASH_COM" + QByteArray::number(n)).constData());
}

// The times at which the window logged the end of an upload, either way.
std::shared_ptr<std::vector<Clock::time_point>> WatchUploadEndLines(TForm1& form,
                                                                    QObject* context) {
  auto times = std::make_shared<std::vector<Clock::time_point>>();
  auto lines = std::make_shared<int>(0);
  QObject::connect(form.Memo1, &QPlainTextEdit::textChanged, context, [&form, times, lines] {
    const int count = form.Memo1->document()->blockCount();
    if (count == *lines) return;
    *lines = count;
    const QString last = form.Memo1->document()->lastBlock().text();
    if (last == QLatin1String("Flash file upload sent successfully.") ||
        last == QLatin1String("Flash file upload did not complete successfully.")) {
      times->push_back(Clock::now());
    }
  });
  return times;
}

// A flash from "&FLASH!" to its end, timed, and each upload's end in the log against the moment
// its last byte reached the modem (the simulator's transcript, which may hold the uploads of
// flashes before); `name` heads the figures it reports.
struct TTimedFlash {
  QStringList log;
  double seconds = 0;
  // Per upload: its end's line in the log after its last byte reached the modem, in ms.
  std::vector<double> endLagsMs;
  // How long the modem took to read the images, each from its "Prog HEX" to its last byte: the
  // line's share of the flash, which the utility does not set.
  double uploadSeconds = 0;
  // The rest: the dialogue, its pauses and whatever the utility waited for.
  double OwnSeconds() const { return seconds - uploadSeconds; }
};

TTimedFlash FlashTimed(TE2eRun& run, const char* name,
                       const QString& transcript = SimFile("transcript.txt")) {
  const auto uploadsBefore = static_cast<std::size_t>(
      TSimProcess::ReadTranscript(transcript).filter(QStringLiteral("[HEX upload: ")).size());
  // Read seldom enough to leave the machine under emulation alone during a whole flash.
  TTranscriptWatch uploadEnds("[HEX upload: ", transcript, 10ms);
  uploadEnds.Arm();
  if (!QTest::qWaitFor([&] { return uploadEnds.Times().size() >= uploadsBefore; }, 5000))
    qWarning("%s: the uploads before were not counted", name);
  QObject scope;
  const auto endLines = WatchUploadEndLines(run.Form(), &scope);
  QElapsedTimer clock;
  clock.start();
  TTimedFlash flash;
  flash.log = Flash(run);
  flash.seconds = clock.elapsed() / 1000.0;
  qInfo("%s: flash from \"&FLASH!\" to \"Complete.\": %.1f s", name, flash.seconds);
  std::vector<Clock::time_point> lastBytes = uploadEnds.Times();
  lastBytes.erase(lastBytes.begin(), lastBytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             uploadsBefore, lastBytes.size())));
  for (std::size_t i = 0; i < std::min(lastBytes.size(), endLines->size()); ++i) {
    flash.endLagsMs.push_back(Ms((*endLines)[i] - lastBytes[i]));
    qInfo("%s: image %zu's end logged %.0f ms after its last byte reached the modem", name, i + 1,
          flash.endLagsMs.back());
  }
  if (lastBytes.size() != endLines->size())
    qWarning("%s: %zu uploads reached the modem, %zu ends were logged", name, lastBytes.size(),
             endLines->size());
  // How fast the modem read each image: from its "Prog HEX" to its last byte.
  qint64 programming = -1;
  std::size_t uploads = 0;
  QStringList paces;
  for (const TSimProcess::TLine& line : TSimProcess::ReadTimedTranscript(transcript)) {
    if (line.direction == QLatin1String("<<") && line.text.contains(QLatin1String("Prog HEX")))
      programming = line.ms;
    const QRegularExpressionMatch upload =
        QRegularExpression(QStringLiteral("^\\[HEX upload: (\\d+) bytes")).match(line.text);
    if (!upload.hasMatch() || ++uploads <= uploadsBefore || programming < 0) continue;
    const double seconds = double(line.ms - programming) / 1000;
    flash.uploadSeconds += seconds;
    paces << QStringLiteral("%1 bytes/s").arg(upload.captured(1).toDouble() / seconds, 0, 'f', 0);
  }
  qInfo("%s: the modem read its uploads at %s; the rest of the flash took %.1f s", name,
        qPrintable(paces.join(QStringLiteral(", "))), flash.OwnSeconds());
  return flash;
}

// What a flash of the demo release leaves: no box, "Complete." after both images were sent,
// the port closed, both images as the modem received them (behind `before`), each upload's end
// logged with no wait for a report; and, where there is a reference time, the flash's time
// within `bound` times it. A helper's failed check fails the calling test.
void VerifyDemoFlash(TE2eRun& run, const TTimedFlash& flash, const char* name, double reference,
                     double bound, const QByteArray& before = {}) {
  QCOMPARE(run.Boxes.size(), qsizetype(0));
  QCOMPARE(flash.log.last(), QStringLiteral("Complete."));
  QCOMPARE(flash.log.count(QStringLiteral("Flash file upload sent successfully.")), 2);
  VerifyClosed(run);
  QTemporaryDir scratch;
  const auto [boot, main] = ExpandedImages(DemoProgram(), scratch.path());
  QVERIFY(SimUpload() == before + boot + main);
  QCOMPARE(flash.endLagsMs.size(), std::size_t(2));
  // The figures are what to read; the bound only catches an end that waits out the transmit
  // time-out or its like, never a loaded machine's slowness.
  for (const double lagMs : flash.endLagsMs) QVERIFY(lagMs < 5000);
  if (reference > 0) {
    qInfo("%s against the reference: %.1f s against %.1f s (%+.1f %%)", name, flash.seconds,
          reference, (flash.seconds / reference - 1) * 100);
    QVERIFY(flash.seconds <= reference * bound);
  }
}

// The USB modem's gadget, as tests/uart/gadget.sh made it.
QString UsbDescription() {
  return QStringLiteral("cdc_acm, USB %1, %2, %3, serial number %4")
      .arg(Env("HT_UART_USB_ID"), Env("HT_UART_USB_MANUFACTURER"), Env("HT_UART_USB_PRODUCT"),
           Env("HT_UART_USB_SERIAL"));
}

const QString UsbModem = QStringLiteral("/dev/ttyACM0");

// Binds the gadget to its controller (the modem plugged in) or unbinds it (pulled).
bool PlugGadget(bool plugged) {
  QFile udc(QDir(Env("HT_UART_GADGET")).filePath(QStringLiteral("UDC")));
  if (!udc.open(QIODevice::WriteOnly)) return false;
  const QByteArray name = plugged ? Env("HT_UART_UDC").toLocal8Bit() : QByteArray();
  return udc.write(name + '\n') == name.size() + 1;
}

// What the USB modem took of what the host sent it: the bytes of the host's bulk OUT transfers
// that completed, as the kernel's USB monitor (usbmon) reports them. A transfer completes once
// the device has taken its data, and the monitor hears of it before the host's driver does.
// Counted from the monitor's opening, read afresh at every question.
class TUsbMonitor {
 public:
  TUsbMonitor()
      : m_fd(::open("/sys/kernel/debug/usb/usbmon/0u", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~TUsbMonitor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  TUsbMonitor(const TUsbMonitor&) = delete;
  TUsbMonitor& operator=(const TUsbMonitor&) = delete;

  bool Valid() const { return m_fd >= 0; }
  qint64 Taken() {
    char buffer[4096];
    for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;)
      m_partial.append(buffer, got);
    for (qsizetype end; (end = m_partial.indexOf('\n')) >= 0;) {
      // "TAG TIME C Bo:BUS:DEVICE:ENDPOINT STATUS LENGTH ...": a bulk OUT transfer completed,
      // with the length it carried (also one cut short by an unplugged device).
      const QList<QByteArray> fields = m_partial.left(end).simplified().split(' ');
      m_partial.remove(0, end + 1);
      if (fields.size() > 5 && fields[2] == "C" && fields[3].startsWith("Bo:"))
        m_taken += fields[5].toLongLong();
    }
    return m_taken;
  }

 private:
  int m_fd;
  QByteArray m_partial;
  qint64 m_taken = 0;
};

// While an image is sent: the utility's progress against what the USB modem took of it (the
// monitor) and what the modem read of it (the simulator's saved upload). The progress counts
// what the device took: it never runs ahead of it and never goes back, and the upload's end is
// logged once the device has taken the whole image. What the device took and the modem has not
// read yet waits in the gadget's buffers.
class TUsbUploadWatch : public QObject {
 public:
  explicit TUsbUploadWatch(TForm1& form) : m_form(form) {
    connect(&m_timer, &QTimer::timeout, this, [this] { Sample(); });
    m_timer.start(SampleInterval);
    connect(form.Memo1, &QPlainTextEdit::textChanged, this, [this] {
      const QString last = m_form.Memo1->document()->lastBlock().text();
      if (last == QLatin1String("Flash file upload sent successfully.") && m_step != 0) {
        takenAtEnd.push_back(m_monitor.Taken() - m_base);
        m_step = 0;
      }
    });
  }
  void Stop() { m_timer.stop(); }
  bool Monitored() const { return m_monitor.Valid(); }
  // What the device took of the last image begun, up to now.
  qint64 ImageTaken() { return m_monitor.Taken() - m_base; }

  // As often as a person could see the progress bar move, and seldom enough not to slow the
  // machine under emulation.
  static constexpr auto SampleInterval = std::chrono::milliseconds(20);
  int samples = 0;
  int backwards = 0;
  qint64 largestAhead = 0;   // progress beyond what the device had taken
  qint64 largestBehind = 0;  // what the device had taken beyond the progress
  qint64 largestHeld = 0;    // what the device had taken and the modem not yet read
  std::vector<qint64> takenAtEnd;

 private:
  void Sample() {
    const std::uint16_t step = m_form.Station.Sequencer.FlashStep;
    if (step != 30 && step != 60) return;
    if (step != m_step) {
      m_step = step;
      m_base = m_monitor.Taken();
      m_readBase = QFileInfo(SimFile("upload.hex")).size();
      m_last = 0;
    }
    // The progress first: what the device took only grows meanwhile.
    const qint64 progress = m_form.Gauge1->Progress();
    const qint64 taken = m_monitor.Taken() - m_base;
    const qint64 read = QFileInfo(SimFile("upload.hex")).size() - m_readBase;
    if (progress < m_last) ++backwards;
    m_last = progress;
    largestAhead = std::max(largestAhead, progress - taken);
    largestBehind = std::max(largestBehind, taken - progress);
    largestHeld = std::max(largestHeld, taken - read);
    ++samples;
  }

  TForm1& m_form;
  TUsbMonitor m_monitor;
  QTimer m_timer;
  std::uint16_t m_step = 0;
  qint64 m_base = 0;
  qint64 m_readBase = 0;
  qint64 m_last = 0;
};

// The pauses of the road after a failed main image that stay on a dead line: before the
// start command, within it, and in the settings rewrite.
constexpr qint64 PausesAfterMainImageMs = 5000 + 1000 + 200 + 500 + 500;

// A utility whose release carries the demo release's main image alone and is made for
// US/Canada alone: a modem found in its boot loader cannot report its country, and only such a
// release may flash it (without a boot image: the simulated loader counts a good boot image as
// intact code). Its path in `run`, or empty; the main image's text in `main`.
QString MainOnlyUsRelease(TE2eRun& run, QByteArray& main) {
  QTemporaryDir scratch;
  main = ExpandedImages(DemoProgram(), scratch.path()).second;
  TPayloadPlan plan;
  plan.main = main;
  plan.countries = {0};
  return run.Program(plan, QStringLiteral("htflash-us"));
}

}  // namespace

class TestUart : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  // Scenario "line".
  void link_opens_the_uart_at_115200_8n1_with_rts_cts();
  void port_is_held_against_a_second_opener();
  void user_outside_the_device_group_is_refused_with_the_hint();
  void output_buffer_counts_the_kernel_queue_until_the_line_took_every_byte();
  void closing_waits_for_a_line_held_for_a_moment();
  void closing_gives_up_on_a_slow_line_within_its_bound();
  void failed_upload_leaves_nothing_queued_for_the_next_command();
  void vanished_device_ends_the_upload_and_the_port();

  // Scenario "upload".
  void main_image_upload_is_paced_by_the_line_and_ends_after_it();

  // Scenario "flash".
  void demo_release_flashes_through_to_complete();

  // Scenario "ft232": QEMU's FT232 on the guest's ftdi_sio driver, unpaced, and for reference
  // the same flash on a pseudo-terminal in the same machine.
  void demo_release_flashes_on_a_pseudo_terminal_for_reference();
  void adapter_is_found_without_settings_and_flashed();
  // Scenario "ft232pull": the same adapter, paced, pulled and plugged in again by the host.
  void pulled_adapter_ends_the_flash_and_start_over_flashes_it_again();

  // Scenario "flash", after the flash on the UART: the same UART behind ser2net in this machine.
  void demo_release_flashes_through_ser2net_on_the_uart();

  // Scenario "cdcacm": a USB modem on the kernel's cdc_acm driver (a gadget on the dummy USB
  // controller), paced as a 115200 bit/s line; the reference on a pseudo-terminal before it.
  void usb_modem_is_found_without_settings_and_flashed();
  void usb_strings_reach_the_port_listing_and_the_depot_report();
  // Scenario "cdcacmpull": the same USB modem, pulled (its gadget unbound) in the main image.
  void pulled_usb_modem_ends_the_flash_and_is_finished_after_it_comes_back();

 private:
  std::unique_ptr<SerialLink> m_link;
};

void TestUart::init() {
  MapCom1(Env("HT_UART_LINE"));
  m_link = std::make_unique<SerialLink>();
}

void TestUart::cleanup() {
  m_link.reset();
}

void TestUart::link_opens_the_uart_at_115200_8n1_with_rts_cts() {
  m_link->SetOpen(true);
  TDeviceView view(Env("HT_UART_LINE"));
  QVERIFY(view.Valid());
  termios settings{};
  QCOMPARE(::tcgetattr(view.Fd(), &settings), 0);
  QCOMPARE(cfgetospeed(&settings), speed_t(B115200));
  QCOMPARE(cfgetispeed(&settings), speed_t(B115200));
  QCOMPARE(settings.c_cflag & CSIZE, tcflag_t(CS8));
  QCOMPARE(settings.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
  QVERIFY(settings.c_cflag & CRTSCTS);
  QVERIFY(settings.c_cflag & CREAD);
  QCOMPARE(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), tcflag_t(0));
  QCOMPARE(settings.c_oflag & OPOST, tcflag_t(0));
  QCOMPARE(settings.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
  // A UART has its modem-control lines: both raised on opening.
  int lines = 0;
  QCOMPARE(::ioctl(view.Fd(), TIOCMGET, &lines), 0);
  QVERIFY(lines & TIOCM_DTR);
  QVERIFY(lines & TIOCM_RTS);
  int exclusive = 0;
  QCOMPARE(::ioctl(view.Fd(), TIOCGEXCL, &exclusive), 0);
  QCOMPARE(exclusive, 1);

  // And the modem answers over it.
  m_link->SendString("AT\r");
  QCOMPARE(m_link->WaitForAnswer("OK^Boot>", 36), 1);
}

void TestUart::port_is_held_against_a_second_opener() {
  const QString device = Env("HT_UART_LINE");
  const gid_t dialout = ::getgrnam("dialout") ? ::getgrnam("dialout")->gr_gid : 20;
  // As udev leaves a serial port: the group may use it.
  QCOMPARE(::chown(QFile::encodeName(device).constData(), 0, dialout), 0);
  QCOMPARE(::chmod(QFile::encodeName(device).constData(), 0660), 0);

  m_link->SetOpen(true);
  // Another program of a user who may use the port: the port is busy.
  QCOMPARE(OpenAsNobody(device, false, {dialout}).exitCode, EBUSY);
  const TChildResult child = OpenAsNobody(device, true, {dialout});
  QCOMPARE(child.exitCode, LinkRefused);
  QVERIFY2(child.standardError.contains("in use by another program"),
           qPrintable(child.standardError));
  // Root passes the kernel's exclusive mode, but not a second instance of the utility.
  SerialLink second;
  {
    TStderrCapture capture;
    QVERIFY_THROWS_EXCEPTION(ESerialError, second.SetOpen(true));
    QVERIFY2(capture.Text().contains("in use by another program"), qPrintable(capture.Text()));
  }
  m_link->SetOpen(false);
  QCOMPARE(OpenAsNobody(device, false, {dialout}).exitCode, 0);
  QCOMPARE(OpenAsNobody(device, true, {dialout}).exitCode, 0);
}

void TestUart::user_outside_the_device_group_is_refused_with_the_hint() {
  const QString device = Env("HT_UART_LINE");
  const gid_t dialout = ::getgrnam("dialout") ? ::getgrnam("dialout")->gr_gid : 20;
  QCOMPARE(::chown(QFile::encodeName(device).constData(), 0, dialout), 0);
  QCOMPARE(::chmod(QFile::encodeName(device).constData(), 0660), 0);

  const TChildResult outside = OpenAsNobody(device, true);
  QCOMPARE(outside.exitCode, LinkRefused);
  QVERIFY2(outside.standardError.contains("Permission denied") &&
               outside.standardError.contains("dialout") && outside.standardError.contains(device),
           qPrintable(outside.standardError));
  // The hint is the cure: the same user in the device's group opens it.
  QCOMPARE(OpenAsNobody(device, true, {dialout}).exitCode, 0);
}

// The line takes bytes no faster than the simulator reads them; the kernel holds what the
// port has written and the line has not taken. Until the line has taken the last byte, the
// output buffer is not empty, the bytes are reported gone only as the line takes them, and
// the output counts as drained only once the UART has sent its last bit.
void TestUart::output_buffer_counts_the_kernel_queue_until_the_line_took_every_byte() {
  TDeviceView view(Env("HT_UART_LINE"));
  QVERIFY(view.Valid());
  QVERIFY(StartProgramming(*m_link));
  const QByteArray hex = HexImage(180, 7);  // about 8 KB, the end record included
  QVERIFY(hex.size() > 7000 && hex.size() <= 8191);

  int emptyWhileQueued = 0;
  int largestQueue = 0;
  qint64 gone = 0;
  int queueWhenAllGone = -1;
  int drained = 0;
  bool transmitterEmptyWhenDrained = false;
  connect(m_link.get(), &SerialLink::BytesWritten, this, [&](qint64 n) {
    gone += n;
    if (gone == hex.size()) queueWhenAllGone = view.Queued();
  });
  connect(m_link.get(), &SerialLink::Drained, this, [&] {
    ++drained;
    transmitterEmptyWhenDrained = view.Queued() == 0 && view.TransmitterEmpty();
  });
  QTimer sampler;
  connect(&sampler, &QTimer::timeout, this, [&] {
    const qint64 used = m_link->OutBuffUsed();
    const int queued = view.Queued();  // read second: the queue only shrinks meanwhile
    largestQueue = std::max(largestQueue, queued);
    if (used == 0 && queued > 0) ++emptyWhileQueued;
    QVERIFY(used >= queued);
  });
  sampler.start(2ms);

  const auto start = Clock::now();
  m_link->PutBlock(hex);
  QVERIFY(QTest::qWaitFor([&] { return drained > 0; }, 10000));
  const double drainMs = Ms(Clock::now() - start);
  sampler.stop();
  QVERIFY(m_link->OutputDrained());
  QCOMPARE(m_link->WaitForAnswer("Program was successful^No RX data timeout", 36), 1);

  const double lineMs = hex.size() / LineRate() * 1000;
  qInfo(
      "kernel queue up to %d bytes; %lld bytes left the output buffer in %.0f ms "
      "(%.0f ms of line)",
      largestQueue, static_cast<long long>(gone), drainMs, lineMs);
  QVERIFY2(largestQueue > 1000, "the kernel holds part of the block");
  QCOMPARE(emptyWhileQueued, 0);
  QCOMPARE(gone, qint64(hex.size()));
  QCOMPARE(queueWhenAllGone, 0);
  QCOMPARE(drained, 1);
  QVERIFY(transmitterEmptyWhenDrained);
  // Reported empty only once the line had time to carry nearly all of it.
  QVERIFY2(drainMs >= 0.85 * lineMs, qPrintable(QString::number(drainMs)));
  QCOMPARE(SimUpload().right(hex.size()), hex);

  m_link->SendString("ATGM\r");
  QCOMPARE(m_link->WaitForAnswer("OK^Starting^Corrupt", 72), 2);
}

// The modem stops reading just before the command that rewrites its templates and goes on
// 1.5 s later (the simulator stalls after its answer to ATZ). Empty command lines, which a
// modem ignores, stand for what the line still carried then, so the command waits in the
// UART's kernel queue when the port is closed right after it. Closing lets the line take it.
void TestUart::closing_waits_for_a_line_held_for_a_moment() {
  const QByteArray rewrite = "AT&F1S0=0&W&F2S0=0&W1YZ\r";
  m_link->SendString("ATZ\r");
  QVERIFY(m_link->WaitForAnswer("OK^ERROR^Boot>", 36) != 0);
  m_link->PutBlock(QByteArray(2000, '\r'));
  m_link->SendString(rewrite);
  QTest::qWait(100);
  {
    // (Gone before the link closes, so closing is the last close of the device.)
    TDeviceView view(Env("HT_UART_LINE"));
    QVERIFY(view.Queued() > rewrite.size());
  }
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  m_link->SetOpen(false);
  const qint64 closeMs = clock.elapsed();
  const QString diagnostics = capture.Text();
  qInfo("closing waited %lld ms for the held line", static_cast<long long>(closeMs));
  QVERIFY2(!diagnostics.contains("dropped"), qPrintable(diagnostics));
  const QString arrived = ">> " + QString::fromLatin1(rewrite).replace('\r', "\\r");
  QVERIFY(QTest::qWaitFor([&] { return SimTranscript().contains(arrived); }, 5000));
  const QStringList transcript = SimTranscript();
  QVERIFY(transcript.indexOf(QStringLiteral("-- reading resumed")) < transcript.indexOf(arrived));
}

// A line slower than the port's nominal rate (a far end reading 200 bytes a second): closing
// waits for the line time of what was held and two seconds, then drops the rest, says how
// much on standard error, and leaves nothing queued for the next open.
void TestUart::closing_gives_up_on_a_slow_line_within_its_bound() {
  const QString device = Env("HT_UART_VANISH");
  MapCom1(device);
  SerialLink link;
  link.SetOpen(true);
  link.PutBlock(QByteArray(4000, 'x'));
  QTest::qWait(300);
  {
    // The slow line has most of it still to take.
    TDeviceView view(device);
    QVERIFY(view.Queued() > 1000);
  }
  const qint64 held = link.OutBuffUsed();
  const qint64 boundMs = (held + 16) * 10 * 1000 / SerialLink::DefaultBaud + 2000;
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  link.SetOpen(false);
  const qint64 closeMs = clock.elapsed();
  const QString diagnostics = capture.Text();
  qInfo("closing: %lld ms, bound %lld ms; %s", static_cast<long long>(closeMs),
        static_cast<long long>(boundMs), qPrintable(diagnostics.trimmed()));
  QVERIFY2(closeMs >= boundMs - 100 && closeMs <= boundMs + 1500,
           qPrintable(QString::number(closeMs)));
  const QRegularExpressionMatch dropped =
      QRegularExpression(QStringLiteral("dropped (\\d+) bytes")).match(diagnostics);
  QVERIFY2(dropped.hasMatch(), qPrintable(diagnostics));
  QVERIFY(dropped.captured(1).toLongLong() > 0 && dropped.captured(1).toLongLong() < held);
  link.SetOpen(true);
  TDeviceView view(device);
  QCOMPARE(view.Queued(), 0);
}

// The modem stops reading mid-upload, for good (the simulator stalls once 20000 bytes of the
// text have arrived). The transfer ends by its transmit time-out and takes what it left in the
// port and the UART's queue with it, so the commands that follow fit the send buffer; the
// modem, reading nothing, answers none, and closing gives up within its bound and says what
// it dropped.
void TestUart::failed_upload_leaves_nothing_queued_for_the_next_command() {
  QTemporaryDir scratch;
  const QByteArray image = HexImage(1000, 11);
  QVERIFY(image.size() > 40000);
  const QString file = WriteFile(scratch, QStringLiteral("~1~Z~6~2.$$$"), image);
  QVERIFY(!file.isEmpty());
  QVERIFY(StartProgramming(*m_link));

  TAsciiProtocol sender(*m_link);
  QList<std::int32_t> events;  // error codes, ends as 1000 + code
  connect(&sender, &TAsciiProtocol::ProtocolError, this, [&](std::int32_t e) { events << e; });
  connect(&sender, &TAsciiProtocol::ProtocolFinish, this,
          [&](std::int32_t e) { events << 1000 + e; });
  sender.SetFileMask(file);
  sender.StartTransmit();
  const int timeoutMs = TAsciiProtocol::TransmitTimeoutTicks * 55;
  QTRY_VERIFY_WITH_TIMEOUT(events.size() == 2, timeoutMs + 30000);
  QCOMPARE(events,
           (QList<std::int32_t>{TAsciiProtocol::ecTimeout, 1000 + TAsciiProtocol::ecTimeout}));
  QVERIFY(SimUpload().endsWith(image.left(20000)));
  QCOMPARE(m_link->OutBuffUsed(), 0);
  {
    TDeviceView view(Env("HT_UART_LINE"));
    QCOMPARE(view.Queued(), 0);
  }

  m_link->SendString("ATGM\r");
  QCOMPARE(m_link->WaitForAnswer("OK^Starting^Corrupt", 72), 0);
  m_link->SendString("AT&F1S0=0&W&F2S0=0&W1YZ\r");
  QTest::qWait(100);
  const qint64 held = m_link->OutBuffUsed();
  QVERIFY(held > 0);
  const qint64 boundMs = (held + 16) * 10 * 1000 / SerialLink::DefaultBaud + 2000;
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  m_link->SetOpen(false);
  const qint64 closeMs = clock.elapsed();
  const QString diagnostics = capture.Text();
  qInfo("closing the held line: %lld ms, bound %lld ms; %s", static_cast<long long>(closeMs),
        static_cast<long long>(boundMs), qPrintable(diagnostics.trimmed()));
  QVERIFY2(closeMs >= boundMs - 100 && closeMs <= boundMs + 1500,
           qPrintable(QString::number(closeMs)));
  QVERIFY2(diagnostics.contains(QStringLiteral("dropped %1 bytes").arg(held)),
           qPrintable(diagnostics));
}

// A UART on a card that is pulled (a USB adapter unplugged does the same): the upload fails
// with the line's error, the port closes at once and cannot be opened again. (The 8250 driver
// keeps the node of a pulled card's port for a port of unknown kind, which cannot be opened.)
void TestUart::vanished_device_ends_the_upload_and_the_port() {
  const QString device = Env("HT_UART_VANISH");
  const QString remove =
      QStringLiteral("/sys/class/tty/%1/device/remove").arg(QFileInfo(device).fileName());
  QVERIFY2(QFile::exists(remove), qPrintable(remove));
  MapCom1(device);
  QTemporaryDir dir;
  const QString file = WriteFile(dir, QStringLiteral("~1~Z~6~X.$$$"), HexImage(1000, 3));
  QVERIFY(!file.isEmpty());

  SerialLink link;
  TAsciiProtocol sender(link);
  QList<std::int32_t> events;  // error codes, ends as 1000 + code
  connect(&sender, &TAsciiProtocol::ProtocolError, this, [&](std::int32_t e) { events << e; });
  connect(&sender, &TAsciiProtocol::ProtocolFinish, this,
          [&](std::int32_t e) { events << 1000 + e; });
  QSignalSpy lineErrors(&link, &SerialLink::LineError);
  link.SetOpen(true);
  sender.SetFileMask(file);
  sender.StartTransmit();
  QTest::qWait(300);
  QVERIFY(sender.InProgress());

  TStderrCapture capture;
  QFile unplug(remove);
  QVERIFY(unplug.open(QIODevice::WriteOnly));
  unplug.write("1");
  unplug.close();
  QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, 10000);
  QCOMPARE(events, (QList<std::int32_t>{TAsciiProtocol::ecLineFailed,
                                        1000 + TAsciiProtocol::ecLineFailed}));
  QCOMPARE(lineErrors.size(), 1);
  QVERIFY2(capture.Text().contains("the line failed"), qPrintable(capture.Text()));

  QElapsedTimer clock;
  clock.start();
  link.SetOpen(false);
  // A closing that waits for the vanished device would take half a minute; a busy host's
  // slowness is no fault.
  QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
  TStderrCapture reopen;
  QVERIFY_THROWS_EXCEPTION(ESerialError, link.SetOpen(true));
  QVERIFY2(reopen.Text().contains("COM1 (" + device + "): cannot open"), qPrintable(reopen.Text()));
  qInfo("reopening the pulled port: %s", qPrintable(reopen.Text().trimmed()));
}

// The demo release's main image sent as the flash sends it, to a loader that reads at the
// line's pace: a block is handed over only when the output buffer, the kernel's queue
// included, has room; the progress is full only once the line has taken the last byte; and
// the end comes after the UART has sent it.
void TestUart::main_image_upload_is_paced_by_the_line_and_ends_after_it() {
  QTemporaryDir scratch;
  const QByteArray image = ExpandedImages(DemoProgram(), scratch.path()).second;
  QVERIFY(image.size() > 100000);
  const QString file = WriteFile(scratch, QStringLiteral("~1~Z~6~2.$$$"), image);
  QVERIFY(!file.isEmpty());

  TDeviceView view(Env("HT_UART_LINE"));
  QVERIFY(view.Valid());
  m_link->SetOpen(true);
  m_link->SendString("AT{A}\r");
  QCOMPARE(m_link->WaitForAnswer("ERROR^Prog HEX", 36), 2);

  TAsciiProtocol sender(*m_link);
  TTranscriptWatch lastByte("[HEX upload: ");
  int blocks = 0;
  int largestQueueAtBlock = -1;
  qint64 put = 0;
  int fullWhileQueued = 0;
  int largestBuffer = 0;
  Clock::time_point firstBlock;
  Clock::time_point end;
  int queueAtEnd = -1;
  bool transmitterEmptyAtEnd = false;
  QList<std::int32_t> ends;
  connect(&sender, &TAsciiProtocol::ProtocolStatus, this, [&] {
    // What the sender has handed over is what has left plus what the port and the kernel
    // hold, read as one: the line drains between two reads, and a process held between them
    // (a loaded host) would see a hand-over that did not happen. Read until the buffer stood
    // still around the count of what has left.
    qint64 used = m_link->OutBuffUsed();
    qint64 sent = sender.BytesTransmitted();
    for (int tries = 0; tries < 1000; ++tries) {
      const qint64 again = m_link->OutBuffUsed();
      if (again == used) break;
      used = again;
      sent = sender.BytesTransmitted();
    }
    const int queued = view.Queued();
    // A report right behind a block: the block sits in the port, the kernel's queue is what
    // the line had left when the sender handed it over.
    if (sent + used > put + 64) {
      put = sent + used;
      if (blocks++ == 0) firstBlock = Clock::now();
      largestQueueAtBlock = std::max(largestQueueAtBlock, queued);
    }
    largestBuffer = std::max<int>(largestBuffer, static_cast<int>(used));
    if (sent == image.size() && queued != 0) ++fullWhileQueued;
    if (sent > image.size() - 20000) lastByte.Arm();
  });
  connect(&sender, &TAsciiProtocol::ProtocolFinish, this, [&](std::int32_t code) {
    end = Clock::now();
    queueAtEnd = view.Queued();
    transmitterEmptyAtEnd = view.TransmitterEmpty();
    ends << code;
    if (code != 0) {
      qWarning(
          "the transfer ended with %d: %lld bytes sent of %lld, output buffer %lld, "
          "kernel queue %d, transmitter %s; the loader has %lld bytes",
          code, static_cast<long long>(sender.BytesTransmitted()),
          static_cast<long long>(image.size()), static_cast<long long>(m_link->OutBuffUsed()),
          queueAtEnd, transmitterEmptyAtEnd ? "empty" : "busy",
          static_cast<long long>(SimUpload().size()));
    }
  });
  sender.SetFileMask(file);
  sender.StartTransmit();
  const double lineMs = image.size() / LineRate() * 1000;
  QTRY_VERIFY_WITH_TIMEOUT(!ends.isEmpty(), static_cast<int>(lineMs * 2) + 30000);
  QCOMPARE(ends, QList<std::int32_t>{0});
  QCOMPARE(m_link->WaitForAnswer("Program was successful^No RX data timeout", 36), 1);
  QVERIFY(QTest::qWaitFor([&] { return lastByte.Found(); }, 5000));

  const double wallMs = Ms(end - firstBlock);
  const double lagMs = Ms(end - lastByte.Seen());
  qInfo(
      "main image: %lld bytes in %d blocks; %.1f s from the first block to the end event, "
      "%.1f s of line at %.0f bytes/s; end event %.0f ms after the loader's transcript "
      "showed the last byte; kernel queue at a block's hand-over at most %d bytes",
      static_cast<long long>(image.size()), blocks, wallMs / 1000, lineMs / 1000, LineRate(), lagMs,
      largestQueueAtBlock);
  QCOMPARE(SimUpload(), image);
  QCOMPARE(blocks,
           int((image.size() + TAsciiProtocol::BlockLength - 1) / TAsciiProtocol::BlockLength));
  QCOMPARE(largestQueueAtBlock, 0);
  QVERIFY(largestBuffer <= SerialLink::OutSize);
  QCOMPARE(fullWhileQueued, 0);
  QCOMPARE(queueAtEnd, 0);
  QVERIFY(transmitterEmptyAtEnd);
  // Never faster than the line; the upper bound catches an end that waits out the transmit
  // time-out (a minute), not a busy host's slowness (58.7 s seen with two test runs beside).
  QVERIFY2(wallMs >= 0.95 * lineMs && wallMs <= lineMs + 30000,
           qPrintable(QString::number(wallMs)));
  // The lag is reported, not judged: the end follows the UART's last bit (checked above), and
  // what the loader still has to read then sits in the host's socket between the machine and
  // the simulator, a few hundred bytes, read as fast as the host schedules the simulator.
}

// The flash on the UART, timed: what the flash through ser2net is measured against.
namespace {
TTimedFlash g_uartFlash;
}  // namespace

void TestUart::demo_release_flashes_through_to_complete() {
  TE2eRun run;
  MapCom1(Env("HT_UART_LINE"));
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.Button2->isEnabled());
  g_uartFlash = FlashTimed(run, "UART");
  const QStringList& log = g_uartFlash.log;
  QCOMPARE(run.Boxes.size(), qsizetype(0));
  QCOMPARE(log.last(), QStringLiteral("Complete."));
  QCOMPARE(log.count(QStringLiteral("Flash file upload sent successfully.")), 2);
  QCOMPARE(log.count(QStringLiteral("Modem responded correctly -- starting modem code.")), 2);
  VerifyClosed(run);

  QTemporaryDir scratch;
  const auto [boot, main] = ExpandedImages(DemoProgram(), scratch.path());
  QVERIFY(SimUpload() == boot + main);
  QCOMPARE(SimTranscript(), TSimProcess::ReadGolden(QStringLiteral("e2e/golden/flash_full.txt")));
}

// The flash of the demo release on a pseudo-terminal, timed in this machine: what the flash
// on the adapter is measured against.
namespace {
double g_ptyFlashSeconds = 0;
}  // namespace

void TestUart::demo_release_flashes_on_a_pseudo_terminal_for_reference() {
  TE2eRun run;
  // Paced as the device it is the reference for, where that is.
  const QString rate = Env("HT_UART_RATE");
  TSimProcess* sim = run.AttachSim(1, rate.isEmpty() ? QStringList() : QStringList{"--rate", rate});
  QVERIFY(sim);
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.Button2->isEnabled());
  // Timed as the flashes it is the reference for are, and read as often.
  QTimer sampler;
  connect(&sampler, &QTimer::timeout, this, [&form] { (void)form.Gauge1->Progress(); });
  sampler.start(TUsbUploadWatch::SampleInterval);
  const TTimedFlash flash = FlashTimed(run, "pseudo-terminal", sim->TranscriptPath());
  g_ptyFlashSeconds = flash.seconds;
  QCOMPARE(flash.log.count(QStringLiteral("Flash file upload sent successfully.")), 2);
  VerifyClosed(run);
}

// A user's first run: the modem behind a USB serial adapter, no variable, no settings. The
// adapter is COM1 by itself and the modem is flashed, both images byte for byte; each upload's
// end is logged soon after its last byte reached the modem.
void TestUart::adapter_is_found_without_settings_and_flashed() {
  TE2eRun run;
  UseAutomaticPorts();
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const QString detection = capture.Text();
  const QString com1 = QStringLiteral("COM1: /dev/ttyUSB0 (automatic): ftdi_sio, USB 0403:6001");
  QVERIFY2(detection.contains(QStringLiteral("htflash: ") + com1), qPrintable(detection));
  QVERIFY2(form.Edit1->toolTip().startsWith(com1), qPrintable(form.Edit1->toolTip()));
  QVERIFY2(form.Edit1->text().endsWith(QLatin1String(" modem found.")),
           qPrintable(form.Edit1->text()));
  QVERIFY(form.CheckBox1->isChecked());
  qInfo("%s", qPrintable(detection.split('\n').filter("htflash: COM").join('\n')));

  // Nothing waits on the adapter that a pseudo-terminal does not need (its ends: about 0.1 to
  // 0.4 s after the last byte here).
  VerifyDemoFlash(run, FlashTimed(run, "FT232"), "FT232", g_ptyFlashSeconds, 1.5);
}

// The adapter pulled by the host in the middle of the main image: the flash ends as a failed
// transfer does, without a hang or a box, and standard error says the device disappeared.
// Plugged in again, "&Start Over" finds the modem in its boot loader and flashes it.
void TestUart::pulled_adapter_ends_the_flash_and_start_over_flashes_it_again() {
  const QString share = Env("HT_UART_SHARE");
  // A request is a file's being there: the host removes it as soon as it sees it, which may
  // be before anything written into it would have landed (a write then fails), so nothing is.
  const auto ask = [&](const char* request) {
    QFile file(QDir(share).filePath(QString::fromLatin1(request)));
    return file.open(QIODevice::WriteOnly);
  };
  TE2eRun run;
  QByteArray main;
  const QString program = MainOnlyUsRelease(run, main);
  QVERIFY(!program.isEmpty());
  UseAutomaticPorts();
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.CheckBox1->isChecked());
  QVERIFY2(form.Edit1->toolTip().startsWith("COM1: /dev/ttyUSB0 (automatic)"),
           qPrintable(form.Edit1->toolTip()));

  // Two seconds into the main image's upload, of some eleven at the simulator's pace.
  QElapsedTimer inUpload;
  QElapsedTimer sincePull;
  run.OnPoll = [&] {
    if (sincePull.isValid()) return;
    if (form.Station.Sequencer.FlashStep != 60 || !form.Gauge1->isVisible()) return;
    if (!inUpload.isValid()) inUpload.start();
    if (inUpload.elapsed() < 2000) return;
    sincePull.start();
    if (!ask("pull")) qWarning("cannot ask the host to pull the adapter");
  };
  TStderrCapture capture;
  const QStringList first = Flash(run);
  const qint64 pullToComplete = sincePull.isValid() ? sincePull.elapsed() : -1;
  const QString errors = capture.Text();
  qInfo("FT232 pulled in the main image's upload: \"Complete.\" %lld ms after the pull",
        static_cast<long long>(pullToComplete));
  QVERIFY(sincePull.isValid());
  QVERIFY(run.Boxes.isEmpty());
  VerifyClosed(run);
  // About 14.8 s here, the failed upload's own waits; the bound catches a hang, not a slow host.
  QVERIFY2(pullToComplete < 30000, qPrintable(QString::number(pullToComplete)));
  QVERIFY2(first.contains("Flash file upload did not complete successfully."),
           qPrintable(first.join('\n')));
  QVERIFY2(errors.contains("COM1 (/dev/ttyUSB0): the line failed") &&
               errors.contains("the device disappeared"),
           qPrintable(errors));
  QCOMPARE(run.FilesLeft(), QStringList());

  run.OnPoll = nullptr;
  QVERIFY(ask("plug"));
  QTRY_VERIFY_WITH_TIMEOUT(
      !QDir(QStringLiteral("/dev")).entryList({"ttyUSB*"}, QDir::System).isEmpty(), 10000);
  TStderrCapture again;
  form.Button4->click();
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const QString detection = again.Text();
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));
  QVERIFY2(run.Log().contains(QStringLiteral("Modem code is corrupt on COM")),
           qPrintable(run.Log().join('\n')));
  QVERIFY(form.CheckBox1->isChecked());
  QVERIFY2(detection.contains("htflash: COM1: /dev/ttyUSB"), qPrintable(detection));

  QElapsedTimer clock;
  clock.start();
  const QStringList second = Flash(run);
  qInfo("FT232 plugged in again: second flash %.1f s", clock.elapsed() / 1000.0);
  QVERIFY(run.Boxes.isEmpty());
  VerifyClosed(run);
  QCOMPARE(second.count(QStringLiteral("Flash file upload sent successfully.")), 1);
  QVERIFY(SimUpload().endsWith(main));
  QCOMPARE(run.FilesLeft(), QStringList());
}

// The same UART served by ser2net in this machine (its telnet COM port option on loopback),
// flashed as a modem in a rack would be: both images byte for byte, the same dialogue, and
// nothing that waits on the server beyond what the line itself needs.
void TestUart::demo_release_flashes_through_ser2net_on_the_uart() {
  TSer2NetProcess server(Env("HT_UART_LINE"));
  QVERIFY2(server.Start(), qPrintable(server.ErrorText()));
  const QByteArray before = SimUpload();
  const qsizetype dialogueBefore = SimTranscript().size();
  TE2eRun run;
  MapCom1(server.Address());
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY2(form.Button2->isEnabled(), qPrintable(run.Log().join('\n')));

  TStderrCapture capture;
  const TTimedFlash flash = FlashTimed(run, "ser2net on the UART");
  const QString errors = capture.Text();
  QVERIFY2(!errors.contains(QLatin1String("the line failed")), qPrintable(errors));
  QCOMPARE(SimTranscript().mid(dialogueBefore),
           TSimProcess::ReadGolden(QStringLiteral("e2e/golden/flash_full.txt")));
  // The line behind ser2net is the UART's, but in this emulated machine ser2net takes the
  // processor the UART's interrupts need: on a busy host the modem read the main image up to
  // some 10 % slower (about 10,000 bytes/s against 11,200; 3 % on a quiet one), no wait of the
  // utility's in it. What the utility sets, the flash beside the line's time for the images, is
  // held to 3 %.
  VerifyDemoFlash(run, flash, "ser2net on the UART", g_uartFlash.seconds, 1.5, before);
  if (g_uartFlash.seconds > 0) {
    qInfo("ser2net on the UART: beside the images' line time %.1f s against %.1f s (%+.1f %%)",
          flash.OwnSeconds(), g_uartFlash.OwnSeconds(),
          (flash.OwnSeconds() / g_uartFlash.OwnSeconds() - 1) * 100);
    QVERIFY(flash.OwnSeconds() <= g_uartFlash.OwnSeconds() * 1.03);
  }
}

// A user's first run with a USB modem: no variable, no settings. The modem is COM1 by itself,
// described by what its USB descriptors say, and flashed with both images byte for byte. What
// counts as sent is what the device took: the progress never goes backwards and never runs
// ahead of what the modem read and the gadget holds for it; each upload ends once the device
// has taken its last byte, with no wait for a transmitter report that cdc_acm never gives.
void TestUart::usb_modem_is_found_without_settings_and_flashed() {
  TE2eRun run;
  UseAutomaticPorts();
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const QString detection = capture.Text();
  const QString com1 = QStringLiteral("COM1: %1 (automatic): %2").arg(UsbModem, UsbDescription());
  QVERIFY2(detection.contains(QStringLiteral("htflash: ") + com1 + QLatin1Char('\n')),
           qPrintable(detection));
  QCOMPARE(form.Edit1->toolTip(), com1);
  QVERIFY2(form.Edit1->text().endsWith(QLatin1String(" modem found.")),
           qPrintable(form.Edit1->text()));
  QVERIFY(form.CheckBox1->isChecked());

  // What the driver tells of the line, as the utility meets it.
  {
    TDeviceView view(UsbModem);
    QVERIFY(view.Valid());
    unsigned int status = 0;
    const bool lsr = ::ioctl(view.Fd(), TIOCSERGETLSR, &status) == 0;
    const int lsrErrno = errno;
    int lines = 0;
    ::ioctl(view.Fd(), TIOCMGET, &lines);
    qInfo("cdc_acm: transmitter report %s; CTS %s", lsr ? "given" : std::strerror(lsrErrno),
          (lines & TIOCM_CTS) != 0 ? "asserted" : "not asserted");
  }

  TUsbUploadWatch watch(form);
  // The driver's own count of its queue while the images go out.
  TDeviceView view(UsbModem);
  std::vector<int> queues;
  QTimer queueSampler;
  connect(&queueSampler, &QTimer::timeout, this, [&] {
    const int queued = view.Queued();
    if (queued > 0 && std::find(queues.begin(), queues.end(), queued) == queues.end())
      queues.push_back(queued);
  });
  queueSampler.start(TUsbUploadWatch::SampleInterval);
  const TTimedFlash flash = FlashTimed(run, "cdc_acm");
  watch.Stop();
  queueSampler.stop();
  std::sort(queues.begin(), queues.end());
  QStringList seen;
  for (const int q : queues) seen << QString::number(q);
  qInfo("cdc_acm: the driver's queue read %s", qPrintable(seen.join(QStringLiteral(", "))));
  qInfo(
      "cdc_acm: %d samples of the progress: it went back %d times, ran at most %lld bytes "
      "ahead of what the device took and at most %lld behind; the gadget held up to %lld "
      "bytes that the device took and the modem had not read",
      watch.samples, watch.backwards, static_cast<long long>(watch.largestAhead),
      static_cast<long long>(watch.largestBehind), static_cast<long long>(watch.largestHeld));
  QVERIFY(watch.Monitored());
  QVERIFY(watch.samples > 100);
  QCOMPARE(watch.backwards, 0);
  QCOMPARE(watch.largestAhead, qint64(0));
  // Each end came once the device had taken the whole image.
  QTemporaryDir scratch;
  const auto [boot, main] = ExpandedImages(DemoProgram(), scratch.path());
  QCOMPARE(watch.takenAtEnd, (std::vector<qint64>{boot.size(), main.size()}));
  VerifyDemoFlash(run, flash, "cdc_acm", g_ptyFlashSeconds, 1.5);
}

// The strings a USB modem's descriptors carry arrive as the device gives them: in the port
// listing (text and JSON) and in depot mode's result and report.
void TestUart::usb_strings_reach_the_port_listing_and_the_depot_report() {
  UseAutomaticPorts();
  const QString htflash = QDir(Env("HTFLASH_BIN_DIR")).filePath(QStringLiteral("htflash"));
  // Depot mode's work folders go to a drive C: of this test's own.
  QTemporaryDir driveC;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), driveC.path());
  const auto run = [&](const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(htflash, arguments);
    if (!process.waitForFinished(120000)) process.kill();
    const QByteArray errors = process.readAllStandardError();
    if (process.exitCode() != 0) qWarning("htflash said: %s", errors.constData());
    return std::pair{process.exitCode(), process.readAllStandardOutput()};
  };
  const auto [listed, listing] = run({QStringLiteral("--list-ports")});
  QCOMPARE(listed, 0);
  QVERIFY2(
      listing.startsWith(
          QStringLiteral("COM1: %1 (automatic): %2\n").arg(UsbModem, UsbDescription()).toUtf8()),
      listing.constData());

  const auto [listedJson, json] = run({QStringLiteral("--list-ports"), QStringLiteral("--json")});
  QCOMPARE(listedJson, 0);
  const QJsonObject com1 = QJsonDocument::fromJson(json)["coms"].toArray().at(0).toObject();
  QCOMPARE(com1["port"].toString(), UsbModem);
  QCOMPARE(com1["driver"].toString(), QStringLiteral("cdc_acm"));
  QCOMPARE(com1["usb"].toBool(), true);
  QCOMPARE(com1["vendor_id"].toString() + ':' + com1["product_id"].toString(),
           Env("HT_UART_USB_ID"));
  QCOMPARE(com1["manufacturer"].toString(), Env("HT_UART_USB_MANUFACTURER"));
  QCOMPARE(com1["description"].toString(), Env("HT_UART_USB_PRODUCT"));
  QCOMPARE(com1["serial_number"].toString(), Env("HT_UART_USB_SERIAL"));

  QTemporaryDir dir;
  const QString report = dir.filePath(QStringLiteral("report.csv"));
  const auto [depot, lines] = run({QStringLiteral("--batch"), QStringLiteral("--port"),
                                   QStringLiteral("COM1"), QStringLiteral("--dry-run"),
                                   QStringLiteral("--json"), QStringLiteral("--report"), report});
  QVERIFY2(depot == 0, lines.constData());
  QJsonObject result;
  for (const QByteArray& line : lines.split('\n')) {
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    if (event["event"].toString() == QLatin1String("result")) result = event;
  }
  QCOMPARE(result["result"].toString(), QStringLiteral("ready"));
  QCOMPARE(result["device"].toString(), UsbModem);
  QCOMPARE(result["adapter_serial"].toString(), Env("HT_UART_USB_SERIAL"));
  QFile csv(report);
  QVERIFY(csv.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = csv.readAll().trimmed().split('\n');
  QCOMPARE(rows.size(), qsizetype(2));
  QVERIFY2(rows[1].contains(("," + UsbModem + "," + Env("HT_UART_USB_SERIAL") + ",").toUtf8()),
           rows[1].constData());
}

// The USB modem pulled in the middle of its main image: its gadget is unbound from the
// controller, the host's cdc_acm device goes with its node. The road ends as a pulled adapter's
// does, with its texts, but no wait sits out a time meant for a silent modem; the outcome says
// the line failed, not that settings were rewritten, and counts as sent no more than the
// device took. Plugged in again, "&Start Over" finds the modem in its boot loader and the flash
// is finished.
void TestUart::pulled_usb_modem_ends_the_flash_and_is_finished_after_it_comes_back() {
  TE2eRun run;
  QByteArray main;
  const QString program = MainOnlyUsRelease(run, main);
  QVERIFY(!program.isEmpty());
  UseAutomaticPorts();
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.CheckBox1->isChecked());
  QVERIFY2(form.Edit1->toolTip().startsWith(QStringLiteral("COM1: %1 (automatic)").arg(UsbModem)),
           qPrintable(form.Edit1->toolTip()));

  // Two seconds into the main image's upload.
  const qint64 savedBefore = QFileInfo(SimFile("upload.hex")).size();
  TUsbUploadWatch watch(form);
  QElapsedTimer inUpload;
  QElapsedTimer sincePull;
  qint64 progressAtPull = -1;
  bool unbound = false;
  run.OnPoll = [&] {
    if (sincePull.isValid()) return;
    if (form.Station.Sequencer.FlashStep != 60 || !form.Gauge1->isVisible()) return;
    if (!inUpload.isValid()) inUpload.start();
    if (inUpload.elapsed() < 2000) return;
    progressAtPull = form.Gauge1->Progress();
    sincePull.start();
    unbound = PlugGadget(false);
  };
  QElapsedTimer sinceFailure;
  connect(form.Memo1, &QPlainTextEdit::textChanged, this, [&] {
    if (!sinceFailure.isValid() &&
        run.LastLine() == QLatin1String("Flash file upload did not complete successfully."))
      sinceFailure.start();
  });
  TStderrCapture capture;
  const QStringList first = Flash(run);
  const qint64 pullToComplete = sincePull.isValid() ? sincePull.elapsed() : -1;
  const qint64 failureToComplete = sinceFailure.isValid() ? sinceFailure.elapsed() : -1;
  watch.Stop();
  const qint64 deviceTook = watch.ImageTaken();
  const QString errors = capture.Text();
  const TFlashOutcome outcome = form.Station.Sequencer.Outcome;
  const qint64 modemRead = QFileInfo(SimFile("upload.hex")).size() - savedBefore;
  qInfo(
      "cdc_acm pulled in the main image: the line failed %lld ms after the pull, "
      "\"Complete.\" %lld ms after it",
      static_cast<long long>(pullToComplete - failureToComplete),
      static_cast<long long>(pullToComplete));
  qInfo(
      "cdc_acm pulled: progress %lld at the pull; outcome: end \"%s\", %lld bytes sent; "
      "the device took %lld, the modem read %lld",
      static_cast<long long>(progressAtPull), EndName(outcome.End),
      static_cast<long long>(outcome.Main.Bytes), static_cast<long long>(deviceTook),
      static_cast<long long>(modemRead));
  QVERIFY(unbound);
  QVERIFY(sincePull.isValid());
  QVERIFY(run.Boxes.isEmpty());
  VerifyClosed(run);
  QVERIFY2(first.contains(QStringLiteral("Flash file upload did not complete successfully.")) &&
               first.contains(QStringLiteral("Resetting modem...")),
           qPrintable(first.join('\n')));
  QVERIFY2(errors.contains(QStringLiteral("COM1 (%1): the line failed").arg(UsbModem)) &&
               errors.contains("the device disappeared"),
           qPrintable(errors));
  QCOMPARE(QString::fromLatin1(EndName(outcome.End)), QStringLiteral("line failed"));
  QVERIFY(outcome.Main.Sent && !outcome.Main.SentWhole);
  QVERIFY(watch.Monitored());
  QVERIFY(outcome.Main.Bytes <= deviceTook);
  QCOMPARE(watch.backwards, 0);
  QCOMPARE(watch.largestAhead, qint64(0));
  // The fixed pauses of the road, and no answer wait.
  QVERIFY2(failureToComplete >= PausesAfterMainImageMs &&
               failureToComplete < PausesAfterMainImageMs + 3000,
           qPrintable(QString::number(failureToComplete)));
  QCOMPARE(run.FilesLeft(), QStringList());

  // Plugged in again.
  run.OnPoll = nullptr;
  QVERIFY(PlugGadget(true));
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(UsbModem), 10000);
  // What the modem had taken before the pull and not yet read reaches it now that it is back
  // (the gadget keeps it, as a self-powered modem would), and so does, the other way, what it
  // said meanwhile; the first detection may meet that and find no modem. A person presses
  // "&Start Over" once more.
  QString detection;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    TStderrCapture again;
    form.Button4->click();
    QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
    detection = again.Text();
    qInfo("cdc_acm plugged in again, detection %d: %s", attempt,
          qPrintable(run.Log().filter(QStringLiteral("COM1")).join(QStringLiteral(" / "))));
    if (run.Log().contains(QStringLiteral("Modem code is corrupt on COM"))) break;
  }
  QVERIFY2(detection.contains(QStringLiteral("htflash: COM1: %1 (automatic)").arg(UsbModem)),
           qPrintable(detection));
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));
  QVERIFY2(run.Log().contains(QStringLiteral("Modem code is corrupt on COM")),
           qPrintable(run.Log().join('\n')));
  QVERIFY(form.CheckBox1->isChecked());

  QElapsedTimer clock;
  clock.start();
  const QStringList second = Flash(run);
  qInfo("cdc_acm plugged in again: second flash %.1f s", clock.elapsed() / 1000.0);
  QVERIFY(run.Boxes.isEmpty());
  VerifyClosed(run);
  QCOMPARE(second.count(QStringLiteral("Flash file upload sent successfully.")), 1);
  QVERIFY(SimUpload().endsWith(main));
  QCOMPARE(run.FilesLeft(), QStringList());
}

int main(int argc, char** argv) {
  // The children of the permission and exclusivity tests come back here as nobody.
  if (qEnvironmentVariableIsSet(ChildOpenVariable) ||
      qEnvironmentVariableIsSet(ChildRawOpenVariable)) {
    QCoreApplication app(argc, argv);
    return RunOpenChild().value_or(1);
  }
  THtApplication app(argc, argv);
  THtApplication::setQuitOnLastWindowClosed(false);
  TestUart test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_uart.moc"
