// A compact MP4 (ISO base media file) library with mp4v2's public names, types and signatures for writing
// and reading H.264 video tracks. Programs written against mp4v2 for these functions build against it
// unchanged. Every function answers its failure value (null, 0, false, MP4_INVALID_*) for a null handle,
// an unknown track or a failed operation, and logs why through the library log.
#ifndef MP4V2_MP4V2_H
#define MP4V2_MP4V2_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define DEFAULT(x) = x
extern "C" {
#else
#define DEFAULT(x)
#endif

typedef void *MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)NULL)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_SAMPLE_ID ((MP4SampleId)0)
#define MP4_INVALID_DURATION ((MP4Duration)-1)

#define MP4_IS_VALID_FILE_HANDLE(x) ((x) != MP4_INVALID_FILE_HANDLE)
#define MP4_IS_VALID_TRACK_ID(x) ((x) != MP4_INVALID_TRACK_ID)

#define MP4_VIDEO_TRACK_TYPE "vide"

// Flags of MP4Create: 64-bit 'mdat' size and chunk offsets ('co64'); version-1 (64-bit) time fields.
#define MP4_CREATE_64BIT_DATA 0x01
#define MP4_CREATE_64BIT_TIME 0x02
#define MP4_CLOSE_DO_NOT_COMPUTE_BITRATE 0x01

typedef enum {
    MP4_LOG_NONE = 0,
    MP4_LOG_ERROR = 1,
    MP4_LOG_WARNING = 2,
    MP4_LOG_INFO = 3,
    MP4_LOG_VERBOSE1 = 4,
    MP4_LOG_VERBOSE2 = 5,
    MP4_LOG_VERBOSE3 = 6,
    MP4_LOG_VERBOSE4 = 7
} MP4LogLevel;

typedef void (*MP4LogCallback)(MP4LogLevel loglevel, const char *fmt, va_list ap);

typedef enum { FILEMODE_UNDEFINED, FILEMODE_READ, FILEMODE_MODIFY, FILEMODE_CREATE } MP4FileMode;

// A caller's own I/O: every operation but open answers true (non-zero) on failure; open answers the
// caller's handle, or null on failure.
typedef struct MP4FileProvider_s {
    void *(*open)(const char *name, MP4FileMode mode);
    int (*seek)(void *handle, int64_t pos);
    int (*read)(void *handle, void *buffer, int64_t size, int64_t *nin, int64_t maxChunkSize);
    int (*write)(void *handle, const void *buffer, int64_t size, int64_t *nout, int64_t maxChunkSize);
    int (*close)(void *handle);
} MP4FileProvider;

// The library log: messages up to the verbosity (MP4_LOG_ERROR at start) go to the callback
// (MP4DefaultLogCallback at start) and to standard output.
void MP4SetLogCallback(MP4LogCallback cb_func);
MP4LogLevel MP4LogGetLevel(void);
void MP4LogSetLevel(MP4LogLevel verbosity);
// Appends each message to "log/mp4v2.log" while a file "MP4V2LOG" exists in the working directory, or
// always when the clock was not set at the first message.
void MP4DefaultLogCallback(MP4LogLevel loglevel, const char *fmt, va_list ap);

// The one time stamp (seconds since 1904) that every creation and modification time written takes; 0 at
// start.
void MP4SetAllCreateTime(uint64_t time);
uint64_t MP4GetAllCreateTime(void);

MP4FileHandle MP4Create(const char *fileName, uint32_t flags DEFAULT(0));
MP4FileHandle MP4CreateEx(const char *fileName, uint32_t flags DEFAULT(0), int add_ftyp DEFAULT(1),
                          int add_iods DEFAULT(1), char *majorBrand DEFAULT(0),
                          uint32_t minorVersion DEFAULT(0), char **compatibleBrands DEFAULT(0),
                          uint32_t compatibleBrandsCount DEFAULT(0));
MP4FileHandle MP4CreateProvider(const char *fileName, uint32_t flags DEFAULT(0),
                                const MP4FileProvider *fileProvider DEFAULT(NULL));
MP4FileHandle MP4Read(const char *fileName);
MP4FileHandle MP4ReadProvider(const char *fileName, const MP4FileProvider *fileProvider DEFAULT(NULL));
void MP4Close(MP4FileHandle hFile, uint32_t flags DEFAULT(0));
// Rewrites a file with 'moov' in front of the media data, as newFileName or (null) in its own place once the
// rewrite is complete; the movie's modification time becomes the creation time. false, and no new file,
// on failure.
bool MP4Optimize(const char *fileName, const char *newFileName DEFAULT(NULL));

bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value);
uint32_t MP4GetTimeScale(MP4FileHandle hFile);
uint8_t MP4GetVideoProfileLevel(MP4FileHandle hFile, MP4TrackId trackId DEFAULT(MP4_INVALID_TRACK_ID));
void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value);

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne);
void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen);
void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen);
bool MP4GetTrackH264ProfileLevel(MP4FileHandle hFile, MP4TrackId trackId, uint8_t *pProfile, uint8_t *pLevel);
// Arrays allocated by the library and ended by a null pointer and a 0 size; the caller frees every entry
// and the arrays with free().
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t ***pSeqHeaders,
                                   uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                   uint32_t **pPictHeaderSize);
