// The EXIF block of photos, built with libexif in Motorola byte order: fixed camera constants, the clock,
// the auto-exposure state of ISP channel 0 and the last GPS record from the gimbal board.
#pragma once

#include <cstdint>
#include <libexif/exif-data.h>

// IFD numbers of the entries.
enum { CAPTURE_IFD_0 = EXIF_IFD_0, CAPTURE_IFD_EXIF = EXIF_IFD_EXIF, CAPTURE_IFD_GPS = EXIF_IFD_GPS };

// Entry makers: each entry gets a fresh data block of its own size and is added to the IFD; multi-byte
// values are stored in the data's byte order. None (nullptr) when memory is short.
// A zeroed UNDEFINED entry of size bytes (components = size).
ExifEntry *capture_NewExifEntry(ExifData *exif, ExifIfd ifd, ExifTag tag, unsigned size);
// ASCII of length bytes copied from text (the length includes the terminating zero).
ExifEntry *capture_SetExifAscii(ExifData *exif, ExifIfd ifd, ExifTag tag, const char *text, unsigned length);
ExifEntry *capture_SetExifShort(ExifData *exif, ExifIfd ifd, ExifTag tag, uint16_t value);
ExifEntry *capture_SetExifRational(ExifData *exif, ExifIfd ifd, ExifTag tag, uint32_t numerator,
                                   uint32_t denominator);
ExifEntry *capture_SetExifSRational(ExifData *exif, ExifIfd ifd, ExifTag tag, int32_t numerator,
                                    int32_t denominator);

// Altitude in millimetres: its sign flag (1 for 0 or more, 255 below 0) and its absolute value (64-bit, so
// the lowest altitude has one too).
uint8_t capture_GpsAltitude(int32_t altitude_mm, uint64_t *absolute_mm);
// A coordinate in 1e-7 degree as degrees, minutes and seconds; the sign flag as above.
uint8_t capture_GpsToDms(int32_t coordinate, uint32_t *degrees, uint32_t *minutes, double *seconds);

// The GPS entries (altitude reference and altitude, latitude and longitude with their references) from a
// record's latitude, longitude (1e-7 degree) and altitude (mm).
void capture_AddGpsIfd(ExifData *exif, int32_t latitude, int32_t longitude, int32_t altitude_mm);

// "major.minor.patch" of the firmware version word (0x6E000309: "0.3.9") into out; its length, or -1.
int capture_GetVersionString(uint32_t version, char *out, unsigned size);

// Builds the photo's EXIF data and serialises it ("Exif", two zero bytes, the TIFF structure) into a new
// buffer that the caller frees with free(). 0, or -1 when memory is short.
int capture_BuildExif(unsigned char **block, unsigned int *length);
