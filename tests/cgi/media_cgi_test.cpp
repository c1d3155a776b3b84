// The media program run directly, as a web server runs it: one environment and body per request.
#include "media_fixture.h"

#include "../cannot_run.h"
#include "../e2e/process.h"
#include "../temp_root.h"
#include "cgi/media_files.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The test's own environment, read only to copy the sanitizers' option variables into each child's
// otherwise empty environment.
extern char **environ;

namespace
{

// The program under test is taken from the build directory that CAMERA_BIN_DIR names when this
// file is compiled.
const std::string media_cgi = std::string(CAMERA_BIN_DIR) + "/media.cgi";
// Every answer checked here starts with these exact bytes, a blank line included. answer_json
// parses only what follows them.
const std::string header = "Content-Type:application/json\n\n";

// A request is only environment and standard input, as a web server passes them. A null field
// leaves that variable out entirely, which is not the same as setting it empty.
struct cgi_request {
    const char *method;    // nullptr: REQUEST_METHOD unset
    const char *path;      // behind "/cgi-bin/media.cgi" in REQUEST_URI; nullptr: REQUEST_URI unset
    const char *query;     // nullptr: QUERY_STRING unset
    std::string body = ""; // CONTENT_LENGTH is its size unless env sets it; empty: unset
    std::vector<std::string> env = {}; // further entries
    // Shell commands run first, as root, in a mount namespace of the program's own (mounts made there
    // end with it); a failing one ends the run before the program starts.
    std::string mount_setup = "";
};

// The exit status is -1 when the program did not exit normally, for example after the SIGKILL that
// run sends when it times out. out and err hold the full standard output and error.
struct cgi_answer {
    int status = -1;
    std::string out, err;
};

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Each test gets a fresh media tree and a fresh folder for the child's input and output files.
// TearDown removes both, so no test sees another test's files.
class MediaCgi : public ::testing::Test
{
  protected:
    media_fixture fx;
    std::string io;
    void SetUp() override
    {
        // The tree's root is handed to the program as CAMERA_ROOT. The expected listings, counts
        // and URLs below all refer to the folders and files this call creates.
        fx = media_fixture_make("cgi", 64);
        // Holds the files in, out and err, which become the child's standard input, output and
        // error on every run.
        io = make_temp_dir("cgi-io");
    }
    void TearDown() override
    {
        rm_tree(fx.root);
        rm_tree(io);
    }

    // Rows that remove or mount files call this first, so each row starts from the same untouched
    // tree rather than the state the previous row left.
    void reset_fixture()
    {
        rm_tree(fx.root);
        fx = media_fixture_make("cgi", 64);
    }

    // Runs the program with exactly the request's environment (and the sanitizers' options).
    cgi_answer run(const cgi_request &r)
    {
        // The environment is built from nothing: CAMERA_ROOT first, then any variable whose entry
        // contains "SAN_OPTIONS=", so sanitizer settings reach the child and nothing else from the
        // test's environment leaks in.
        std::vector<std::string> env = {"CAMERA_ROOT=" + fx.root};
        for (char **e = environ; *e; e++)
            if (strstr(*e, "SAN_OPTIONS=")) env.push_back(*e);
        if (r.method) env.push_back(std::string("REQUEST_METHOD=") + r.method);
        if (r.path)
            env.push_back(std::string("REQUEST_URI=/cgi-bin/media.cgi") + r.path +
                          (r.query ? std::string("?") + r.query : ""));
        if (r.query) env.push_back(std::string("QUERY_STRING=") + r.query);
        // CONTENT_LENGTH is the body's byte count, set only for a non-empty body. A row in r.env
        // can override it with any text, including one that does not match the body.
        if (!r.body.empty()) env.push_back("CONTENT_LENGTH=" + std::to_string(r.body.size()));
        // The name kept includes the '=', so "CONTENT_LENGTH=" matches only that variable and not
        // one that merely starts with those letters. Every earlier entry with that prefix is
        // dropped before the new one is appended.
        for (const std::string &e : r.env) { // replaces an entry of the same name
            std::string name = e.substr(0, e.find('=') + 1);
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string &x) { return !x.rfind(name, 0); }),
                      env.end());
            env.push_back(e);
        }
        // The body is written even when empty, so standard input is always a real file. The
        // program then reads end of file rather than blocking.
        write_file(io + "/in", r.body);

        // The pointers point into env's strings, so env must stay alive and unchanged until execve
        // has run.
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The mount commands run under set -e, so the first one that fails stops the shell.
        // Otherwise exec replaces the shell with the program, which unshare places as $0 after the
        // -c script.
        const std::string setup =
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin; set -e; " + r.mount_setup + "\nexec \"$0\"";
        // unshare -m gives the child its own mount namespace, and private propagation keeps its
        // mounts from reaching the test's namespace. They disappear when the program exits.
        std::vector<const char *> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                          "/bin/sh",          "-c", setup.c_str()};
        // Without mount commands the wrapper is dropped entirely, and the program itself becomes
        // argv[0] and is executed directly.
        if (r.mount_setup.empty()) argv.clear();
        argv.push_back(media_cgi.c_str());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // out and err are truncated on each run, so the answer read back belongs to this
            // request only.
            dup2(open((io + "/in").c_str(), O_RDONLY), 0);
            dup2(open((io + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open((io + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            execve(argv[0], const_cast<char **>(argv.data()), envp.data());
            // This is reached only if execve failed, and it ends the child without running the
            // parent's gtest state or exit handlers.
            _exit(127);
        }
        cgi_answer a;
        int status = 0;
        // Polls every 10 ms. After 1000 polls, about 10 s, the child is killed and reaped. The
        // next WNOHANG waitpid then returns -1 rather than 0, which ends the loop.
        for (int i = 0; waitpid(pid, &status, WNOHANG) == 0; i++) {
            if (i == 1000) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "media.cgi did not end";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Both files are read back only after the child is gone, so they hold everything it wrote.
        a.out = read_all(io + "/out");
        a.err = read_all(io + "/err");
        return a;
    }
};

// The JSON behind the header; fails when standard output holds anything else.
json_ptr answer_json(const cgi_answer &a)
{
    // The header is checked, then skipped by at most the output's length. Output shorter than the
    // header is therefore parsed from its end instead of past it.
    EXPECT_EQ(a.out.compare(0, header.size(), header), 0) << a.out;
    const char *end = nullptr;
    // With null termination not required, cJSON stops after the first JSON value and sets end
    // there. This lets the next check see any trailing bytes.
    json_ptr json(cJSON_ParseWithOpts(a.out.c_str() + std::min(a.out.size(), header.size()), &end, false),
                  cJSON_Delete);
    EXPECT_TRUE(json) << a.out;
    if (json) {
        // The JSON must be followed by exactly one newline and nothing more. Text written to
        // standard output after the JSON fails here.
        EXPECT_STREQ(end, "\n") << "after the JSON: " << a.out;
    }
    return json;
}

// code, success and message of an answer, and that its compact form holds `holds`.
void expect_answer(const cgi_answer &a, int status, int code, const char *message, const char *holds = "")
{
    json_ptr json = answer_json(a);
    // Without parsed JSON there is nothing to inspect. answer_json has already recorded the
    // failure.
    if (!json) return;
    EXPECT_EQ(a.status, status) << a.out << a.err;
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "code")->valueint, code) << a.out << a.err;
    // success must be true exactly when code is 200, so every other code must carry success false.
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(json.get(), "success")), code == 200) << a.out;
    const cJSON *msg = cJSON_GetObjectItem(json.get(), "message");
    // A null message means the answer must have no message key at all. An empty string requires
    // the key to be present with an empty value.
    if (message)
        EXPECT_STREQ(cJSON_GetStringValue(msg), message) << a.out;
    else
        EXPECT_EQ(msg, nullptr) << a.out;
    // The check runs on the compact print, so expected fragments contain no whitespace. The
    // default "" is found in any answer.
    EXPECT_NE(json_compact(json.get()).find(holds), std::string::npos) << "no " << holds << " in " << a.out;
}

