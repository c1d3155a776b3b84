/*
 * Builds the photo's EXIF block with libexif. capture_BuildExif creates big-endian EXIF data and
 * adds GPS entries when the gimbal has a record, then the camera name strings, the local capture
 * time, the exposure state of ISP channel 0 and a table of fixed entries; last, it serialises
 * everything into a buffer for the caller. Each entry comes from capture_NewExifEntry, which gives
 * it a zeroed data block and puts it in its IFD. The typed makers then set the format, the count
 * and the value in the data's byte order. When one entry cannot be made, it is left out and the
 * build goes on.
 */
#include "record/capture_exif.h"

#include "chip/mi_isp.h"
#include "clock.h"
#include "control/camera_action.h"
#include "control/photo_request.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libexif/exif-utils.h>

// RATIONAL_SIZE is the byte size of one rational (two 32-bit words) and steps through a
// three-value entry. DMS_SECONDS_SCALE keeps seconds to 1/10000.
enum { RATIONAL_SIZE = 8, DMS_SECONDS_SCALE = 10000, ALTITUDE_SCALE = 1000, MICROSECONDS = 1000000 };

ExifEntry *capture_NewExifEntry(ExifData *exif, ExifIfd ifd, ExifTag tag, unsigned size)
{
    // A new allocator per entry: the entry and its data come from it, so unreffing the entry on
    // failure frees both.
    ExifMem *mem = exif_mem_new_default();
    if (!mem) return nullptr;
    ExifEntry *entry = exif_entry_new_mem(mem);
    void *data = entry ? exif_mem_alloc(mem, size) : nullptr;
    if (!data) {
        if (entry) exif_entry_unref(entry);
        exif_mem_unref(mem);
        LOG_ERR("no memory for EXIF tag 0x%04x\n", tag);
        return nullptr;
    }
    memset(data, 0, size);
    entry->data = static_cast<unsigned char *>(data);
    entry->size = size;
    entry->tag = tag;
    entry->components = size;
    entry->format = EXIF_FORMAT_UNDEFINED;
    exif_content_add_entry(exif->ifd[ifd], entry);
    // The IFD holds the entry now; the entry holds its allocator.
    exif_mem_unref(mem);
    exif_entry_unref(entry);
    // The returned pointer points into the IFD, which now holds the only reference.
    return entry;
}

// A new entry of count values of the format.
static ExifEntry *new_typed(ExifData *exif, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned count)
{
    // The size is the format size times the count, for example 8 bytes × 3 = 24 for a DMS triple.
    // The UNDEFINED format and byte count set by capture_NewExifEntry are then replaced.
    ExifEntry *entry = capture_NewExifEntry(exif, ifd, tag, exif_format_get_size(format) * count);
    if (!entry) return nullptr;
    entry->format = format;
    entry->components = count;
    return entry;
}

ExifEntry *capture_SetExifAscii(ExifData *exif, ExifIfd ifd, ExifTag tag, const char *text, unsigned length)
{
    ExifEntry *entry = new_typed(exif, ifd, tag, EXIF_FORMAT_ASCII, length);
    if (entry) memcpy(entry->data, text, length);
    return entry;
}

ExifEntry *capture_SetExifShort(ExifData *exif, ExifIfd ifd, ExifTag tag, uint16_t value)
{
    ExifEntry *entry = new_typed(exif, ifd, tag, EXIF_FORMAT_SHORT, 1);
    if (entry) exif_set_short(entry->data, exif_data_get_byte_order(exif), value);
    return entry;
}

ExifEntry *capture_SetExifRational(ExifData *exif, ExifIfd ifd, ExifTag tag, uint32_t numerator,
                                   uint32_t denominator)
{
    ExifEntry *entry = new_typed(exif, ifd, tag, EXIF_FORMAT_RATIONAL, 1);
    if (entry) exif_set_rational(entry->data, exif_data_get_byte_order(exif), {numerator, denominator});
    return entry;
}

ExifEntry *capture_SetExifSRational(ExifData *exif, ExifIfd ifd, ExifTag tag, int32_t numerator,
                                    int32_t denominator)
{
    ExifEntry *entry = new_typed(exif, ifd, tag, EXIF_FORMAT_SRATIONAL, 1);
    if (entry) exif_set_srational(entry->data, exif_data_get_byte_order(exif), {numerator, denominator});
    return entry;
}

uint8_t capture_GpsAltitude(int32_t altitude_mm, uint64_t *absolute_mm)
{
    // Widened first so that negating INT32_MIN gives 2147483648 instead of overflowing.
    int64_t wide = altitude_mm;
    *absolute_mm = uint64_t(wide < 0 ? -wide : wide);
    return altitude_mm >= 0 ? 1 : 255;
}