bool MP4GetTrackH264LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t *pLength);

// ISMACryp parameters of an encrypted track.
typedef struct mp4v2_ismacryp_session_params {
    uint32_t scheme_type;
    uint16_t scheme_version;
    uint8_t key_ind_len;
    uint8_t iv_len;
    uint8_t selective_enc;
    const char *kms_uri;
} mp4v2_ismacrypParams;

// An encrypted ('encv') copy of the set-up of srcFile's H.264 track.
MP4TrackId MP4AddEncH264VideoTrack(MP4FileHandle dstFile, uint32_t timeScale, MP4Duration sampleDuration,
                                   uint16_t width, uint16_t height, MP4FileHandle srcFile,
                                   MP4TrackId srcTrackId, mp4v2_ismacrypParams *icPp);

// H.265 tracks: an 'hvc1' entry whose 'hvcC' header is derived from the parameter sets added to the
// track (the four byte arguments are not used). Parameter sets are NAL units without start code.
MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne);
MP4TrackId MP4AddEncH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                   uint16_t width, uint16_t height, MP4FileHandle srcFile,
                                   MP4TrackId srcTrackId, mp4v2_ismacrypParams *icPp);
void MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                 uint16_t sequenceLen);
void MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen);
void MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen);
bool MP4GetTrackH265ProfileLevel(MP4FileHandle hFile, MP4TrackId trackId, uint8_t *pProfile, uint8_t *pLevel);
// As MP4GetTrackH264SeqPictHeaders, with the VPS first; all six null for a track without 'hvcC'.
bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t ***pVideoHeaders,
                                   uint32_t **pVideoHeaderSize, uint8_t ***pSeqHeaders,
                                   uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                   uint32_t **pPictHeaderSize);
bool MP4GetTrackH265LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t *pLength);

// A copy of an H.264 or H.265 video track's set-up (not its samples) in dstFile (null: srcFile).
MP4TrackId MP4CloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId,
                         MP4FileHandle dstFile DEFAULT(MP4_INVALID_FILE_HANDLE),
                         MP4TrackId dstHintTrackReferenceTrack DEFAULT(MP4_INVALID_TRACK_ID));
MP4TrackId MP4EncAndCloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId, mp4v2_ismacrypParams *icPp,
                               MP4FileHandle dstFile DEFAULT(MP4_INVALID_FILE_HANDLE),
                               MP4TrackId dstHintTrackReferenceTrack DEFAULT(MP4_INVALID_TRACK_ID));
// The iPod uuid atom (the device's mark of an H.264 file it plays) under the track's "avc1" entry; a track
// without one takes it under its H.265 entry.
bool MP4AddIPodUUID(MP4FileHandle hFile, MP4TrackId trackId);
// 'pasp' and 'colr' ("nclc") under an 'avc1', 'hvc1' or 'mp4v' entry; other entries stay unchanged.
bool MP4AddPixelAspectRatio(MP4FileHandle hFile, MP4TrackId trackId, uint32_t hSpacing, uint32_t vSpacing);
bool MP4AddColr(MP4FileHandle hFile, MP4TrackId trackId, uint16_t primary, uint16_t transfer,
                uint16_t matrix);

uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char *type DEFAULT(NULL),
                              uint8_t subType DEFAULT(0));
MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char *type DEFAULT(NULL),
                          uint8_t subType DEFAULT(0));
const char *MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId);
const char *MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId);
uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId);
bool MP4SetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId, uint32_t value);
MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle hFile, MP4TrackId trackId);
uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId);
uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId);
MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId);
// Properties by dotted name relative to the track's 'trak' atom ("mdia.mdhd.timeScale",
// "mdia.minf.stbl.stsd.*[0].avcC.AVCProfileIndication").
bool MP4GetTrackIntegerProperty(MP4FileHandle hFile, MP4TrackId trackId, const char *propName,
                                uint64_t *retvalue);
bool MP4SetTrackIntegerProperty(MP4FileHandle hFile, MP4TrackId trackId, const char *propName, int64_t value);

// One sample (for H.264 one access unit with length-prefixed NAL units). MP4_INVALID_DURATION takes the
// track's fixed sample duration.
bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                    MP4Duration duration DEFAULT(MP4_INVALID_DURATION),
                    MP4Duration renderingOffset DEFAULT(0), bool isSyncSample DEFAULT(true));

// The composition offset of a sample written before (the movie's modification time becomes the clock's).
bool MP4SetSampleRenderingOffset(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId,
                                 MP4Duration renderingOffset);

// MP4WriteSample with the sample's dependency byte, collected into the track's 'sdtp'; the movie's
// modification time becomes the clock's.
bool MP4WriteSampleDependency(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes,
                              uint32_t numBytes, MP4Duration duration, MP4Duration renderingOffset,
                              bool isSyncSample, uint32_t dependencyFlags);

#include <mp4v2/realtime.h>

#ifdef __cplusplus
}
#endif

#endif
