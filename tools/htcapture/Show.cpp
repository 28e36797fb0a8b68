// htcapture show: one capture's timeline.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "Htcapture.h"

namespace {

// The text repeats values that are set elsewhere: the 160 characters of ShownCharacters, the one
// second of MarkedGapUs and the marks TNarrator gives. A change to one of them has to be made here
// too.
const char ShowUsage[] = R"(Usage: htcapture show [--json] CAPTURE
The timeline of one capture, one line a record: the time in seconds since the capture began,
the step the utility was in, the direction and what passed. ">>" is what the utility sent to
the modem, "<<" what it received, "--" an event of the line, "==" a step it entered, "##" a log
row it wrote, "!!" records the capture lost. The line's bytes are shown as printable ASCII,
with \r, \n, \t, \\ and \xHH for the others; a long run of bytes is cut after 160 characters.
A gap of more than a second between two records is marked.

Options:
      --json     the header and the timeline as one JSON object (every text whole)
  -h, --help     show this help and exit

Exit status: 0 shown, 1 the capture cannot be read (the reason on standard error, one line),
2 wrong command line.
)";

// Counted in characters after escaping, not in bytes of the line: a byte shown as \xHH takes four.
// So 50 such bytes come to 200 characters and are cut, while 160 plain letters are not.
constexpr qsizetype ShownCharacters = 160;

QString Cut(const QString& text, qsizetype bytes) {
  if (text.size() <= ShownCharacters) return text;
  return text.left(ShownCharacters) + QStringLiteral("... (%1 bytes)").arg(bytes);
}

// The map is ordered by name, so the same lines read in the same order in each record: dtr true
// and rts false give "DTR on, RTS off". An empty map gives "nothing", so that "set" and "seen" are
// not left without an object.
QString OnOff(const std::map<QString, bool>& lines) {
  QStringList parts;
  for (const auto& [name, on] : lines)
    parts << name.toUpper() + (on ? QStringLiteral(" on") : QStringLiteral(" off"));
  return parts.isEmpty() ? QStringLiteral("nothing") : parts.join(QStringLiteral(", "));
}

// The timeline for a person prints text, the JSON takes wholeText. They can differ only for Tx and
// Rx, the one place where Cut is used; a long log row or reason is printed whole.
struct TEntry {
  QString direction;
  QString text;       // as a person reads it, cut where it is long
  QString wholeText;  // the same, never cut
};

// What a record says, with what the capture said before it where it needs it (an upload's
// beginning for its end).
class TNarrator {
 public:
  // Keeps a reference to the header, so the capture it belongs to must outlive the narrator.
  explicit TNarrator(const TCaptureHeader& header) : m_header(header) {}

