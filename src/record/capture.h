// JPEG photos: one 2560 x 1440 picture through a small pipeline of its own beside the running ones (VPE
// channel 0 port 2 -> DIVP channel 0 -> VENC channel 12 as a JPEG encoder), stored with its EXIF block as
// /mnt/DCIM/101TAVO_IMG/IMG_NNNN.jpg on the SD card (its half of dcim_media_layout). Runs on the photo
// thread, one photo at a time.
//
// File layout: FF D8 FF E1, the APP1 length (EXIF block + 2, big-endian), the EXIF block, the encoder's
// JPEG after its start-of-image marker and JFIF APP0 segment, zero bytes up to a multiple of 512.
#pragma once

#include "chip/mi_venc.h"
#include "core/module_storage.h"

#include <cstddef>
#include <ctime>

#define CAPTURE_PHOTO_DIR STORAGE_PHOTO_DIR "/"

enum {
    CAPTURE_WIDTH = 2560,
    CAPTURE_HEIGHT = 1440,
    CAPTURE_VENC_CHN = 12,
    CAPTURE_DIVP_CHN = 0,
    CAPTURE_VPE_PORT = 2,
    CAPTURE_THROTTLE_MS = 300,
    CAPTURE_FILE_ALIGN = 512,
    CAPTURE_NOTIFY_TAKEN = 0,
    CAPTURE_NOTIFY_NO_SD = 1,
};

// Takes a photo at 2560 x 1440, rotation 0. Ignored (1) when the previous call was less than 300 ms
// earlier on the monotonic clock (every accepted call counts, with or without a card). Without an SD card
// sets notify code 1 and answers -1. Else the result of ST_DoCaptureJPGProc.
int ST_DoCapture4MJPGProc(void);
// Builds the photo pipeline (width x height, rotation 0..3 swaps the VPE port's size for 1 and 3), takes
// one picture, and takes down exactly what was built, in reverse order, also after a failing step. 0; the
// low byte of the first failing call's error word; negative when the picture was not stored.
int ST_DoCaptureJPGProc(MI_U16 width, MI_U16 height, MI_U32 rotation);
// Starts the channel, passes over the first picture, stores the second, stops the channel. 0, the start's
// error word (negative), or -1 when no picture came within about 5 s or it could not be stored.
int ST_CaptureJPGProc(MI_VENC_CHN chn);
// Writes the photo file of an encoder stream (every pack's payload, in order) under the next free number,
// then sets notify code 0. 0, or -1 (logged; no file, no notify) for a JPEG that does not begin with a
// start-of-image marker, a file that cannot be created or written, or short memory.
int capture_SaveJpegFile(const MI_VENC_Stream *stream);
// Creates the photo folder with mode 0755 when missing ("path [%s] is exist ", "path [%s] created success
// ", error "path [%s] created fialed "); 0, or -1. The card mount calls it.
int Capture_GetFilePath(void);
// Writes format with the next free number (given twice) into buffer, cleared over its size first; the
// next number is 1 + the highest among the photo folder's regular files that capture_ParseFileIndex
// takes. 0, or -1 when the folder cannot be read (buffer left as it was).
int capture_GetNextFileName(char *buffer, const char *prefix, const char *format, size_t size);
// The larger of max and the number of a name that begins with prefix and contains ".jpg" anywhere (the
// whole run of digits after the prefix); max for other names.
int capture_ParseFileIndex(const char *name, const char *prefix, int max);
// Creates the day folder "<photo folder>/Y_MM_DD" of a broken-down local time; 0, or -1. Nothing in the
// system calls it.
int capture_GetFileName(const struct tm *local);
// Writes every pack's payload into the date-named file "<photo folder>/Y_MM_DD-hh_mm_ss.jpg" (local time),
// then sets notify code 0; without the photo folder (no card) sets notify code 1. 0, or -1. Nothing in the
// system calls it.
int ST_SaveStreamToFile(const MI_VENC_Stream *stream);
