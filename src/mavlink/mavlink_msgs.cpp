/*
 * Describes each known message as a table of fields in wire order, built from its record with
 * offsetof and sizeof, and gathers the tables into one descriptor list searched by message id.
 * mavlink_msg_find is the lookup the codec uses for CRC_EXTRA and to drop unknown ids.
 * mavlink_pack and mavlink_unpack hand a descriptor to one walker that copies each field's bytes
 * between its record offset and a running payload position. Because that position grows only by
 * field sizes, the record's padding and member order never reach the wire; only the table order
 * does.
 */
#include "mavlink/mavlink_msgs.h"

#include <array>
#include <cstring>

static constexpr size_t kind_size(mavlink_field_kind k)
{
    // MF_U64 is tested first because it lies inside the MF_U32..MF_F32 range of the enum and would
    // otherwise get 4; MF_U8, MF_I8 and MF_CHAR fall through to 1.
    return k == MF_U64 ? 8 : k >= MF_U32 && k <= MF_F32 ? 4 : k == MF_U16 || k == MF_I16 ? 2 : 1;
}

// A field of record type S: the width of an array member follows from its size.
#define MF(S, member, kind)                                                                                  \
    {                                                                                                        \
        kind, uint8_t(sizeof(S::member) / kind_size(kind)), uint16_t(offsetof(S, member))                    \
    }

#define HB mavlink_heartbeat_t
// Base fields run from widest to narrowest: the 4-byte custom_mode plus five 1-byte fields give
// the 9 bytes of HEARTBEAT's len and base_len below.
static const mavlink_field f_heartbeat[] = {MF(HB, custom_mode, MF_U32),  MF(HB, type, MF_U8),
                                            MF(HB, autopilot, MF_U8),     MF(HB, base_mode, MF_U8),
                                            MF(HB, system_status, MF_U8), MF(HB, mavlink_version, MF_U8)};
#define PRR mavlink_param_request_read_t
static const mavlink_field f_param_request_read[] = {
    MF(PRR, param_index, MF_I16), MF(PRR, target_system, MF_U8), MF(PRR, target_component, MF_U8),
    MF(PRR, param_id, MF_CHAR)};
#define PRL mavlink_param_request_list_t
static const mavlink_field f_param_request_list[] = {MF(PRL, target_system, MF_U8),
                                                     MF(PRL, target_component, MF_U8)};
#define PV mavlink_param_value_t
static const mavlink_field f_param_value[] = {MF(PV, param_value, MF_F32), MF(PV, param_count, MF_U16),
                                              MF(PV, param_index, MF_U16), MF(PV, param_id, MF_CHAR),
                                              MF(PV, param_type, MF_U8)};
#define PS mavlink_param_set_t
static const mavlink_field f_param_set[] = {MF(PS, param_value, MF_F32), MF(PS, target_system, MF_U8),
                                            MF(PS, target_component, MF_U8), MF(PS, param_id, MF_CHAR),
                                            MF(PS, param_type, MF_U8)};
#define CI mavlink_command_int_t
static const mavlink_field f_command_int[] = {MF(CI, param1, MF_F32),
                                              MF(CI, param2, MF_F32),
                                              MF(CI, param3, MF_F32),
                                              MF(CI, param4, MF_F32),
                                              MF(CI, x, MF_I32),
                                              MF(CI, y, MF_I32),
                                              MF(CI, z, MF_F32),
                                              MF(CI, command, MF_U16),
                                              MF(CI, target_system, MF_U8),
                                              MF(CI, target_component, MF_U8),
                                              MF(CI, frame, MF_U8),
                                              MF(CI, current, MF_U8),
                                              MF(CI, autocontinue, MF_U8)};
#define CL mavlink_command_long_t
static const mavlink_field f_command_long[] = {
    MF(CL, param1, MF_F32),          MF(CL, param2, MF_F32),     MF(CL, param3, MF_F32),
    MF(CL, param4, MF_F32),          MF(CL, param5, MF_F32),     MF(CL, param6, MF_F32),
    MF(CL, param7, MF_F32),          MF(CL, command, MF_U16),    MF(CL, target_system, MF_U8),
    MF(CL, target_component, MF_U8), MF(CL, confirmation, MF_U8)};
#define CA mavlink_command_ack_t
// Only command and result (2 + 1 = 3 bytes, base_len) are base fields; the rest are extensions in
// their own order, which is why the 4-byte result_param2 follows a 1-byte field: 3 + 1 + 4 + 1 + 1
// = 10 = len.
static const mavlink_field f_command_ack[] = {MF(CA, command, MF_U16),      MF(CA, result, MF_U8),
                                              MF(CA, progress, MF_U8),      MF(CA, result_param2, MF_I32),
                                              MF(CA, target_system, MF_U8), MF(CA, target_component, MF_U8)};
