// The RTSP-over-HTTP tunnels of the process that a POST may join: each GET that opened one, by cookie,
// until its connection ends. The library joins a POST to the GET of the same cookie on another connection,
// and one GET only: a second GET of an open cookie would take the first one's place in the library's own
// table and leave its tunnel without input, so it is refused.
#pragma once

#include "rtsp/qv_request_scan.h"

// The operations a QV_RequestScan's tunnels take: open and take on the registry.
const struct QV_TunnelOps *QV_TunnelRegistry(void);

// The connection of owner ended: a tunnel GET it opened no longer takes a POST.
void QV_TunnelClose(const void *owner);
