/*
 * Reads and writes the settings byte file and loads its first byte into camera_sdk_state at
 * start-up. Each call opens the file afresh under root_path and closes it before returning.
 */
#include "core/camera_func_info.h"

#include "control/camera_state.h"
#include "core/log.h"
#include "root_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static int open_func_info(int flags)
{
    char path[PATH_MAX];
    // A root_path failure also gives -1, so the error line shows -1 in both cases.
    int fd = root_path(CAMERA_FUNC_INFO_PATH, path, sizeof(path)) < 0 ? -1 : open(path, flags | O_CLOEXEC);
    if (fd < 0) LOG_ERR("open %s err:%d\n", CAMERA_FUNC_INFO_PATH, fd);
    return fd;
}

int file_get_camera_func_info(uint8_t buf[4])
{
    int fd = open_func_info(O_RDONLY);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, 4);
    close(fd);
    if (n <= 0) {
        LOG_ERR("read %s: %s\n", CAMERA_FUNC_INFO_PATH, n == 0 ? "empty file" : strerror(errno));
        return -1;
    }
    LOG_INFO("auto_start_record:%u\n", buf[0]);
    return (int)n;
}

int file_set_camera_func_info(uint8_t value)
{
    int fd = open_func_info(O_RDWR);
    if (fd < 0) return 0;
    // Starts as the complement of value, so it cannot match unless the read-back really returned
    // value.
    uint8_t back = (uint8_t)~value;
    // Write, sync, then read back; the chain stops at the first failure.
    bool ok = pwrite(fd, &value, 1, 0) == 1 && fsync(fd) == 0 && pread(fd, &back, 1, 0) == 1;
    if (!ok) LOG_ERR("write %s: %s\n", CAMERA_FUNC_INFO_PATH, strerror(errno));
    close(fd);
    if (ok && back == value) return 1;
    LOG_ERR("auto_start_record:%u,%u\n", value, back);
    return 0;
}

void camera_func_info_init(void)
{
    // Zeroed so a missing, unreadable or empty file leaves byte 0 at 0 (off).
    uint8_t buf[4] = {0};
    file_get_camera_func_info(buf);
    uint8_t on = buf[0];
    if (on > 1) {
        LOG_WARN("auto_start_record %u in %s is neither 0 nor 1, using 0\n", on, CAMERA_FUNC_INFO_PATH);
        on = 0;
    }
    get_camera_sdk_state()->auto_start_record.store(on, std::memory_order_relaxed);
    printf("auto_start_record:%u\r\n", on);
}
