// The camera's descriptors shared between its listeners and what it must open itself.
//
// Every connection a listener holds (RTSP 8554, ONVIF 8089, the small protocol's TCP 37260, the camera-SDK
// link 37256) is a descriptor. Each listener holds at most its bound, and the bounds together stay below the
// process's descriptor limit by a reserve for what the camera opens itself: the next recording file, a
// photo, the settings, the card, the emulation's clips, pipes, the log, the client threads' wake-ups and the
// RTSP media's UDP ports. A flood of connections to every listener at once therefore never leaves the camera
// without a descriptor for its own work.
//
// fd_budget_init raises the soft limit to the hard one and sizes the bounds from the limit: each listener's
// full bound where the limit holds them all, a share of what is left beside the reserve where it is lower
// (never below a small floor that keeps the listener usable; a limit too low even for that is logged).
//
// A listener whose accept fails for want of a descriptor or of memory (EMFILE, ENFILE, ENOBUFS, ENOMEM)
// waits FD_ACCEPT_PAUSE_MS before it accepts again, instead of trying at once over and over: see
// fd_accept_episode.
#pragma once

#include <cstdint>

enum fd_listener {
    FD_LISTENER_RTSP,
    FD_LISTENER_ONVIF,
    FD_LISTENER_TCP,        // the small protocol's TCP server (37260): the client served and its waiting list
    FD_LISTENER_CAMERA_SDK, // the camera-SDK server (37256): the same
    FD_LISTENER_COUNT,
};

enum {
    // Descriptors the camera keeps for itself beside its connections (at rest it holds about 25; a
    // recording, a photo, a settings save, the card's checks and the clips' readers add a few dozen, and
    // the RTSP media's UDP ports two a session).
    FD_RESERVE = 224,
    FD_ACCEPT_PAUSE_MS = 500,
};

// Raises the soft descriptor limit to the hard one and sizes every listener's bound; later calls do
// nothing. fd_budget_bound calls it when nothing did.
void fd_budget_init(void);
// The most connections (descriptors) the listener holds at once.
unsigned fd_budget_bound(enum fd_listener listener);
// The descriptor limit the bounds were sized from.
unsigned fd_budget_limit(void);
// Sizes the bounds for the given limit instead of the process's (tests).
void fd_budget_size_for(unsigned limit);

// Failed accepts of one listener, counted while they last; one thread's own. A failure for want of a
// descriptor or of memory begins an episode: one log line names the listener and the error, and the
// listener pauses; its next accepted connection ends the episode with one line that gives its count.
struct fd_accept_episode {
    const char *listener; // its name in the log lines
    unsigned failures;
    int error;
    int64_t since_ms;
};
// After a failed accept with errno err: the milliseconds the listener waits before it accepts again
// (FD_ACCEPT_PAUSE_MS for a want of descriptors or memory, 0 for an error that concerns one connection
// only, such as a peer that went before its accept).
int fd_accept_failed(struct fd_accept_episode *e, int err);
// After an accept that succeeded (or when the listener stops): ends an episode with its count.
void fd_accept_ok(struct fd_accept_episode *e);
