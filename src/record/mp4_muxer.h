// The MP4 muxer of the recordings: writes the H.265 recording stream, one encoded frame at a time, into
// a fragmented MP4 file through libavformat.
//
// A recording survives a power cut or a kill: the file is fragmented (an empty movie header, then
// fragments that begin at every key frame and hold at most half a second of frames) and every fragment is
// forced to the card by a sync thread as soon as it is cut, so a cut file keeps and plays every complete
// fragment and loses less than a second of frames whatever the key-frame interval. The header comes with the
// first key frame, which brings the parameter sets: the track's size is read from its SPS and its decoder
// configuration (hvcC, sample entry hvc1) is built from its VPS, SPS and PPS. Frames before it are dropped.
// There is one muxer in the process, used by the recorder's thread only (the getters may be read from any
// thread).
#pragma once

#include <cstdint>

struct AVFormatContext;

// One pack of an encoded frame: its payload (Annex-B H.265 with start codes), offset already applied.
struct HI_PDT_Pack {
    const uint8_t *data;
    uint32_t size;
};

struct HI_PDT_VideoSize {
    uint16_t width;
    uint16_t height;
};

enum {
    HI_PDT_ERR_EXIST = -2,  // HI_PDT_CreateMp4: the file exists and was left untouched; take another name
    HI_PDT_ERR_ROTATE = -3, // HI_PDT_WriteFrame: the stream restarted (the sequence did not increase, or a
                            // key frame brought other parameter sets); the frame was not written: close
                            // this file and start the next one
};

// Creates the file (it must not exist yet) and makes the output ready; the header follows with the first
// key frame. 1, HI_PDT_ERR_EXIST, or -1 on any other failure (nothing stays open or created).
int HI_PDT_CreateMp4(const char *path);
// Adds the H.265 video stream (time base 1/30, sample entry hvc1) to the output; 1, or -1.
int HI_PDT_Add_Stream(AVFormatContext *ctx);
// Writes one encoded frame (all packs of one encoder stream, in order) as one sample, stamped by its
// encoder sequence number at 30 frames a second. Returns the bytes written, 0 when the frame was dropped
// (no output open, or no key frame with parameter sets yet), HI_PDT_ERR_ROTATE (above), or another
// negative value when the file cannot be written (full card, I/O error, ...): that error stays, every
// later frame of this file gets it too, and the recorder ends the file.
int HI_PDT_WriteFrame(const HI_PDT_Pack *packs, uint32_t count, uint32_t sequence);
// Finishes the file (last fragment and index) and closes it; a file that got no frame is removed. After a
// write error the file is cut back to its whole fragments (removed when there is none), so what stays plays.
// 0, or negative when the end of the file could not be written.
int HI_PDT_CloseMp4(void);
// 1 when the open file has no name left on the card (deleted while it is written: what goes into it from
// then on is lost), else 0.
int HI_PDT_FileRemoved(void);
// What another program did to the open file, looked at once a frame by the recorder: each but
// HI_PDT_FILE_KEPT means that what goes into it from then on would be lost (or spoil it), so the recorder
// closes it and goes on in a new file. The first change seen stays until the file is closed.
enum {
    HI_PDT_FILE_KEPT = 0,     // as the muxer wrote it (a mode changed, read-only too, changes nothing)
    HI_PDT_FILE_REMOVED = 1,  // no name left (deleted, its folder removed)
    HI_PDT_FILE_REPLACED = 2, // another file renamed over it: its name is another file's now
    HI_PDT_FILE_MOVED = 3,    // renamed, or its folder renamed away: it lives on under another name, whole
    HI_PDT_FILE_RESIZED = 4,  // cut (truncated, emptied) or written past its end: nothing more is written
                              // into it; at the close what is left of it is cut back to whole fragments
};
int HI_PDT_FileChanged(void);
// The open file's first write error (an AVERROR, e.g. AVERROR(EFBIG) past the file-size limit), or 0.
int HI_PDT_GetError(void);
// Frames of the open file's whole fragments: what stays of it when its end is cut back after an error.
uint64_t HI_PDT_GetStoredFrames(void);
// 1 for the NAL unit types of key frames (IRAP: BLA, IDR, CRA), else 0.
int HI_PDT_IsKeyNal(int type);
// The current file's picture size from its SPS; 0 x 0 until its first key frame.
HI_PDT_VideoSize HI_PDT_GetVideoSize(void);
// Bytes handed to the current file so far (0 with none open); the recorder starts a new file before a
// FAT32 card's 4 GiB limit.
uint64_t HI_PDT_GetFileBytes(void);
// Asks the MP4 muxer of ctx to move the movie header to the front when the file is finished (for
// non-fragmented output; nothing in the recorder uses it). Returns ctx.
AVFormatContext *HI_PDT_SetFastStart(AVFormatContext *ctx);