// The body stays empty, so no CONTENT_LENGTH is set and standard input is an empty file.
cgi_request get(const char *path, const char *query)
{
    return {"GET", path, query};
}
// Used for POST requests: QUERY_STRING is left unset, and CONTENT_LENGTH follows the body's size.
cgi_request post(const char *path, const std::string &body)
{
    return {"POST", path, nullptr, body};
}

TEST_F(MediaCgi, GetRequestsAnswerWithTheirCodesAndTexts)
{
    // Each row is a path, a query, and the expected code, message and compact fragment. All of
    // them expect exit status 0, errors included.
    const struct {
        const char *path, *query;
        int code;
        const char *message, *holds;
    } rows[] = {
        {"/api/v1/getdirectories", "media_type=0", 200, "",
         R"("directories":[{"name":"101TAVO_IMG","path":"101TAVO_IMG"}])"},
        {"/api/v1/getdirectories", "media_type=1", 200, "",
         R"({"media_type":1,"directories":[{"name":"100TAVO_VID","path":"100TAVO_VID"}])"},
        {"/api/v1/getdirectories", "media_type=01", 400, "Invalid parameter", ""},
        {"/api/v1/getdirectories", "", 400, "Invalid parameter", ""},
        // regular files without a leading '.': no .hidden.jpg, folder sub or link.jpg
        {"/api/v1/getmediacount", "media_type=0&path=101TAVO_IMG", 200, "",
         R"({"media_type":0,"count":4,"path":"101TAVO_IMG"})"},
        {"/api/v1/getmediacount", "media_type=0&xxxxx101TAVO_IMG", 200, "", R"("count":4)"},
        {"/api/v1/getmediacount", "media_type=1&path=100TAVO_VID/", 200, "",
         R"("count":2,"path":"100TAVO_VID/")"},
        {"/api/v1/getmediacount", "media_type=0&path=", 401, "Invalid parameter", ""},
        {"/api/v1/getmediacount", "media_type=0;path=101TAVO_IMG", 402, "Invalid parameter", ""},
        {"/api/v1/getmediacount", "media_type=0&path=101TAVO_IMG&", 402, "Invalid parameter", ""},
        {"/api/v1/getmediacount", "media_type=2&path=101TAVO_IMG", 403, "Invalid parameter", ""},
        {"/api/v1/getmediacount", "media_type=0&path=102TAVO_XYZ", 404, "File not find", ""},
        // each media type reaches only its own folder
        {"/api/v1/getmediacount", "media_type=1&path=101TAVO_IMG", 404, "File not find", ""},
        {"/api/v1/getmediacount", "media_type=0&path=100TAVO_VID", 404, "File not find", ""},
        {"/api/v1/getmedialist", "media_type=1&path=101TAVO_IMG&start=0&count=5", 200, "", R"("list":[])"},
        {"/api/v1/getmedialist", "media_type=0&path=100TAVO_VID&start=0&count=5", 200, "", R"("list":[])"},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=2&count=5", 200, "",
         R"({"media_type":0,"path":"101TAVO_IMG","list":[{"name":"IMG_0003.jpg","url":"http://192.168.1.25:82/photo/101TAVO_IMG/IMG_0003.jpg"},{"name":"IMG_0004.jpg","url":"http://192.168.1.25:82/photo/101TAVO_IMG/IMG_0004.jpg"}]})"},
        {"/api/v1/getmedialist", "media_type=1&path=100TAVO_VID&start=0&count=1", 200, "",
         R"("list":[{"name":"Rec_0001.mp4","url":"http://192.168.1.25:82/mp4/100TAVO_VID/Rec_0001.mp4"}])"},
        {"/api/v1/getmedialist", "media_type=1&path=100TAVO_VID/&start=1&count=9", 200, "",
         R"("path":"100TAVO_VID/","list":[{"name":"Rec_0002.mp4","url":"http://192.168.1.25:82/mp4/100TAVO_VID/Rec_0002.mp4"}])"},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=4&count=1", 200, "", R"("list":[])"},
        {"/api/v1/getmedialist", "media_type=0&path=102TAVO_XYZ&start=0&count=5", 200, "", R"("list":[])"},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=1000000000", 200, "",
         R"("name":"IMG_0004.jpg")"},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=1000000000&count=1000000000", 200, "",
         R"("list":[])"},
        {"/api/v1/getmedialist", "media_type=0&path=&start=0&count=5", 400, "Invalid parameter", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0", 400, "Invalid parameter", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=5&x=1", 400,
         "Invalid parameter", ""},
        {"/api/v1/getmedialist", "media_type=2&path=101TAVO_IMG&start=0&count=5", 400,
         "Invalid parameter, media_type", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=-1&count=5", 400,
         "Invalid parameter, start", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=1a&count=5", 400,
         "Invalid parameter, start", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=&count=5", 400,
         "Invalid parameter, start", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&begin=0&count=5", 400,
         "Invalid parameter, start", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=1000000001&count=5", 400,
         "Invalid parameter, start", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=99999999999999999999&count=5", 400,
         "Invalid parameter, start", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=0", 400,
         "Invalid parameter, count", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=+5", 400,
         "Invalid parameter, count", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=0x10", 400,
         "Invalid parameter, count", ""},
        {"/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=1000000001", 400,
         "Invalid parameter, count", ""},
    };
    // SCOPED_TRACE adds the request to any failure, so a failing row can be told apart from the
    // others in the table.
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.path) + "?" + r.query);
        expect_answer(run(get(r.path, r.query)), 0, r.code, r.message, r.holds);
    }
}

