#include "record/file_index.h"

#include "core/log.h"
#include "root_path.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

// Taken names in a row before giving up (entries that are not media files, such as folders).
static const int CREATE_TRIES = 100;

int file_index_digits(const char *text)
{
    if (!isdigit((unsigned char)*text)) return -1;
    long long index = 0;
    for (const char *c = text; isdigit((unsigned char)*c); c++) {
        index = index * 10 + (*c - '0');
        if (index > FILE_INDEX_MAX) return -1;
    }
    return int(index);
}

static bool regular_file(DIR *dir, const struct dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_REG;
    struct stat st;
    return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int file_index_next(const char *dir_path, file_index_parse parse, const char *prefix)
{
    char full[PATH_MAX];
    if (root_path(dir_path, full, sizeof(full)) < 0) return -1;
    DIR *dir = opendir(full);
    if (!dir) return -1;
    int max = 0;
    while (const struct dirent *entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..") || !regular_file(dir, entry))
            continue;
        max = parse(entry->d_name, prefix, max);
    }
    closedir(dir);
    return max < FILE_INDEX_MAX ? max + 1 : FILE_INDEX_MAX;
}

int file_index_create_next(const char *dir, file_index_parse parse, const char *prefix, file_index_name name,
                           file_index_create create, void *ctx, char *path, size_t size)
{
    int index = file_index_next(dir, parse, prefix);
    if (index < 0 || name(index, path, size) < 0) return -1;
    for (int tries = 0;; tries++) {
        char full[PATH_MAX];
        int ret = root_path(path, full, sizeof(full)) < 0 ? -1 : create(full, ctx);
        if (ret != FILE_INDEX_TAKEN) return ret;
        LOG_WARN("%s exists, taking the next number\n", path);
        if (tries + 1 == CREATE_TRIES || index == FILE_INDEX_MAX || name(++index, path, size) < 0) return -1;
    }
}
