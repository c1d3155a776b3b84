// Who gets in and who gives way: the one rule of every pool of places the camera shares among its peers
// (the RTSP listener's connections and its sessions, the ONVIF reception, the waiting lists of the TCP
// servers). A server only says what each of its places is (admit_class_of); admit_decide answers, for a
// newcomer, whether it gets in, is refused, or which place gives way to it.
//
// The rule: a place gives way only to a newcomer of its class or a higher one, and a live viewer never. A
// source that holds its share gives way from its own places, or its newcomer is refused: no source takes a
// whole pool. Below its share, a newcomer gets a free place; with none free, a place of no use now (spent,
// idle) gives way whatever its source, and a newcomer or more only when its source holds more than the
// newcomer's and one (the one that holds the most goes first), so two sources never take turns closing
// each other's places; but a newcomer in its first moments, which has nothing to serve yet, gives way to a
// newcomer that has asked already whatever their sources (a place that has asked never gives way to one
// that has not, so none take turns): else a flood from more sources than the pool has places, each in its
// first moments, would keep out a request for as long as it lasts. A session just set up keeps its place in
// its first moments as a live viewer does: its PLAY is on its way, and its player, answered 200, would
// otherwise learn at that PLAY that the session is gone; a newcomer then is refused. Among those that may
// give way: the lowest class first, then the source that holds the most, then the one unheard from the
// longest.
#pragma once

#include <cstddef>
#include <cstdint>

// How soon a place gives way, the lowest first.
enum admit_class {
    ADMIT_SPENT,   // past its use: silent past the server's limit
    ADMIT_IDLE,    // past its first moments with nothing to serve: it only keeps alive, or has said part of a
                   // request and stopped
    ADMIT_NEW,     // in its first moments with nothing to serve yet: its first bytes may be on their way
    ADMIT_REQUEST, // has asked and is not served yet: a whole request waiting, or a session set up past its
                   // first moments and not played yet
    ADMIT_SESSION, // holds a session that was played, whose player may have gone (its connection has)
    ADMIT_SET_UP,  // a session set up in its first moments over a connection that is open: its PLAY is on
                   // its way; gives way to no newcomer, as a newcomer's class is never higher
    ADMIT_LIVE,    // a live viewer: a session played over a connection that is still open (either half of
                   // a tunnel); never gives way
};

enum {
    ADMIT_GRACE_MS = 500, // a place's first moments: a client may be busy between its connect and its words
    // The source of a newcomer not accepted yet: it holds nothing. A server asks for it before it accepts,
    // so that a newcomer waits in the listen queue when none would give way to it.
    ADMIT_SOURCE_UNKNOWN = 0,
    // A connection server that asks for a newcomer not accepted yet as one that may have asked (its request
    // may be in its socket already) keeps one accepted without them, where only one that has asked would get
    // in, aside for its first bytes: up to this long from its connect (or its last word) before the next
    // newcomer is taken, and for the rest of its first moments while none comes. A client sends its request
    // right behind its connect, and the accept may come between the two.
    ADMIT_FIRST_BYTES_MS = 20,
};

// What a server knows of one of its places, at the time it asks.
struct admit_facts {
    bool live;        // a session played over this connection, which is open
    bool played;      // holds a session whose PLAY came (not live: its connection has gone, or it timed out)
    bool request;     // has asked and is not served yet (see ADMIT_REQUEST)
    int64_t came_ms;  // its accept (or, for a session, its making), on a monotonic clock
    int64_t heard_ms; // its last sign of life (a byte, a frame, a keep-alive); came_ms when none
    bool set_up = false; // a session set up and not played, over a connection that is open (its PLAY is
                         // to come): ADMIT_SET_UP in its first moments, else as request
};

// The class of a place at now_ms; silent_limit_ms is the server's own limit of silence (its keep-alive or
// request time).
enum admit_class admit_class_of(const struct admit_facts *f, int64_t now_ms, int64_t silent_limit_ms);

struct admit_place {
    uint32_t source; // the peer's IPv4 address, in any fixed byte order
    enum admit_class klass;
    int64_t heard_ms; // the unheard-from longest gives way first
};

struct admit_bounds {
    size_t total;      // places in the pool
    size_t per_source; // places one source may hold (taken as at least 1)
};

enum admit_verdict_kind {
    ADMIT_IN,       // a free place
    ADMIT_GIVE_WAY, // the place at gives_way is freed for it
    ADMIT_REFUSED,  // none: refused, or left in the listen queue
};

struct admit_verdict {
    enum admit_verdict_kind kind;
    size_t gives_way; // with ADMIT_GIVE_WAY: the index in places
};

// The newcomer from source, of class klass (the class it will hold), to a pool that holds n places.
struct admit_verdict admit_decide(const struct admit_place *places, size_t n, struct admit_bounds bounds,
                                  uint32_t source, enum admit_class klass);
