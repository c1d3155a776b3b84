// The RTSP server's listener: the connections it holds, in all and per source address, under bounds.
//
// The library's own listening source accepts every connection it can and, when an accept fails, tries again
// at once for as long as the listen queue holds one: out of descriptors, it spins. Its place is taken by the
// gate's source, on the server's own listening socket (gst_rtsp_server_create_socket). The gate accepts and
// asks the pool's rule (core/admission.h) what each connection it holds is now (qv_peers.h: live while a
// session it made is played and its client is open, waiting while one waits for its PLAY or a request is
// being answered, else idle); a newcomer is kept, or a connection gives way to it (shut down and its client
// closed), or it is refused and closed at once. A kept connection is handed to the server
// (gst_rtsp_server_transfer_connection), which serves it as one it accepted itself. Its place is taken
// until its socket is gone: a tunnel's POST, whose socket lives on in its GET's connection, holds its place
// until that one ends, and is the same connection as its GET from the tunnel's first request on.
// A failed accept for want of descriptors pauses the listener (core/fd_budget.h). Refusals, and connections
// that gave way, are each counted in a line at most every 10 s (core/log_window.h); QV_ConnGateTick writes
// a window's count when it ends.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

struct QV_ConnBounds {
    unsigned total;      // connections held at once
    unsigned per_source; // of them from one source address
};

// The bounds from the descriptor budget: the RTSP listener's pool (core/fd_budget.h).
QV_ConnBounds QV_ConnGateBounds(void);

// The source that accepts the server's connections, to attach to the server's loop; null with err set
// when the socket cannot be made.
GSource *QV_ConnGateCreateSource(GstRTSPServer *server, QV_ConnBounds bounds, GError **err);

// The server's client for the connection the gate hands over now (from the server's create_client, before
// its own handlers): its requests and answers keep what the gate knows of the connection.
void QV_ConnGateServe(GstRTSPClient *client);

// On the server's loop, about once a second: writes the counts of the log windows that ended.
void QV_ConnGateTick(GSource *source);

// Connections the gate's sources hold now (tests).
unsigned QV_ConnGateHeld(void);
