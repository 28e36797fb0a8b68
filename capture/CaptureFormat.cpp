/*
 * Turns a capture's header and its records into lines of JSON, and turns bytes or text into a
 * printable form for people to read. Both encoders chain calls on a line builder that is used
 * once: it opens the object when constructed, places the commas itself and hands the finished line
 * over at the end. Which keys a record gets depends on its kind, whose written name comes from one
 * table that also serves the lookup from name to kind. The printable forms share one escaping
 * routine that is separate from the JSON one, so their output is not meant to be parsed as JSON.
 */
#include "capture/CaptureFormat.h"

#include <QJsonDocument>
#include <array>
#include <utility>

namespace {

// Searched in both directions, so each kind and each name may stand here only once. The size is
// explicit: a further row needs the 18 raised too, and a number larger than the rows given would
// leave entries with an empty name.
constexpr std::array<std::pair<TCaptureKind, std::string_view>, 18> KindNames{{
    {TCaptureKind::Open, "open"},
    {TCaptureKind::OpenFailed, "open-failed"},
    {TCaptureKind::Baud, "baud"},
    {TCaptureKind::Set, "set"},
    {TCaptureKind::Seen, "seen"},
    {TCaptureKind::Confirm, "confirm"},
    {TCaptureKind::Tx, "tx"},
    {TCaptureKind::Rx, "rx"},
    {TCaptureKind::Discard, "discard"},
    {TCaptureKind::Close, "close"},
    {TCaptureKind::Fail, "fail"},
    {TCaptureKind::Upload, "upload"},
    {TCaptureKind::UploadDiffers, "upload-differs"},
    {TCaptureKind::UploadEnd, "upload-end"},
    {TCaptureKind::Step, "step"},
    {TCaptureKind::Log, "log"},
    {TCaptureKind::Lost, "lost"},
    {TCaptureKind::End, "end"},
}};

constexpr char HexDigits[] = "0123456789abcdef";

// One JSON object, written key by key in the order a person reads it (Qt's own writer sorts
// the keys). Strings of the line's bytes stay ASCII: a byte that is no printable character is
// written as the code point of the same number, so every JSON reader gets the bytes back.
class TJsonLine {
 public:
  TJsonLine() { m_out.reserve(96); }

  TJsonLine& Number(const char* key, qint64 value) {
    Key(key);
    m_out += QByteArray::number(value);
    return *this;
  }
  TJsonLine& Bool(const char* key, bool value) {
    Key(key);
    m_out += value ? "true" : "false";
    return *this;
  }
  TJsonLine& Text(const char* key, const QString& value) {
    Key(key);
    AppendText(value);
    return *this;
  }
  TJsonLine& Latin1(const char* key, const QByteArray& value) {
    Key(key);
    AppendBytes(value);
    return *this;
  }
  // A text that is left out when empty: the reader takes a missing one as empty.
  TJsonLine& TextIf(const char* key, const QString& value) {
    return value.isEmpty() ? *this : Text(key, value);
  }
  // A JSON object as it is, under `key`.
  TJsonLine& Json(const char* key, const QJsonObject& value) {
    Key(key);
    m_out += QJsonDocument(value).toJson(QJsonDocument::Compact);
    return *this;
  }
  // Opens a nested object. Each one needs its own Close(), except the outermost, which Line()
  // ends.
  TJsonLine& Object(const char* key) {
    Key(key);
    m_out += '{';
    m_fresh = true;
    return *this;
  }
  // An object under a key that comes from outside (an image's name).
  TJsonLine& Object(const QString& key) {
    // The name goes through AppendText because it may hold quotes or backslashes, which Key()
    // would write unescaped.
    if (!m_fresh) m_out += ',';
    AppendText(key);
    m_out += ":{";
    m_fresh = true;
    return *this;
  }
  TJsonLine& Close() {
    m_out += '}';
    // The parent now holds at least this object, even an empty one, so its next key needs a comma.
    // That is why a single flag is enough for any depth.
    m_fresh = false;
    return *this;
  }
  // Ends the outermost object and moves the text out. The buffer is then empty, without its
  // opening brace, so a builder yields one line only.
  QByteArray Line() {
    m_out += "}\n";
    return std::exchange(m_out, {});
  }

