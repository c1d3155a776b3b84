// The media program's request handling on any request: the input's first five lines are REQUEST_METHOD,
// REQUEST_URI, QUERY_STRING, CONTENT_LENGTH and HTTP_HOST (a line that is absent leaves the variable unset),
// the rest is the body on standard input. It runs on the media test fixture. Outside the two media folders
// nothing may change; inside them only their regular files may go, and nothing may appear or change.
// Removed files are put back after each run.
#include "../cgi/media_fixture.h"
#include "../e2e/process.h"
#include "cgi/media_cgi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static media_fixture g_fixture;
static std::map<std::string, std::string> g_tree;

static void remove_root(void)
{
    rm_tree(g_fixture.root);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_fixture = media_fixture_make("media_cgi_fuzz", 16);
    if (g_fixture.root.empty()) abort();
    atexit(remove_root);
    // The program caches the root folder on first use: every run shares this one.
    setenv("CAMERA_ROOT", g_fixture.root.c_str(), 1);
    g_tree = media_tree(g_fixture.root);
    // The answers are not examined: only what the requests do to the tree.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

static bool in_media_folder(const std::string &path)
{
    return path.rfind("mnt/DCIM/101TAVO_IMG/", 0) == 0 || path.rfind("mnt/DCIM/100TAVO_VID/", 0) == 0;
}

// Sets the variable to the next line of the input, or unsets it when there is none.
static void next_variable(const char *name, const uint8_t **at, const uint8_t *end)
{
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(*at, '\n', size_t(end - *at)));
    if (!nl) {
        unsetenv(name);
        return;
    }
    setenv(name, std::string(reinterpret_cast<const char *>(*at), size_t(nl - *at)).c_str(), 1);
    *at = nl + 1;
}

// The body through a pipe on standard input; the input is small enough for the pipe's buffer.
static void set_body(const uint8_t *data, size_t size)
{
    int fds[2];
    if (pipe(fds) != 0) abort();
    if (size > 0 && write(fds[1], data, size) != ssize_t(size)) abort();
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 60000) return 0;
    const uint8_t *at = data, *end = data + size;
    for (const char *name : {"REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING", "CONTENT_LENGTH", "HTTP_HOST"})
        next_variable(name, &at, end);
    set_body(at, size_t(end - at));
    media_cgi_main();

    const std::map<std::string, std::string> now = media_tree(g_fixture.root);
    for (const auto &[path, content] : now) {
        auto was = g_tree.find(path);
        if (was == g_tree.end() || was->second != content) abort();
    }
    for (const auto &[path, content] : g_tree) {
        if (now.count(path)) continue;
        if (!in_media_folder(path) || content == "<dir>" || content.rfind("-> ", 0) == 0) abort();
        write_file(g_fixture.root + "/" + path, content);
    }
    return 0;
}