  // Has to be called once for each record, in the capture's order, because an upload's end is told
  // from the beginning remembered in m_upload. The switch has no default case, so a compiler that
  // checks enum switches can point out a kind added later.
  TEntry Tell(const TCaptureRecord& r) {
    switch (r.kind) {
      case TCaptureKind::Tx:
      case TCaptureKind::Rx: {
        const QString visible = VisibleBytes(r.data);
        return {r.kind == TCaptureKind::Tx ? QStringLiteral(">>") : QStringLiteral("<<"),
                Cut(visible, r.data.size()), visible};
      }
      case TCaptureKind::Open:
        // The numbers are made into strings first so that one arg() call fills all the places in a
        // single pass; a "%2" inside a device name then stays as it is. %6 is the plural: 1 gives
        // "1 stop bit", 2 gives "2 stop bits".
        return Event(
            QStringLiteral("open %1: %2 bit/s, %3 data bits, parity %4, %5 stop bit%6, "
                           "flow control %7")
                .arg(VisibleText(r.device), QString::number(r.baud), QString::number(r.dataBits),
                     VisibleText(r.parity), QString::number(r.stopBits),
                     r.stopBits == 1 ? QString() : QStringLiteral("s"), VisibleText(r.flow)));
      case TCaptureKind::OpenFailed:
        return Event(
            QStringLiteral("open %1 failed: %2").arg(VisibleText(r.device), VisibleText(r.reason)));
      case TCaptureKind::Baud:
        return Event(QStringLiteral("bit rate %1").arg(r.baud));
      case TCaptureKind::Set:
        return Event(QStringLiteral("set %1").arg(OnOff(r.lines)));
      case TCaptureKind::Seen:
        return Event(QStringLiteral("seen %1").arg(OnOff(r.lines)));
      case TCaptureKind::Confirm:
        return Event(QStringLiteral("the server confirmed %1 %2")
                         .arg(VisibleText(r.what), VisibleText(r.value)));
      case TCaptureKind::Discard:
        return Event(QStringLiteral("%1 bytes not yet sent thrown away").arg(r.count));
      case TCaptureKind::Close:
        return Event(r.count > 0
                         ? QStringLiteral("close, %1 bytes not yet sent dropped").arg(r.count)
                         : QStringLiteral("close"));
      case TCaptureKind::Fail:
        return Event(QStringLiteral("the line failed: %1").arg(VisibleText(r.reason)));
      case TCaptureKind::Upload: {
        // Kept whole, since the size and the time are needed again when UploadEnd comes.
        m_upload = r;
        const auto known = m_header.images.find(r.image);
        QString whose;
        if (known != m_header.images.end()) {
          // Digest and size both have to match the header's image of that name. A name the header
          // lacks leaves whose empty, so nothing is claimed either way.
          whose = known->second.sha256 == r.sha256 && known->second.size == r.size
                      ? QStringLiteral(", the release's")
                      : QStringLiteral(", not the release's");
        }
        return Upload(
            QStringLiteral("[upload of the %1 image begins: %2 bytes, sha256 %3%4]")
                .arg(VisibleText(r.image), QString::number(r.size), ShortDigest(r.sha256), whose));
      }
      case TCaptureKind::UploadDiffers:
        return Upload(QStringLiteral("[the upload leaves the image at byte %1; its bytes follow]")
                          .arg(r.count));
      case TCaptureKind::UploadEnd: {
        QString what;
        // A differing upload is named first, whatever its length. For one that matched, the count
        // decides: with an image of 1000 bytes, 1000 sent is the image whole and 600 its first
        // bytes only.
        if (!r.same) {
          what = QStringLiteral("not the image");
        } else if (m_upload && r.count == m_upload->size) {
          what = QStringLiteral("the image whole");
        } else {
          what = QStringLiteral("the image's first bytes only");
        }
        // Begun at 2000000 us and ended at 14345000 us gives " in 12.345 s"; without a recorded
        // beginning the time is left out.
        const QString took =
            m_upload ? QStringLiteral(" in %1 s").arg(Seconds(r.time - m_upload->time)) : QString();
        // Cleared only after the size and time have been used, so that a later end without its own
        // beginning is not measured against this upload.
        m_upload.reset();
        return Upload(QStringLiteral("[upload ended: %1 bytes%2, sha256 %3: %4]")
                          .arg(QString::number(r.count), took, ShortDigest(r.sha256), what));
      }
      case TCaptureKind::Step: {
        const QString name = r.text.isEmpty() ? QString() : u' ' + VisibleText(r.text);
        const QString text = QStringLiteral("step %1%2").arg(QString::number(r.step), name);
        return {QStringLiteral("=="), text, text};
      }
      case TCaptureKind::Log: {
        const QString row =
            r.row >= 0 ? QStringLiteral("log %1: ").arg(r.row) : QStringLiteral("log: ");
        const QString text = row + VisibleText(r.text);
        return {QStringLiteral("##"), text, text};
      }
      case TCaptureKind::Lost: {
        const QString text = QStringLiteral("%1 records lost: %2")
                                 .arg(QString::number(r.count), VisibleText(r.reason));
        return {QStringLiteral("!!"), text, text};
      }
      case TCaptureKind::End:
        return Event(QStringLiteral("end of the capture"));
    }
    return {};
  }

 private:
  static TEntry Event(const QString& text) { return {QStringLiteral("--"), text, text}; }
  static TEntry Upload(const QString& text) { return {QStringLiteral(">>"), text, text}; }

  const TCaptureHeader& m_header;
  std::optional<TCaptureRecord> m_upload;
};

QStringList HeaderLines(const TCapture& capture) {
  const TCaptureHeader& h = capture.header;
  QStringList lines;
  lines << QStringLiteral("capture  %1 version %2, started %3%4")
               .arg(QLatin1String(CaptureFormatName), QString::number(h.version),
                    VisibleText(h.started),
                    capture.complete ? QString() : QStringLiteral(", not closed by the run"));
  lines << QStringLiteral("utility  %1").arg(VisibleText(h.utility));
  QString line = VisibleText(h.lineKind);
  if (!h.address.isEmpty()) line += u' ' + VisibleText(h.address);
  if (!h.driver.isEmpty()) line += QStringLiteral(", driver ") + VisibleText(h.driver);
  lines << QStringLiteral("port     %1%2")
               .arg(h.port.isEmpty() ? QString() : VisibleText(h.port) + QStringLiteral(": "),
                    line);
  if (!h.release.isEmpty() || !h.language.isEmpty()) {
    lines << QStringLiteral("release  %1%2")
                 .arg(VisibleText(h.release), h.language.isEmpty() ? QString()
                                                                   : QStringLiteral(", language ") +
                                                                         VisibleText(h.language));
  }
  for (const auto& [name, image] : h.images) {
    lines << QStringLiteral("image    %1%2: %3 bytes, sha256 %4")
                 .arg(VisibleText(name),
                      image.model.isEmpty() ? QString() : u' ' + VisibleText(image.model),
                      QString::number(image.size), QString::fromLatin1(image.sha256));
  }
  return lines;
}

