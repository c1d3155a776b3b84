/*
 * Maps the known video track type names, in any letter case, to MP4_VIDEO_TRACK_TYPE; other names
 * come back unchanged and are logged.
 */
#include "mp4_file.h"
#include "mp4_log.h"

#include <strings.h>

namespace mp4v2
{
namespace impl
{

const char *MP4NormalizeTrackType(const char *type)
{
    if (!type) return type;
    for (const char *video : {"vide", "video", "mp4v", "avc1", "hev1", "hvc1", "s263", "encv"})
        if (!strcasecmp(type, video)) return MP4_VIDEO_TRACK_TYPE;
    log.verbose1f("Attempt to normalize %s did not match", type);
    return type;
}

} // namespace impl
} // namespace mp4v2