 private:
  // Writes the key as it stands, so it must be plain ASCII that needs no escaping.
  void Key(const char* key) {
    if (!m_fresh) m_out += ',';
    m_fresh = false;
    m_out += '"';
    m_out += key;
    m_out += "\":";
  }
  void Escaped(unsigned code) {
    m_out += "\\u00";
    m_out += HexDigits[code >> 4 & 0xF];
    m_out += HexDigits[code & 0xF];
  }
  // Writes the two-character escape if the code has one and returns true; on false nothing was
  // written and the caller must still handle the code.
  bool Short(unsigned code) {
    switch (code) {
      case '"':
        m_out += "\\\"";
        return true;
      case '\\':
        m_out += "\\\\";
        return true;
      case '\r':
        m_out += "\\r";
        return true;
      case '\n':
        m_out += "\\n";
        return true;
      case '\t':
        m_out += "\\t";
        return true;
      default:
        return false;
    }
  }
  void AppendBytes(const QByteArray& bytes) {
    m_out += '"';
    for (const char c : bytes) {
      const auto code = static_cast<unsigned char>(c);
      if (Short(code)) continue;
      if (code < 0x20 || code >= 0x7F) {
        Escaped(code);
      } else {
        m_out += c;
      }
    }
    m_out += '"';
  }
  // Text stays UTF-8; only its control characters are escaped, so none acts on a terminal.
  void AppendText(const QString& text) {
    m_out += '"';
    for (qsizetype i = 0; i < text.size(); ++i) {
      const char16_t unit = text[i].unicode();
      if (unit < 0x80 && Short(unit)) continue;
      if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
        Escaped(unit);
      } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
                 QChar::isLowSurrogate(text[i + 1].unicode())) {
        // Both halves are converted together, as neither has a UTF-8 form alone; the extra step of
        // the index then keeps the low half from being taken for a stray one.
        m_out += QStringView(text).mid(i, 2).toUtf8();
        ++i;
      } else if (QChar::isSurrogate(unit)) {
        m_out += "\\ufffd";  // half a pair is no character
      } else {
        m_out += QStringView(text).mid(i, 1).toUtf8();
      }
    }
    m_out += '"';
  }

  QByteArray m_out = "{";
  // True while the innermost open object has no member yet, so that the next key goes without a
  // comma.
  bool m_fresh = true;
};

// Appends one byte in printable ASCII. The backslash is doubled so that a real one can't be
// mistaken for the start of an escape: byte 0x1B becomes \x1B, while those four characters in the
// input become \\x1B.
template <typename Out>
void AppendVisible(Out& out, unsigned char byte) {
  switch (byte) {
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (byte < 0x20 || byte >= 0x7F) {
    out += "\\x";
    out += "0123456789ABCDEF"[byte >> 4];
    out += "0123456789ABCDEF"[byte & 0xF];
  } else {
    out += static_cast<char>(byte);
  }
}

}  // namespace

// A kind without a row gives "?", which CaptureKindFromName does not find again.
std::string_view CaptureKindName(TCaptureKind kind) {
  for (const auto& [k, name] : KindNames) {
    if (k == kind) return name;
  }
  return "?";
}

