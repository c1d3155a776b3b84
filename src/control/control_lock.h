// The control mutex: the control side's state that spans several fields (a pending gimbal command with its
// data, the zoom state machines, a notify code with its flag, a photo request with its GPS record, the
// recorder's start/stop check-then-act) changes only under it.
//
// Held around the command lookup and handler call at every dispatch point (small, long and 0xAA frames) and
// around each housekeeping tick function. It is recursive because the UART SDK tunnel runs UART SDK handlers
// inside a gimbal handler. Lock order: the control mutex, then a link's send lock, then a ring's writer
// lock, then the log lock. Long work (a photo capture, a card format) runs outside it.
#pragma once

#include <mutex>

std::recursive_mutex &control_mutex(void);

typedef std::lock_guard<std::recursive_mutex> control_guard;
