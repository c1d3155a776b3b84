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

static const size_t FILE_NAME_MAX = 255;
static const char *const MEDIA_FOLDERS[] = {"101TAVO_IMG", "100TAVO_VID"};

bool media_plain_name(const char *name, size_t len, size_t max)
{
    if (len < 1 || len > max || memchr(name, '/', len) || memchr(name, 0, len)) return false;
    return !(len == 1 && name[0] == '.') && !(len == 2 && name[0] == '.' && name[1] == '.');
}

const char *media_folder_of(const char *text)
{
    for (const char *f : MEDIA_FOLDERS) {
        size_t len = strlen(f);
        if (!strncmp(text, f, len) && (!text[len] || !strcmp(text + len, "/"))) return f;
    }
    return nullptr;
}

// Opens the media folder under root; descriptor or -1.
static int open_folder(const char *root, const char *folder)
{
    const char *name = media_folder_of(folder);
    if (!name) return -1;
    char dir[PATH_MAX];
    if (root_path(root, dir, sizeof(dir)) < 0) return -1;
    int root_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        fprintf(stderr, "media.cgi: %s: %s\n", dir, strerror(errno));
        return -1;
    }
    int fd = openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(root_fd);
    return fd;
}

static bool entry_is(int dir_fd, const struct dirent *e, unsigned char type, mode_t mode)
{
    if (e->d_name[0] == '.') return false;
    if (e->d_type != DT_UNKNOWN) return e->d_type == type;
    struct stat st;
    return fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == mode;
}

bool filter_file(int dir_fd, const struct dirent *e)
{
    return entry_is(dir_fd, e, DT_REG, S_IFREG);
}

bool filter_dir(int dir_fd, const struct dirent *e)
{
    return entry_is(dir_fd, e, DT_DIR, S_IFDIR);
}

int media_folder_list(const char *root, const char *folder, std::vector<std::string> *names)
{
    int fd = open_folder(root, folder);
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

int find_file_count(const char *root, const char *folder)
{
    std::vector<std::string> names;
    return media_folder_list(root, folder, &names);
}

// Removes the regular file name in the open folder; 0, or -1 with a diagnostic.
static int remove_file_at(int fd, const char *folder, const char *name)
{
    struct stat st;
    const char *fault = nullptr;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        fault = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        fault = "not a regular file";
    else if (unlinkat(fd, name, 0) != 0)
        fault = strerror(errno);
    if (fault) fprintf(stderr, "media.cgi: remove %s/%s: %s\n", folder, name, fault);
    return fault ? -1 : 0;
}

int media_file_remove(const char *root, const char *folder, const char *name)
{
    if (!media_plain_name(name, strlen(name), FILE_NAME_MAX)) return -1;
    int fd = open_folder(root, folder);
    if (fd < 0) return -1;
    int ret = remove_file_at(fd, folder, name);
    close(fd);
    return ret;
}

int media_folder_clear(const char *root, const char *folder)
{
    std::vector<std::string> names;
    if (media_folder_list(root, folder, &names) < 0) return -1;
    int fd = open_folder(root, folder);
    if (fd < 0) return -1;
    int failures = 0;
    for (const std::string &name : names)
        if (remove_file_at(fd, folder, name.c_str()) != 0) failures++;
    close(fd);
    return failures ? -1 : int(names.size());
}
