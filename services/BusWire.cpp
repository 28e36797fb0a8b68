/*
 * Writes method calls as D-Bus wire bytes and turns received bytes back into checked messages.
 * MessageLength reads the fixed header to tell how many bytes a message takes, and ParseMessage
 * then wants exactly that many. ParseValues runs twice per message, first over the header fields
 * and then over the body, whose signature the first pass has found. Both passes split the
 * signature into complete types and let one TReader walk the bytes. Failures travel up as an empty
 * result with the reason in `why`. Offsets count from the message's first byte, because alignment
 * does too.
 */
#include "services/BusWire.h"

#include <utility>

namespace BusWire {

namespace {

// A signature's length is a single byte on the wire, so 255 is the largest it can state.
constexpr int MaxSignatureLength = 255;
// Nesting as the bus allows it: 32 arrays and 32 structs in one signature, 64 containers in
// all (variants included) in one value.
constexpr int MaxArrayNesting = 32;
constexpr int MaxStructNesting = 32;
constexpr int MaxValueNesting = 64;
constexpr std::int64_t MaxArrayLength = 64 * 1024 * 1024;
// Four single bytes (byte order, type, flags, version), then the body's length, the serial and the
// length of the header fields, four bytes each: 4 + 3 * 4 = 16. The fields start right behind.
constexpr std::int64_t FixedHeader = 16;
// A message of tiny values (an array of bytes) must not cost a value object per byte.
constexpr int MaxValues = 100000;

// The codes are the wire's own numbers, so they must keep their values; ParseMessage also relies
// on 2 to 7 being one run when it picks the expected type.
enum THeaderField : std::uint8_t {
  FieldPath = 1,
  FieldInterface = 2,
  FieldMember = 3,
  FieldErrorName = 4,
  FieldReplySerial = 5,
  FieldDestination = 6,
  FieldSender = 7,
  FieldSignature = 8,
  FieldUnixFds = 9,
};

// Types of one letter that hold no other value. A dict key must be one of these, which is why 'v'
// is left out and handled beside it in CompleteType.
bool IsBasic(char type) {
  switch (type) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 's':
    case 'o':
    case 'g':
    case 'h':
      return true;
    default:
      return false;
  }
}

// Strings and arrays align to 4 for the length in front of them, structs and dict entries to 8
// whatever they hold. Bytes, signatures and variants start anywhere, as a signature's length is
// one byte.
int Alignment(char type) {
  switch (type) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;
  }
}

// 0 means the size depends on the value, which sends TReader::Value on to its switch. A boolean
// takes four bytes, not one.
int FixedSize(char type) {
  switch (type) {
    case 'y':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
      return 4;
    case 'x':
    case 't':
    case 'd':
      return 8;
    default:
      return 0;
  }
}

// The length of the complete type that starts at `at`, or 0 when none does.
int CompleteType(const QByteArray& s, int at, int arrays, int structs) {
  if (at >= s.size()) return 0;
  const char c = s[at];
  if (IsBasic(c) || c == 'v') return 1;
  if (c == 'a') {
    if (arrays >= MaxArrayNesting) return 0;
    if (at + 1 < s.size() && s[at + 1] == '{') {
      // A dict entry: a basic key and one complete value, in an array only.
      if (structs >= MaxStructNesting || at + 2 >= s.size() || !IsBasic(s[at + 2])) return 0;
      // The key sits at `at + 2` and the value behind it, one array and one struct deeper, as an
      // entry counts as a struct.
      const int value = CompleteType(s, at + 3, arrays + 1, structs + 1);
      if (value == 0 || at + 3 + value >= s.size() || s[at + 3 + value] != '}') return 0;
      // The four are 'a', '{', the key and '}': for "a{sv}" the value is 1 long, so the whole type
      // is 5.
      return value + 4;
    }
    const int element = CompleteType(s, at + 1, arrays + 1, structs);
    return element == 0 ? 0 : element + 1;
  }
  if (c == '(') {
    if (structs >= MaxStructNesting) return 0;
    int length = 1;
    int fields = 0;
    // Adds up the fields until the closing bracket: for "(yv)" `length` goes 1, 2, 3 and the
    // result is 4. A '{' met here gives 0, since an entry is accepted behind an 'a' alone.
    while (at + length < s.size() && s[at + length] != ')') {
      const int field = CompleteType(s, at + length, arrays, structs + 1);
      if (field == 0) return 0;
      length += field;
      ++fields;
    }
    // A struct without fields is refused, and so is one whose bracket is not closed.
    if (fields == 0 || at + length >= s.size()) return 0;
    return length + 1;
  }
  return 0;
}

