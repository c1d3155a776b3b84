#include "cgi/media_cgi.h"

#include "cgi/media_files.h"
#include "cgi/media_settings.h"
#include "cgi/media_url.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

static const char *const REQUEST_GET_URL[] = {"/api/v1/getdirectories", "/api/v1/getmediacount",
                                              "/api/v1/getmedialist"};
static const char *const REQUEST_POST_URL[] = {"/api/v1/deletemediadirectories", "/api/v1/deletemedialist"};
static const char photo_dir[] = "/mnt/DCIM";
static const char mp4_dir[] = "/mnt/DCIM";
static const char photo_name[] = "101TAVO_IMG";
static const char mp4_name[] = "100TAVO_VID";

// Base URLs of the downloads; a host of at most 48 characters always fits.
static char server_mp4_url[64];
static char server_photo_url[64];

// start and count beyond this are refused, which keeps the page arithmetic far from any overflow.
static const long long INDEX_MAX = 1000000000;

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

static int set_base_urls(const char *authority)
{
    int a = snprintf(server_mp4_url, sizeof(server_mp4_url), "http://%s/mp4", authority);
    int b = snprintf(server_photo_url, sizeof(server_photo_url), "http://%s/photo", authority);
    return a > 0 && size_t(a) < sizeof(server_mp4_url) && b > 0 && size_t(b) < sizeof(server_photo_url) ? 0
                                                                                                        : -1;
}

static void base_urls_init(void)
{
    const char *host = getenv("HTTP_HOST");
    if (host && media_host_ok(host) && set_base_urls(host) == 0) return;
    if (host) fprintf(stderr, "media.cgi: HTTP_HOST refused, default download address used\n");
    const media_settings *s = media_settings_get();
    char authority[64];
    snprintf(authority, sizeof(authority), "%s:%u", s->lan_address, s->port);
    set_base_urls(authority); // fits: the settings bound the address's length
}

// The folder that holds the media type's folder.
static const char *media_root(int media_type)
{
    return media_type == 0 ? photo_dir : mp4_dir;
}

// path when it names the media type's own folder, else none: each type reaches only its own folder.
static const char *own_folder(int media_type, const char *path)
{
    const char *folder = media_folder_of(path);
    return folder && !strcmp(folder, media_type == 0 ? photo_name : mp4_name) ? path : nullptr;
}

// The index of the request's path in table; -2 without a usable REQUEST_URI, -1 for an unknown path.
static int check_url(const char *const *table, int count)
{
    const char *uri = getenv("REQUEST_URI");
    if (!uri || strlen(uri) < 20) return -2;
    // Servers keep the query in REQUEST_URI; PATH_INFO, where set, is the path behind the program's name.
    // Otherwise the path follows "/cgi-bin/media.cgi" (18 characters, not compared).
    const char *path_info = getenv("PATH_INFO");
    std::string path = path_info && path_info[0] ? path_info : std::string(uri + 18, strcspn(uri + 18, "?"));
    for (int i = 0; i < count; i++)
        if (path == table[i]) return i;
    return -1;
}

static int check_get_url(void)
{
    return check_url(REQUEST_GET_URL, 3);
}

static int check_post_url(void)
{
    return check_url(REQUEST_POST_URL, 2);
}

static int check_arg_media_type(const char *arg)
{
    if (!strcmp(arg, "media_type=0")) return 0;
    if (!strcmp(arg, "media_type=1")) return 1;
    return -1;
}

static long long check_arg_start(const char *arg)
{
    return strncmp(arg, "start=", 6) ? -1 : media_decimal(arg + 6, INDEX_MAX);
}

static long long check_arg_count(const char *arg)
{
    long long count = strncmp(arg, "count=", 6) ? -1 : media_decimal(arg + 6, INDEX_MAX);
    return count > 0 ? count : -1;
}

// Prints the tree as formatted text with a line end; 0, or 255 when it cannot be printed (nothing is).
static int json_print(cJSON *tree)
{
    char *text = cJSON_Print(tree);
    if (!text) return 255;
    size_t size = strlen(text) + 5;
    cJSON_free(text);
    std::unique_ptr<char, decltype(&free)> buf((char *)malloc(size), free);
    if (!buf || !cJSON_PrintPreallocated(tree, buf.get(), int(size), 1)) return 255;
    printf("%s\n", buf.get());
    return 0;
}

static int error_response(int code, bool success, const char *message)
{
    json_ptr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(root.get(), "code", code);
    cJSON_AddBoolToObject(root.get(), "success", success);
    cJSON_AddStringToObject(root.get(), "message", message);
    return json_print(root.get());
}