// A page is the window [start, start + count) of all the folder's names in byte order, whatever order the
// folder holds them in; the count is the number of all of them.
TEST_F(MediaCgi, PagesAreWindowsOfAllNamesInByteOrder)
{
    // The 100TAVO_VID folder of the fixture, into which many more names are written so that paging
    // can be checked over a large folder.
    const std::string folder = fx.root + "/mnt/DCIM/100TAVO_VID";
    std::vector<std::string> names = {
        "Rec_0001.mp4",     "Rec_0002.mp4",    "a", "ab", "B", "0", "~x", "\xc3\xa9t\xc3\xa9.mp4",
        "\xe2\x82\xac.mp4", "Rec_0001.mp4.old"};
    // i*7919 % 1000 spreads the numbers around, and every third i gets no extension. For example,
    // i=1 gives "Rec_919.mp4" and i=3 gives 23757 % 1000 = 757, so "Rec_757". Repeated numbers are
    // collapsed below.
    for (int i = 0; i < 290; i++)
        names.push_back("Rec_" + std::to_string((i * 7919) % 1000) + (i % 3 ? ".mp4" : ""));
    // The sorted, de-duplicated list is the expected byte order. Upper-case "B" and "0" sort
    // before lower-case letters, and the UTF-8 names sort after ASCII.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<std::string> created = names;
    // Files are created in a shuffled order with a fixed seed, so directory order differs from
    // byte order but stays the same on every run.
    std::shuffle(created.begin(), created.end(), std::mt19937(23));
    for (const std::string &n : created)
        if (!fx.files.count("mnt/DCIM/100TAVO_VID/" + n)) write_file(folder + "/" + n, "x");
    const long long total = (long long)names.size();

    std::string count_query = "media_type=1&path=100TAVO_VID";
    // The trailing comma stops, for example, an expected count of 29 from matching a real count of
    // 290.
    expect_answer(run(get("/api/v1/getmediacount", count_query.c_str())), 0, 200, "",
                  ("\"count\":" + std::to_string(total) + ",").c_str());
    const struct {
        long long start, count;
    } pages[] = {{0, 1},     {0, 50},           {1, 1},         {37, 13}, {total - 5, 50}, {total - 1, 1},
                 {total, 1}, {100, 1000000000}, {0, 1000000000}};
    for (const auto &p : pages) {
        std::string query =
            count_query + "&start=" + std::to_string(p.start) + "&count=" + std::to_string(p.count);
        json_ptr json = answer_json(run(get("/api/v1/getmedialist", query.c_str())));
        ASSERT_TRUE(json) << query;
        const cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "data"), "list");
        std::vector<std::string> listed;
        const cJSON *item;
        cJSON_ArrayForEach(item, list)
        {
            listed.push_back(cJSON_GetStringValue(cJSON_GetObjectItem(item, "name")));
            // Only these two names hold bytes outside letters, digits and "-._~". Every other
            // name's URL is the name itself.
            const std::map<std::string, std::string> encoded = {
                {"\xc3\xa9t\xc3\xa9.mp4", "%C3%A9t%C3%A9.mp4"}, {"\xe2\x82\xac.mp4", "%E2%82%AC.mp4"}};
            EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(item, "url")),
                      "http://192.168.1.25:82/mp4/100TAVO_VID/" +
                          (encoded.count(listed.back()) ? encoded.at(listed.back()) : listed.back()));
        }
        // start and end are both clamped to total. For example, {total-5, 50} expects the last
        // five names, and {total, 1} expects an empty list.
        auto first = names.begin() + std::min(total, p.start);
        EXPECT_EQ(listed, std::vector<std::string>(first, names.begin() + std::min(total, p.start + p.count)))
            << query;
    }
}

