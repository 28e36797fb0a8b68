#include "Replay.h"

#include <QList>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "capture/CaptureDialogue.h"

namespace {

// A pulled adapter comes back this long before the capture shows the utility opening it again.
constexpr auto ReplugLead = std::chrono::milliseconds(100);
// What an upload's pace lets in at once, as a line's buffers would.
constexpr double PaceBurst = 4096;
// How much of what the utility sent a parting report shows.
constexpr std::size_t ShownSent = 60;

std::string Text(const QByteArray& bytes) {
  return bytes.toStdString();
}

std::string Quoted(std::string_view bytes) {
  return '"' + VisibleBytes(bytes) + '"';
}

std::string Seconds(std::chrono::microseconds us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(us.count()) / 1e6);
  return text;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The first line of an answer after the command's echo.
std::string AnswerLine(const QByteArray& answer, const QByteArray& command) {
  QByteArray rest = answer;
  if (rest.startsWith(command)) rest = rest.mid(command.size());
  for (const QByteArray& piece : rest.split('\n')) {
    const QByteArray line = piece.trimmed();
    if (!line.isEmpty()) return line.toStdString();
  }
  return {};
}

}  // namespace

struct TReplaySim::TEvent {
  enum class TKind { Expect, Answer, Upload, Resume, Drop };
  TKind kind = TKind::Answer;
  qint64 time = 0;    // in the capture: an Expect's last byte, an upload's beginning, else its own
  std::string bytes;  // Expect: what the utility sent; Answer: what the modem sent
  // Expect, Upload: how many of the last bytes handed over were thrown away unsent.
  std::size_t missing = 0;
  // Upload: the image's size, the bytes handed over (-1: the capture ends first), their digest,
  // when it ended and whether it was the image whole.
  qint64 size = 0;
  qint64 count = -1;
  QByteArray sha256;
  qint64 end = 0;
  bool whole = false;
  // Drop: when a pulled adapter comes back.
  std::optional<std::chrono::milliseconds> replugAfter;
  int step = -1;
  std::string stepName;
};

TSimOptions ModemOfCapture(const TCapture& capture, const TSimOptions& options) {
  TSimOptions modem = options;
  modem.replay.clear();
  bool stateKnown = false;
  bool uploaded = false;
  for (const TExchange& e : Exchanges(capture)) {
    if (e.kind == TExchange::TKind::Upload) uploaded = true;
    if (e.kind != TExchange::TKind::Command || e.sent.isEmpty() || e.answer.isEmpty()) continue;
    const bool boot = e.answer.contains("Boot>");
    if (!stateKnown) {
      modem.state = boot ? TSimState::Boot : TSimState::Running;
      stateKnown = true;
    }
    const std::string command = Upper(e.sent.trimmed().toStdString());
    const std::string line = AnswerLine(e.answer, e.sent);
    if (command == "ATI3" && !boot && !line.empty()) modem.ati3 = line;
    if (command == "ATY14" && !line.empty()) modem.country = line;
    if (command == "ATI0" && !line.empty() && line != "ERROR") modem.ati0 = line;
    if (command == "ATGM" && !uploaded && modem.state != TSimState::Running) {
      if (e.answer.contains("Corrupt")) modem.state = TSimState::Corrupt;
      if (e.answer.contains("Missing")) modem.state = TSimState::Missing;
    }
  }
  return modem;
}

