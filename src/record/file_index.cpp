#include "record/file_index.h"

#include "core/log.h"
#include "root_path.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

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

// Calls take(number) for each file of the folder that parse names (0 for a name that is not one).
template <class Take>
static int scan(const char *dir_path, file_index_parse parse, const char *prefix, Take take)
{
    char full[PATH_MAX];
    if (root_path(dir_path, full, sizeof(full)) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    DIR *dir = opendir(full);
    if (!dir) return -1;
    while (const struct dirent *entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..") || !regular_file(dir, entry))
            continue;
        take(parse(entry->d_name, prefix, 0));
    }
    closedir(dir);
    return 0;
}

int file_index_next(const char *dir_path, file_index_parse parse, const char *prefix)
{
    int max = 0;
    if (scan(dir_path, parse, prefix, [&](int n) { max = n > max ? n : max; }) < 0) return -1;
    return max < FILE_INDEX_MAX ? max + 1 : FILE_INDEX_MAX;
}

// The lowest number from 1 on that no file of the folder has, for a folder whose highest number is the
// last there is; -1 when the folder cannot be read.
static int lowest_free(const char *dir_path, file_index_parse parse, const char *prefix)
{
    std::vector<int> taken;
    if (scan(dir_path, parse, prefix, [&](int n) {
            if (n > 0) taken.push_back(n);
        }) < 0)
        return -1;
    std::sort(taken.begin(), taken.end());
    int gap = 1;
    for (int n : taken)
        if (n == gap)
            gap++;
        else if (n > gap)
            break;
    return gap;
}

int file_index_create_next(const char *dir, file_index_parse parse, const char *prefix, file_index_name name,
                           file_index_create create, void *ctx, char *path, size_t size)
{
    path[0] = '\0';
    int index = file_index_next(dir, parse, prefix);
    if (index < 0) return -1;
    bool wrapped = false;
    for (int tries = 0;; tries++) {
        if (name(index, path, size) < 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        char full[PATH_MAX];
        errno = ENAMETOOLONG;
        int ret = root_path(path, full, sizeof(full)) < 0 ? -1 : create(full, ctx);
        if (ret != FILE_INDEX_TAKEN) return ret;
        LOG_WARN("%s exists, taking the next number\n", path);
        if (tries + 1 == CREATE_TRIES) {
            errno = EEXIST;
            return -1;
        }
        if (index < FILE_INDEX_MAX) {
            index++;
        } else if (!wrapped) {
            // The last number is taken: the gaps below it are free, so the card never runs out of names.
            wrapped = true;
            index = lowest_free(dir, parse, prefix);
            if (index < 0) return -1;
            if (index > FILE_INDEX_MAX) {
                errno = EEXIST;
                return -1;
            }
        } else {
            errno = EEXIST;
            return -1;
        }
    }
}