// The complete types of a signature, one by one; empty when it is no valid signature.
std::optional<QList<QByteArray>> SplitSignature(const QByteArray& s) {
  // An empty signature passes and gives an empty list, meaning no values; a bad one gives nullopt.
  // Callers must keep the two apart. "sa{sv}u" gives "s", "a{sv}" and "u".
  if (s.size() > MaxSignatureLength) return std::nullopt;
  QList<QByteArray> types;
  for (int at = 0; at < s.size();) {
    const int length = CompleteType(s, at, 0, 0);
    if (length == 0) return std::nullopt;
    types << s.mid(at, length);
    at += length;
  }
  return types;
}

// Reads values from a message, never beyond `end`.
class TReader {
 public:
  // Keeps a reference to `data`, which must outlive the reader. `at` and `end` are offsets into
  // it, and it must begin where the message does, or the padding would be computed wrongly.
  TReader(const QByteArray& data, std::int64_t at, std::int64_t end, bool bigEndian)
      : m_data(data), m_at(at), m_end(end), m_big(bigEndian) {}

  std::int64_t At() const { return m_at; }
  const QString& Why() const { return m_why; }

  // One value of the complete type `type`.
  std::optional<TValue> Value(const QByteArray& type, int depth) {
    // A variant carries its own signature, so the limits in CompleteType do not see values nested
    // through variants; this depth bounds the recursion.
    if (depth > MaxValueNesting) return Fail(QStringLiteral("values nested too deeply"));
    // Counted over the reader's whole life, containers and their elements alike, not per array.
    if (++m_values > MaxValues) return Fail(QStringLiteral("more values than a reply holds"));
    const char c = type.front();
    if (!Align(Alignment(c))) return std::nullopt;
    TValue value;
    value.Signature = type;
    if (const int size = FixedSize(c); size > 0) {
      if (c == 'h') return Fail(QStringLiteral("a file descriptor was sent, none was asked for"));
      // The bits are kept unsigned and without sign extension: an 'n' of -1 is stored as 65535,
      // and a 'd' as its bit pattern.
      if (!Number(size, value.Number)) return std::nullopt;
      if (c == 'b' && value.Number > 1) return Fail(QStringLiteral("a boolean other than 0 or 1"));
      return value;
    }
    switch (c) {
      case 's':
      case 'o':
      case 'g': {
        std::uint64_t length = 0;
        if (!Number(c == 'g' ? 1 : 4, length)) return std::nullopt;
        // The text needs one more byte for its closing zero: with 5 bytes left a length of 4
        // passes and 5 does not. The first test comes before the cast to a signed number.
        if (length > std::uint64_t(m_end - m_at) || m_end - m_at - std::int64_t(length) < 1)
          return Fail(QStringLiteral("a string runs past its end"));
        const QByteArray bytes = m_data.mid(m_at, qsizetype(length));
        if (m_data[qsizetype(m_at + std::int64_t(length))] != '\0' || bytes.contains('\0'))
          return Fail(QStringLiteral("a string is not ended as it should be"));
        if (c == 'g' && !SplitSignature(bytes)) return Fail(QStringLiteral("a bad signature"));
        m_at += std::int64_t(length) + 1;
        value.Text = QString::fromUtf8(bytes);
        return value;
      }
      case 'a': {
        std::uint64_t length = 0;
        if (!Number(4, length)) return std::nullopt;
        if (std::int64_t(length) > MaxArrayLength)
          return Fail(QStringLiteral("an array longer than the bus allows"));
        const QByteArray element = type.mid(1);
        // The padding before the first element is not part of the array's length, so it is skipped
        // before the end is computed, and it is there even when the array is empty. An "ax" at
        // offset 0 has its length in bytes 0 to 3 and its elements from 8.
        if (!Align(Alignment(element.front()))) return std::nullopt;
        if (std::int64_t(length) > m_end - m_at)
          return Fail(QStringLiteral("an array runs past its end"));
        const std::int64_t arrayEnd = m_at + std::int64_t(length);
        // Narrows the limit so that no element, however deep, reads past this array. It is put
        // back after the last element; after a failure it is not, as the reader is then given up.
        const std::int64_t outerEnd = std::exchange(m_end, arrayEnd);
        while (m_at < arrayEnd) {
          std::optional<TValue> item = Value(element, depth + 1);
          if (!item) return std::nullopt;
          value.Items << std::move(*item);
        }
        m_end = outerEnd;
        if (m_at != arrayEnd) return Fail(QStringLiteral("an array's elements overrun it"));
        return value;
      }
      case '(':
      case '{': {
        // Drops the brackets, so "{sv}" is read as "s" and "v". An entry thus ends up with its key
        // in Items[0] and its value in Items[1].
        const auto fields = SplitSignature(type.mid(1, type.size() - 2));
        if (!fields) return Fail(QStringLiteral("a bad signature"));
        for (const QByteArray& field : *fields) {
          std::optional<TValue> item = Value(field, depth + 1);
          if (!item) return std::nullopt;
          value.Items << std::move(*item);
        }
        return value;
      }
      case 'v': {
        std::uint64_t length = 0;
        if (!Number(1, length)) return std::nullopt;
        if (length > std::uint64_t(m_end - m_at) || m_end - m_at - std::int64_t(length) < 1)
          return Fail(QStringLiteral("a variant's signature runs past its end"));
        const QByteArray inner = m_data.mid(m_at, qsizetype(length));
        m_at += std::int64_t(length) + 1;
        const auto types = SplitSignature(inner);
        if (!types || types->size() != 1)
          return Fail(QStringLiteral("a variant without one complete type"));
        // The variant keeps the signature "v" and holds the inner value as its single item; the
        // inner call does the aligning for the inner type.
        std::optional<TValue> item = Value(inner, depth + 1);
        if (!item) return std::nullopt;
        value.Items << std::move(*item);
        return value;
      }
      default:
        return Fail(QStringLiteral("an unknown type"));
    }
  }