TReplaySim::TReplaySim(const TCapture& capture, const TSimOptions& options, TSimFiles& files,
                       Clock::time_point start)
    : m_options(options),
      m_files(files),
      m_start(start),
      m_anchor(start),
      m_unplugs(options.socket.empty()),
      m_standBy(std::make_unique<TModemSim>(ModemOfCapture(capture, options), files, start)) {
  m_standBy->SetQuiet(true);
  int step = -1;
  std::string stepName;
  bool inUpload = false;
  // The event that handed bytes over last, and the last drop; None when there is none.
  constexpr std::size_t None = std::numeric_limits<std::size_t>::max();
  std::size_t lastSending = None;
  std::size_t lastDrop = None;
  const auto push = [&](TEvent::TKind kind, qint64 time) -> TEvent& {
    TEvent event;
    event.kind = kind;
    event.time = time;
    event.step = step;
    event.stepName = stepName;
    m_events.push_back(std::move(event));
    return m_events.back();
  };
  for (const TCaptureRecord& r : capture.records) {
    switch (r.kind) {
      case TCaptureKind::Step:
        step = r.step;
        stepName = r.text.toStdString();
        break;
      case TCaptureKind::Tx:
        // The bytes that left an upload's image count in its digest.
        if (inUpload) break;
        if (m_events.empty() || m_events.back().kind != TEvent::TKind::Expect) {
          push(TEvent::TKind::Expect, r.time);
          lastSending = m_events.size() - 1;
        }
        m_events.back().bytes += Text(r.data);
        m_events.back().time = r.time;
        m_events.back().step = step;
        m_events.back().stepName = stepName;
        break;
      case TCaptureKind::Rx:
        push(TEvent::TKind::Answer, r.time).bytes = Text(r.data);
        break;
      case TCaptureKind::Upload:
        push(TEvent::TKind::Upload, r.time).size = r.size;
        lastSending = m_events.size() - 1;
        inUpload = true;
        break;
      case TCaptureKind::UploadEnd:
        if (lastSending != None && m_events[lastSending].kind == TEvent::TKind::Upload) {
          TEvent& upload = m_events[lastSending];
          upload.count = r.count;
          upload.sha256 = r.sha256;
          upload.end = r.time;
          upload.whole = r.same && r.count == upload.size;
        }
        inUpload = false;
        break;
      case TCaptureKind::Discard:
      case TCaptureKind::Close:
        // The modem never got the last bytes handed over: it held the line meanwhile.
        if (r.count > 0 && lastSending != None) {
          TEvent& sending = m_events[lastSending];
          const qint64 handed = sending.kind == TEvent::TKind::Upload
                                    ? std::max<qint64>(sending.count, 0)
                                    : qint64(sending.bytes.size());
          sending.missing = std::size_t(std::min(r.count, handed));
          sending.whole = false;
          push(TEvent::TKind::Resume, r.time);
          lastSending = None;
        }
        break;
      case TCaptureKind::Fail:
        push(TEvent::TKind::Drop, r.time);
        lastDrop = m_events.size() - 1;
        inUpload = false;
        break;
      case TCaptureKind::Open:
        if (lastDrop != None) {
          const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::microseconds(r.time - m_events[lastDrop].time));
          m_events[lastDrop].replugAfter = std::max(gap - ReplugLead, std::chrono::milliseconds(0));
          lastDrop = None;
        }
        break;
      default:
        break;
    }
  }
  // An upload the capture ends in judges nothing.
  for (TEvent& event : m_events) {
    if (event.kind == TEvent::TKind::Upload && event.count < 0) event.whole = false;
  }
}

TReplaySim::~TReplaySim() = default;

TReplaySim::Clock::time_point TReplaySim::Due(qint64 captureTime) const {
  return m_anchor + std::chrono::microseconds(captureTime - m_anchorCapture);
}

std::size_t TReplaySim::PaceRoom(Clock::time_point now) const {
  if (m_next >= m_events.size() || m_events[m_next].kind != TEvent::TKind::Upload)
    return std::numeric_limits<std::size_t>::max();
  const TEvent& upload = m_events[m_next];
  if (upload.count <= 0 || upload.end <= upload.time || !m_uploadStart)
    return std::numeric_limits<std::size_t>::max();
  const double perUs = double(upload.count) / double(upload.end - upload.time);
  const double elapsed =
      double(std::chrono::duration_cast<std::chrono::microseconds>(now - *m_uploadStart).count());
  const double allowed = elapsed * perUs + PaceBurst;
  const double held = double(m_matched + m_incoming.size());
  return allowed > held ? std::size_t(allowed - held) : 0;
}

std::size_t TReplaySim::Receive(std::string_view bytes, Clock::time_point now) {
  if (m_parted) return m_standBy->Receive(bytes, now);
  if (Stalled(now)) return 0;
  const std::size_t taken = std::min(bytes.size(), PaceRoom(now));
  m_incoming.append(bytes.substr(0, taken));
  Advance(now);
  return taken;
}

bool TReplaySim::Stalled(Clock::time_point now) {
  if (m_parted) return m_standBy->Stalled(now);
  Advance(now);
  return !m_parted && (m_stalled || PaceRoom(now) == 0);
}

std::optional<TReplaySim::Clock::time_point> TReplaySim::StallEnd() const {
  if (m_parted) return m_standBy->StallEnd();
  if (m_stalled) {
    for (std::size_t i = m_next; i < m_events.size(); ++i) {
      if (m_events[i].kind == TEvent::TKind::Resume) return Due(m_events[i].time);
    }
    return std::nullopt;
  }
  if (m_next < m_events.size() && m_events[m_next].kind == TEvent::TKind::Upload && m_uploadStart) {
    // When the pace lets the next byte in.
    const TEvent& upload = m_events[m_next];
    const double perUs =
        double(upload.count) / double(std::max<qint64>(1, upload.end - upload.time));
    const double needed = double(m_matched + m_incoming.size()) + 1 - PaceBurst;
    return *m_uploadStart + std::chrono::microseconds(qint64(needed / perUs) + 1);
  }
  return std::nullopt;
}

