/*
 * Separates telnet commands from the line's bytes and tracks which options each side has enabled.
 * Decode takes one byte at a time and keeps its place in members, so a command may break anywhere
 * between calls. Option verbs go to Negotiate, whose answers gather in m_replies with the requests
 * from Start. The caller has to collect them with TakeReplies after decoding, or the server gets
 * no answer.
 */
#include "modem/TelnetCodec.h"

#include <utility>

TTelnetCodec::TTelnetCodec(std::initializer_list<quint8> local,
                           std::initializer_list<quint8> remote) {
  for (const quint8 option : local) m_local.wanted[option] = true;
  for (const quint8 option : remote) m_remote.wanted[option] = true;
}

QByteArray TTelnetCodec::Start() {
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<quint8>(option);
    // An option already agreed or still being asked for is skipped, so a repeated call does not
    // ask for it twice.
    if (m_local.wanted[o] && m_local.state[o] == TState::No) {
      m_local.state[o] = TState::WantYes;
      Reply(Will, o);
    }
  }
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<quint8>(option);
    if (m_remote.wanted[o] && m_remote.state[o] == TState::No) {
      m_remote.state[o] = TState::WantYes;
      Reply(Do, o);
    }
  }
  return TakeReplies();
}

// The bytes 01 FF 02 become 01 FF FF 02; Decode turns the pair back into one FF.
QByteArray TTelnetCodec::Escape(const QByteArray& data) {
  if (!data.contains(char(Iac))) return data;
  QByteArray out;
  out.reserve(data.size() + 8);
  for (const char c : data) {
    out.append(c);
    if (static_cast<quint8>(c) == Iac) out.append(c);
  }
  return out;
}

QByteArray TTelnetCodec::Subnegotiation(const QByteArray& body) {
  QByteArray bytes;
  bytes.append(char(Iac)).append(char(Sb)).append(Escape(body));
  bytes.append(char(Iac)).append(char(Se));
  return bytes;
}

void TTelnetCodec::Decode(const QByteArray& bytes, QByteArray& data,
                          const std::function<void(const QByteArray&)>& onSubnegotiation) {
  for (const char ch : bytes) {
    const auto c = static_cast<quint8>(ch);
    switch (m_parse) {
      case TParse::Data:
        if (c == Iac) {
          m_parse = TParse::Iac;
        } else {
          data.append(ch);
        }
        break;
      case TParse::Iac:
        if (c == Iac) {
          data.append(ch);
          // The four verbs have consecutive values, 251 to 254, so a range check finds them.
          m_parse = TParse::Data;
        } else if (c >= Will && c <= Dont) {
          m_verb = c;
          m_parse = TParse::Verb;
        } else if (c == Sb) {
          m_sub.clear();
          m_parse = TParse::Sub;
        } else {
          m_parse = TParse::Data;  // no operation, go ahead and the like
        }
        break;
      case TParse::Verb:
        // WILL and WONT speak of the server's side and are answered with DO or DONT; DO and DONT
        // speak of this side.
        if (m_verb == Will || m_verb == Wont) {
          Negotiate(m_remote, c, m_verb == Will, Do, Dont);
        } else {
          Negotiate(m_local, c, m_verb == Do, Will, Wont);
        }
        m_parse = TParse::Data;
        break;
      case TParse::Sub:
        if (c == Iac) {
          m_parse = TParse::SubIac;
        } else if (m_sub.size() < MaxSubnegotiation) {
          m_sub.append(ch);
        }
        break;
      case TParse::SubIac:
        if (c == Se) {
          m_parse = TParse::Data;
          onSubnegotiation(m_sub);
          m_sub.clear();
        } else if (c == Iac) {
          if (m_sub.size() < MaxSubnegotiation) m_sub.append(ch);
          m_parse = TParse::Sub;
        } else {
          // A subnegotiation cut short by another command: dropped.
          m_sub.clear();
          m_parse = TParse::Data;
        }
        break;
    }
  }
}

void TTelnetCodec::Negotiate(TSide& side, quint8 option, bool enable, quint8 yes, quint8 no) {
  TState& state = side.state[option];
  if (enable) {
    switch (state) {
      case TState::No:
        if (side.wanted[option]) {
          // The server spoke first on a wanted option, so this agreement is owed.
          state = TState::Yes;
          Reply(yes, option);
        } else if (!side.refused[option]) {
          side.refused[option] = true;
          Reply(no, option);
        }
        break;
      case TState::WantYes:
        // This is the answer to our own request; replying again could set off an endless exchange.
        state = TState::Yes;
        break;
      case TState::Yes:
        break;
    }
  } else {
    switch (state) {
      case TState::Yes:
        state = TState::No;
        // Giving up an agreed option is acknowledged once; a repeat finds No and gets no reply.
        Reply(no, option);
        break;
      case TState::WantYes:
        // The server declined our request, which needs no acknowledgement.
        state = TState::No;
        break;
      case TState::No:
        break;
    }
  }
}

void TTelnetCodec::Reply(quint8 verb, quint8 option) {
  m_replies.append(char(Iac)).append(char(verb)).append(char(option));
}

QByteArray TTelnetCodec::TakeReplies() {
  return std::exchange(m_replies, QByteArray());
}