 private:
  // Keeps the first reason, so a later one cannot hide where the reading went wrong.
  std::nullopt_t Fail(const QString& why) {
    if (m_why.isEmpty()) m_why = why;
    return std::nullopt;
  }

  bool Align(int alignment) {
    // Rounds up to the next multiple: from 13 with an alignment of 8 this is (13 + 7) / 8 * 8 =
    // 16, while 16 stays 16.
    const std::int64_t padded = (m_at + alignment - 1) / alignment * alignment;
    if (padded > m_end) {
      Fail(QStringLiteral("the values end early"));
      return false;
    }
    m_at = padded;
    return true;
  }

  bool Number(int size, std::uint64_t& out) {
    if (m_end - m_at < size) {
      Fail(QStringLiteral("the values end early"));
      return false;
    }
    out = 0;
    for (int i = 0; i < size; ++i) {
      const auto byte = static_cast<std::uint8_t>(m_data[qsizetype(m_at + i)]);
      // The first byte weighs most in big-endian and least in little-endian data: the bytes 0, 0,
      // 1, 0 are 256 in the former and 65536 in the latter.
      const int shift = m_big ? 8 * (size - 1 - i) : 8 * i;
      out |= std::uint64_t(byte) << shift;
    }
    m_at += size;
    return true;
  }

  const QByteArray& m_data;
  std::int64_t m_at;
  std::int64_t m_end;
  bool m_big;
  int m_values = 0;
  QString m_why;
};

// Checks no bounds: the caller must know that four bytes exist at `at`.
std::uint32_t ReadU32(const QByteArray& data, int at, bool big) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(data[at + i]);
    value |= std::uint32_t(byte) << (big ? 8 * (3 - i) : 8 * i);
  }
  return value;
}

// Writes the values of a method call, little-endian.
class TWriter {
 public:
  QByteArray& Bytes() { return m_out; }

  // Pads by the size of the buffer, so the buffer must hold the message from its first byte.
  void Align(int alignment) {
    while (m_out.size() % alignment != 0) m_out.append('\0');
  }
  void U32(std::uint32_t value) {
    Align(4);
    PutU32(value);
  }
  // Writes without padding. The fixed header uses it directly, since its numbers already fall on
  // multiples of 4.
  void PutU32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) m_out.append(char((value >> (8 * i)) & 0xFF));
  }
  void Text(char type, const QByteArray& text) {
    if (type == 'g') {
      m_out.append(char(text.size()));
    } else {
      U32(std::uint32_t(text.size()));
    }
    m_out.append(text);
    m_out.append('\0');
  }
  // Made for booleans and text: any type but 'b' is written from Text.
  void Basic(const TValue& value) {
    const char type = value.Type();
    if (type == 'b') {
      U32(value.Bool() ? 1 : 0);
    } else {
      Text(type, value.Text.toUtf8());
    }
  }
  // One struct of a code and a variant, as "(yv)" lays it out. Begun at offset 16 it puts the code
  // at 16, the variant's signature at 17 to 19 and, for a string, its length at 20.
  void Field(std::uint8_t code, char type, const QByteArray& text) {
    Align(8);
    m_out.append(char(code));
    Text('g', QByteArray(1, type));
    Text(type, text);
  }

 private:
  QByteArray m_out;
};

}  // namespace

