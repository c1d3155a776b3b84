// The RTSP request budget's scan on any bytes, whole and again in pieces whose sizes the input chooses:
// both passes must come to the same result.
#include "fuzz_pieces.h"
#include "rtsp/qv_request_scan.h"
#include "rtsp/qv_tunnel_registry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QV_RequestScan whole = {};
    whole.tunnels = QV_TunnelRegistry();
    const int expected = QV_RequestScanFeed(&whole, data, size);
    QV_TunnelClose(&whole); // a GET it opened would hold its cookie against the second pass
    QV_RequestScan pieces = {};
    pieces.tunnels = QV_TunnelRegistry();
    int result = QV_REQUEST_OK;
    fuzz_feed_pieces(data, size, 0, [&](const uint8_t *piece, uint32_t n) {
        if (result == QV_REQUEST_OK) result = QV_RequestScanFeed(&pieces, piece, n);
    });
    QV_TunnelClose(&pieces);
    if (result != expected) abort();
    return 0;
}