TEST_F(MediaCgi, AnswersKeepTheirExactForm)
{
    // Compared byte for byte: the tab-indented print, the key order, and the one trailing newline
    // all belong to the answer.
    EXPECT_EQ(run(get("/api/v1/getmediacount", "media_type=1&path=100TAVO_VID")).out,
              header +
                  "{\n\t\"code\":\t200,\n\t\"data\":\t{\n\t\t\"media_type\":\t1,\n\t\t\"count\":\t2,\n"
                  "\t\t\"path\":\t\"100TAVO_VID\"\n\t},\n\t\"success\":\ttrue,\n\t\"message\":\t\"\"\n}\n");
    EXPECT_EQ(run(get("/api/v1/getdirectories", "media_type=7")).out,
              header +
                  "{\n\t\"code\":\t400,\n\t\"success\":\tfalse,\n\t\"message\":\t\"Invalid parameter\"\n}\n");
    // A JSON array is not the object expected. This error answer orders message before success,
    // unlike the error answer to the GET above.
    EXPECT_EQ(
        run(post("/api/v1/deletemedialist", "[]")).out,
        header + "{\n\t\"code\":\t400,\n\t\"message\":\t\"Invalid json data.\",\n\t\"success\":\tfalse\n}\n");
    EXPECT_EQ(run(post("/api/v1/deletemedialist",
                       R"({"media_type":1,"paths":["http://h/mp4/100TAVO_VID/Rec_0001.mp4"]})"))
                  .out,
              header +
                  "{\n\t\"code\":\t200,\n\t\"data\":\t{\n\t\t\"media_type\":\t1,\n\t\t\"success\":\ttrue\n"
                  "\t},\n\t\"success\":\ttrue\n}\n");
    // Methods other than GET and POST get the headers and one text only.
    for (const char *method : {"PUT", "HEAD", "get"}) {
        cgi_answer a = run({method, "/api/v1/getdirectories", "media_type=0"});
        EXPECT_EQ(a.out, header + "getenv REQUEST_METHOD error.<br/>");
        EXPECT_EQ(a.status, 0);
    }
    // With REQUEST_METHOD unset, the answer text is the same. The exit status is not checked here.
    cgi_answer a = run({nullptr, "/api/v1/getdirectories", "media_type=0"});
    EXPECT_EQ(a.out, header + "getenv REQUEST_METHOD error.<br/>");
}

TEST_F(MediaCgi, UnknownUrlsAndMissingQueryAreRefused)
{
    // Each of these requests is answered with status 255 and code 400 with the same message. The
    // last row shows that a PATH_INFO naming an unknown route overrides a known REQUEST_URI.
    const cgi_request rows[] = {
        {"GET", nullptr, "media_type=0"},                   // no REQUEST_URI
        {"GET", "/api/v1/", "media_type=0"},                // shorter than 20 characters
        {"GET", "/api/v1/getdirectory", "media_type=0"},    // not in the table
        {"GET", "/api/v1/getdirectories/", "media_type=0"}, // not exactly
        {"GET", "/api/v1/deletemedialist", "media_type=0"}, // a POST path
        {"POST", "/api/v1/getmediacount", nullptr, "{}"},   // a GET path
        {"GET", "/api/v1/getdirectories", "media_type=0", "", {"PATH_INFO=/api/v1/other"}},
    };
    for (const cgi_request &r : rows) {
        SCOPED_TRACE(r.path ? r.path : "(no REQUEST_URI)");
        expect_answer(run(r), 255, 400, "URL error/not find.");
    }
    // PATH_INFO, where the server sets it, names the request whatever the program's own path.
    expect_answer(run({"GET", "/api/v1/x", "media_type=0", "", {"PATH_INFO=/api/v1/getdirectories"}}), 0, 200,
                  "");

    // The diagnostic goes to standard error, so the answer stays valid JSON.
    cgi_answer a = run(get("/api/v1/getmediacount", nullptr));
    expect_answer(a, 255, 400, "Invalid parameter");
    // The diagnostic is expected on standard error, not in the JSON.
    EXPECT_NE(a.err.find("getenv QUERY_STRING error."), std::string::npos) << a.err;
}

TEST_F(MediaCgi, DownloadUrlsUseAValidHostOrTheSettings)
{
    // Each row gives extra environment entries and the start of the expected first URL. Rows that
    // expect the default address stop after "/photo/", because only the fallback is being checked.
    const struct {
        std::vector<std::string> env;
        std::string url;
    } rows[] = {
        {{"HTTP_HOST=cam.local:8080"}, "http://cam.local:8080/photo/101TAVO_IMG/IMG_0001.jpg"},
        {{"HTTP_HOST=[fd00::1]:82"}, "http://[fd00::1]:82/photo/101TAVO_IMG/IMG_0001.jpg"},
        {{"HTTP_HOST=" + std::string(48, 'h')}, "http://" + std::string(48, 'h') + "/photo/101TAVO_IMG/"},
        // refused hosts fall back to the default address
        {{"HTTP_HOST=" + std::string(49, 'h')}, "http://192.168.1.25:82/photo/101TAVO_IMG/IMG_0001.jpg"},
        {{"HTTP_HOST=evil.example/x?"}, "http://192.168.1.25:82/photo/"},
        {{"HTTP_HOST="}, "http://192.168.1.25:82/photo/"},
        {{"HTTP_HOST=a\"b"}, "http://192.168.1.25:82/photo/"},
        {{"MEDIA_LAN_ADDRESS=10.1.2.3", "MEDIA_HTTP_PORT=8082"},
         "http://10.1.2.3:8082/photo/101TAVO_IMG/IMG_0001.jpg"},
        {{"MEDIA_LAN_ADDRESS=10.1.2.3/x", "MEDIA_HTTP_PORT=70000"}, "http://192.168.1.25:82/photo/"},
        {{"MEDIA_LAN_ADDRESS=" + std::string(40, 'a'), "MEDIA_HTTP_PORT=65535"},
         "http://" + std::string(40, 'a') + ":65535/photo/101TAVO_IMG/IMG_0001.jpg"},
        {{"MEDIA_LAN_ADDRESS=" + std::string(41, 'a')}, "http://192.168.1.25:82/photo/"},
    };
    for (const auto &r : rows) {
        // The first entry is enough to name the row in a failure message.
        SCOPED_TRACE(r.env[0]);
        cgi_request req = get("/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=1");
        // These entries are added to the GET's environment, and any with the same name as a
        // built-in variable replaces it.
        req.env = r.env;
        expect_answer(run(req), 0, 200, "", ("\"url\":\"" + r.url).c_str());
    }
}

TEST_F(MediaCgi, DeleteListRemovesTheNamedMediaFilesOnly)
{
    const std::string img = "http://h/photo/101TAVO_IMG/", vid = "http://h/mp4/100TAVO_VID/";
    const struct {
        std::string body;
        int code;
        const char *message;
        std::vector<std::string> removed;
        // Rows without a 200 check this fragment in the answer. The default "" checks nothing.
        const char *missing = ""; // in the answer: the names that were not there
    } rows[] = {
        {R"({"media_type":0,"paths":[")" + img + R"(IMG_0001.jpg",")" + img + R"(IMG_0003.jpg"]})",
         200,
         nullptr,
         {"mnt/DCIM/101TAVO_IMG/IMG_0001.jpg", "mnt/DCIM/101TAVO_IMG/IMG_0003.jpg"}},
        // any host and scheme of a listing
        {R"({"media_type":1,"paths":["https://[::1]:9/mp4/100TAVO_VID/Rec_0002.mp4"]})",
         200,
         nullptr,
         {"mnt/DCIM/100TAVO_VID/Rec_0002.mp4"}},
        // a media type reaches only its own folder
        {R"({"media_type":0,"paths":["http://h/photo/100TAVO_VID/Rec_0002.mp4"]})",
         400,
         "Invalid url data.",
         {}},
        {R"({"media_type":1,"paths":["http://h/mp4/101TAVO_IMG/IMG_0001.jpg"]})",
         400,
         "Invalid url data.",
         {}},
        // a NUL would cut the URL to another file's name
        {R"({"media_type":0,"paths":[")" + img + R"(IMG_0001.jpg\u0000.x"]})", 400, "Invalid url data.", {}},
        {R"({"media_type":0,"paths":[")" + img + R"(IMG_0002.jpg\\u0000"]})", 400, "file not exist", {}},
        {R"({"media_type":0.5,"paths":[")" + img + R"(IMG_0002.jpg"]})", 400, "Invalid json data.", {}},
        {R"({"media_type":1.0,"paths":[")" + vid + R"(Rec_0001.mp4"]})",
         200,
         nullptr,
         {"mnt/DCIM/100TAVO_VID/Rec_0001.mp4"}},
        {R"({"media_type":0,"paths":[")" + img + R"(IMG_0002.jpg",")" + img + R"(IMG_0008.jpg"]})",
         400,
         "file not exist",
         {"mnt/DCIM/101TAVO_IMG/IMG_0002.jpg"},
         R"("missing":["IMG_0008.jpg"])"},
        // a name given twice, also spelled otherwise, is removed once and counts as removed
        {R"({"media_type":0,"paths":[")" + img + R"(IMG_0002.jpg",")" + img + R"(IMG_0002.jpg"]})",
         200,
         nullptr,
         {"mnt/DCIM/101TAVO_IMG/IMG_0002.jpg"}},
        {R"({"media_type":0,"paths":[")" + img +
             R"(IMG_0002.jpg","http://x:1/%70hoto/101TAVO_IMG/IMG_%30002.jpg"]})",
         200,
         nullptr,
         {"mnt/DCIM/101TAVO_IMG/IMG_0002.jpg"}},
        {R"({"media_type":0,"paths":[")" + img + R"(IMG_0009.jpg",")" + img + R"(IMG_0002.jpg",")" + img +
             R"(IMG_0002.jpg",")" + img + R"(IMG_0008.jpg",")" + img + R"(IMG_0001.jpg"]})",
         400,
         "file not exist",
         {"mnt/DCIM/101TAVO_IMG/IMG_0002.jpg", "mnt/DCIM/101TAVO_IMG/IMG_0001.jpg"},
         R"("missing":["IMG_0009.jpg","IMG_0008.jpg"])"},
        {R"({"media_type":1,"paths":[")" + img + R"(IMG_0002.jpg"]})", 400, "Invalid url data.", {}},
        // a hidden file is never listed, so never removed
        {R"({"media_type":0,"paths":[")" + img + R"(.hidden.jpg"]})", 400, "file not exist", {}},
        {"not json", 400, "Invalid json data.", {}},
        {R"({"media_type":0})", 400, "Invalid json data.", {}},
        {R"({"media_type":0,"paths":[")" + img + R"(IMG_0002.jpg"],"x":1})", 400, "Invalid json data.", {}},
        {R"({"media_type":2,"paths":[")" + img + R"(IMG_0002.jpg"]})", 400, "Invalid json data.", {}},
        {R"({"media_type":"0","paths":[")" + img + R"(IMG_0002.jpg"]})", 400, "Invalid json data.", {}},
        {R"({"media_type":0,"paths":[]})", 400, "Invalid json data.", {}},
        {R"({"media_type":0,"paths":")" + img + R"(IMG_0002.jpg"})", 400, "Invalid json data.", {}},
        {"", 400, "Invalid json data.", {}}, // no body, no CONTENT_LENGTH
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.body);
        // The fixture is rebuilt for each row, so a file removed in one row is back for the next.
        reset_fixture();
        // The expected tree is the current tree minus exactly the files the row names. Any other
        // change to the tree fails the comparison.
        std::map<std::string, std::string> expected = media_tree(fx.root);
        for (const std::string &f : r.removed)
            expected.erase(f);
        expect_answer(run(post("/api/v1/deletemedialist", r.body)), 0, r.code,
                      r.message ? r.message : nullptr,
                      r.code == 200 ? R"("data":{"media_type":)" : r.missing);
        EXPECT_EQ(media_tree(fx.root), expected);
    }
    // The directory removal stays unsupported whatever the body.
    std::map<std::string, std::string> before = media_tree(fx.root);
    // The first body is empty, so no CONTENT_LENGTH is sent. The second names a real folder.
    // Neither may change the tree.
    for (const char *body : {"", R"({"media_type":0,"paths":["101TAVO_IMG"]})"})
        expect_answer(run(post("/api/v1/deletemediadirectories", body)), 0, 400, "SDK not supported");
    EXPECT_EQ(media_tree(fx.root), before);
}

