// The RTSP server's pool of client and media threads, which counts the client threads it started that still
// run their loop: the server's stop waits for them, so that no client thread is still in a handler of ours
// when what the handler uses goes (the library's own clean-up waits for the threads of every server at once).
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

// A new pool (a reference).
GstRTSPThreadPool *QV_ThreadPoolNew(void);
// Waits until every thread the pool started has left its loop, at most max_ms: 0 then, else the count of
// those still running.
int QV_ThreadPoolWait(GstRTSPThreadPool *pool, int max_ms);
