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
// full bound where the limit holds them all, a share of what is left beside the reserve where it is lower,
// never below the listener's least, the bound that keeps its rules meaningful (a pool of places where a
// source's share is at least one request and leaves room for others). A limit that cannot hold the reserve
// and every least (FD_LIMIT_LEAST) is logged in one line at the start; each listener then still has its least
// and serves what it can, and may run out of descriptors.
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
    // The least bounds: RTSP 8 connections; ONVIF 5 (3 read at once, the request served and a newcomer's
    // place); the TCP and camera-SDK servers 6 each (the client served, 4 waiting, a newcomer's place).
    FD_LEAST_RTSP = 8,
    FD_LEAST_ONVIF = 5,
    FD_LEAST_TCP = 6,
    FD_LIMIT_LEAST = FD_RESERVE + FD_LEAST_RTSP + FD_LEAST_ONVIF + 2 * FD_LEAST_TCP,
    FD_ACCEPT_PAUSE_MS = 500,
};

// A listener's pool: the places its peers' source addresses share (core/admission.h), and the places one
// source may hold. RTSP: its connections, a source an eighth of them (at least 2: a tunnel's GET and POST);
// ONVIF: the connections read at once (the bound less the request served and a newcomer's place), a source
// half of them; TCP and
// camera-SDK: the waiting list (the bound less the client served and a newcomer's place), a source half of
// it. A share is at least one place, and less than the pool.
struct fd_pool {
    unsigned places;
    unsigned per_source;
};

// Raises the soft descriptor limit to the hard one and sizes every listener's bound; later calls do
// nothing. fd_budget_bound calls it when nothing did.
void fd_budget_init(void);
// The most connections (descriptors) the listener holds at once.
unsigned fd_budget_bound(enum fd_listener listener);
// The listener's pool within its bound.
struct fd_pool fd_budget_pool(enum fd_listener listener);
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

// The milliseconds since the TCP connection fd last heard from its peer: for a newcomer just accepted that
// has sent nothing, how long it has been connected (it may have waited in the listen queue). 0 when unknown.
int64_t fd_quiet_ms(int fd);