// Only a file that is not there is "missing": one that stays, whatever keeps it (a card gone read-only, a
// mount on it, an immutable file), is answered as a failure with its cause and is still there to list and
// download; the names that were not there are answered beside it, and the others are removed all the same.
TEST_F(MediaCgi, DeleteThatCannotRemoveAFileAnswersItsCause)
{
    // Bind mounts and chattr need root. CANNOT_RUN_HERE skips the case, or fails it when
    // CAMERA_TEST_NO_SKIP is set.
    if (geteuid() != 0) CANNOT_RUN_HERE() << "needs root for mounts of its own";
    // The commands name the root folder as $CAMERA_ROOT: each row has a fresh one.
    const std::string mnt = "\"$CAMERA_ROOT/mnt\"", vid = "\"$CAMERA_ROOT/mnt/DCIM/100TAVO_VID\"",
                      rec = "\"$CAMERA_ROOT/mnt/DCIM/100TAVO_VID/Rec_0001.mp4\"";
    const struct {
        const char *cause;
        // Mounts end with the program's namespace, but the immutable flag stays on the file. It
        // must be cleared before the tree can be removed by reset_fixture or TearDown.
        std::string setup, undo; // undo: run by the test afterwards (not in the program's namespace)
        std::vector<std::string> names, stay;
        // When null, the compact answer must contain no "missing" key.
        const char *missing; // nullptr: none
        // The single file expected to be gone from the tree after the run, or null when none is.
        const char *removed;
    } rows[] = {
        {"Read-only file system",
         "mount --bind " + vid + " " + vid + "; mount -o remount,bind,ro " + vid,
         "",
         {"Rec_0001.mp4"},
         {"Rec_0001.mp4"},
         nullptr,
         nullptr},
        // the whole card read-only: a name that is not there is still named as missing
        {"Read-only file system",
         "mount --bind " + mnt + " " + mnt + "; mount -o remount,bind,ro " + mnt,
         "",
         {"Rec_0009.mp4", "Rec_0001.mp4", "Rec_0002.mp4"},
         {"Rec_0001.mp4", "Rec_0002.mp4"},
         R"("missing":["Rec_0009.mp4"])",
         nullptr},
        {"Device or resource busy",
         "mount --bind \"$CAMERA_ROOT/mnt/decoy.jpg\" " + rec,
         "",
         {"Rec_0002.mp4", "Rec_0001.mp4"},
         {"Rec_0001.mp4"},
         nullptr,
         "mnt/DCIM/100TAVO_VID/Rec_0002.mp4"},
        {"Operation not permitted",
         "chattr +i " + rec,
         "chattr -i " + rec,
         {"Rec_0001.mp4", "Rec_0002.mp4", "Rec_0008.mp4"},
         {"Rec_0001.mp4"},
         R"("missing":["Rec_0008.mp4"])",
         "mnt/DCIM/100TAVO_VID/Rec_0002.mp4"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.setup);
        reset_fixture();
        std::map<std::string, std::string> expected = media_tree(fx.root);
        // Only the recording that nothing kept in place is dropped from the expected tree.
        if (r.removed) expected.erase(r.removed);
        std::string body = R"({"media_type":1,"paths":[)", failed = R"("failed":[)";
        for (const std::string &n : r.names)
            body += (&n == &r.names[0] ? "\"" : ",\"") + std::string("http://h/mp4/100TAVO_VID/") + n + "\"";
        for (const std::string &n : r.stay)
            failed += (&n == &r.stay[0] ? "" : ",") + std::string(R"({"name":")") + n + R"(","cause":")" +
                      r.cause + "\"}";
        cgi_request req = post("/api/v1/deletemedialist", body + "]}");
        req.mount_setup = r.setup;
        const cgi_answer a = run(req);
        // The undo runs before the checks, so a failed expectation cannot leave an immutable file
        // behind for the next reset.
        if (!r.undo.empty()) {
            EXPECT_EQ(system(("CAMERA_ROOT='" + fx.root + "'; " + r.undo).c_str()), 0) << r.undo;
        }
        // The answer's message carries the cause, and its compact form must hold the whole failed
        // list exactly as built above.
        expect_answer(a, 0, 400, (std::string("file not removed: ") + r.cause).c_str(),
                      (failed + "]").c_str());
        json_ptr json = answer_json(a);
        // If the answer did not parse, the raw output is searched instead, so the missing check
        // still reports something useful.
        const std::string compact = json ? json_compact(json.get()) : a.out;
        if (r.missing)
            EXPECT_NE(compact.find(r.missing), std::string::npos) << a.out;
        else
            EXPECT_EQ(compact.find("\"missing\""), std::string::npos) << a.out;
        // Outside the program's namespace the mounts are gone, so this tree shows what really was
        // removed.
        EXPECT_EQ(media_tree(fx.root), expected);
        // The file that could not be removed is still listed by a fresh run, which sees no mounts.
        expect_answer(run(get("/api/v1/getmedialist", "media_type=1&path=100TAVO_VID&start=0&count=9")), 0,
                      200, "", R"("name":"Rec_0001.mp4")");
    }
}

