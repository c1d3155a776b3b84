// How a public function runs a file's operation: the handle checked, any failure turned into a log line
// and the function's failure value.
#pragma once

#include "mp4_file.h"
#include "mp4_log.h"

namespace mp4v2
{
namespace impl
{

template <class T, class F> T Call(const char *function, MP4FileHandle hFile, T failure, F operation)
{
    if (!MP4_IS_VALID_FILE_HANDLE(hFile)) return failure;
    try {
        return operation(*static_cast<MP4File *>(hFile));
    } catch (const Exception &x) {
        log.errorf(x);
    } catch (...) {
        log.errorf("%s: failed", function);
    }
    return failure;
}

} // namespace impl
} // namespace mp4v2
