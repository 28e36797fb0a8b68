// htmodemsim: a modem and its boot loader on a pseudo-terminal, for the demo, the tests and
// anyone without the hardware. See --help.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HtVersion.h"
#include "ModemSim.h"
#include "PtyLink.h"
#include "Replay.h"
#include "SimFiles.h"
#include "SimOptions.h"
#include "SocketLink.h"
#include "capture/CaptureReader.h"

namespace {

using Clock = TSimModem::Clock;

// Reads from the line no faster than --rate: a bucket of bytes that fills at the line's rate
// and holds no more than a few milliseconds' worth, as a real line cannot save up capacity.
class TLinePace {
 public:
  TLinePace(std::optional<double> rate, Clock::time_point now)
      : m_rate(rate), m_last(now), m_capacity(rate ? std::max(64.0, *rate / 50) : 0) {}

  // Bytes that may be read now (a large number when unpaced).
  std::size_t Allowance(Clock::time_point now) {
    if (!m_rate) return 4096;
    const double seconds = std::chrono::duration<double>(now - m_last).count();
    m_last = now;
    m_tokens = std::min(m_capacity, m_tokens + seconds * *m_rate);
    return m_tokens >= std::min(64.0, m_capacity) ? static_cast<std::size_t>(m_tokens) : 0;
  }
  void Consume(std::size_t bytes) {
    if (m_rate) m_tokens -= static_cast<double>(bytes);
  }
  // When reading may go on again.
  Clock::time_point Refill(Clock::time_point now) const {
    const double missing = std::max(0.0, std::min(64.0, m_capacity) - m_tokens);
    return now + std::chrono::microseconds(static_cast<long long>(missing / *m_rate * 1e6) + 1);
  }

