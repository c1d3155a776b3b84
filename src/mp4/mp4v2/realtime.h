// The real-time write modes (part of <mp4v2/mp4v2.h>, inside its extern "C" block): a file produced as a
// stream of memory blocks handed to the caller, media data in packets of a fixed size, typed self data,
// and a running estimate of the tail ('moov' and the trailing 'free' atom) that the close produces.
#ifndef MP4V2_REALTIME_H
#define MP4V2_REALTIME_H

// Write modes: 0 a file on disk; 1 the bytes handed over block by block; 2 as 1 with self data; 3 media and
// self data only counted, marked samples handed over each in an 'mdat' box of its own, the tail kept.
#define MP4_RT_NONE 0
#define MP4_RT_STREAM 1
#define MP4_ADD_INFO 2
#define MP4_RT_MOOV 3

// Receives each block in stream order (kind 0 the data, kind 10 the tail at the close); the bytes belong to
// the library and stay valid until it returns.
typedef void (*MP4RealtimeCallback)(MP4FileHandle hFile, uint32_t kind, uint8_t *data, uint64_t size);

// MP4CreateEx on disk with media data in packets of packetSize bytes when splitMdat is set.
MP4FileHandle MP4CreateMM(const char *fileName, uint32_t flags, int add_ftyp, int add_iods, char *majorBrand,
                          uint32_t minorVersion, char **compatibleBrands, uint32_t compatibleBrandsCount,
                          bool splitMdat, uint64_t packetSize);
// Mode 0 writes fileName on disk (in packets only through MP4CreateMM); the other modes touch no file.
// Modes above 3 and packets of 2^32 bytes or more without MP4_CREATE_64BIT_DATA are refused.
MP4FileHandle MP4CreateRT(const char *fileName, uint32_t flags, int add_ftyp, int add_iods, char *majorBrand,
                          uint32_t minorVersion, char **compatibleBrands, uint32_t compatibleBrandsCount,
                          uint32_t mode, uint64_t packetSize, bool encrypt);
// As MP4CreateRT; the file's start ('ftyp' and the 'free' atom) goes to *ppData and *pSize (modes 1 and 2).
MP4FileHandle MP4CreateRTV2(const char *fileName, uint32_t flags, int add_ftyp, int add_iods,
                            char *majorBrand, uint32_t minorVersion, char **compatibleBrands,
                            uint32_t compatibleBrandsCount, uint32_t mode, uint64_t packetSize, bool encrypt,
                            MP4RealtimeCallback callback, uint8_t **ppData, uint64_t *pSize);
// MP4WriteSample that hands over what the sample produced: to the callback, or without one to *ppData and
// *pSize (null and 0 when nothing; the bytes stay valid until the next call). renderingOffset 1 drops the
// sample's first 7 bytes and stores offset 0.
bool MP4WriteSampleRT(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                      MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample, bool mark,
                      uint8_t **ppData, uint64_t *pSize);
// Finishes and destroys the file. Without callback (or with flags 3, which drops it) everything not handed
// over yet, ending with the tail, goes to *ppData and *pSize, to be freed with free().
void MP4CloseRT(MP4FileHandle hFile, uint32_t flags, uint8_t **ppData, uint64_t *pSize);
// Queues a typed block of the caller's data (modes 2 and 3; types 0 to 8).
bool MP4WriteBaseUnit(MP4FileHandle hFile, uint32_t type, uint32_t value, const uint8_t *data, uint32_t size);
// 1: all queued nodes in one packet; otherwise one packet per run of nodes of one type.
bool MP4SetSelfDataMode(MP4FileHandle hFile, uint32_t mode);
uint64_t MP4GetFileTailSize(MP4FileHandle hFile);
bool MP4WriteAlignData(MP4FileHandle hFile, uint64_t uinitBufSize, uint32_t uiVfSize);
bool MP4SetRealtimeCallbackFun(MP4FileHandle hFile, MP4RealtimeCallback callback);
// Tail block trimming: mode 1 skips the first value bytes; mode 2 keeps the last 136 - value bytes.
bool MP4AlignTail(MP4FileHandle hFile, uint32_t mode, uint32_t value);

#endif
