// The HEVC configuration record on any bytes: the input is cut into NAL units at each 00 00 01, every
// unit goes to hevc_config_add_nal and the record is finished; the whole input also goes through the
// Annex-B record path. The units also go to the raw-stream converter's readers of both codecs (picture
// order, picture size). Nothing may be read outside a unit or written outside a buffer.
#include "mp4_hevc_annexb.h"
#include "mp4_hevc_config.h"
#include "record/hevc_nal.h"

#include <memory>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hevc_config_record rec;
    std::unique_ptr<picture_order> order[2] = {std::make_unique<picture_order>(),
                                               std::make_unique<picture_order>()};
    picture_order_init(order[0].get(), 0);
    picture_order_init(order[1].get(), 1);
    const uint8_t *end = data + size;
    const uint8_t *p = data;
    while (p < end) {
        const uint8_t *next = hevc_find_start_code(p, end);
        if (next > p) {
            hevc_config_add_nal(p, uint32_t(next - p), &rec);
            uint16_t w, h;
            hevc_sps_size(p, size_t(next - p), &w, &h);
            h264_sps_size(p, size_t(next - p), &w, &h);
            for (auto &o : order)
                picture_order_add(o.get(), p, size_t(next - p));
        }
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
