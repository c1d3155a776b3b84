// The RTSP server's listener: the connections it holds, in all and per source address, under bounds.
//
// The library's own listening source accepts every connection it can and, when an accept fails, tries again
// at once for as long as the listen queue holds one: out of descriptors, it spins. Its place is taken by the
// gate's source, on the server's own listening socket (gst_rtsp_server_create_socket). The gate accepts,
// keeps a connection while the server holds fewer than its bound in all and its source fewer than its share,
// and hands it to the server (gst_rtsp_server_transfer_connection), which serves it as one it accepted
// itself; it closes the others at once. A kept connection's place is taken until its socket is gone: a
// tunnel's POST, whose socket lives on in its GET's connection, holds its place until that one ends.
// A failed accept for want of descriptors pauses the listener (core/fd_budget.h).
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

// Connections the gate's sources hold now (tests).
unsigned QV_ConnGateHeld(void);
