#include "cgi/media_files.h"

#include "root_path.h"

#include <algorithm>
#include <cctype>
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

// Opens root, the folder above the media folders; descriptor, or -1 with errno.
static int open_root(const char *root)
{
    char dir[PATH_MAX];
    if (root_path(root, dir, sizeof(dir)) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int root_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) fprintf(stderr, "media.cgi: %s: %s\n", dir, strerror(errno));
    return root_fd;
}

// Opens the media folder under root; descriptor, or -1 with errno (ENOENT for a folder that is refused).
static int open_folder(const char *root, const char *folder)
{
    const char *name = media_folder_of(folder);
    if (!name) {
        errno = ENOENT;
        return -1;
    }
    int root_fd = open_root(root);
    if (root_fd < 0) return -1;
    int fd = openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(root_fd);
    errno = err;
    return fd;
}

static bool entry_is(int dir_fd, const struct dirent *e, unsigned char type, mode_t mode)
{
    if (e->d_name[0] == '.') return false;
    if (e->d_type != DT_UNKNOWN) return e->d_type == type;
    struct stat st;
    return fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == mode;
}

bool media_temporary_name(const char *name)
{
    // "<destination>.XXXXXX.part": the six characters are mkstemps's own (letters and digits).
    const size_t len = strlen(name);
    if (len < 13 || strcmp(name + len - 5, ".part") != 0 || name[len - 12] != '.') return false;
    for (size_t i = len - 11; i < len - 5; i++)
        if (!isalnum((unsigned char)name[i])) return false;
    return true;
}

bool filter_file(int dir_fd, const struct dirent *e)
{
    return !media_temporary_name(e->d_name) && entry_is(dir_fd, e, DT_REG, S_IFREG);
}

bool filter_dir(int dir_fd, const struct dirent *e)
{
    return entry_is(dir_fd, e, DT_DIR, S_IFDIR);
}

// Calls take(name, arg) for every file of folder under root that filter_file keeps, in directory order;
// the count, or -1 when the folder is refused or cannot be opened.
static int folder_scan(const char *root, const char *folder, void (*take)(const char *, void *), void *arg)
{
    int fd = open_folder(root, folder);
    if (fd < 0) return -1;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -1;
    }
    int count = 0;
    while (const struct dirent *e = readdir(dir))
        if (filter_file(dirfd(dir), e)) {
            if (take) take(e->d_name, arg);
            count++;
        }
    closedir(dir);
    return count;
}

int find_file_count(const char *root, const char *folder)
{
    return folder_scan(root, folder, nullptr, nullptr);
}

// The names of a scan, one after another with their NULs in one block (one allocation for many names).
struct name_block {
    std::vector<char> text;
    std::vector<size_t> offsets;
};

static void name_block_take(const char *name, void *arg)
{
    name_block *b = static_cast<name_block *>(arg);
    b->offsets.push_back(b->text.size());
    b->text.insert(b->text.end(), name, name + strlen(name) + 1);
}

int media_folder_page(const char *root, const char *folder, long long start, long long count,
                      std::vector<std::string> *names)
{
    name_block block;
    int total = folder_scan(root, folder, name_block_take, &block);
    names->clear();
    if (total < 0 || start >= total || count <= 0) return total;
    std::vector<const char *> order(block.offsets.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = block.text.data() + block.offsets[i];
    // Only the window is put in order: the names before it are found by selection, not sorted.
    auto first = order.begin() + start;
    auto last = order.begin() + std::min((long long)total, start + count);
    auto before = [](const char *a, const char *b) { return strcmp(a, b) < 0; };
    if (first != order.begin()) std::nth_element(order.begin(), first, order.end(), before);
    std::partial_sort(first, last, order.end(), before);
    names->assign(first, last);
    return total;
}

int media_folder_list(const char *root, const char *folder, std::vector<std::string> *names)
{
    name_block block;
    int total = folder_scan(root, folder, name_block_take, &block);
    names->clear();
    for (size_t offset : block.offsets)
        names->emplace_back(block.text.data() + offset);
    return total;
}

// Removes the regular file name in the open folder; 0, or a negative errno with a diagnostic (-ENOENT also
// for what is no regular file: the lists never show it).
static int remove_file_at(int fd, const char *folder, const char *name)
{
    struct stat st;
    int err = 0;
    const char *fault = nullptr;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = ENOENT, fault = "not a regular file";
    else if (unlinkat(fd, name, 0) != 0)
        err = errno;
    if (err) fprintf(stderr, "media.cgi: remove %s/%s: %s\n", folder, name, fault ? fault : strerror(err));
    return -err;
}

int media_file_remove(const char *root, const char *folder, const char *name)
{
    // Only what the lists show: a hidden or temporary file is never listed, so it is never removed either.
    if (!media_plain_name(name, strlen(name), FILE_NAME_MAX) || name[0] == '.' || media_temporary_name(name))
        return -ENOENT;
    int fd = open_folder(root, folder);
    if (fd < 0) {
        // A folder that is missing or no folder (a file, a link) lists nothing: its files are not there.
        const int err = errno;
        return err == ENOTDIR || err == ELOOP ? -ENOENT : -err;
    }
    int ret = remove_file_at(fd, folder, name);
    close(fd);
    return ret;
}

int media_folder_remove(const char *root, const char *folder)
{
    const char *name = media_folder_of(folder);
    int root_fd = name ? open_root(root) : -1;
    if (root_fd < 0) return -1;
    // Removes a folder only, and only an empty one (a link is no folder: ENOTDIR).
    int ret = unlinkat(root_fd, name, AT_REMOVEDIR);
    if (ret != 0) fprintf(stderr, "media.cgi: remove %s: %s\n", name, strerror(errno));
    close(root_fd);
    return ret;
}
