// A message of the system bus as any bytes may bring it: the length read from its header is
// the bytes it takes or a refusal, a message read whole has a body whose values are of its
// signature's types one by one, and nothing is read beyond the bytes given.

#include <QByteArray>
#include <QString>

#include "FuzzCheck.h"
#include "services/BusWire.h"

namespace {

// The signature the values of `values` make together.
QByteArray SignatureOf(const QList<BusWire::TValue>& values) {
  QByteArray signature;
  for (const BusWire::TValue& value : values) signature += value.Signature;
  return signature;
}

// Every container holds values of the types its own type names.
bool Consistent(const BusWire::TValue& value) {
  const char type = value.Type();
  if (type == 'a') {
    for (const BusWire::TValue& item : value.Items) {
      if (item.Signature != value.Signature.mid(1) || !Consistent(item)) return false;
    }
    return true;
  }
  if (type == '(' || type == '{') {
    const QByteArray inner = value.Signature.mid(1, value.Signature.size() - 2);
    if (SignatureOf(value.Items) != inner) return false;
    for (const BusWire::TValue& item : value.Items) {
      if (!Consistent(item)) return false;
    }
    return true;
  }
  if (type == 'v') return value.Items.size() == 1 && Consistent(value.Items.front());
  return value.Items.isEmpty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's bytes: a read beyond them is a finding of the sanitizer.
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  QString why;
  const std::int64_t length = BusWire::MessageLength(bytes, why);
  HT_FUZZ_CHECK(length >= -1 && length <= BusWire::MaxMessage, "the length is bounded");
  HT_FUZZ_CHECK(length != -1 || !why.isEmpty(), "a refused header says why");
  if (length <= 0 || length > bytes.size()) return 0;
  const std::optional<BusWire::TMessage> message = BusWire::ParseMessage(bytes.left(length), why);
  if (!message) {
    HT_FUZZ_CHECK(!why.isEmpty(), "a refused message says why");
    return 0;
  }
  HT_FUZZ_CHECK(BusWire::ValidSignature(message->Signature), "the signature is valid");
  HT_FUZZ_CHECK(SignatureOf(message->Body) == message->Signature,
                "the body's values are of the signature's types");
  for (const BusWire::TValue& value : message->Body)
    HT_FUZZ_CHECK(Consistent(value), "every container holds values of its own types");
  return 0;
}
