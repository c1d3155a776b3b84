// The public functions of the real-time write modes.
#include "mp4_api.h"

#include <atomic>
#include <cinttypes>
#include <new>

using namespace mp4v2::impl;

// Counts MP4WriteSampleRT and MP4WriteBaseUnit calls together, for the log.
static std::atomic<uint64_t> g_sequence{0};

namespace mp4v2
{
namespace impl
{

// Turns any exception from the MP4File constructor into a logged error and a null result. The C
// entry points then report failure as MP4_INVALID_FILE_HANDLE.
MP4File *ConstructMP4File(uint32_t mode)
{
    try {
        return new MP4File(mode);
    } catch (const std::bad_alloc &) {
        log.errorf("%s: unable to allocate MP4File", __FUNCTION__);
    } catch (const Exception &x) {
        log.errorf(x);
        log.errorf("%s: unknown exception constructing MP4File", __FUNCTION__);
    } catch (...) {
        log.errorf("%s: unknown exception constructing MP4File", __FUNCTION__);
    }
    return nullptr;
}

} // namespace impl
} // namespace mp4v2

// Builds an MP4File, runs operation on it and returns the file as the handle. If operation throws,
// the file is deleted and the invalid handle is returned, so after a failure the caller owns
// nothing. function and fileName only label the log line, and a null name is logged as empty.
template <class F>
static MP4FileHandle CreateFile(const char *function, const char *fileName, uint32_t mode, F operation)
{
    MP4File *file = ConstructMP4File(mode);
    if (!file) return MP4_INVALID_FILE_HANDLE;
    try {
        operation(*file);
        return file;
    } catch (const Exception &x) {
        log.errorf(x);
    } catch (...) {
    }
    log.errorf("%s: \"%s\": failed", function, fileName ? fileName : "");
    delete file;
    return MP4_INVALID_FILE_HANDLE;
}

// A packet that its 32-bit header cannot describe is refused at the start.
static bool PacketSizeFits(const char *function, uint32_t flags, uint64_t packetSize)
{
    // Example: a packetSize of 5368709120 is above 0xFFFFFFFF and is refused unless flags include
    // MP4_CREATE_64BIT_DATA; 0xFFFFFFFF itself passes.
    if (packetSize <= 0xFFFFFFFF || (flags & MP4_CREATE_64BIT_DATA)) return true;
    log.errorf("%s: packets of %" PRIu64 " bytes need MP4_CREATE_64BIT_DATA", function, packetSize);
    return false;
}

// Shared body of MP4CreateRT and MP4CreateRTV2. All checks run before anything is allocated: modes
// above MP4_RT_MOOV are unknown, and MP4_RT_NONE writes a real file, so it needs a name. Every
// other mode needs a packet size that fits.
static MP4FileHandle CreateRealtime(const char *function, const char *fileName, uint32_t flags, int add_ftyp,
                                    int add_iods, char *majorBrand, uint32_t minorVersion,
                                    char **compatibleBrands, uint32_t compatibleBrandsCount, uint32_t mode,
                                    uint64_t packetSize, bool encrypt, MP4RealtimeCallback callback,
                                    uint8_t **ppData, uint64_t *pSize)
{
    if (mode > MP4_RT_MOOV) {
        log.errorf("%s: unknown write mode %u", function, mode);
        return MP4_INVALID_FILE_HANDLE;
    }
    if (mode == MP4_RT_NONE && !fileName) return MP4_INVALID_FILE_HANDLE;
    if (mode != MP4_RT_NONE && !PacketSizeFits(function, flags, packetSize)) return MP4_INVALID_FILE_HANDLE;
    return CreateFile(function, fileName, mode, [&](MP4File &f) {
        if (mode != MP4_RT_NONE) {
            // Split size and encryption are set before Create, so they are already in force while
            // Create runs.
            f.SetSplitMdat(packetSize);
            f.SetEncryption(encrypt);
        }
        // A stream touches no file: its name only labels it.
        f.Create(mode == MP4_RT_NONE ? fileName : "rtstream", flags, nullptr, add_ftyp, add_iods, majorBrand,
                 minorVersion, compatibleBrands, compatibleBrandsCount);
        // The callback is installed only after Create; MP4CreateRT passes null here.
        f.SetRealtimeCallback(callback);
        // The outputs are cleared first, so a caller that gives both pointers reads null and 0
        // unless TakeBuffer fills them; MP4_RT_NONE never hands bytes out here.
        if (mode != MP4_RT_NONE && ppData && pSize) {
            *ppData = nullptr;
            *pSize = 0;
            f.TakeBuffer(ppData, pSize);
        }
    });
}

