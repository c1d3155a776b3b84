// The ADTS frame finder on any bytes, walked as a caller does: every frame lies inside the buffer and is
// at least a header long, so the walk always moves on.
#include "rtsp/qv_adts.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    const uint8_t *frame;
    uint32_t len;
    while (at < size && QV_ADTSFindFrame(data + at, uint32_t(size - at), &frame, &len) == 0) {
        qv_adts_header h;
        if (frame < data + at || frame + len > data + size || len < QV_ADTS_HEADER_LEN) abort();
        if (QV_ADTSReadHeader(frame, len, &h) < 0 || h.frame_length != len || len < QV_ADTSHeaderSize(&h))
            abort();
        at = size_t(frame - data) + len;
    }
    return 0;
}