TValue String(const QString& text) {
  TValue value;
  value.Signature = "s";
  value.Text = text;
  return value;
}

TValue Boolean(bool on) {
  TValue value;
  value.Signature = "b";
  value.Number = on ? 1 : 0;
  return value;
}

bool ValidSignature(const QByteArray& signature) {
  return SplitSignature(signature).has_value();
}

// Nothing here compares `signature` with `arguments`, so the caller must keep them in step. The
// lengths are known last and are therefore written as 0 first and patched at the end.
QByteArray MethodCall(std::uint32_t serial, const QString& destination, const QString& path,
                      const QString& interface, const QString& member, const QByteArray& signature,
                      const QList<TValue>& arguments) {
  TWriter w;
  QByteArray& out = w.Bytes();
  out.append('l');
  out.append(char(TMessageType::MethodCall));
  out.append('\0');  // flags: a reply is wanted
  out.append('\1');  // protocol version
  w.PutU32(0);       // the body's length, set below
  w.PutU32(serial);
  w.PutU32(0);  // the header fields' length, set below
  w.Field(FieldPath, 'o', path.toUtf8());
  if (!interface.isEmpty()) w.Field(FieldInterface, 's', interface.toUtf8());
  w.Field(FieldMember, 's', member.toUtf8());
  w.Field(FieldDestination, 's', destination.toUtf8());
  if (!signature.isEmpty()) w.Field(FieldSignature, 'g', signature);
  // Taken before the padding, which belongs to neither length: with 61 bytes written the fields
  // are 45 long and the body starts at 64.
  const auto fieldsLength = std::uint32_t(out.size() - FixedHeader);
  w.Align(8);
  const qsizetype bodyStart = out.size();
  for (const TValue& argument : arguments) w.Basic(argument);
  const auto bodyLength = std::uint32_t(out.size() - bodyStart);
  // Little-endian by hand, to match the 'l' in the first byte. The body's length lies at offset 4,
  // the fields' at 12.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = char((bodyLength >> (8 * i)) & 0xFF);
    out[12 + i] = char((fieldsLength >> (8 * i)) & 0xFF);
  }
  return out;
}

// Gives 0 while fewer than 16 bytes are there, leaving `why` alone, -1 with a reason for what
// cannot be a message, and otherwise the length of the whole message, which may exceed what `data`
// holds so far.
std::int64_t MessageLength(const QByteArray& data, QString& why) {
  if (data.size() < FixedHeader) return 0;
  const char endian = data[0];
  if (endian != 'l' && endian != 'B') {
    why = QStringLiteral("no message of the bus's protocol");
    return -1;
  }
  if (data[3] != '\1') {
    why = QStringLiteral("a message of protocol version %1").arg(int(std::uint8_t(data[3])));
    return -1;
  }
  const bool big = endian == 'B';
  const std::int64_t body = ReadU32(data, 4, big);
  const std::int64_t fields = ReadU32(data, 12, big);
  // The body starts at a multiple of 8: fields of 45 bytes end at 61, and (16 + 45 + 7) / 8 * 8 =
  // 64. The sums are 64 bits wide, so two lengths near the 32-bit limit do not overflow.
  const std::int64_t headerEnd = (FixedHeader + fields + 7) / 8 * 8;
  if (fields > MaxMessage || body > MaxMessage || headerEnd + body > MaxMessage) {
    why = QStringLiteral("a message larger than %1 bytes").arg(MaxMessage);
    return -1;
  }
  return headerEnd + body;
}

std::optional<QList<TValue>> ParseValues(const QByteArray& data, std::int64_t offset,
                                         std::int64_t end, const QByteArray& signature,
                                         bool bigEndian, QString& why) {
  const auto types = SplitSignature(signature);
  if (!types) {
    why = QStringLiteral("the signature \"%1\" is not valid").arg(QString::fromLatin1(signature));
    return std::nullopt;
  }
  if (offset < 0 || end > data.size() || offset > end) {
    why = QStringLiteral("the values lie outside the message");
    return std::nullopt;
  }
  // One reader serves all the types, so its position and its count of values carry on from each to
  // the next.
  TReader reader(data, offset, end, bigEndian);
  QList<TValue> values;
  for (const QByteArray& type : *types) {
    std::optional<TValue> value = reader.Value(type, 0);
    if (!value) {
      why = reader.Why();
      return std::nullopt;
    }
    values << std::move(*value);
  }
  // The values must fill the range exactly. This is also what refuses a body sent without a
  // signature.
  if (reader.At() != end) {
    why = QStringLiteral("bytes are left over behind the values");
    return std::nullopt;
  }
  return values;
}