#define CINF mavlink_camera_information_t
static const mavlink_field f_camera_information[] = {MF(CINF, time_boot_ms, MF_U32),
                                                     MF(CINF, firmware_version, MF_U32),
                                                     MF(CINF, focal_length, MF_F32),
                                                     MF(CINF, sensor_size_h, MF_F32),
                                                     MF(CINF, sensor_size_v, MF_F32),
                                                     MF(CINF, flags, MF_U32),
                                                     MF(CINF, resolution_h, MF_U16),
                                                     MF(CINF, resolution_v, MF_U16),
                                                     MF(CINF, cam_definition_version, MF_U16),
                                                     MF(CINF, vendor_name, MF_CHAR),
                                                     MF(CINF, model_name, MF_CHAR),
                                                     MF(CINF, lens_id, MF_U8),
                                                     MF(CINF, cam_definition_uri, MF_CHAR),
                                                     MF(CINF, gimbal_device_id, MF_U8),
                                                     MF(CINF, camera_device_id, MF_U8)};
#define CS mavlink_camera_settings_t
// time_boot_ms and mode_id make the 5-byte base; zoomLevel, focusLevel and camera_device_id follow
// as extensions for 14 bytes in all, while the record's padding after mode_id is skipped through
// offsetof.
static const mavlink_field f_camera_settings[] = {MF(CS, time_boot_ms, MF_U32), MF(CS, mode_id, MF_U8),
                                                  MF(CS, zoomLevel, MF_F32), MF(CS, focusLevel, MF_F32),
                                                  MF(CS, camera_device_id, MF_U8)};
#define SI mavlink_storage_information_t
static const mavlink_field f_storage_information[] = {
    MF(SI, time_boot_ms, MF_U32),  MF(SI, total_capacity, MF_F32),
    MF(SI, used_capacity, MF_F32), MF(SI, available_capacity, MF_F32),
    MF(SI, read_speed, MF_F32),    MF(SI, write_speed, MF_F32),
    MF(SI, storage_id, MF_U8),     MF(SI, storage_count, MF_U8),
    MF(SI, status, MF_U8),         MF(SI, type, MF_U8),
    MF(SI, name, MF_CHAR),         MF(SI, storage_usage, MF_U8)};
#define CCS mavlink_camera_capture_status_t
static const mavlink_field f_camera_capture_status[] = {
    MF(CCS, time_boot_ms, MF_U32),       MF(CCS, image_interval, MF_F32), MF(CCS, recording_time_ms, MF_U32),
    MF(CCS, available_capacity, MF_F32), MF(CCS, image_status, MF_U8),    MF(CCS, video_status, MF_U8),
    MF(CCS, image_count, MF_I32),        MF(CCS, camera_device_id, MF_U8)};
#define CIC mavlink_camera_image_captured_t
// q is float[4], so MF gives count 16 / 4 = 4, and file_url gives 205 one-byte chars; the row sums
// to 8 + 4 + 16 + 16 + 4 + 1 + 1 + 205 = 255.
static const mavlink_field f_camera_image_captured[] = {
    MF(CIC, time_utc, MF_U64), MF(CIC, time_boot_ms, MF_U32),
    MF(CIC, lat, MF_I32),      MF(CIC, lon, MF_I32),
    MF(CIC, alt, MF_I32),      MF(CIC, relative_alt, MF_I32),
    MF(CIC, q, MF_F32),        MF(CIC, image_index, MF_I32),
    MF(CIC, camera_id, MF_U8), MF(CIC, capture_result, MF_I8),
    MF(CIC, file_url, MF_CHAR)};
#define VSI mavlink_video_stream_information_t
static const mavlink_field f_video_stream_information[] = {
    MF(VSI, framerate, MF_F32),    MF(VSI, bitrate, MF_U32),        MF(VSI, flags, MF_U16),
    MF(VSI, resolution_h, MF_U16), MF(VSI, resolution_v, MF_U16),   MF(VSI, rotation, MF_U16),
    MF(VSI, hfov, MF_U16),         MF(VSI, stream_id, MF_U8),       MF(VSI, count, MF_U8),
    MF(VSI, type, MF_U8),          MF(VSI, name, MF_CHAR),          MF(VSI, uri, MF_CHAR),
    MF(VSI, encoding, MF_U8),      MF(VSI, camera_device_id, MF_U8)};
