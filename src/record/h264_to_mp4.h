// One-shot converter of raw Annex-B streams on the SD card into MP4 files: every regular file in
// /mnt/record whose name holds ".264" (H.264) or ".265" (H.265) becomes the MP4 file named like it with the
// last four characters replaced by ".mp4", written through the MP4 library. Nothing in the camera program
// starts it.
//
// A source is removed only once its MP4 file is complete on the card: the file is written under a name of
// its own beside the destination ("<destination>.XXXXXX.part", unique), synced, read back (its sample count
// must match what was written), renamed over nothing (a destination that appeared meanwhile is kept) and
// the folder synced. A failed conversion leaves the source as it was and no part file behind. A conversion
// holds a lock on its part file while it runs; before it starts, the part files of its destination that no
// conversion holds (left by one that was killed) are removed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum {
    H264_TO_MP4_MAX_FILES = 32,       // files taken per scan; further scans take the rest
    H264_TO_MP4_BUF_SIZE = 1048576,   // the reading buffer: one NAL unit with its start code must fit
    H264_TO_MP4_READ_BLOCK = 1048576, // the converter reads its source in blocks of this size,
    H264_TO_MP4_FILE_BLOCK = 4096,    // h264_get_nalu and h265_get_nalu in blocks of this size
    H264_TO_MP4_TIME_SCALE = 90000,   // movie and track time scale
    H264_TO_MP4_DURATION = 3000,      // ticks per picture (30 frames a second)
    H264_TO_MP4_PROFILE_LEVEL = 0x7F, // the movie's video profile level: no profile
};

// One file of a scan; type 0 H.264, 1 H.265.
struct h264_to_mp4_entry {
    std::string source, destination;
    int type;
};

// The files of one directory scan, in scan order.
struct h264_to_mp4_table {
    h264_to_mp4_entry entries[H264_TO_MP4_MAX_FILES];
    int count;
};

// Mounts /dev/mmcblk0p1 on /mnt (vfat, synchronous, "iocharset=utf8"; else exfat) unless the card is
// mounted there already (by this program's storage module or by another program, e.g. a running camera:
// that mount is used and kept), then starts h264_to_mp4_thread. 0, or -1 when no mount succeeds, the
// thread cannot start, or a conversion thread is still running.
int h264_to_mp4_init(void);
// Waits for the thread that h264_to_mp4_init started and unmounts the card if, and only if, that call
// mounted it. 0 when every file taken was converted; -1 when no thread was started, -2 when a file was not
// converted (or the record folder could not be read), -3 when the card mounted here could not be unmounted.
int h264_to_mp4_wait(void);
// Converts the files of /mnt/record, in rounds of at most 32, and removes each source whose MP4 file was
// written and verified. Skips a name that is its own destination and a second source of a destination.
void *h264_to_mp4_thread(void *arg);

// 0; -1 no buffer, -2 source not readable, -3 destination not created (also when a file of its name
// exists: that file is never replaced), -4 no track (the track could not be added, or the stream holds no
// SPS), -5 the stream or the written file is bad (a NAL unit larger than the buffer, a read or write
// failure, a verification that does not match, no picture, pictures shown in another order than decoded:
// samples carry no composition offsets, so B-frames that reorder are refused).
int h264_to_mp4(const char *source, const char *destination);
// 0, or -1 for any failure of h264_to_mp4.
int h265_to_mp4(const char *source, const char *destination);

// Read the next NAL unit from the file into buffer (H264_TO_MP4_BUF_SIZE bytes) behind a 4-byte start code
// 00 00 00 01 and answer its length with that code. Units are split at 3- and 4-byte start codes; zero
// bytes before a start code and at the end of the file belong to no unit; the file is left at the next
// start code. -1 at the end of the file; -2 ("find nalu failed: -1") when the file does not continue with
// a start code (the H.265 reader answers -1); -3 for a unit larger than the buffer or a read error.
int h264_get_nalu(FILE *file, uint8_t *buffer);
int h265_get_nalu(FILE *file, uint8_t *buffer);
