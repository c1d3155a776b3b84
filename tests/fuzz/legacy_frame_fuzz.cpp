// Legacy long frames on any bytes: the unpack on the whole input, and the control thread's assembler fed
// in pieces whose sizes the input chooses. Every frame handed on must be whole, within the assembler's
// buffer and start with the magic; a frame the unpack accepts must carry both CRCs right.
#include "control/check_sum.h"
#include "control/sdk_long_prot.h"
#include "control/camera_state.h"

#include <cstdlib>
#include <cstring>

static int check_frame(const uint8_t *f, uint32_t n)
{
    if (n < SDK_LONG_PROT_OVERHEAD || n > SDK_LONG_PROT_FRAME_MAX ||
        memcmp(f, SDK_LONG_PROT_HEAD_STX, 4) != 0)
        abort();
    if (n != uint32_t(f[5] | f[6] << 8) + SDK_LONG_PROT_OVERHEAD) abort();
    control_param p = {};
    const int ret = link_entity_sdk_long_prot_unpack(f, n, &p);
    if (ret == 1) {
        const uint32_t crc = uint32_t(f[n - 4]) | uint32_t(f[n - 3]) << 8 | uint32_t(f[n - 2]) << 16 |
                             uint32_t(f[n - 1]) << 24;
        if (crc != crc32_table_calc(f, n - 4, 0)) abort();
    }
    return ret;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Log lines go to the log ring, which nobody drains here: when full, lines are dropped.
    get_custom_misc_func_state()->seconds = 11;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    control_param p = {};
    link_entity_sdk_long_prot_unpack(data, uint32_t(size), &p);
    if (size == 0) return 0;
    sdk_long_prot_assembler a;
    sdk_long_prot_assembler_reset(&a);
    const size_t piece = size_t(data[0] % 64) + 1;
    for (size_t i = 1; i < size; i += piece) {
        const size_t n = size - i < piece ? size - i : piece;
        sdk_long_prot_assembler_feed(&a, data + i, uint32_t(n), check_frame);
    }
    return 0;
}
