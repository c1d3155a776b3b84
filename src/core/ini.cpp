/*
 * Reads and rewrites INI settings files line by line. Each line keeps its own line end. Readers
 * open the resolved path, skip a leading byte-order mark, and walk the lines with a section_scan
 * that switches at each header; key_match finds the value lines. Writers go through ini_replace,
 * which checks every value first. It then copies the file to "<path>.tmp" with the matching value
 * lines rewritten by copy_with_values, syncs the copy, renames it over the file and syncs the
 * folder. Only that copy-and-rename takes the process-wide mutex, because every writer of a path
 * uses the same temporary name.
 */
#include "core/ini.h"

#include "core/log.h"
#include "root_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// INI_PATH_MAX bounds a resolved path. INI_SECTION_MAX bounds a section name checked by
// section_ok. INI_UINT_TEXT sizes the buffer the number readers read into, so a value of 128
// characters or more fails ini_read_string and the number reader returns its default.
enum { INI_PATH_MAX = 512, INI_SECTION_MAX = 29, INI_UINT_TEXT = 128 };

// One writer at a time: all writers share a file's ".tmp" copy.
static std::mutex g_ini_mutex;

namespace
{

// One line of the file: the text without its line end, and the line end as it was ("", "\n" or "\r\n").
struct ini_line {
    // getline allocates and grows this buffer, keeping cap in step, and the destructor frees it.
    // One ini_line is therefore reused for every read of a file.
    char *text = nullptr;
    size_t cap = 0;
    size_t len = 0;
    const char *end = "";
    ~ini_line() { free(text); }
};

bool read_line(FILE *f, ini_line *line)
{
    // Returns false both at end of file and on a read error; callers tell the two apart with
    // ferror. The code strips "\n" and then one "\r" before it, so a lone "\r" inside a line stays
    // in text. Example: "IP = 1\r\n" gives text "IP = 1", len 6, end "\r\n". A last line with no
    // line end gives end "".
    ssize_t n = getline(&line->text, &line->cap, f);
    if (n < 0) return false;
    line->len = (size_t)n;
    line->end = "";
    if (line->len > 0 && line->text[line->len - 1] == '\n') {
        line->text[--line->len] = '\0';
        line->end = "\n";
        if (line->len > 0 && line->text[line->len - 1] == '\r') {
            line->text[--line->len] = '\0';
            line->end = "\r\n";
        }
    }
    return true;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_comment(const char *text)
{
    // A comment starts at column 0 only, so an indented "#" is not a comment. For the text "/",
    // text[1] is the closing NUL, so the read stays inside the string.
    return text[0] == '#' || (text[0] == '/' && text[1] == '/');
}

// Tracks whether the lines read so far are inside the wanted section.
struct section_scan {
    const char *section;
    bool inside = false;

    // Feeds a line; returns true when it is a header line (which is never a value line).
    bool header(const char *text)
    {
        if (text[0] != '[') return false;
        size_t n = strlen(section);
        // text[1 + n] is read only when the first n characters matched, so it lies within the
        // text. Example: "[NET_CONFIG]" against section NET_CONFIG matches 10 characters, and
        // text[11] is "]". Any line starting with "[" ends the section, even a broken header, and
        // anything after "]" is ignored.
        inside = strncmp(text + 1, section, n) == 0 && text[1 + n] == ']';
        return true;
    }
};

// When text is a value line of key, the offset just behind its "=", else 0.
size_t key_match(const char *text, const char *key)
{
    // The key must match at column 0 and be followed by blanks or "=". With key "IP", the line
    // "IPX = 1" fails, and "IP  = 1.2" returns 5 (two characters, two blanks, then the offset
    // after "="). A match is never 0, because it includes the "=".
    size_t n = strlen(key);
    if (strncmp(text, key, n) != 0) return 0;
    while (is_blank(text[n]))
        n++;
    return text[n] == '=' ? n + 1 : 0;
}

bool resolve(const char *path, char *out)
{
    // root_path places the fixed system path under the root folder in an INI_PATH_MAX buffer; a
    // negative result is treated as too long.
    if (root_path(path, out, INI_PATH_MAX) < 0) {
        LOG_ERR("path too long: %s\n", path);
        return false;
    }
    return true;
}

bool section_ok(const char *section)
{
    // Rejects a long section name before any file is opened, for readers and writers alike.
    if (strlen(section) > INI_SECTION_MAX) {
        LOG_ERR("section name too long: %s\n", section);
        return false;
    }
    return true;
}

bool has_control_char(const char *text)
{
    // Refuses bytes below 0x20 and 0x7F. A "\n" in a value would split the written line in two,
    // and a "\r" would change its line end. Bytes of 0x80 and above, as in UTF-8 text, pass.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// Writes all of data; false on any error.
bool put(FILE *f, const char *data, size_t len)
{
    // A short count covers both a stream error and a full disk.
    return fwrite(data, 1, len, f) == len;
}

bool put_line(FILE *f, const ini_line &line)
{
    // Untouched lines go back with their own line end, so "\n", "\r\n" or none is kept exactly.
    return put(f, line.text, line.len) && put(f, line.end, strlen(line.end));
}

bool sync_dir_of(const char *path)
{
    // Syncing the folder makes the rename itself last. Examples: "a/b.ini" gives "a", "/b.ini"
    // gives "/", and "b.ini" gives ".". ini_replace does not check the result, since the rename
    // has already happened by then.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// A UTF-8 byte-order mark, as Windows editors put in front of a text file.
const char UTF8_BOM[] = "\xEF\xBB\xBF";
// The length of the mark without the string's closing NUL.
enum { UTF8_BOM_LEN = 3 };

// Reads past a byte-order mark at the start of the file; true when there was one.
bool skip_bom(FILE *f)
{
    char head[UTF8_BOM_LEN];
    if (fread(head, 1, sizeof(head), f) == sizeof(head) && memcmp(head, UTF8_BOM, UTF8_BOM_LEN) == 0)
        return true;
    // Rewinds on a short read or a mismatch, so a file shorter than three bytes, or one without
    // the mark, is read from its start.
    rewind(f);
    return false;
}

// Copies src to tmp, rewriting the first value line of each key in its section (the byte-order mark
// kept). found[i] tells whether values[i] was there.
bool copy_with_values(FILE *src, FILE *tmp, const ini_value *values, size_t count, std::vector<bool> &found)
{
    // The mark goes into the copy only when the source had one, so the copy starts as the file
    // did.
    if (skip_bom(src) && !put(tmp, UTF8_BOM, UTF8_BOM_LEN)) return false;
    ini_line line;
    std::vector<section_scan> scans;
    for (size_t i = 0; i < count; i++) {
        // Each value gets its own scan because values may name different sections. Every scan must
        // see every header.
        scans.push_back(section_scan{values[i].section});
    }
    while (read_line(src, &line)) {
        size_t eq = 0, hit = 0;
        const bool comment = is_comment(line.text);
        for (size_t i = 0; i < count; i++) {
            // header() comes first in the condition, so every scan is fed every line, even after
            // another value matched it. A nonzero eq keeps later values from claiming the same
            // line. If two entries name one key, the first takes the first line; the second can
            // take only a later duplicate line, or else it counts as missing.
            if (scans[i].header(line.text) || !scans[i].inside || comment || found[i] || eq) continue;
            eq = key_match(line.text, values[i].key);
            hit = i;
        }
        if (eq) {
            found[hit] = true;
            const char *value = values[hit].value;
            const char *end = line.end[0] ? line.end : "\n";
            if (!put(tmp, line.text, eq) || !put(tmp, " ", 1) || !put(tmp, value, strlen(value)) ||
                !put(tmp, end, strlen(end)))
                return false;
        } else if (!put_line(tmp, line)) {
            return false;
        }
    }
    // read_line returns false on both end of file and error, so a read error shows only here.
    return !ferror(src);
}

// WRITE_KEY_MISSING is kept apart so that ini_write_string can count it as success while
// ini_write_values counts it as failure.
enum write_result { WRITE_DONE, WRITE_KEY_MISSING, WRITE_FAILED };

// Checks every value, then copies the file with all of them replaced and renames the copy over it: one
// replace for the whole change, or nothing when a key is missing or anything fails.
write_result ini_replace(const ini_value *values, size_t count, const char *path)
{
    // real holds at most 511 characters, so adding ".tmp" and the NUL needs 516 bytes, which is
    // exactly INI_PATH_MAX + 4.
    char real[INI_PATH_MAX], tmp_path[INI_PATH_MAX + 4];
    if (!resolve(path, real)) return WRITE_FAILED;
    for (size_t i = 0; i < count; i++) {
        const ini_value &v = values[i];
        if (!section_ok(v.section)) return WRITE_FAILED;
        if (has_control_char(v.value)) {
            LOG_ERR("[%s] %s in %s: refused a value with control characters\n", v.section, v.key, path);
            return WRITE_FAILED;
        }
        // Example: key "IP" with a value of 1018 characters gives 2 + 1018 + 3 = 1023 and passes;
        // a value of 1019 characters is refused.
        if (strlen(v.key) + strlen(v.value) + 3 > INI_LINE_MAX) { // key, "= ", value, "\n"
            LOG_ERR("[%s] %s in %s: value too long (%zu)\n", v.section, v.key, path, strlen(v.value));
            return WRITE_FAILED;
        }
    }
    snprintf(tmp_path, sizeof(tmp_path), "%s.tmp", real);

    // The lock is taken after the checks, so a refused value never waits. It is held until return,
    // covering the copy, the rename and the unlinks.
    std::lock_guard<std::mutex> lock(g_ini_mutex);
    FILE *src = fopen(real, "r");
    if (!src) {
        LOG_ERR("open %s: %s\n", real, strerror(errno));
        return WRITE_FAILED;
    }
    struct stat st;
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, so the
    // rename leaves the file's mode as it was. If fstat fails, the mode is 0644.
    mode_t mode = fstat(fileno(src), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // O_TRUNC clears a copy left behind by an interrupted earlier write. O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    FILE *tmp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!tmp) {
        LOG_ERR("create %s: %s\n", tmp_path, strerror(errno));
        // When fdopen fails, the descriptor is not owned by a FILE and needs its own close.
        if (fd >= 0) close(fd);
        fclose(src);
        return WRITE_FAILED;
    }
    std::vector<bool> found(count);
    bool ok = copy_with_values(src, tmp, values, count, found);
    fclose(src);
    // fflush moves the stdio buffer to the kernel and fsync moves it to storage, both before the
    // rename. After a crash, the name then points at either the old content or the complete new
    // content.
    ok = ok && fflush(tmp) == 0 && fsync(fileno(tmp)) == 0;
    // fclose is written first so it runs even when ok is already false, which releases the FILE in
    // every case.
    ok = fclose(tmp) == 0 && ok;
    if (ok) {
        bool missing = false;
        for (size_t i = 0; i < count; i++)
            if (!found[i]) {
                LOG_WARN("[%s] %s not in %s: nothing written\n", values[i].section, values[i].key, path);
                missing = true;
            }
        // Any missing key throws away the whole copy, so a partial change is never put in place.
        if (missing) {
            unlink(tmp_path);
            return WRITE_KEY_MISSING;
        }
    }
    if (!ok || rename(tmp_path, real) != 0) {
        LOG_ERR("write %s: %s; the file is left as it was\n", path, strerror(errno));
        unlink(tmp_path);
        return WRITE_FAILED;
    }
    sync_dir_of(real);
    return WRITE_DONE;
}

} // namespace

// stat follows links, and S_ISREG refuses folders and devices. Every problem found is logged, not
// only the first, and ret stays -1 once set.
int ini_check_file(const char *path)
{
    char real[INI_PATH_MAX];
    if (!resolve(path, real)) return -1;
    struct stat st;
    if (stat(real, &st) != 0) {
        LOG_ERR("%s: %s\n", path, strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_ERR("%s is not a plain file, its values are not read\n", path);
        return -1;
    }
    FILE *f = fopen(real, "r");
    if (!f) {
        LOG_ERR("open %s: %s\n", path, strerror(errno));
        return -1;
    }
    skip_bom(f);
    ini_line line;
    int ret = 0, number = 0;
    bool in_section = false;
    while (read_line(f, &line)) {
        number++;
        if (line.text[0] != '[') {
            // Only lines containing "=" are reported. After the first header, even a broken one,
            // in_section stays true and later value lines pass.
            if (in_section || is_comment(line.text) || !strchr(line.text, '=')) continue;
            LOG_WARN("%s line %d: \"%s\" is outside any section, it is not read\n", path, number, line.text);
            ret = -1;
            continue;
        }
        in_section = true;
        const char *close = strchr(line.text, ']');
        // The header needs at least one character between "[" and "]": "[A]" passes, while "[]"
        // and "[abc" are reported. Nothing after "]" is looked at.
        if (close && close > line.text + 1) continue;
        LOG_ERR("%s line %d: broken section header \"%s\", its values are not read\n", path, number,
                line.text);
        ret = -1;
    }
    if (ferror(f)) {
        LOG_ERR("read %s: %s\n", path, strerror(errno));
        ret = -1;
    }
    fclose(f);
    return ret;
}

int ini_read_string(const char *section, const char *key, const char *path, char *value, size_t size)
{
    char real[INI_PATH_MAX];
    // The whole file is scanned, so a section that appears twice is entered again at its second
    // header. The first value line of the key wins.
    if (!section_ok(section) || !resolve(path, real)) return -1;
    FILE *f = fopen(real, "r");
    if (!f) {
        LOG_ERR("open %s: %s\n", real, strerror(errno));
        return -1;
    }
    skip_bom(f);
    ini_line line;
    section_scan scan{section};
    int ret = -1;
    while (read_line(f, &line)) {
        // The header must be fed before inside is tested. Comment lines never start with "[", so
        // checking them first drops no header.
        if (is_comment(line.text) || scan.header(line.text) || !scan.inside) continue;
        size_t eq = key_match(line.text, key);
        if (!eq) continue;
        const char *v = line.text + eq;
        while (is_blank(*v))
            v++;
        size_t n = strlen(v);
        // Room is needed for the NUL. A value that does not fit ends the search with -1 without
        // looking at later lines, and value is left untouched.
        if (n >= size) {
            LOG_ERR("[%s] %s in %s: value of %zu characters does not fit %zu\n", section, key, path, n, size);
            break;
        }
        memcpy(value, v, n + 1);
        ret = 0;
        break;
    }
    fclose(f);
    return ret;
}

int ini_write_string(const char *section, const char *key, const char *value, const char *path)
{
    const ini_value one = {section, key, value};
    // A missing key counts as 0 here, and nothing is written.
    return ini_replace(&one, 1, path) == WRITE_FAILED ? -1 : 0;
}

int ini_write_values(const ini_value *values, size_t count, const char *path)
{
    // With count 0 nothing is checked, and the file is copied unchanged and renamed over itself;
    // the result is 0.
    return ini_replace(values, count, path) == WRITE_DONE ? 0 : -1;
}

// The value text as a number of base 0 within [lo, hi], blanks around it allowed; -1 when it is not one.
static int parse_number(const char *text, long long lo, long long hi, long long *out)
{
    const char *p = text;
    while (is_blank(*p))
        p++;
    char *end = nullptr;
    errno = 0;
    long long v = 0;
    // A signed range goes through strtoll, which reads "-0x10" as -16.
    if (lo < 0) {
        v = strtoll(p, &end, 0);
    } else if (*p != '-') {
        unsigned long long u = strtoull(p, &end, 0);
        v = u > (unsigned long long)hi ? hi + 1 : (long long)u;
    }
    if (end)
        while (is_blank(*end))
            end++;
    // end == p means no digits were read. *end nonzero means other text follows the number. errno
    // catches ERANGE from the conversion. Example: " 0x20 " gives 32.
    if (!end || end == p || *end || errno || v < lo || v > hi) return -1;
    *out = v;
    return 0;
}

uint32_t ini_read_uint(const char *section, const char *key, const char *path, uint32_t def)
{
    // A value too long for the buffer makes the string read fail, so def comes back with the
    // reader's error line and without the "not a number" warning.
    char text[INI_UINT_TEXT] = {0};
    if (ini_read_string(section, key, path, text, sizeof(text)) != 0) return def;
    long long v = 0;
    if (parse_number(text, 0, UINT32_MAX, &v) < 0) {
        LOG_WARN("[%s] %s in %s: \"%s\" is not a number, using %u\n", section, key, path, text, def);
        return def;
    }
    return (uint32_t)v;
}

int32_t ini_read_int(const char *section, const char *key, const char *path, int32_t def)
{
    char text[INI_UINT_TEXT] = {0};
    if (ini_read_string(section, key, path, text, sizeof(text)) != 0) return def;
    long long v = 0;
    if (parse_number(text, INT32_MIN, INT32_MAX, &v) < 0) {
        LOG_WARN("[%s] %s in %s: \"%s\" is not a number, using %d\n", section, key, path, text, def);
        return def;
    }
    return (int32_t)v;
}