uint8_t capture_GpsToDms(int32_t coordinate, uint32_t *degrees, uint32_t *minutes, double *seconds)
{
    // Example: 473977500 gives 47.39775 degrees, so degrees 47 and fraction 0.39775. That is
    // 23.865 minutes, so minutes 23 and seconds 0.865 × 60 = 51.9. The parts come from the
    // magnitude and the flag from the sign.
    double x = coordinate / 10000000.0;
    double a = std::fabs(x);
    *degrees = uint32_t(a);
    double f = a - *degrees;
    *minutes = uint32_t(f * 60);
    *seconds = (f * 60 - *minutes) * 60;
    return x >= 0 ? 1 : 255;
}

static void add_coordinate(ExifData *exif, ExifTag ref_tag, ExifTag tag, int32_t coordinate, const char *refs)
{
    uint32_t degrees, minutes;
    double seconds;
    uint8_t flag = capture_GpsToDms(coordinate, &degrees, &minutes, &seconds);
    // refs holds the letter for flag 1 (0 or more) first and for 255 second. The reference is one
    // letter plus its terminating zero, so 2 bytes.
    const char ref[2] = {flag == 1 ? refs[0] : refs[1], '\0'};
    capture_SetExifAscii(exif, EXIF_IFD_GPS, ref_tag, ref, sizeof(ref));
    ExifEntry *entry = new_typed(exif, EXIF_IFD_GPS, tag, EXIF_FORMAT_RATIONAL, 3);
    if (!entry) return;
    const ExifByteOrder order = exif_data_get_byte_order(exif);
    exif_set_rational(entry->data, order, {degrees, 1});
    exif_set_rational(entry->data + RATIONAL_SIZE, order, {minutes, 1});
    // Seconds are truncated to 1/10000, for example 51.9 s becomes 519000/10000.
    exif_set_rational(entry->data + 2 * RATIONAL_SIZE, order,
                      {uint32_t(seconds * DMS_SECONDS_SCALE), DMS_SECONDS_SCALE});
}

void capture_AddGpsIfd(ExifData *exif, int32_t latitude, int32_t longitude, int32_t altitude_mm)
{
    uint64_t absolute;
    uint8_t flag = capture_GpsAltitude(altitude_mm, &absolute);
    ExifEntry *ref = new_typed(exif, EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_ALTITUDE_REF), EXIF_FORMAT_BYTE, 1);
    // A negative altitude (flag 255) is written as reference byte 1, any other as 0.
    if (ref) ref->data[0] = flag == 255 ? 1 : 0;
    // Millimetres fit 32 bits as a numerator (at most 2^31).
    capture_SetExifRational(exif, EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_ALTITUDE), uint32_t(absolute),
                            ALTITUDE_SCALE);
    add_coordinate(exif, ExifTag(EXIF_TAG_GPS_LATITUDE_REF), ExifTag(EXIF_TAG_GPS_LATITUDE), latitude, "NS");
    add_coordinate(exif, ExifTag(EXIF_TAG_GPS_LONGITUDE_REF), ExifTag(EXIF_TAG_GPS_LONGITUDE), longitude,
                   "EW");
}

int capture_GetVersionString(uint32_t version, char *out, unsigned size)
{
    char hex[16];
    // Example 0x6E000309 gives "6e000309". Characters 2–3 "00" give major 0, 4–5 "03" give minor
    // 3, and everything from 6 on, "09", gives patch 9. Fewer than 7 hex digits leave no patch
    // digit, so the result is -1.
    snprintf(hex, sizeof(hex), "%lx", (unsigned long)version);
    if (strlen(hex) < 7) return -1;
    char part[3] = {hex[2], hex[3], '\0'};
    long major = strtol(part, nullptr, 16);
    part[0] = hex[4];
    part[1] = hex[5];
    long minor = strtol(part, nullptr, 16);
    long patch = strtol(hex + 6, nullptr, 16);
    int n = snprintf(out, size, "%ld.%ld.%ld", major, minor, patch);
    // snprintf returns the untruncated length, so a result of size or more means the text did not
    // fit.
    return n > 0 && unsigned(n) < size ? n : -1;
}

// The words of the exposure record that go into the block.
static void add_exposure(ExifData *exif)
{
    MI_ISP_AE_ExpoInfo info;
    memset(&info, 0, sizeof(info));
    if (MI_ISP_AE_QueryExposureInfo(0, &info) != MI_SUCCESS) {
        LOG_ERR("exposure query failed, zero values written\n");
        // Zeroed again because a failed query may have filled part of the record; every exposure
        // entry then reads 0.
        memset(&info, 0, sizeof(info));
    }
    // The aperture comes in thousandths and the shutter time in microseconds, so they become the
    // denominators.
    capture_SetExifRational(exif, EXIF_IFD_EXIF, EXIF_TAG_APERTURE_VALUE, info.u32ApertureX1000, 1000);
    capture_SetExifRational(exif, EXIF_IFD_EXIF, EXIF_TAG_MAX_APERTURE_VALUE, 250, 100);
    capture_SetExifRational(exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, info.u32ShutterUs, MICROSECONDS);
    // Both gains are ×1024, so shifting the product by 20 gives the whole overall gain, which is
    // then ×100. Example: 2048 and 1536 give 3145728 >> 20 = 3, so 300.
    uint16_t iso = uint16_t(uint16_t((info.u32SensorGainX1024 * info.u32IspGainX1024) >> 20) * 100);
    capture_SetExifShort(exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, iso);

    MI_ISP_AE_EvComp ev = {0, 0};
    if (MI_ISP_AE_GetEVComp(0, &ev) != MI_SUCCESS) LOG_ERR("EV compensation query failed, 0 written\n");
    // A rational never has a zero denominator: an unknown compensation reads 0.
    if (ev.u32Denominator == 0 || ev.u32Denominator > INT32_MAX) ev = {0, 1};
    // The check above keeps the denominator within int32, so this cast never turns it negative.
    capture_SetExifSRational(exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_BIAS_VALUE, ev.s32Numerator,
                             int32_t(ev.u32Denominator));
}