// A list with one invalid element is refused whole: nothing is removed, whichever place the element takes
// (before, between or after valid ones), so a 400 never hides a removal.
TEST_F(MediaCgi, DeleteListWithAnInvalidElementRemovesNothing)
{
    const std::string img = "http://h/photo/101TAVO_IMG/";
    // Each entry is a raw JSON value placed in the paths array. Some are strings that are not
    // acceptable URLs, and some are values that are not strings at all.
    const char *const invalid[] = {
        R"("../x")",
        R"("http://h/photo/101TAVO_IMG/../IMG_0001.jpg")",
        R"("http://h/photo/101TAVO_IMG/%2e%2e")",
        R"("http://h/photo/101TAVO_IMG/%2E")",
        R"("http://h/photo/101TAVO_IMG/..%2fsecret")",
        R"("http://h/photo/101TAVO_IMG/")",
        R"("http://h/photo")",
        R"("/mnt/DCIM/101TAVO_IMG/IMG_0001.jpg")",
        R"("http://h/photo/101TAVO_IMG//mnt/DCIM/101TAVO_IMG/IMG_0001.jpg")",
        R"("http://h/photo/101TAVO_IMG/IMG_0001.jpg?x=1")",
        R"("http://h/photo/101TAVO_IMG/IMG_0001.jpg\u0000")",
        R"("http://h/photo/101TAVO_IMG/%00")",
        R"("http://h/mp4/100TAVO_VID/Rec_0001.mp4")", // another media type's folder
        R"("")",
        "7",
        "-1",
        "0.5",
        "true",
        "null",
        R"({"url":"http://h/photo/101TAVO_IMG/IMG_0001.jpg"})",
        R"(["http://h/photo/101TAVO_IMG/IMG_0001.jpg"])",
    };
    // Two valid URLs of existing files. If either is removed, the whole-list refusal did not hold.
    const std::string first = "\"" + img + "IMG_0001.jpg\"", last = "\"" + img + "IMG_0002.jpg\"";
    for (const char *bad : invalid) {
        for (const std::string &list :
             {first + "," + bad, std::string(bad) + "," + first, first + "," + bad + "," + last}) {
            const std::string body = R"({"media_type":0,"paths":[)" + list + "]}";
            SCOPED_TRACE(body);
            reset_fixture();
            std::map<std::string, std::string> before = media_tree(fx.root);
            // Every placement must get the same answer and leave the tree exactly as it was.
            expect_answer(run(post("/api/v1/deletemedialist", body)), 0, 400, "Invalid url data.");
            EXPECT_EQ(media_tree(fx.root), before);
        }
    }
}

// A conversion's temporary file ("<destination>.XXXXXX.part") is no recording: not counted, not listed,
// not removed; look-alike names are ordinary files.
TEST_F(MediaCgi, TemporaryFilesOfConversionsAreNeitherListedNorRemoved)
{
    const std::string folder = fx.root + "/mnt/DCIM/100TAVO_VID/";
    // Both names follow the "<destination>.XXXXXX.part" pattern with six letters or digits, in
    // either case.
    const char *const temporary[] = {"Rec_0003.mp4.a1B2c3.part", "Rec_0003.mp4.ZZZZZZ.part"};
    // Each differs from that pattern in one way: five characters, a '-', no destination, or a
    // suffix after ".part".
    const char *const ordinary[] = {"Rec_0003.mp4.a1B2c.part", "Rec_0003.mp4.a1-2c3.part", "x.part",
                                    "Rec_0003.mp4.a1B2c3.part.mp4"};
    for (const char *n : temporary)
        write_file(folder + n, "part");
    for (const char *n : ordinary)
        write_file(folder + n, "file");
    // The fixture's two recordings plus the four ordinary files: 2 + 4 = 6. The temporary files
    // are not counted.
    const std::string listed_count = "\"count\":" + std::to_string(2 + std::size(ordinary)) + ",";
    expect_answer(run(get("/api/v1/getmediacount", "media_type=1&path=100TAVO_VID")), 0, 200, "",
                  listed_count.c_str());
    json_ptr json =
        answer_json(run(get("/api/v1/getmedialist", "media_type=1&path=100TAVO_VID&start=0&count=100")));
    ASSERT_TRUE(json);
    const std::string list = json_compact(json.get());
    for (const char *n : temporary)
        EXPECT_EQ(list.find(std::string("\"") + n + "\""), std::string::npos) << list;
    for (const char *n : ordinary)
        EXPECT_NE(list.find(std::string("\"") + n + "\""), std::string::npos) << list;

    for (const char *n : temporary) {
        const std::string body =
            R"({"media_type":1,"paths":["http://h/mp4/100TAVO_VID/)" + std::string(n) + R"("]})";
        // The temporary file is answered as not existing, and its name must appear in the answer.
        expect_answer(run(post("/api/v1/deletemedialist", body)), 0, 400, "file not exist", n);
        // The file's content is unchanged, so the program neither removed it nor rewrote it.
        EXPECT_EQ(read_all(folder + n), "part");
    }
    const std::string body =
        R"({"media_type":1,"paths":["http://h/mp4/100TAVO_VID/)" + std::string(ordinary[0]) + R"("]})";
    // A look-alike name is an ordinary file, so deleting it succeeds and removes it.
    expect_answer(run(post("/api/v1/deletemedialist", body)), 0, 200, nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder + ordinary[0]));
}