// Unlike HeaderLines this gives the fields unescaped and keeps empty ones as empty strings, so a
// reader of the JSON finds the same keys for each capture.
QJsonObject HeaderJson(const TCaptureHeader& h) {
  QJsonObject images;
  for (const auto& [name, image] : h.images) {
    images.insert(name, QJsonObject{{QStringLiteral("model"), image.model},
                                    {QStringLiteral("size"), image.size},
                                    {QStringLiteral("sha256"), QString::fromLatin1(image.sha256)}});
  }
  return {{QStringLiteral("version"), h.version},    {QStringLiteral("utility"), h.utility},
          {QStringLiteral("started"), h.started},    {QStringLiteral("port"), h.port},
          {QStringLiteral("line_kind"), h.lineKind}, {QStringLiteral("address"), h.address},
          {QStringLiteral("driver"), h.driver},      {QStringLiteral("release"), h.release},
          {QStringLiteral("language"), h.language},  {QStringLiteral("images"), images}};
}

}  // namespace

int Show(const QStringList& arguments) {
  const QString command = QStringLiteral("show");
  const auto line = ParseCommand(command, arguments, false);
  if (!line) return ExitUsage;
  // Comes before the count of files, so that --help works without a capture.
  if (line->help) {
    std::fputs(ShowUsage, stdout);
    return ExitOk;
  }
  if (line->files.size() != 1) {
    return Usage(command, QStringLiteral("takes one capture, not %1").arg(line->files.size()));
  }
  const auto capture = Load(command, line->files.first());
  if (!capture) return ExitFailed;

  TNarrator narrator(capture->header);
  QJsonArray timeline;
  QStringList text = HeaderLines(*capture);
  text << QString() << QStringLiteral("    time s  step");
  // Stays -1 until the first Step record: rows before it show "-" as their step, and null in the
  // JSON.
  int step = -1;
  // Zero is the capture's start, so a first record at 1500000 us counts as a gap of 1.500 s and is
  // marked; a gap of exactly 1000000 us is not.
  qint64 previous = 0;
  for (const TCaptureRecord& r : capture->records) {
    // Set before the row is made, so a Step record already stands under its own number.
    if (r.kind == TCaptureKind::Step) step = r.step;
    const TEntry entry = narrator.Tell(r);
    const qint64 since = r.time - previous;
    previous = r.time;
    if (line->json) {
      QJsonObject item{{QStringLiteral("time_us"), r.time},
                       {QStringLiteral("since_us"), since},
                       {QStringLiteral("kind"), QString::fromLatin1(CaptureKindName(r.kind))},
                       {QStringLiteral("dir"), entry.direction},
                       {QStringLiteral("text"), entry.wholeText}};
      item.insert(QStringLiteral("step"), step >= 0 ? QJsonValue(step) : QJsonValue());
      timeline.append(item);
      continue;
    }
    if (since > MarkedGapUs)
      text << QStringLiteral("              ... %1 s ...").arg(Seconds(since));
    // The widths 10 and 4 match the heading row. The four texts go in by one arg() call, so a
    // percent sign and digit among the modem's bytes are not taken for a place to fill.
    text << QStringLiteral("%1  %2  %3  %4")
                .arg(Seconds(r.time).rightJustified(10),
                     (step >= 0 ? QString::number(step) : QStringLiteral("-")).rightJustified(4),
                     entry.direction, entry.text);
  }
  if (line->json) {
    const QJsonObject whole{{QStringLiteral("header"), HeaderJson(capture->header)},
                            {QStringLiteral("complete"), capture->complete},
                            {QStringLiteral("timeline"), timeline}};
    std::fputs(QJsonDocument(whole).toJson(QJsonDocument::Indented).constData(), stdout);
    return ExitOk;
  }
  // An unfinished capture still counts as shown and returns ExitOk; the JSON says the same through
  // "complete".
  if (!capture->complete)
    text << QStringLiteral("the capture ends without its end record: the run did not close it");
  for (const QString& l : text) Print(l);
  return ExitOk;
}
