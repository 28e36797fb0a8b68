#pragma once

#include <chrono>
#include <functional>

// How a wait of a line's opening or closing ended.
enum class TWaitEnd { Done, TimeUp, Stopped };

// Waits in the event loop until `done` holds, `deadline` passes or `stopped` holds (the run
// of the line's link is ending: a stop signal, the window closing), whichever comes first:
// timers fire, the window repaints and answers, the socket's news arrives meanwhile. `done`
// and `stopped` are asked again after every event.
TWaitEnd WaitInEventLoop(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& stopped);