// Awkward file names, each with the form its listed URL must take: every byte but letters, digits and
// "-._~" percent-encoded, so that the URL names that file for a web server and for the delete.
const struct {
    // encoded is the last segment expected in the listed URL for each name. Decoding it once must
    // give back name exactly.
    const char *name, *encoded;
} awkward_names[] = {
    {"b%42.jpg", "b%2542.jpg"}, // decoded unencoded, it would name bB.jpg
    {"bB.jpg", "bB.jpg"},
    {"q?x.jpg", "q%3Fx.jpg"}, // a query unencoded
    {"h#1.jpg", "h%231.jpg"}, // a fragment unencoded
    {"sp ace.jpg", "sp%20ace.jpg"},
    {"a+b.jpg", "a%2Bb.jpg"},
    {"a&b=c;d.jpg", "a%26b%3Dc%3Bd.jpg"},
    {"\xc3\xa9t\xc3\xa9.jpg", "%C3%A9t%C3%A9.jpg"},
    {"%2e%2e", "%252e%252e"},
    {"tab\t\"q\"\\.jpg", "tab%09%22q%22%5C.jpg"},
    {"~x-y_z.jpg", "~x-y_z.jpg"},
};

TEST_F(MediaCgi, ListedUrlsAreEncodedAndDeleteExactlyTheirFile)
{
    const std::string folder = "mnt/DCIM/101TAVO_IMG/";
    // The awkward names are written after each reset, each with a content naming itself, so the
    // tree comparison would catch one file standing in for another.
    auto add_names = [&] {
        for (const auto &n : awkward_names)
            write_file(fx.root + "/" + folder + n.name, std::string("file ") + n.name);
    };
    add_names();
    json_ptr json =
        answer_json(run(get("/api/v1/getmedialist", "media_type=0&path=101TAVO_IMG&start=0&count=99")));
    ASSERT_TRUE(json);
    std::map<std::string, std::string> urls;
    const cJSON *item;
    // Collects each listed name with its URL. A name missing from the listing reads as "" below
    // and fails the comparison.
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "data"), "list"))
    {
        urls[cJSON_GetStringValue(cJSON_GetObjectItem(item, "name"))] =
            cJSON_GetStringValue(cJSON_GetObjectItem(item, "url"));
    }
    for (const auto &n : awkward_names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(urls[n.name], std::string("http://192.168.1.25:82/photo/101TAVO_IMG/") + n.encoded);
        // The listed URL, fed back, removes that file and no other.
        std::map<std::string, std::string> expected = media_tree(fx.root);
        expected.erase(folder + n.name);
        std::string body = R"({"media_type":0,"paths":[")" + urls[n.name] + "\"]}";
        expect_answer(run(post("/api/v1/deletemedialist", body)), 0, 200, nullptr);
        EXPECT_EQ(media_tree(fx.root), expected);
    }

    // A URL is read as the web server reads it: %XX decoded in every segment (either case of hex digit),
    // '+' itself; what would make it name another file than its text shows is refused.
    const struct {
        const char *url;
        const char *message; // nullptr: removed
        const char *removed;
    } rows[] = {
        {"http://h/photo/101TAVO_IMG/b%42.jpg", nullptr, "bB.jpg"},
        {"http://h/photo/101TAVO_IMG/b%2542.jpg", nullptr, "b%42.jpg"},
        {"http://h/photo/101TAVO_IMG/a%2bb.jpg", nullptr, "a+b.jpg"},
        {"http://h/photo/101TAVO_IMG/a+b.jpg", nullptr, "a+b.jpg"},
        {"http://h/photo/101TAVO_IMG/sp ace.jpg", nullptr, "sp ace.jpg"},
        {"http://h/%70hoto/%31%30%31TAVO_IMG/bB.jpg", nullptr, "bB.jpg"},
        {"http://h/photo/101TAVO_IMG/sp+ace.jpg", "file not exist", nullptr},
        {"http://h/photo/101TAVO_IMG/q?x.jpg", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/h#1.jpg", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/bB.jpg?", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/bB.jpg#", "Invalid url data.", nullptr},
        {"http://h?/photo/101TAVO_IMG/bB.jpg", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/b%", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/b%4", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/b%zz.jpg", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/b%00.jpg", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/..%2F..%2Fdecoy.jpg", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG%2FbB.jpg", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/%2E%2E", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/%2e", "Invalid url data.", nullptr},
        {"http://h/photo/101TAVO_IMG/%2Ehidden.jpg", "file not exist", nullptr}, // never listed
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        // Every row sees the same tree: the fixture plus the awkward names.
        reset_fixture();
        add_names();
        std::map<std::string, std::string> expected = media_tree(fx.root);
        if (r.removed) expected.erase(folder + r.removed);
        std::string body = std::string(R"({"media_type":0,"paths":[")") + r.url + "\"]}";
        // A null message means success (200) with no message key. Otherwise the answer must be a
        // 400 with exactly that text.
        expect_answer(run(post("/api/v1/deletemedialist", body)), 0, r.message ? 400 : 200, r.message);
        EXPECT_EQ(media_tree(fx.root), expected);
    }
}