// The answer of both delete requests: 200 with the media type, or the code with its message.
// missing, failed (taken over; may be none): the names of a failed delete that were not there, as "missing",
// and those that were there and stay, each with its cause, as "failed"; only those that hold names go out.
static int deletemedia_list_response(int code, int media_type, const char *message, cJSON *missing = nullptr,
                                     cJSON *failed = nullptr)
{
    json_ptr root(cJSON_CreateObject(), cJSON_Delete);
    json_ptr names[] = {json_ptr(missing, cJSON_Delete), json_ptr(failed, cJSON_Delete)};
    cJSON_AddNumberToObject(root.get(), "code", code);
    if (code == 200) {
        cJSON *data = cJSON_AddObjectToObject(root.get(), "data");
        cJSON_AddNumberToObject(data, "media_type", media_type);
        cJSON_AddTrueToObject(data, "success");
        cJSON_AddTrueToObject(root.get(), "success");
    } else {
        cJSON_AddStringToObject(root.get(), "message", message);
        const char *keys[] = {"missing", "failed"};
        for (int i = 0; i < 2; i++)
            if (cJSON_GetArraySize(names[i].get()) > 0)
                cJSON_AddItemToObject(root.get(), keys[i], names[i].release());
        cJSON_AddFalseToObject(root.get(), "success");
    }
    return json_print(root.get());
}

static int deletemedia_directories_response(int code, int media_type, const char *message)
{
    return deletemedia_list_response(code, media_type, message);
}

// A 200 answer around data, which the caller fills.
static json_ptr success_answer(cJSON **data)
{
    json_ptr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(root.get(), "code", 200);
    *data = cJSON_AddObjectToObject(root.get(), "data");
    return root;
}

static int success_print(cJSON *root)
{
    cJSON_AddTrueToObject(root, "success");
    cJSON_AddStringToObject(root, "message", "");
    return json_print(root);
}

static int getdirectories_response(int media_type)
{
    cJSON *data;
    json_ptr root = success_answer(&data);
    cJSON_AddNumberToObject(data, "media_type", media_type);
    cJSON *dirs = cJSON_AddArrayToObject(data, "directories");
    cJSON *dir = cJSON_CreateObject();
    const char *name = media_type == 0 ? photo_name : mp4_name;
    cJSON_AddStringToObject(dir, "name", name);
    cJSON_AddStringToObject(dir, "path", name);
    cJSON_AddItemToArray(dirs, dir);
    return success_print(root.get());
}

static int getdirectories_response_action(const char *query)
{
    int media_type = check_arg_media_type(query);
    if (media_type < 0) return error_response(400, false, "Invalid parameter");
    return getdirectories_response(media_type);
}

// The folder of a path argument: the text after its first five characters ("path=", not compared).
static const char *path_arg(const std::string &arg)
{
    return arg.size() > 5 ? arg.c_str() + 5 : "";
}

static int getmediacount_response(int media_type, int count, const char *path)
{
    cJSON *data;
    json_ptr root = success_answer(&data);
    cJSON_AddNumberToObject(data, "media_type", media_type);
    cJSON_AddNumberToObject(data, "count", count);
    cJSON_AddStringToObject(data, "path", path);
    return success_print(root.get());
}

static int getmediacount_response_action(const char *query)
{
    std::string q = query;
    if (q.size() <= 18) return error_response(401, false, "Invalid parameter");
    size_t amp = q.find('&');
    if (amp == std::string::npos || q.find('&', amp + 1) != std::string::npos)
        return error_response(402, false, "Invalid parameter");
    int media_type = check_arg_media_type(q.substr(0, amp).c_str());
    if (media_type < 0) return error_response(403, false, "Invalid parameter");
    std::string arg = q.substr(amp + 1);
    const char *path = path_arg(arg);
    int count = own_folder(media_type, path) ? find_file_count(media_root(media_type), path) : -1;
    if (count < 0) return error_response(404, false, "File not find");
    return getmediacount_response(media_type, count, path);
}

// Splits text at every '&'.
static std::vector<std::string> split_args(const std::string &text)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t amp; (amp = text.find('&', from)) != std::string::npos; from = amp + 1)
        parts.push_back(text.substr(from, amp - from));
    parts.push_back(text.substr(from));
    return parts;
}

// The page of names with their download URLs.
static int getmedialist_response(int media_type, const char *path, const std::vector<std::string> &names)
{
    // The URLs name the folder without a trailing '/', so that they feed back into a delete unchanged.
    std::string folder = path;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    const char *base = media_type == 0 ? server_photo_url : server_mp4_url;

    cJSON *data;
    json_ptr root = success_answer(&data);
    cJSON_AddNumberToObject(data, "media_type", media_type);
    cJSON_AddStringToObject(data, "path", path);
    cJSON *list = cJSON_AddArrayToObject(data, "list");
    for (const std::string &name : names) {
        // Encoded, so that '%', '?', '#' and the like in a name reach the server as part of it.
        std::string url = std::string(base) + "/" + media_url_encode(folder) + "/" + media_url_encode(name);
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "name", name.c_str());
        cJSON_AddStringToObject(item, "url", url.c_str());
        cJSON_AddItemToArray(list, item);
    }
    return success_print(root.get());
}

