// The public functions: each checks the handle, runs the file's operation, and turns any failure into a
// log line and the function's failure value.
#include "mp4_api.h"
#include "mp4_file.h"
#include "mp4_log.h"

#include <mp4v2/mp4v2.h>

using namespace mp4v2::impl;

// Creates an MP4File, runs the open or create step on it and hands back the object pointer itself
// as the handle. The caller then owns it until MP4Close deletes it. If anything throws, the error
// is logged, the partly built object is deleted and MP4_INVALID_FILE_HANDLE is returned.
template <class F> static MP4FileHandle Open(const char *function, F operation)
{
    // Starts null so that the delete below does nothing if the allocation itself throws and is
    // caught by the catch-all.
    MP4File *file = nullptr;
    try {
        file = new MP4File();
        operation(*file);
        return file;
    } catch (const Exception &x) {
        // An Exception is logged with its own message, while any other exception only gets the
        // calling function's name.
        log.errorf(x);
    } catch (...) {
        log.errorf("%s: failed", function);
    }
    // Reached only after a failure, so whatever the operation built before throwing is freed here
    // rather than leaked.
    delete file;
    return MP4_INVALID_FILE_HANDLE;
}

extern "C" {

MP4FileHandle MP4Create(const char *fileName, uint32_t flags)
{
    // The lambda captures the arguments by reference, which holds because Open runs it before
    // returning.
    return Open(__FUNCTION__, [&](MP4File &f) { f.Create(fileName, flags); });
}

MP4FileHandle MP4CreateEx(const char *fileName, uint32_t flags, int add_ftyp, int add_iods, char *majorBrand,
                          uint32_t minorVersion, char **compatibleBrands, uint32_t compatibleBrandsCount)
{
    return Open(__FUNCTION__, [&](MP4File &f) {
        // The nullptr fills the provider position that MP4CreateProvider fills with its own
        // provider.
        f.Create(fileName, flags, nullptr, add_ftyp, add_iods, majorBrand, minorVersion, compatibleBrands,
                 compatibleBrandsCount);
    });
}

MP4FileHandle MP4CreateProvider(const char *fileName, uint32_t flags, const MP4FileProvider *fileProvider)
{
    return Open(__FUNCTION__, [&](MP4File &f) { f.Create(fileName, flags, fileProvider); });
}

MP4FileHandle MP4Read(const char *fileName)
{
    return Open(__FUNCTION__, [&](MP4File &f) { f.Read(fileName); });
}

MP4FileHandle MP4ReadProvider(const char *fileName, const MP4FileProvider *fileProvider)
{
    return Open(__FUNCTION__, [&](MP4File &f) { f.Read(fileName, fileProvider); });
}

void MP4Close(MP4FileHandle hFile, uint32_t flags)
{
    // The lambda returns true only to give Call a value type; the result is dropped, so a failing
    // Close is only logged.
    Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.Close(flags);
        return true;
    });
    // Runs whether Close succeeded or threw, so the handle must not be used after MP4Close
    // returns.
    delete static_cast<MP4File *>(hFile);
}

bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetTimeScale(value);
        return true;
    });
}

uint32_t MP4GetTimeScale(MP4FileHandle hFile)
{
    // Call deduces its return type from the failure value, so uint32_t(0) rather than a bare 0
    // keeps T matching the function's return type.
    return Call(__FUNCTION__, hFile, uint32_t(0), [&](MP4File &f) { return f.GetTimeScale(); });
}

uint8_t MP4GetVideoProfileLevel(MP4FileHandle hFile, MP4TrackId)
{
    return Call(__FUNCTION__, hFile, uint8_t(0), [&](MP4File &f) { return f.GetVideoProfileLevel(); });
}

void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value)
{
    Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetVideoProfileLevel(value);
        return true;
    });
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne)
{
    // Gives MP4_INVALID_TRACK_ID both for an invalid handle and for a failed add.
    return Call(__FUNCTION__, hFile, MP4_INVALID_TRACK_ID, [&](MP4File &f) {
        return f.AddH264VideoTrack(timeScale, sampleDuration, width, height, AVCProfileIndication,
                                   profile_compat, AVCLevelIndication, sampleLenFieldSizeMinusOne);
    });
}

void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen)
{
    // Passes the member to call; a failure is only logged, since the function returns nothing.
    AddParameterSet(__FUNCTION__, hFile, &MP4File::AddH264SequenceParameterSet, trackId, pSequence,
                    sequenceLen);
}