TEST_F(MediaCgi, BodyLengthMustBeAPlainDecimalWithinTheLimit)
{
    const std::string ok = R"({"media_type":0,"paths":["http://h/photo/101TAVO_IMG/IMG_0001.jpg"]})";
    // length is sent as CONTENT_LENGTH whatever the body's real size. settings adds further
    // environment entries, such as a lower body limit.
    const struct {
        std::string length, body;
        std::vector<std::string> settings;
        int status, code;
        const char *message;
    } rows[] = {
        {"-1", ok, {}, 255, 400, "Invalid parameter"},
        {"99999999999999999999", ok, {}, 255, 400, "Invalid parameter"},
        {"1048577", ok, {}, 255, 400, "Invalid parameter"},
        {" 66", ok, {}, 255, 400, "Invalid parameter"},
        {"0x42", ok, {}, 255, 400, "Invalid parameter"},
        {"", ok, {}, 255, 400, "Invalid parameter"},
        {std::to_string(ok.size()), ok, {"MEDIA_BODY_LIMIT=20"}, 255, 400, "Invalid parameter"},
        {"1048576", ok + std::string(1048576 - ok.size(), ' '), {}, 0, 200, nullptr},
        {"20", ok, {}, 0, 400, "Invalid json data."}, // only the announced bytes are read
        {"5000", ok, {}, 0, 200, nullptr},            // a body cut short is parsed as it came
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("CONTENT_LENGTH=" + r.length);
        reset_fixture();
        cgi_request req = post("/api/v1/deletemedialist", r.body);
        req.env = r.settings;
        // Appended last, so this value replaces the CONTENT_LENGTH that the body would otherwise
        // set.
        req.env.push_back("CONTENT_LENGTH=" + r.length);
        expect_answer(run(req), r.status, r.code, r.message);
        // IMG_0001.jpg must be in the fixture and still exist exactly when the row did not
        // succeed. Only a 200 may remove it.
        EXPECT_EQ(fx.files.count("mnt/DCIM/101TAVO_IMG/IMG_0001.jpg") &&
                      access((fx.root + "/mnt/DCIM/101TAVO_IMG/IMG_0001.jpg").c_str(), F_OK) == 0,
                  r.code != 200);
    }
}

TEST_F(MediaCgi, AttacksReadAndRemoveNothingOutsideTheMediaFolders)
{
    // One snapshot taken before all the requests below. Nothing in this test may change the tree.
    const std::map<std::string, std::string> before = media_tree(fx.root);
    const char *count_paths[] = {"..",   "../secret",      "..%2Fsecret",   "evil",
                                 "/etc", "101TAVO_IMG/..", "101TAVO_IMG//", "./101TAVO_IMG",
                                 ".",    "sub/../..",      "DCIM",          ".private",
                                 "other"};
    // Each path is refused as not found by the count, while the list request answers 200 with an
    // empty list.
    for (const char *p : count_paths) {
        SCOPED_TRACE(p);
        std::string q = std::string("media_type=0&path=") + p;
        expect_answer(run(get("/api/v1/getmediacount", q.c_str())), 0, 404, "File not find");
        q += "&start=0&count=9";
        cgi_answer a = run(get("/api/v1/getmedialist", q.c_str()));
        expect_answer(a, 0, 200, "", R"("list":[])");
    }
    // A 65-character folder name gets the same empty list.
    std::string long_name = "media_type=0&path=" + std::string(65, 'a') + "&start=0&count=9";
    expect_answer(run(get("/api/v1/getmedialist", long_name.c_str())), 0, 200, "", R"("list":[])");

    const char *urls[] = {
        "http://h/photo/101TAVO_IMG/../../decoy.jpg",
        "http://h/photo/101TAVO_IMG/../decoy.jpg",
        "http://h/photo/../decoy.jpg",
        "http://h/photo/../../secret/IMG_0009.jpg",
        "http://h/photo/evil/IMG_0009.jpg",
        "http://h/photo/101TAVO_IMG/sub/x",
        "http://h/photo/101TAVO_IMG/..",
        "http://h/photo/101TAVO_IMG/",
        "http://h/photo//101TAVO_IMG/IMG_0001.jpg",
        "http://h/photo/101TAVO_IMG//IMG_0001.jpg",
        "http://h/photos/101TAVO_IMG/IMG_0001.jpg",
        "http://h/mp4/101TAVO_IMG/IMG_0001.jpg",
        "/photo/101TAVO_IMG/IMG_0001.jpg",
        "http://h/x/photo/101TAVO_IMG/IMG_0001.jpg",
        "http://h/photo/101TAVO_IMG/IMG_0001.jpg/x",
        "http://h/photo/101TAVO_IMG_0001.jpg",
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx/../../../secret/IMG_0009.jpg",
    };
    // Each URL climbs out of its folder, changes the media prefix or folder, adds segments, or has
    // no host, and must be refused before any removal is attempted.
    for (const char *u : urls) {
        SCOPED_TRACE(u);
        std::string body = std::string(R"({"media_type":0,"paths":[")") + u + "\"]}";
        expect_answer(run(post("/api/v1/deletemedialist", body)), 0, 400, "Invalid url data.");
    }
    // Well-formed URLs that name a link, a folder or an over-long name remove nothing either.
    for (std::string name : {std::string("link.jpg"), std::string("sub"), std::string(256, 'n')}) {
        std::string body = R"({"media_type":0,"paths":["http://h/photo/101TAVO_IMG/)" + name + "\"]}";
        expect_answer(run(post("/api/v1/deletemedialist", body)), 0, 400,
                      name.size() > 255 ? "Invalid url data." : "file not exist");
    }
    EXPECT_EQ(media_tree(fx.root), before);
}

// The folder removal, which the program never reaches ("SDK not supported"), removes a media folder only
// when it is empty, as remove() does: the files of a folder are never removed with it.
TEST(MediaFolderRemove, OnlyAnEmptyMediaFolderGoes)
{
    ASSERT_EQ(system(("mkdir -p '" + temp_path("/mnt/DCIM/100TAVO_VID") + "' '" +
                      temp_path("/mnt/DCIM/101TAVO_IMG") + "' '" + temp_path("/mnt/DCIM/other") + "'")
                         .c_str()),
              0);
    // One photo keeps 101TAVO_IMG non-empty, while "other" and 100TAVO_VID stay empty.
    temp_write("/mnt/DCIM/101TAVO_IMG/IMG_0001.jpg", "photo");
    const struct {
        const char *folder;
        int result;
        const char *still_there;
    } rows[] = {
        {"101TAVO_IMG", -1, "/mnt/DCIM/101TAVO_IMG/IMG_0001.jpg"},
        {"other", -1, "/mnt/DCIM/other"},
        {"../DCIM", -1, "/mnt/DCIM"},
        {"100TAVO_VID/", 0, nullptr},
        {"100TAVO_VID", -1, nullptr}, // already gone
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.folder);
        EXPECT_EQ(media_folder_remove("/mnt/DCIM", r.folder), r.result);
        // Refused rows name a path that must still exist, so a refusal that removed something
        // anyway fails here.
        if (r.still_there) {
            EXPECT_EQ(access(temp_path(r.still_there).c_str(), F_OK), 0);
        }
    }
    // The only removal expected here: the empty 100TAVO_VID folder is gone after its row.
    EXPECT_NE(access(temp_path("/mnt/DCIM/100TAVO_VID").c_str(), F_OK), 0);
}

} // namespace
