#pragma once

#include <chrono>
#include <functional>

// How a wait of a line's opening or closing ended.
enum class TWaitEnd { Done, TimeUp, Stopped };

// Waits in the event loop until `done` holds, `deadline` passes or the program is stopping,
// whichever comes first: timers fire, the window repaints and answers, the socket's news
// arrives meanwhile. `done` is asked again after every event.
TWaitEnd WaitInEventLoop(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline);

// The program is stopping (a stop signal, the window closing): every wait ends at once.
bool StopRequested();