static int getmedialist_response_action(const char *query)
{
    std::vector<std::string> args = split_args(query);
    if (strlen(query) <= 34 || args.size() != 4) return error_response(400, false, "Invalid parameter");
    int media_type = check_arg_media_type(args[0].c_str());
    if (media_type < 0) return error_response(400, false, "Invalid parameter, media_type");
    long long start = check_arg_start(args[2].c_str());
    if (start < 0) return error_response(400, false, "Invalid parameter, start");
    long long count = check_arg_count(args[3].c_str());
    if (count < 0) return error_response(400, false, "Invalid parameter, count");
    const char *path = path_arg(args[1]);
    std::vector<std::string> names;
    // A folder that cannot be listed lists nothing.
    if (own_folder(media_type, path)) media_folder_page(media_root(media_type), path, start, count, &names);
    return getmedialist_response(media_type, path, names);
}

// Splits a download URL "scheme://authority/photo/101TAVO_IMG/NAME" (media type 0) or
// ".../mp4/100TAVO_VID/NAME" (media type 1) into the folder and NAME decoded, a plain file name; 0 or -1.
// The path is taken as the web server takes it, segment by segment with its %XX decoded, so a URL
// removes the very file it downloads; a query or fragment ('?', '#') would make the server serve another
// path than the text shows, and is refused. Whatever Host the listing used, its URLs pass; a media type
// reaches only its own folder.
static int parse_media_url(const char *url, int media_type, const char **folder, std::string *name)
{
    const char *p = strstr(url, "://");
    if (!p || p == url || memchr(url, '/', size_t(p - url)) || strpbrk(url, "?#")) return -1;
    p = strchr(p + 3, '/');
    const char *f = media_type == 0 ? photo_name : mp4_name;
    const char *const expected[] = {media_type == 0 ? "photo" : "mp4", f};
    std::string segment;
    for (const char *want : expected) {
        const char *end = p ? strchr(p + 1, '/') : nullptr;
        if (!end || media_url_decode(p + 1, size_t(end - p - 1), &segment) != 0 || segment != want) return -1;
        p = end;
    }
    if (media_url_decode(p + 1, strlen(p + 1), name) != 0 ||
        !media_plain_name(name->data(), name->size(), 255))
        return -1;
    *folder = f;
    return 0;
}

// True when a string of the JSON text holds the escape of a NUL: the parsed text would end there and
// name something else than was sent.
static bool json_has_nul(const char *text)
{
    bool in_string = false;
    for (const char *p = text; *p; p++) {
        if (*p == '"') {
            in_string = !in_string;
        } else if (in_string && *p == '\\') {
            if (p[1] == 'u' && !strncmp(p + 2, "0000", 4)) return true;
            if (p[1]) p++;
        }
    }
    return false;
}

// The checks shared by both delete requests: a JSON object of exactly "media_type" (the number 0 or 1,
// a whole number) and "paths" (at least one element). 0 with the media type and the paths, or -1.
static int delete_request_parse(cJSON *root, int *media_type, const cJSON **paths)
{
    if (!cJSON_IsObject(root) || cJSON_GetArraySize(root) != 2) return -1;
    const cJSON *type = cJSON_GetObjectItem(root, "media_type");
    *paths = cJSON_GetObjectItem(root, "paths");
    if (!cJSON_IsNumber(type) || (type->valuedouble != 0 && type->valuedouble != 1) ||
        cJSON_GetArraySize(*paths) < 1)
        return -1;
    *media_type = type->valueint;
    return 0;
}