std::optional<TMessage> ParseMessage(const QByteArray& data, QString& why) {
  const std::int64_t length = MessageLength(data, why);
  if (length <= 0) {
    // MessageLength gives no reason for 0, so it is named here.
    if (length == 0) why = QStringLiteral("the message ends early");
    return std::nullopt;
  }
  if (length != data.size()) {
    why = QStringLiteral("the message is not as long as its header says");
    return std::nullopt;
  }
  const bool big = data[0] == 'B';
  TMessage message;
  const auto type = std::uint8_t(data[1]);
  if (type < 1 || type > 4) {
    why = QStringLiteral("a message of an unknown type %1").arg(type);
    return std::nullopt;
  }
  message.Type = TMessageType(type);
  message.Flags = std::uint8_t(data[2]);
  message.Serial = ReadU32(data, 8, big);
  if (message.Serial == 0) {
    why = QStringLiteral("a message without a serial number");
    return std::nullopt;
  }
  // The end without the padding, as ParseValues wants no bytes left over; `headerEnd` adds the
  // padding to find the body.
  const std::int64_t fieldsEnd = FixedHeader + ReadU32(data, 12, big);
  const std::int64_t headerEnd = (fieldsEnd + 7) / 8 * 8;
  // The fields' array starts with its length at offset 12.
  const auto fields = ParseValues(data, 12, fieldsEnd, "a(yv)", big, why);
  if (!fields) {
    why = QStringLiteral("its header: ") + why;
    return std::nullopt;
  }
  bool haveReplySerial = false;
  // front() is the one array of "a(yv)". In each of its structs Items[0] is the code and Items[1]
  // the variant, whose own single item is the value; the signature just parsed guarantees that
  // shape. If a code comes twice, the later one wins.
  for (const TValue& field : fields->front().Items) {
    const auto code = std::uint8_t(field.Items[0].Number);
    const TValue& value = field.Items[1].Items.front();
    // '\0' marks a code with no known type. The type is checked before the switch, so its cases
    // can read Text or Number without looking again.
    const char expected = code == FieldPath                                  ? 'o'
                          : code == FieldReplySerial || code == FieldUnixFds ? 'u'
                          : code == FieldSignature                           ? 'g'
                          : code >= FieldInterface && code <= FieldSender    ? 's'
                                                                             : '\0';
    if (expected == '\0') continue;  // fields of later versions are passed over
    if (value.Signature != QByteArray(1, expected)) {
      why = QStringLiteral("its header field %1 is of the type \"%2\"")
                .arg(code)
                .arg(QString::fromLatin1(value.Signature));
      return std::nullopt;
    }
    switch (code) {
      case FieldPath:
        message.Path = value.Text;
        break;
      case FieldInterface:
        message.Interface = value.Text;
        break;
      case FieldMember:
        message.Member = value.Text;
        break;
      case FieldErrorName:
        message.ErrorName = value.Text;
        break;
      case FieldReplySerial:
        message.ReplySerial = std::uint32_t(value.Number);
        haveReplySerial = true;
        break;
      case FieldDestination:
        message.Destination = value.Text;
        break;
      case FieldSender:
        message.Sender = value.Text;
        break;
      case FieldSignature:
        message.Signature = value.Text.toLatin1();
        break;
      case FieldUnixFds:
        // A count of 0 is accepted, as it announces no descriptors.
        if (value.Number != 0) {
          why = QStringLiteral("file descriptors were sent, none were asked for");
          return std::nullopt;
        }
        break;
      default:
        break;
    }
  }
  const bool reply =
      message.Type == TMessageType::MethodReturn || message.Type == TMessageType::Error;
  // ReplySerial is what ties a reply to its call, and 0 is no serial, as for the message's own
  // above.
  if (reply && (!haveReplySerial || message.ReplySerial == 0)) {
    why = QStringLiteral("a reply that names no call");
    return std::nullopt;
  }
  if (message.Type == TMessageType::Error && message.ErrorName.isEmpty()) {
    why = QStringLiteral("an error without a name");
    return std::nullopt;
  }
  if (headerEnd > data.size()) {
    why = QStringLiteral("the message ends early");
    return std::nullopt;
  }
  // Without a signature field Signature is empty, and the body must then be empty as well.
  const auto body = ParseValues(data, headerEnd, data.size(), message.Signature, big, why);
  if (!body) {
    why = QStringLiteral("its body (\"%1\"): %2").arg(QString::fromLatin1(message.Signature), why);
    return std::nullopt;
  }
  message.Body = *body;
  return message;
}

}  // namespace BusWire