// The match is exact, case included; an unknown name gives an empty optional, left to the caller
// to judge.
std::optional<TCaptureKind> CaptureKindFromName(std::string_view name) {
  for (const auto& [kind, n] : KindNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

QByteArray EncodeCaptureHeader(const TCaptureHeader& header) {
  TJsonLine json;
  json.Text("format", QString::fromLatin1(CaptureFormatName))
      .Number("version", header.version)
      .Text("utility", header.utility)
      .Text("started", header.started)
      .TextIf("port", header.port)
      .Object("line")
      .Text("kind", header.lineKind)
      .TextIf("address", header.address)
      .TextIf("driver", header.driver)
      .Close()
      .Object("release")
      .TextIf("ident", header.release)
      .TextIf("language", header.language)
      .Object("images");
  for (const auto& [name, image] : header.images) {
    json.Object(name)
        .TextIf("model", image.model)
        .Number("size", image.size)
        .Latin1("sha256", image.sha256)
        .Close();
  }
  // Closes "images", then "release"; Line() closes the header itself.
  json.Close().Close();
  return json.Line();
}

// Writes time and kind first, then only the fields that belong to the kind; whatever else is set
// in the record is dropped. An end record at time 5 with an empty outcome becomes
// {"t":5,"kind":"end"}.
QByteArray EncodeCaptureRecord(const TCaptureRecord& r) {
  TJsonLine json;
  json.Number("t", r.time).Text("kind", QString::fromLatin1(CaptureKindName(r.kind)));
  switch (r.kind) {
    case TCaptureKind::Open:
      json.Text("device", r.device)
          .Number("baud", r.baud)
          .Number("data_bits", r.dataBits)
          .Text("parity", r.parity)
          .Number("stop_bits", r.stopBits)
          .Text("flow", r.flow);
      break;
    case TCaptureKind::OpenFailed:
      json.Text("device", r.device).Text("reason", r.reason);
      break;
    case TCaptureKind::Baud:
      json.Number("baud", r.baud);
      break;
    case TCaptureKind::Set:
    case TCaptureKind::Seen:
      // Goes by the fixed list, which sets the order of the keys. A control line missing from the
      // record is left out rather than written as false, and a name outside the list is not
      // written.
      for (const char* name : CaptureControlLines) {
        if (const auto it = r.lines.find(QString::fromLatin1(name)); it != r.lines.end())
          json.Bool(name, it->second);
      }
      break;
    case TCaptureKind::Confirm:
      json.Text("what", r.what).Text("value", r.value);
      break;
    case TCaptureKind::Tx:
    case TCaptureKind::Rx:
      json.Latin1("data", r.data);
      break;
    case TCaptureKind::Discard:
    case TCaptureKind::Close:
      json.Number("bytes", r.count);
      break;
    case TCaptureKind::Fail:
      json.Text("reason", r.reason);
      break;
    case TCaptureKind::Upload:
      json.Text("image", r.image).Number("size", r.size).Latin1("sha256", r.sha256);
      break;
    case TCaptureKind::UploadDiffers:
      // The shared count field holds a position here, not an amount.
      json.Number("at", r.count);
      break;
    case TCaptureKind::UploadEnd:
      json.Number("bytes", r.count).Latin1("sha256", r.sha256).Bool("same", r.same);
      break;
    case TCaptureKind::Step:
      json.Number("step", r.step).TextIf("name", r.text);
      break;
    case TCaptureKind::Log:
      // A negative row means none and is left out; row 0 is written.
      if (r.row >= 0) json.Number("row", r.row);
      json.Text("text", r.text);
      break;
    case TCaptureKind::Lost:
      json.Number("records", r.count).Text("reason", r.reason);
      break;
    case TCaptureKind::End:
      if (!r.outcome.isEmpty()) json.Json("outcome", r.outcome);
      break;
  }
  return json.Line();
}

std::string VisibleBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) AppendVisible(out, static_cast<unsigned char>(c));
  return out;
}

QString VisibleBytes(const QByteArray& bytes) {
  QByteArray out;
  out.reserve(bytes.size());
  for (const char c : bytes) AppendVisible(out, static_cast<unsigned char>(c));
  // The escaped text is pure ASCII, so the conversion loses nothing.
  return QString::fromLatin1(out);
}

// Unlike VisibleBytes, keeps characters beyond ASCII: é stays é, where the byte 0xE9 would show as
// \xE9. Surrogates are copied unit by unit, so pairs stay whole.
QString VisibleText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t unit = c.unicode();
    if (unit < 0x20 || unit == '\\' || (unit >= 0x7F && unit <= 0x9F)) {
      QByteArray escaped;
      // The cast cuts nothing off, since the units that get here are at most 0x9F.
      AppendVisible(escaped, static_cast<unsigned char>(unit));
      out += QString::fromLatin1(escaped);
    } else {
      out += c;
    }
  }
  return out;
}