static int deletemedia_list_response_action(const char *body)
{
    json_ptr root(cJSON_Parse(body), cJSON_Delete);
    int media_type;
    const cJSON *paths;
    if (delete_request_parse(root.get(), &media_type, &paths) != 0)
        return deletemedia_list_response(400, 0, "Invalid json data.");
    if (json_has_nul(body)) return deletemedia_list_response(400, media_type, "Invalid url data.");
    // Every element is checked before any file is removed: a list with one invalid element is refused
    // whole and removes nothing, so the answer never hides a removal.
    std::vector<std::pair<const char *, std::string>> targets;
    const cJSON *item;
    cJSON_ArrayForEach(item, paths)
    {
        const char *folder;
        std::string name;
        if (!cJSON_IsString(item) || parse_media_url(item->valuestring, media_type, &folder, &name) != 0)
            return deletemedia_list_response(400, media_type, "Invalid url data.");
        targets.emplace_back(folder, std::move(name));
    }
    // A name given twice is removed once and counts as removed; the names that were not there are
    // answered, and the others are removed all the same. Only a file that is not there is "missing": one
    // that stays (a card gone read-only, a busy or protected file) is a failure with its cause, never taken
    // for an absent one, so the client does not take it for deleted.
    std::set<std::string> removed;
    json_ptr missing(cJSON_CreateArray(), cJSON_Delete), failed(cJSON_CreateArray(), cJSON_Delete);
    std::string cause;
    for (const auto &target : targets) {
        const char *folder = target.first;
        const std::string &name = target.second;
        const std::string key = std::string(folder) + "/" + name;
        if (removed.count(key)) continue;
        const int err = media_file_remove(media_root(media_type), folder, name.c_str());
        if (err == 0) {
            removed.insert(key);
        } else if (err == -ENOENT) {
            cJSON_AddItemToArray(missing.get(), cJSON_CreateString(name.c_str()));
        } else {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "name", name.c_str());
            cJSON_AddStringToObject(item, "cause", strerror(-err));
            cJSON_AddItemToArray(failed.get(), item);
            if (cause.empty()) cause = std::string("file not removed: ") + strerror(-err);
        }
    }
    if (!cause.empty())
        return deletemedia_list_response(400, media_type, cause.c_str(), missing.release(), failed.release());
    if (cJSON_GetArraySize(missing.get()) > 0)
        return deletemedia_list_response(400, media_type, "file not exist", missing.release());
    return deletemedia_list_response(200, media_type, "");
}

// Each element names the media folder of the media type, which is removed when it is empty; a folder with
// files keeps them and fails.
int deletemedia_directories_response_action(const char *body)
{
    json_ptr root(cJSON_Parse(body), cJSON_Delete);
    int media_type;
    const cJSON *paths;
    if (delete_request_parse(root.get(), &media_type, &paths) != 0 || json_has_nul(body))
        return deletemedia_directories_response(400, 0, "Invalid json data.");
    int failures = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, paths)
    {
        const char *dir = cJSON_IsString(item) ? item->valuestring : "";
        fprintf(stderr, "%s/%.64s\n", media_root(media_type), dir);
        if (!own_folder(media_type, dir) || media_folder_remove(media_root(media_type), dir) < 0) failures++;
    }
    if (failures) return deletemedia_directories_response(400, media_type, "path not exist");
    return deletemedia_directories_response(200, media_type, "");
}

// Reads the body of CONTENT_LENGTH bytes (none when it is missing); -1 when the length is not a plain
// decimal within the limit or the input fails. A body cut short by the client is parsed as it came.
static int read_body(std::string *body)
{
    const char *text = getenv("CONTENT_LENGTH");
    long long length = text ? media_decimal(text, (long long)media_settings_get()->body_limit) : 0;
    if (length < 0) {
        fprintf(stderr, "media.cgi: CONTENT_LENGTH \"%.32s\" refused\n", text);
        return -1;
    }
    body->resize(size_t(length));
    size_t got = 0;
    while (got < body->size()) {
        ssize_t n = read(STDIN_FILENO, &(*body)[got], body->size() - got);
        if (n == 0) break;
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "media.cgi: reading the body: %s\n", strerror(errno));
            return -1;
        }
        if (n > 0) got += size_t(n);
    }
    body->resize(got);
    return 0;
}

static int serve_get(void)
{
    static int (*const actions[])(const char *) = {
        getdirectories_response_action, getmediacount_response_action, getmedialist_response_action};
    int index = check_get_url();
    if (index < 0) {
        error_response(400, false, "URL error/not find.");
        return -1;
    }
    const char *query = getenv("QUERY_STRING");
    if (!query) {
        fprintf(stderr, "getenv QUERY_STRING error.\n");
        error_response(400, false, "Invalid parameter");
        return -1;
    }
    actions[index](query);
    return 0;
}

static int serve_post(void)
{
    int index = check_post_url();
    if (index < 0) {
        error_response(400, false, "URL error/not find.");
        return -1;
    }
    std::string body;
    if (read_body(&body) != 0) {
        error_response(400, false, "Invalid parameter");
        return -1;
    }
    if (index == 0)
        deletemedia_directories_response(400, 0, "SDK not supported");
    else
        deletemedia_list_response_action(body.c_str());
    return 0;
}

int media_cgi_main(void)
{
    fputs("Content-Type:application/json\n\n", stdout);
    base_urls_init();
    const char *method = getenv("REQUEST_METHOD");
    int ret = 0;
    if (method && !strcmp(method, "GET"))
        ret = serve_get();
    else if (method && !strcmp(method, "POST"))
        ret = serve_post();
    else
        fputs("getenv REQUEST_METHOD error.<br/>", stdout);
    fflush(stdout);
    return ret;
}