void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen)
{
    AddParameterSet(__FUNCTION__, hFile, &MP4File::AddH264PictureParameterSet, trackId, pPict, pictLen);
}

bool MP4GetTrackH264ProfileLevel(MP4FileHandle hFile, MP4TrackId trackId, uint8_t *pProfile, uint8_t *pLevel)
{
    // The output pointers are checked before the handle, so a null one gives false without any log
    // line.
    if (!pProfile || !pLevel) return false;
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.GetTrackH264ProfileLevel(trackId, pProfile, pLevel);
        return true;
    });
}

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t ***pSeqHeaders,
                                   uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                   uint32_t **pPictHeaderSize)
{
    if (!pSeqHeaders || !pSeqHeaderSize || !pPictHeader || !pPictHeaderSize) return false;
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.GetTrackH264SeqPictHeaders(trackId, pSeqHeaders, pSeqHeaderSize, pPictHeader, pPictHeaderSize);
        return true;
    });
}

bool MP4GetTrackH264LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t *pLength)
{
    if (!pLength) return false;
    // *pLength is written only when GetTrackH264LengthSize returns; on a throw it keeps its
    // earlier value.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        *pLength = f.GetTrackH264LengthSize(trackId);
        return true;
    });
}

uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char *type, uint8_t subType)
{
    return Call(__FUNCTION__, hFile, uint32_t(0),
                [&](MP4File &f) { return f.GetNumberOfTracks(type, subType); });
}

MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char *type, uint8_t subType)
{
    return Call(__FUNCTION__, hFile, MP4_INVALID_TRACK_ID,
                [&](MP4File &f) { return f.FindTrackId(index, type, subType); });
}

const char *MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId)
{
    // The cast makes T const char * instead of std::nullptr_t, which the lambda's result could not
    // be returned as.
    return Call(__FUNCTION__, hFile, static_cast<const char *>(nullptr),
                [&](MP4File &f) { return f.GetTrackType(trackId); });
}

const char *MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId)
{
    return Call(__FUNCTION__, hFile, static_cast<const char *>(nullptr),
                [&](MP4File &f) { return f.GetTrackMediaDataName(trackId); });
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId)
{
    return Call(__FUNCTION__, hFile, uint32_t(0), [&](MP4File &f) { return f.GetTrackTimeScale(trackId); });
}

bool MP4SetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId, uint32_t value)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetTrackTimeScale(trackId, value);
        return true;
    });
}

MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle hFile, MP4TrackId trackId)
{
    // MP4_INVALID_DURATION is the failure value here, not zero.
    return Call(__FUNCTION__, hFile, MP4_INVALID_DURATION,
                [&](MP4File &f) { return f.GetTrackFixedSampleDuration(trackId); });
}

uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId)
{
    return Call(__FUNCTION__, hFile, uint16_t(0), [&](MP4File &f) { return f.GetTrackVideoWidth(trackId); });
}

uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId)
{
    return Call(__FUNCTION__, hFile, uint16_t(0), [&](MP4File &f) { return f.GetTrackVideoHeight(trackId); });
}

MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId)
{
    // MP4_INVALID_SAMPLE_ID is what the caller sees for an invalid handle or a failed lookup.
    return Call(__FUNCTION__, hFile, MP4_INVALID_SAMPLE_ID,
                [&](MP4File &f) { return f.GetTrackNumberOfSamples(trackId); });
}

bool MP4GetTrackIntegerProperty(MP4FileHandle hFile, MP4TrackId trackId, const char *propName,
                                uint64_t *retvalue)
{
    if (!retvalue) return false;
    // As with the length query, *retvalue is left untouched unless the property read returns.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        *retvalue = f.GetTrackIntegerProperty(trackId, propName);
        return true;
    });
}

bool MP4SetTrackIntegerProperty(MP4FileHandle hFile, MP4TrackId trackId, const char *propName, int64_t value)
{
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.SetTrackIntegerProperty(trackId, propName, value);
        return true;
    });
}

bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample)
{
    // Returns true once WriteSample returns, and false for an invalid handle or a thrown failure.
    return Call(__FUNCTION__, hFile, false, [&](MP4File &f) {
        f.WriteSample(trackId, pBytes, numBytes, duration, renderingOffset, isSyncSample);
        return true;
    });
}

} // extern "C"