extern "C" {

// Creates a file-backed MP4_RT_NONE file. packetSize is used, and checked, only when splitMdat is
// set.
MP4FileHandle MP4CreateMM(const char *fileName, uint32_t flags, int add_ftyp, int add_iods, char *majorBrand,
                          uint32_t minorVersion, char **compatibleBrands, uint32_t compatibleBrandsCount,
                          bool splitMdat, uint64_t packetSize)
{
    if (!fileName) return MP4_INVALID_FILE_HANDLE;
    if (splitMdat && !PacketSizeFits(__FUNCTION__, flags, packetSize)) return MP4_INVALID_FILE_HANDLE;
    return CreateFile(__FUNCTION__, fileName, MP4_RT_NONE, [&](MP4File &f) {
        if (splitMdat) f.SetSplitMdat(packetSize);
        f.Create(fileName, flags, nullptr, add_ftyp, add_iods, majorBrand, minorVersion, compatibleBrands,
                 compatibleBrandsCount);
    });
}

// Realtime create with no callback and no hand-out of the bytes produced while creating.
MP4FileHandle MP4CreateRT(const char *fileName, uint32_t flags, int add_ftyp, int add_iods, char *majorBrand,
                          uint32_t minorVersion, char **compatibleBrands, uint32_t compatibleBrandsCount,
                          uint32_t mode, uint64_t packetSize, bool encrypt)
{
    return CreateRealtime(__FUNCTION__, fileName, flags, add_ftyp, add_iods, majorBrand, minorVersion,
                          compatibleBrands, compatibleBrandsCount, mode, packetSize, encrypt, nullptr,
                          nullptr, nullptr);
}

// Like MP4CreateRT, but it also installs callback and, when both ppData and pSize are given,
// returns the bytes produced while creating through them.
MP4FileHandle MP4CreateRTV2(const char *fileName, uint32_t flags, int add_ftyp, int add_iods,
                            char *majorBrand, uint32_t minorVersion, char **compatibleBrands,
                            uint32_t compatibleBrandsCount, uint32_t mode, uint64_t packetSize, bool encrypt,
                            MP4RealtimeCallback callback, uint8_t **ppData, uint64_t *pSize)
{
    return CreateRealtime(__FUNCTION__, fileName, flags, add_ftyp, add_iods, majorBrand, minorVersion,
                          compatibleBrands, compatibleBrandsCount, mode, packetSize, encrypt, callback,
                          ppData, pSize);
}

bool MP4WriteSampleRT(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                      MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample, bool mark,
                      uint8_t **ppData, uint64_t *pSize)
{
    // The sequence number is taken before the handle is checked, so calls on an invalid handle
    // advance it too. It is shared with MP4WriteBaseUnit, so numbers interleave: sample, base
    // unit, sample log 0, 1, 2.
    log.infof("MP4WriteSampleRT !!!-!!! Sep=%" PRIu64 ", numBytes=%u.\n", g_sequence++, numBytes);
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.WriteSampleRT(trackId, pBytes, numBytes, duration, renderingOffset, isSyncSample, mark, ppData,
                        pSize);
        return true;
    });
}

// Once Call returns, the file is deleted whatever Close reported, so the handle must not be used
// afterwards.
void MP4CloseRT(MP4FileHandle hFile, uint32_t flags, uint8_t **ppData, uint64_t *pSize)
{
    if (!MP4_IS_VALID_FILE_HANDLE(hFile)) return;
    MP4File *file = static_cast<MP4File *>(hFile);
    // Bytes are handed out in memory when no callback is set, or when flags is 3. Example: with a
    // callback and flags 1, the outputs are left untouched.
    bool handOut = !file->HasRealtimeCallback() || flags == 3;
    if (handOut && ppData && pSize) {
        *ppData = nullptr;
        *pSize = 0;
    }
    // Flags 3 drops the callback and then closes exactly as flags 1.
    if (flags == 3) {
        // The caller takes the tail in memory instead of through the callback.
        file->SetRealtimeCallback(nullptr);
        flags = 1;
    }
    bool closed = Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.Close(flags);
        return true;
    });
    // The tail is taken only after a successful Close and before the delete, while the file still
    // holds it.
    if (closed && handOut && ppData && pSize) file->TakeMdatBuf(ppData, pSize);
    delete file;
}

bool MP4WriteBaseUnit(MP4FileHandle hFile, uint32_t type, uint32_t value, const uint8_t *data, uint32_t size)
{
    log.infof("MP4WriteBaseUnit !!!-!!! @@@-@@@ Sep=%" PRIu64 ", BaseUnitSize=%u.\n", g_sequence++, size);
    if (!MP4_IS_VALID_FILE_HANDLE(hFile)) return false;
    // Types without a tag, 9 and above, are refused before anything reaches the file.
    if (!SelfDataTag(type)) {
        log.infof("default: error!\n");
        return false;
    }
    // Null data is accepted only with size 0. size must leave room for the 12-byte node header
    // within a u32. Types 6 and 7 need 4 bytes because SetSideValue copies that many.
    if ((!data && size) || size > UINT32_MAX - 12 || ((type == 6 || type == 7) && size < 4)) {
        log.errorf("%s: type %u with %u data bytes refused", __FUNCTION__, type, size);
        return false;
    }
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        // The side value is stored before WriteBaseUnit checks the realtime mode, so it is kept
        // even when that call returns false.
        f.SetSideValue(type, data);
        return f.WriteBaseUnit(type, value, data, size);
    });
}

bool MP4SetSelfDataMode(MP4FileHandle hFile, uint32_t mode)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetSelfDataMode(mode);
        return true;
    });
}

uint64_t MP4GetFileTailSize(MP4FileHandle hFile)
{
    // 0 is given to Call as the fallback result, so a zero tail size does not by itself show that
    // the call succeeded.
    return Call(__FUNCTION__, hFile, uint64_t(0), [&](MP4File &f) { return f.GetTailSize(); });
}

bool MP4WriteAlignData(MP4FileHandle hFile, uint64_t uinitBufSize, uint32_t uiVfSize)
{
    // Only the buffer size is logged; both values go unchanged to WriteAlignData.
    log.infof("...uinitBufSize... [%" PRIu64 "].", uinitBufSize);
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.WriteAlignData(uinitBufSize, uiVfSize);
        return true;
    });
}

// The callback can be replaced at any time; MP4CloseRT reads it to decide whether the tail is
// handed out in memory.
bool MP4SetRealtimeCallbackFun(MP4FileHandle hFile, MP4RealtimeCallback callback)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetRealtimeCallback(callback);
        return true;
    });
}

bool MP4AlignTail(MP4FileHandle hFile, uint32_t mode, uint32_t value)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.AlignTail(mode, value);
        return true;
    });
}

} // extern "C"
