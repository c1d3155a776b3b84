// The emulation's clips in the running program: kept in memory, read from the cache folder, and where the
// cache has no file yet, encoded by the clip encoder program "emu-clip" (beside the running program) in a
// helper process, so the encoders' memory never stays in this process. The helper's work is logged
// ("encoding ..."), and programs that share the cache folder encode a clip once.
#pragma once

#include "host/emu_clip_codec.h"

#include <memory>

// The clip for a key: from memory, from the cache folder, or encoded by a helper process (one build
// thread a clip, so a small clip is not held up behind a large one). With wait false the answer is null
// until the build is done.
std::shared_ptr<const emu_clip> emu_clip_get(const emu_clip_key &key, bool wait);
// Waits for the builds in progress; the clips kept in memory stay.
void emu_clip_stop(void);
