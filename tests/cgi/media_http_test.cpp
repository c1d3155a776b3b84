// The media program behind lighttpd on loopback, used with curl as a web client would.
#include "media_fixture.h"

#include "../e2e/process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The program's full path from PATH and the system folders; "" when it is not installed.
std::string find_program(const char *name)
{
    const char *env = getenv("PATH");
    std::string dirs = std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (size_t from = 0, to; from < dirs.size(); from = to + 1) {
        to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string path = dirs.substr(from, to - from) + "/" + name;
        if (to > from && access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

int loopback_socket(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port ? connect(fd, (sockaddr *)&a, sizeof(a)) : bind(fd, (sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

class MediaHttp : public ::testing::Test
{
  protected:
    media_fixture fx;
    std::string state, lighttpd, curl, base;
    child_process server;

    void SetUp() override
    {
        lighttpd = find_program("lighttpd");
        curl = find_program("curl");
        ASSERT_FALSE(lighttpd.empty()) << "lighttpd is not installed (scripts/setup.sh installs it)";
        ASSERT_FALSE(curl.empty()) << "curl is not installed (scripts/setup.sh installs it)";
        fx = media_fixture_make("http", 100000);
        state = make_temp_dir("http-state");
        write_file(state + "/htdocs/index.html", "");
        std::string templ = read_all(std::string(CAMERA_SOURCE_DIR) + "/scripts/lighttpd-media.conf.in");
        ASSERT_FALSE(templ.empty());
        // A free port can be taken between the probe and the server's bind: try a few.
        for (int attempt = 0; attempt < 5 && base.empty(); attempt++) {
            int port = free_tcp_port();
            std::string conf = replace_all(templ, "@PORT@", std::to_string(port));
            conf = replace_all(conf, "@ROOT@", fx.root);
            conf = replace_all(conf, "@MEDIA@", fx.root + "/mnt/DCIM");
            conf = replace_all(conf, "@CGI@", std::string(CAMERA_BIN_DIR) + "/media.cgi");
            conf = replace_all(conf, "@STATE@", state);
            write_file(state + "/lighttpd.conf", conf);
            ASSERT_EQ(process_start(&server, {lighttpd, "-D", "-f", state + "/lighttpd.conf"}, {}), 0);
            for (int i = 0; i < 250 && base.empty(); i++) {
                int fd = loopback_socket(port);
                if (fd >= 0) {
                    close(fd);
                    base = "http://127.0.0.1:" + std::to_string(port);
                } else if (waitpid(server.pid, nullptr, WNOHANG) != 0) {
                    server.pid = -1;
                    break; // the server ended: try another port
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        ASSERT_FALSE(base.empty()) << "lighttpd did not start: " << process_latest(&server)
                                   << read_all(state + "/error.log");
    }
    void TearDown() override
    {
        process_stop(&server, SIGTERM);
        rm_tree(fx.root);
        rm_tree(state);
    }

    // Runs curl with args; returns what it wrote to the file (-o) and sets http_code.
    std::string fetch(std::vector<std::string> args, int *http_code)
    {
        args.insert(args.begin(), {curl, "-sS", "-o", state + "/body", "-w", "%{http_code}"});
        child_process p;
        EXPECT_EQ(process_start(&p, args, {}), 0);
        EXPECT_EQ(process_wait_exit(&p, 20000), 0) << process_latest(&p);
        *http_code = atoi(p.output.c_str());
        std::string body = read_all(state + "/body");
        unlink((state + "/body").c_str());
        return body;
    }

    // A JSON answer of the media program (HTTP status 200 always; the result is in "code").
    json_ptr api(const std::string &request, const std::string &post_body = "")
    {
        std::vector<std::string> args = {base + "/cgi-bin/media.cgi/api/v1/" + request};
        if (!post_body.empty())
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", post_body});
        int status = 0;
        std::string body = fetch(args, &status);
        EXPECT_EQ(status, 200) << body;
        json_ptr json(cJSON_Parse(body.c_str()), cJSON_Delete);
        EXPECT_TRUE(json) << body;
        return json;
    }

    static int code(const json_ptr &json) { return cJSON_GetObjectItem(json.get(), "code")->valueint; }
};

std::vector<std::pair<std::string, std::string>> listed(const json_ptr &json)
{
    std::vector<std::pair<std::string, std::string>> items;
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "data"), "list"))
    {
        items.emplace_back(cJSON_GetStringValue(cJSON_GetObjectItem(item, "name")),
                           cJSON_GetStringValue(cJSON_GetObjectItem(item, "url")));
    }
    return items;
}

TEST_F(MediaHttp, ClientListsDownloadsAndDeletesMedia)
{
    json_ptr dirs = api("getdirectories?media_type=1");
    EXPECT_NE(json_compact(dirs.get()).find("\"name\":\"100TAVO_VID\""), std::string::npos);
    json_ptr count = api("getmediacount?media_type=0&path=101TAVO_IMG");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(count.get(), "data"), "count")->valueint, 4);

    auto page = listed(api("getmedialist?media_type=0&path=101TAVO_IMG&start=1&count=2"));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].first, "IMG_0002.jpg");
    EXPECT_EQ(page[0].second, base + "/photo/101TAVO_IMG/IMG_0002.jpg");
    EXPECT_EQ(page[1].first, "IMG_0003.jpg");
    auto videos = listed(api("getmedialist?media_type=1&path=100TAVO_VID&start=0&count=10"));
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_EQ(videos[1].second, base + "/mp4/100TAVO_VID/Rec_0002.mp4");

    int status = 0;
    for (const auto &item : {page[0], page[1], videos[1]}) {
        std::string file = (item.second.find("/mp4/") != std::string::npos ? "mnt/DCIM/100TAVO_VID/"
                                                                           : "mnt/DCIM/101TAVO_IMG/") +
                           item.first;
        EXPECT_TRUE(fetch({item.second}, &status) == fx.files[file]) << item.second;
        EXPECT_EQ(status, 200);
    }

    std::map<std::string, std::string> expected = media_tree(fx.root);
    expected.erase("mnt/DCIM/101TAVO_IMG/IMG_0002.jpg");
    json_ptr deleted = api("deletemedialist", R"({"media_type":0,"paths":[")" + page[0].second + "\"]}");
    EXPECT_EQ(code(deleted), 200);
    EXPECT_EQ(media_tree(fx.root), expected);
    fetch({page[0].second}, &status);
    EXPECT_TRUE(status == 404 || status == 403) << status;
    count = api("getmediacount?media_type=0&path=101TAVO_IMG");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(count.get(), "data"), "count")->valueint, 3);
    // deleting it again: gone
    EXPECT_EQ(code(api("deletemedialist", R"({"media_type":0,"paths":[")" + page[0].second + "\"]}")), 400);
}

