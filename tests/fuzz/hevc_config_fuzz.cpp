// The HEVC configuration record on any bytes: the input is cut into NAL units at each 00 00 01, every
// unit goes to hevc_config_add_nal and the record is finished; the whole input also goes through the
// Annex-B record path. Nothing may be read outside a unit or written outside a buffer.
#include "mp4_hevc_annexb.h"
#include "mp4_hevc_config.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hevc_config_record rec;
    const uint8_t *end = data + size;
    const uint8_t *p = data;
    while (p < end) {
        const uint8_t *next = hevc_find_start_code(p, end);
        if (next > p) hevc_config_add_nal(p, uint32_t(next - p), &rec);
        p = next + (next < end ? 3 : 0);
        while (p < end && *p == 1)
            p++;
    }
    hevc_config_header header;
    hevc_config_finish(&rec, &header);
    uint8_t *out;
    size_t out_size;
    hevc_config_build_from_annexb(data, size, &out, &out_size);
    return 0;
}
