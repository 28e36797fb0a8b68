#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// The messages of the system bus as bytes: a method call made, and any message read back with
// every value checked against its signature. Whatever a peer sends, reading it ends with a
// message or a reason, never beyond the bytes given: the bus and the services on it are
// outside the program.
namespace BusWire {

// The largest message read; the replies the program asks for are a few kilobytes.
inline constexpr std::int64_t MaxMessage = 4 * 1024 * 1024;

enum class TMessageType : std::uint8_t {
  MethodCall = 1,
  MethodReturn = 2,
  Error = 3,
  Signal = 4,
};

// One value of a message. `Signature` is its complete type ("s", "a{sv}", ...); numbers keep
// their bits in `Number` (a signed one as two's complement, a double as its IEEE bits);
// strings, object paths and signatures their text in `Text`; arrays their elements, structs
// their fields, dict entries their key and value, and a variant its one value in `Items`.
struct TValue {
  QByteArray Signature;
  std::uint64_t Number = 0;
  QString Text;
  QList<TValue> Items;

  char Type() const { return Signature.isEmpty() ? '\0' : Signature.front(); }
  bool Bool() const { return Number != 0; }
};

TValue String(const QString& text);
TValue Boolean(bool value);

struct TMessage {
  TMessageType Type = TMessageType::MethodCall;
  std::uint8_t Flags = 0;
  std::uint32_t Serial = 0;
  std::uint32_t ReplySerial = 0;  // 0: none
  QString Path;
  QString Interface;
  QString Member;
  QString ErrorName;
  QString Destination;
  QString Sender;
  // The body's signature, "" for an empty body.
  QByteArray Signature;
  QList<TValue> Body;
};

// A method call with the arguments `arguments` of the signature `signature` (basic types
// "s" and "b" only: all the program sends), little-endian, asking for a reply.
QByteArray MethodCall(std::uint32_t serial, const QString& destination, const QString& path,
                      const QString& interface, const QString& member, const QByteArray& signature,
                      const QList<TValue>& arguments);

// The length of the message that starts `data`: 0 while fewer than its first 16 bytes are
// there; -1, with `why`, when they can start no message the program reads.
std::int64_t MessageLength(const QByteArray& data, QString& why);

// The whole message `data` (as long as MessageLength said), or nothing with `why`.
std::optional<TMessage> ParseMessage(const QByteArray& data, QString& why);

// The values of `signature` in `data` from `offset` on (alignment counted from the message's
// start at offset 0), up to `end`; nothing, with `why`, when they are not there as the
// signature says.
std::optional<QList<TValue>> ParseValues(const QByteArray& data, std::int64_t offset,
                                         std::int64_t end, const QByteArray& signature,
                                         bool bigEndian, QString& why);

// Whether `signature` is a valid signature of complete types (the empty one included).
bool ValidSignature(const QByteArray& signature);

}  // namespace BusWire
