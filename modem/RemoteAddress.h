#pragma once

#include <QString>
#include <optional>

// A COM port may be a network serial server instead of a device of this machine:
// "rfc2217://HOST:PORT" speaks the telnet COM port option (the line settings are sent and
// confirmed), "tcp://HOST:PORT" is a server's raw mode (no line settings can be sent).
inline constexpr char Rfc2217Scheme[] = "rfc2217://";
inline constexpr char RawTcpScheme[] = "tcp://";

struct TRemoteAddress {
  enum class TKind { Rfc2217, RawTcp };
  TKind kind = TKind::Rfc2217;
  QString host;  // a name or IPv4 address, or an IPv6 address without its brackets
  bool ipv6 = false;
  quint16 port = 0;

  // The address as the user writes it, in its normal form ("rfc2217://rack7:4001").
  QString Text() const;
};

// The address, or nothing with the reason in `why`. Host names are letters, digits, dots and
// hyphens only: the address becomes part of what the network library is told to do.
std::optional<TRemoteAddress> ParseRemoteAddress(const QString& device, QString* why = nullptr);

// What a server said of itself (its signature) the last time this process opened it; empty
// while it has said nothing.
QString RemoteServerSignature(const QString& device);
void NoteRemoteServerSignature(const QString& device, const QString& signature);