#define VSS mavlink_video_stream_status_t
static const mavlink_field f_video_stream_status[] = {
    MF(VSS, framerate, MF_F32),    MF(VSS, bitrate, MF_U32),      MF(VSS, flags, MF_U16),
    MF(VSS, resolution_h, MF_U16), MF(VSS, resolution_v, MF_U16), MF(VSS, rotation, MF_U16),
    MF(VSS, hfov, MF_U16),         MF(VSS, stream_id, MF_U8),     MF(VSS, camera_device_id, MF_U8)};

// The field count is taken from the table's size, so it follows any edit of the table; the name is
// the id's own spelling.
#define MSG(id, crc, len, base, fields)                                                                      \
    {                                                                                                        \
        MAVLINK_MSG_ID_##id, #id, crc, len, base, fields, uint8_t(sizeof(fields) / sizeof(fields[0]))        \
    }

// Columns after the id are CRC_EXTRA, len and base_len. mavlink_pack returns len but writes only
// the field total, so a new row needs the two equal.
static const std::array<mavlink_msg_desc, 15> g_msgs = {{
    MSG(HEARTBEAT, 50, 9, 9, f_heartbeat),
    MSG(PARAM_REQUEST_READ, 214, 20, 20, f_param_request_read),
    MSG(PARAM_REQUEST_LIST, 159, 2, 2, f_param_request_list),
    MSG(PARAM_VALUE, 220, 25, 25, f_param_value),
    MSG(PARAM_SET, 168, 23, 23, f_param_set),
    MSG(COMMAND_INT, 158, 35, 35, f_command_int),
    MSG(COMMAND_LONG, 152, 33, 33, f_command_long),
    MSG(COMMAND_ACK, 143, 10, 3, f_command_ack),
    MSG(CAMERA_INFORMATION, 92, 237, 235, f_camera_information),
    MSG(CAMERA_SETTINGS, 146, 14, 5, f_camera_settings),
    MSG(STORAGE_INFORMATION, 179, 61, 27, f_storage_information),
    MSG(CAMERA_CAPTURE_STATUS, 12, 23, 18, f_camera_capture_status),
    MSG(CAMERA_IMAGE_CAPTURED, 133, 255, 255, f_camera_image_captured),
    MSG(VIDEO_STREAM_INFORMATION, 109, 215, 213, f_video_stream_information),
    MSG(VIDEO_STREAM_STATUS, 59, 20, 19, f_video_stream_status),
}};

// Linear search over the rows; the pointer is into a static table and stays valid for the
// program's life. Any other id gives nullptr, which the parser turns into a dropped frame and
// finalize into -1.
const mavlink_msg_desc *mavlink_msg_find(uint32_t msgid)
{
    for (const mavlink_msg_desc &d : g_msgs)
        if (d.msgid == msgid) return &d;
    return nullptr;
}

// MAVLink is little-endian, as are the camera and the PC: a field's bytes are copied as they lie.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the codec copies fields in host order");

// Walks the fields in wire order; to_wire picks the direction of each copy.
static void copy_fields(const mavlink_msg_desc *desc, uint8_t *rec, uint8_t *payload, bool to_wire)
{
    // at is the payload position, advanced by each field's size in table order and never by
    // f.offset, so record padding stays out of the payload.
    size_t at = 0;
    for (uint8_t i = 0; i < desc->field_count; i++) {
        const mavlink_field &f = desc->fields[i];
        // Array fields multiply by their element count: q copies 4 × 4 = 16 bytes, param_id 16 ×
        // 1.
        const size_t n = kind_size(f.kind) * f.count;
        if (to_wire)
            memcpy(payload + at, rec + f.offset, n);
        else
            memcpy(rec + f.offset, payload + at, n);
        at += n;
    }
}

int mavlink_pack(const mavlink_msg_desc *desc, const void *record, uint8_t *payload)
{
    // The const is cast away only to share copy_fields; with to_wire true the record is only read.
    copy_fields(desc, static_cast<uint8_t *>(const_cast<void *>(record)), payload, true);
    // The full extended length; finalize trims trailing zero bytes afterwards.
    return desc->len;
}

void mavlink_unpack(const mavlink_msg_desc *desc, const uint8_t *payload, void *record)
{
    // Reads desc->len bytes; a received message's payload is zero-filled to 255, so the extension
    // fields of a short or v1 frame come out as zero.
    copy_fields(desc, static_cast<uint8_t *>(record), const_cast<uint8_t *>(payload), false);
}
