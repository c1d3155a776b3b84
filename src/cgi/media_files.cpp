#include "cgi/media_files.h"

#include "root_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

static const char MEDIA_ROOT[] = "/mnt/DCIM";
static const size_t FOLDER_MAX = 64;
static const size_t FILE_NAME_MAX = 255;

bool media_plain_name(const char *name, size_t len, size_t max)
{
    if (len < 1 || len > max || memchr(name, '/', len) || memchr(name, 0, len)) return false;
    return !(len == 1 && name[0] == '.') && !(len == 2 && name[0] == '.' && name[1] == '.');
}

static bool folder_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Opens the plain folder name[0..len) under /mnt/DCIM; descriptor or -1.
static int open_folder(const char *name, size_t len)
{
    if (!media_plain_name(name, len, FOLDER_MAX)) return -1;
    char root[PATH_MAX];
    if (root_path(MEDIA_ROOT, root, sizeof(root)) < 0) return -1;
    int dcim = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dcim < 0) {
        fprintf(stderr, "media.cgi: %s: %s\n", root, strerror(errno));
        return -1;
    }
    std::string folder(name, len);
    int fd = openat(dcim, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dcim);
    return fd;
}

// filter_file: regular files whose names do not begin with '.'; symbolic links are not regular files.
static bool filter_file(int dir_fd, const struct dirent *e)
{
    if (e->d_name[0] == '.') return false;
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_REG;
    struct stat st;
    return fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int media_folder_list(const char *folder, std::vector<std::string> *names)
{
    size_t len = strlen(folder);
    if (len > 0 && folder[len - 1] == '/') len--;
    for (size_t i = 0; i < len; i++)
        if (!folder_char(folder[i])) return -1;
    int fd = open_folder(folder, len);
    if (fd < 0) return -1;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -1;
    }
    names->clear();
    while (const struct dirent *e = readdir(dir))
        if (filter_file(dirfd(dir), e)) names->push_back(e->d_name);
    closedir(dir);
    std::sort(names->begin(), names->end());
    return int(names->size());
}

int media_file_remove(const char *folder, const char *name)
{
    if (!media_plain_name(name, strlen(name), FILE_NAME_MAX)) return -1;
    int fd = open_folder(folder, strlen(folder));
    if (fd < 0) return -1;
    struct stat st;
    const char *fault = nullptr;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        fault = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        fault = "not a regular file";
    else if (unlinkat(fd, name, 0) != 0)
        fault = strerror(errno);
    close(fd);
    if (fault) fprintf(stderr, "media.cgi: remove %s/%s: %s\n", folder, name, fault);
    return fault ? -1 : 0;
}