// The fixed entries of the EXIF IFD after the exposure, in their order: SHORT (denominator 0) or RATIONAL.
static const struct {
    ExifTag tag;
    uint16_t value;
    // A denominator of 0 selects SHORT. Any other makes the rational value/denominator, for
    // example focal length 470/10.
    uint16_t denominator;
} g_exif_fixed[] = {
    {EXIF_TAG_FOCAL_LENGTH, 470, 10},
    {EXIF_TAG_METERING_MODE, 1, 0},
    {EXIF_TAG_SUBJECT_DISTANCE, 0, 1000},
    {EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, 94, 0},
    {EXIF_TAG_CONTRAST, 0, 0},
    {EXIF_TAG_LIGHT_SOURCE, 1, 0},
    {EXIF_TAG_EXPOSURE_PROGRAM, 2, 0},
    {EXIF_TAG_SATURATION, 0, 0},
    {EXIF_TAG_SHARPNESS, 0, 0},
    {EXIF_TAG_WHITE_BALANCE, 0, 0},
    {EXIF_TAG_DIGITAL_ZOOM_RATIO, 10, 10},
};

int capture_BuildExif(unsigned char **block, unsigned int *length)
{
    *block = nullptr;
    *length = 0;
    ExifData *exif = exif_data_new();
    if (!exif) {
        LOG_ERR("no memory for EXIF data\n");
        return -1;
    }
    // Set before any entry, because every maker reads the byte order when it writes multi-byte
    // values.
    exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_MOTOROLA);

    // Without a record since start the position is unknown: no GPS entries rather than 0 N, 0 E.
    gimbal_gps_info_t gps;
    if (gimbal_gps_info_copy(&gps) == 1) capture_AddGpsIfd(exif, gps.latitude, gps.longitude, gps.altitude);

    // ASCII lengths include the terminating zero: "TAVOMERO" has 8 characters, so 9.
    capture_SetExifAscii(exif, EXIF_IFD_0, EXIF_TAG_MAKE, "TAVOMERO", 9);
    capture_SetExifAscii(exif, EXIF_IFD_0, EXIF_TAG_MODEL, "PK47", 5);
    char version[32];
    int n = capture_GetVersionString(CAMERA_FW_VERSION, version, sizeof(version));
    // n excludes the terminating zero, hence the +1. Without a version string there is no Software
    // entry.
    if (n > 0) capture_SetExifAscii(exif, EXIF_IFD_0, EXIF_TAG_SOFTWARE, version, unsigned(n) + 1);
    capture_SetExifAscii(exif, EXIF_IFD_0, EXIF_TAG_ARTIST, "TAVO", 5);

    struct timeval now = {};
    clock_gettimeofday(&now);
    time_t seconds = now.tv_sec;
    struct tm local = {};
    char when[20] = {};
    localtime_r(&seconds, &local);
    // "YYYY:MM:DD HH:MM:SS" is 19 characters plus the zero, exactly the 20 bytes of when, all of
    // which go into the entry.
    strftime(when, sizeof(when), "%Y:%m:%d %H:%M:%S", &local);
    capture_SetExifAscii(exif, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, when, sizeof(when));

    capture_SetExifShort(exif, EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, 2);
    capture_SetExifShort(exif, EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE, 1);
    add_exposure(exif);
    for (const auto &fixed : g_exif_fixed) {
        if (fixed.denominator)
            capture_SetExifRational(exif, EXIF_IFD_EXIF, fixed.tag, fixed.value, fixed.denominator);
        else
            capture_SetExifShort(exif, EXIF_IFD_EXIF, fixed.tag, fixed.value);
    }
    // The EXIF version is four bytes with no terminating zero, so it is an UNDEFINED entry rather
    // than ASCII.
    ExifEntry *version_entry = capture_NewExifEntry(exif, EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, 4);
    if (version_entry) memcpy(version_entry->data, "0230", 4);

    // The serialised block is allocated here and outlives the EXIF data unreffed below.
    exif_data_save_data(exif, block, length);
    exif_data_unref(exif);
    // A null block and an empty one both count as failure; free on null does nothing.
    if (!*block || !*length) {
        LOG_ERR("EXIF block not saved\n");
        free(*block);
        *block = nullptr;
        return -1;
    }
    return 0;
}