void TReplaySim::OnTime(Clock::time_point now) {
  // The replay first: where it parts now, what the modem standing by does on this tick is
  // heard. Until then that modem keeps its own clock unheard (an upload that stops is judged
  // on time).
  if (!m_parted) Advance(now);
  m_standBy->OnTime(now);
  if (!m_parted) m_standBy->TakeOutput();
}

// The modem standing by judges the upload's pauses too, once the replay has handed it over.
void TReplaySim::NoteWaitingText(Clock::time_point now) {
  m_standBy->NoteWaitingText(now);
}

std::optional<TReplaySim::Clock::time_point> TReplaySim::NextDeadline() const {
  if (m_parted) return m_standBy->NextDeadline();
  if (m_next >= m_events.size()) return std::nullopt;
  const TEvent& event = m_events[m_next];
  switch (event.kind) {
    case TEvent::TKind::Answer:
    case TEvent::TKind::Drop:
    case TEvent::TKind::Resume:
      return Due(event.time);
    case TEvent::TKind::Upload:
      if (!m_uploadStart) return std::nullopt;
      if (!event.whole) return Due(event.end);
      return m_lastUploadByte + m_options.rxIdle;
    case TEvent::TKind::Expect:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string TReplaySim::TakeOutput() {
  if (m_parted) m_output += m_standBy->TakeOutput();
  return std::exchange(m_output, {});
}

void TReplaySim::Take(std::string_view bytes, Clock::time_point now) {
  m_standBy->Receive(bytes, now);
  m_standBy->TakeOutput();
  const bool upload = m_next < m_events.size() && m_events[m_next].kind == TEvent::TKind::Upload;
  if (upload) {
    m_files.SaveUpload(bytes);
    return;
  }
  for (const char c : bytes) {
    if (c == '\n') continue;
    if (c != '\r') {
      m_line += c;
      continue;
    }
    if (!m_line.empty()) m_files.Note(">>", std::exchange(m_line, {}) + '\r', now);
  }
}

void TReplaySim::Next() {
  ++m_next;
  m_matched = 0;
  m_uploadStart.reset();
  m_uploadHash.reset();
}

void TReplaySim::Advance(Clock::time_point now) {
  while (!m_parted && !m_wantsDrop) {
    if (m_next >= m_events.size()) {
      if (!m_incoming.empty()) {
        Part("it sent " + Quoted(std::string_view(m_incoming).substr(0, ShownSent)) +
                 ", the capture has nothing more",
             now);
      }
      return;
    }
    const TEvent& event = m_events[m_next];
    switch (event.kind) {
      case TEvent::TKind::Answer:
        if (now < Due(event.time)) return;
        m_output += event.bytes;
        m_files.Note("<<", event.bytes, now);
        Next();
        break;
      case TEvent::TKind::Drop:
        if (now < Due(event.time)) return;
        m_replugAfter = event.replugAfter;
        m_wantsDrop = true;
        Next();
        return;
      case TEvent::TKind::Resume: {
        if (now < Due(event.time)) return;
        const TEvent* cut = nullptr;
        for (std::size_t i = m_next; i-- > 0;) {
          if (m_events[i].missing > 0) {
            cut = &m_events[i];
            break;
          }
        }
        m_skippable = cut ? cut->missing : 0;
        if (m_stalled) m_files.Note("--", "reading resumed", now);
        m_stalled = false;
        Next();
        break;
      }
      case TEvent::TKind::Expect:
        if (!Expect(event, now)) return;
        break;
      case TEvent::TKind::Upload:
        if (!Upload(event, now)) return;
        break;
    }
  }
}

// Matches what arrived with what the utility sent next in the capture; true once all of it
// arrived.
bool TReplaySim::Expect(const TEvent& event, Clock::time_point now) {
  const std::size_t needed = event.bytes.size() - event.missing;
  std::size_t at = 0;
  while (at < m_incoming.size() && m_matched < needed) {
    if (m_incoming[at] == event.bytes[m_matched]) {
      ++m_matched;
    } else if (m_skippable > 0) {
      // Bytes the utility threw away may still arrive: they, and what seemed to begin the
      // command among them, are passed over until the command itself begins.
      --m_skippable;
      m_matched = m_incoming[at] == event.bytes[0] ? 1 : 0;
    } else {
      // Both sides from the start of the command in hand.
      const std::string sent = event.bytes.substr(0, m_matched) +
                               m_incoming.substr(at, ShownSent - std::min(ShownSent, m_matched));
      Take(std::string_view(m_incoming).substr(0, at), now);
      m_incoming.erase(0, at);
      Part("it sent " + Quoted(sent) + ", the capture has " + Quoted(event.bytes) + " next", now);
      return false;
    }
    ++at;
  }
  Take(std::string_view(m_incoming).substr(0, at), now);
  m_incoming.erase(0, at);
  if (m_matched < needed) return false;
  m_anchorCapture = event.time;
  m_anchor = now;
  m_skippable = 0;
  if (event.missing > 0) {
    m_stalled = true;
    m_files.Note("--", "reading stopped", now);
  }
  Next();
  return true;
}

// Takes an upload's bytes as far as the capture's upload went; true once it is over.
bool TReplaySim::Upload(const TEvent& event, Clock::time_point now) {
  const std::size_t needed = event.count < 0 ? std::numeric_limits<std::size_t>::max()
                                             : std::size_t(event.count) - event.missing;
  if (!m_uploadStart && !m_incoming.empty()) {
    // Times count from the upload's first byte, which reached the modem now.
    m_uploadStart = now;
    m_anchorCapture = event.time;
    m_anchor = now;
  }
  const std::size_t take = std::min(m_incoming.size(), needed - m_matched);
  if (take > 0) {
    m_uploadHash.addData(QByteArrayView(m_incoming.data(), qsizetype(take)));
    Take(std::string_view(m_incoming).substr(0, take), now);
    m_incoming.erase(0, take);
    m_matched += take;
    m_lastUploadByte = now;
  }
  const auto note = [&](const std::string& how) {
    m_files.Note(">>", "[upload: " + std::to_string(m_matched) + " bytes, " + how + "]", now);
  };
  if (m_matched == needed) {
    if (event.missing == 0 && m_uploadHash.result().toHex() != event.sha256) {
      note("not as the capture shows");
      Part("its upload of " + std::to_string(m_matched) + " bytes has sha256 " +
               m_uploadHash.result().toHex().left(8).toStdString() + ", the capture's has " +
               event.sha256.left(8).toStdString(),
           now);
      return false;
    }
    note("as the capture shows");
    if (event.missing > 0) {
      m_stalled = true;
      m_files.Note("--", "reading stopped", now);
    }
    Next();
    return true;
  }
  if (!m_uploadStart) return false;
  if (!event.whole) {
    // The capture's upload was cut short at a time, not at a byte: so is this one.
    if (now < Due(event.end)) return false;
    note("cut short as in the capture");
    Next();
    return true;
  }
  if (now < m_lastUploadByte + m_options.rxIdle) return false;
  note("stopped");
  Part("its upload stopped after " + std::to_string(m_matched) +
           " bytes, the capture's went on to " + std::to_string(event.count),
       now);
  return false;
}

void TReplaySim::Part(const std::string& what, Clock::time_point now) {
  // The step of what the capture has next, or of its last event when it has nothing more.
  const TEvent* event = m_next < m_events.size() ? &m_events[m_next]
                        : m_events.empty()       ? nullptr
                                                 : &m_events.back();
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - m_start);
  std::string where;
  if (event && event->step >= 0) {
    where = ", in step " + std::to_string(event->step) +
            (event->stepName.empty() ? std::string() : " (" + VisibleBytes(event->stepName) + ")");
  }
  const std::string report = "the utility parts from the capture at " + Seconds(since) + " s" +
                             where + ": " + what + "; the modem goes on as the simulator would";
  std::fprintf(stderr, "htmodemsim: %s\n", report.c_str());
  std::fflush(stderr);
  m_files.Note("--", report, now);
  m_parted = true;
  m_stalled = false;
  m_line.clear();
  // The modem standing by heard every byte taken so far; the rest is its own.
  m_standBy->SetQuiet(false);
  const std::string rest = std::exchange(m_incoming, {});
  if (!rest.empty()) m_standBy->Receive(rest, now);
  m_output += m_standBy->TakeOutput();
}

void TReplaySim::NoteDropped(Clock::time_point now) {
  m_wantsDrop = false;
  m_files.Note("--", "line dropped where the capture shows it failed", now);
  m_incoming.clear();
  m_line.clear();
  m_standBy->NoteDropped(now);
  if (m_parted) return;
  m_anchor = now;
  for (std::size_t i = m_next; i-- > 0;) {
    if (m_events[i].kind == TEvent::TKind::Drop) {
      m_anchorCapture = m_events[i].time;
      break;
    }
  }
}

void TReplaySim::NotePlugged(const std::string& where, Clock::time_point now) {
  m_standBy->NotePlugged(where, now);
  if (!m_parted) m_files.Note("--", "plugged in again at " + where, now);
}