 private:
  std::optional<double> m_rate;
  Clock::time_point m_last;
  double m_capacity;
  double m_tokens = 0;
};

// How many bytes wait to be read at `fd`.
int BytesWaiting(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

// Why the simulator could not write a file it was asked for, found before it starts rather than
// by a missing transcript afterwards. A pipe or device is fine: a transcript may be watched.
std::optional<std::string> OutputFault(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  // A pipe nobody reads yet (ENXIO) may get its reader later.
  if (fd < 0 && errno != ENXIO) return std::string(std::strerror(errno));
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

int Run(const TSimOptions& options, const std::optional<TCapture>& capture) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  // A client that goes away mid-write must not end the simulator.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<TSimLine> line;
  if (options.socket.empty()) {
    line = std::make_unique<TPtyLink>(options.link);
  } else {
    line = std::make_unique<TSocketLink>(options.socket);
  }
  // The line a caller waits for before it opens the link.
  std::printf("htmodemsim: %s\n", line->Announcement().c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  TSimFiles files(options.transcript, options.saveUpload, start);
  std::unique_ptr<TSimModem> modem;
  if (capture) {
    modem = std::make_unique<TReplaySim>(*capture, options, files, start);
  } else {
    modem = std::make_unique<TModemSim>(options, files, start);
  }
  TSimModem& sim = *modem;
  TLinePace pace(options.rate, start);
  std::string pending;
  // Read from the line but not yet taken: the rest of a read that a stall began in.
  std::string unread;
  std::optional<Clock::time_point> replugAt;

  for (;;) {
    const auto now = Clock::now();
    if (replugAt && now >= *replugAt) {
      replugAt.reset();
      const std::string where = options.replugLink.empty() ? options.link : options.replugLink;
      line = std::make_unique<TPtyLink>(where);
      sim.NotePlugged(where, now);
      std::printf("htmodemsim: %s\n", line->Announcement().c_str());
      std::fflush(stdout);
    }
    // Asked first: ending a stall may make something else due.
    const bool stalled = sim.Stalled(now);
    std::optional<Clock::time_point> wake = sim.NextDeadline();
    if (replugAt) wake = wake ? std::min(*wake, *replugAt) : *replugAt;
    std::vector<pollfd> fds{{signals, POLLIN, 0}};
    const int data = line->DataFd();
    const int listening = line->ListenFd();
    if (stalled) {
      if (const auto end = sim.StallEnd()) wake = wake ? std::min(*wake, *end) : *end;
    } else if (!unread.empty()) {
      wake = now;
    }
    if (data >= 0) {
      short events = 0;
      if (stalled || !unread.empty()) {
        // Nothing more is read while the modem holds the line.
      } else if (pace.Allowance(now) > 0) {
        events |= POLLIN;
      } else {
        const auto refill = pace.Refill(now);
        wake = wake ? std::min(*wake, refill) : refill;
      }
      if (!pending.empty()) events |= POLLOUT;
      fds.push_back({data, events, 0});
    }
    if (listening >= 0) fds.push_back({listening, POLLIN, 0});
    int timeout = -1;
    if (wake) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::perror("htmodemsim: poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) break;

    const auto then = Clock::now();
    if (!unread.empty() && !sim.Stalled(then)) {
      unread.erase(0, sim.Receive(unread, then));
      if (sim.WantsDrop()) unread.clear();
    }
    if (data >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && unread.empty() &&
        !sim.Stalled(then)) {
      char buffer[4096];
      const std::size_t allowance = std::min(sizeof buffer, pace.Allowance(then));
      const ssize_t got = allowance > 0 ? ::read(data, buffer, allowance) : -1;
      if (got > 0) {
        pace.Consume(static_cast<std::size_t>(got));
        const std::string_view fresh(buffer, static_cast<std::size_t>(got));
        const std::size_t taken = sim.Receive(fresh, then);
        if (!sim.WantsDrop()) unread.assign(fresh.substr(taken));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR && allowance > 0)) {
        // The peer went away; what the modem still had to say is lost with it.
        line->PeerGone();
        pending.clear();
        unread.clear();
      }
    }
    if (listening >= 0 && (fds.back().revents & POLLIN)) line->Accept();
    // The loader's pause that ends an upload is a pause of the line, not of this process: what
    // waits unread has arrived. Only a modem that holds the line keeps it out.
    if (line->DataFd() >= 0 && !sim.Stalled(then) && BytesWaiting(line->DataFd()) > 0)
      sim.NoteWaitingText(then);
    sim.OnTime(then);
    pending += sim.TakeOutput();
    if (sim.WantsDrop()) {
      if (sim.Unplugs()) {
        line->Unplug();
        if (const auto after = sim.ReplugAfter()) replugAt = then + *after;
      } else {
        line->Drop();
      }
      pending.clear();
      unread.clear();
      sim.NoteDropped(then);
    }
    if (line->DataFd() < 0) {
      pending.clear();
    } else if (!pending.empty()) {
      const ssize_t sent = ::write(line->DataFd(), pending.data(), pending.size());
      if (sent > 0) pending.erase(0, static_cast<std::size_t>(sent));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const TParseResult parsed = ParseSimOptions(args);
  if (parsed.help) {
    std::fputs(SimUsage().c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::printf("htmodemsim %s\n", HtVersion);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "htmodemsim: %s\nTry 'htmodemsim --help' for more information.\n",
                 parsed.error.c_str());
    return 2;
  }
  const TSimOptions& options = *parsed.options;
  for (const auto& [name, path] :
       {std::pair{"--transcript", options.transcript}, {"--save-upload", options.saveUpload}}) {
    if (const auto why = OutputFault(path)) {
      std::fprintf(stderr, "htmodemsim: %s %s: %s\n", name, path.c_str(), why->c_str());
      return 1;
    }
  }
  std::optional<TCapture> capture;
  if (!options.replay.empty()) {
    TCaptureRead read = ReadCaptureFile(QString::fromLocal8Bit(options.replay.c_str()));
    if (!read.capture) {
      std::fprintf(stderr, "htmodemsim: --replay %s\n", qUtf8Printable(VisibleText(read.error)));
      return 1;
    }
    capture = std::move(read.capture);
  }
  try {
    return Run(options, capture);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "htmodemsim: %s\n", e.what());
    return 1;
  }
}