// Names that an unencoded URL would turn into another file, a query, a fragment or a missing file: each
// listed URL downloads exactly its file, and the same URL in a delete removes that file and no other.
TEST_F(MediaHttp, EveryListedUrlFetchesAndDeletesItsOwnFile)
{
    const std::string folder = "mnt/DCIM/101TAVO_IMG/";
    const char *names[] = {"b%42.jpg",
                           "bB.jpg",
                           "q?x.jpg",
                           "h#1.jpg",
                           "sp ace.jpg",
                           "a+b.jpg",
                           "a&b=c;d.jpg",
                           "%2e%2e",
                           "\xc3\xa9t\xc3\xa9.jpg",
                           "\xe2\x82\xac 100%.jpg",
                           "back\\slash.jpg",
                           "~x.jpg"};
    for (const char *n : names)
        write_file(fx.root + "/" + folder + n, std::string("content of ") + n);
    std::map<std::string, std::string> urls;
    for (const auto &item : listed(api("getmedialist?media_type=0&path=101TAVO_IMG&start=0&count=99")))
        urls[item.first] = item.second;

    int status = 0;
    for (const char *n : names) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(urls.count(n));
        EXPECT_EQ(fetch({urls[n]}, &status), std::string("content of ") + n) << urls[n];
        EXPECT_EQ(status, 200) << urls[n];
    }
    for (const char *n : names) {
        SCOPED_TRACE(n);
        std::map<std::string, std::string> expected = media_tree(fx.root);
        expected.erase(folder + n);
        EXPECT_EQ(code(api("deletemedialist", R"({"media_type":0,"paths":[")" + urls[n] + "\"]}")), 200)
            << urls[n];
        EXPECT_EQ(media_tree(fx.root), expected);
        fetch({urls[n]}, &status);
        EXPECT_EQ(status, 404) << urls[n];
    }
}

TEST_F(MediaHttp, NothingOutsideTheMediaFoldersIsServedOrRemoved)
{
    const std::map<std::string, std::string> before = media_tree(fx.root);
    int status = 0;
    for (const char *path :
         {"/photo/../secret/IMG_0009.jpg", "/photo/../../secret/IMG_0009.jpg", "/photo/evil/IMG_0009.jpg",
          "/photo/101TAVO_IMG/link.jpg", "/mp4/../decoy.jpg", "/photo/%2e%2e/decoy.jpg",
          // only the visible files of the media type's own folder
          "/photo/101TAVO_IMG/.hidden.jpg", "/photo/.private/IMG_0010.jpg", "/photo/other/IMG_0011.jpg",
          "/mp4/101TAVO_IMG/IMG_0001.jpg", "/photo/100TAVO_VID/Rec_0001.mp4", "/photo/decoy.jpg"}) {
        std::string body = fetch({"--path-as-is", base + path}, &status);
        EXPECT_NE(status, 200) << path;
        EXPECT_EQ(body.find("secret/IMG_0009.jpg:"), std::string::npos) << path;
        EXPECT_EQ(body.find("decoy.jpg:"), std::string::npos) << path;
        EXPECT_EQ(body.find("DCIM/"), std::string::npos) << path; // every fixture file names its path
    }
    EXPECT_EQ(code(api("getmediacount?media_type=0&path=../secret")), 404);
    EXPECT_EQ(code(api("getmediacount?media_type=0&path=evil")), 404);
    json_ptr del = api("deletemedialist",
                       R"({"media_type":0,"paths":[")" + base + "/photo/101TAVO_IMG/../../decoy.jpg\"]}");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(del.get(), "message")), "Invalid url data.");
    EXPECT_EQ(media_tree(fx.root), before);
}

} // namespace
