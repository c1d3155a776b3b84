// The JPEG marker walk on any bytes: it must stay inside the picture and keep at most two tables.
#include "rtsp/QV_JPEGVideoStreamFramer.h"

#include <cstdio>
#include <cstdlib>

static void *open_ok(const char *, void *)
{
    return reinterpret_cast<void *>(1);
}
static int read_none(void *, uint8_t *, int, struct timeval *, void *)
{
    return 0;
}
static int close_none(void *, void *)
{
    return 0;
}

// The walk tells every dropped picture on standard output: at a few hundred thousand inputs a second that
// fills the disk with the fuzzer's log, and says nothing a finding does not.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QV_JPEGVideoStreamSource *s = QV_JPEGVideoStreamSource::createNew(
        nullptr, QV_ByteStreamFileSource::createNew(nullptr, "f", open_ok, read_none, close_none, nullptr));
    if (s->parseFrame(data, uint32_t(size)) == 0) {
        uint8_t precision;
        uint16_t length;
        s->quantizationTables(precision, length);
        if (length > QV_JPEGVideoStreamSource::TABLES_SIZE) abort();
    }
    return 0;
}
