// The media program behind lighttpd on loopback, used with curl as a web client would.
#include "media_fixture.h"

#include "../cannot_run.h"
#include "../e2e/process.h"
#include "../e2e/sdk_client.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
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
    int port = 0;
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
        start_server({});
    }

    // Starts lighttpd on the configuration (behind the command prefix, e.g. prlimit) and waits until it
    // listens.
    void start_server(const std::vector<std::string> &prefix)
    {
        std::string templ = read_all(std::string(CAMERA_SOURCE_DIR) + "/scripts/lighttpd-media.conf.in");
        ASSERT_FALSE(templ.empty());
        base.clear();
        // A free port can be taken between the probe and the server's bind: try a few.
        for (int attempt = 0; attempt < 5 && base.empty(); attempt++) {
            port = free_tcp_port();
            std::string conf = replace_all(templ, "@PORT@", std::to_string(port));
            conf = replace_all(conf, "@ROOT@", fx.root);
            conf = replace_all(conf, "@MEDIA@", fx.root + "/mnt/DCIM");
            conf = replace_all(conf, "@CGI@", std::string(CAMERA_BIN_DIR) + "/media.cgi");
            conf = replace_all(conf, "@STATE@", state);
            write_file(state + "/lighttpd.conf", conf);
            std::vector<std::string> argv = prefix;
            argv.insert(argv.end(), {lighttpd, "-D", "-f", state + "/lighttpd.conf"});
            ASSERT_EQ(process_start(&server, argv, {}), 0);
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

// Connections that each send a request a byte at a time, every period_ms, from a thread of their own, as a
// slow client does, from addresses 127.0.0.10 and on in turn. Each first sends its opening whole (and,
// with answer_first, reads its answer's head); then the trickle, its first byte at once. The thread notes
// when the server closes each one (and closes its side), how long after its last byte, and what came
// before the close.
struct slow_peers {
    struct peer {
        int fd = -1;
        size_t sent = 0;       // bytes of the trickle sent
        long last_byte_ms = 0; // on sdk_now_ms's clock
        long closed_ms = -1;   // when the close was seen; -1 while open
        size_t got = 0;        // bytes received after the opening's answer
    };
    std::vector<peer> peers;
    std::string trickle;
    int period_ms;
    std::atomic<size_t> closed{0};
    std::atomic<bool> done{false};
    std::thread sender;

    slow_peers(int port, size_t count, int sources, const std::string &opening, bool answer_first,
               bool shut_after_opening, const std::string &trickled, int every_ms)
        : peers(count), trickle(trickled), period_ms(every_ms)
    {
        for (size_t i = 0; i < count; i++) {
            peer &p = peers[i];
            const std::string source = "127.0.0." + std::to_string(10 + i % size_t(sources));
            p.fd = sdk_tcp_connect_from("127.0.0.1", port, source.c_str());
            p.last_byte_ms = sdk_now_ms();
            if (p.fd < 0) continue;
            if (!opening.empty()) sdk_send_all(p.fd, sdk_bytes(opening.begin(), opening.end()));
            if (shut_after_opening) shutdown(p.fd, SHUT_WR);
            p.last_byte_ms = sdk_now_ms();
        }
        for (peer &p : peers)
            if (answer_first && p.fd >= 0) read_head(&p);
        sender = std::thread([this] { run(); });
    }
    ~slow_peers() { stop(); }
    void stop()
    {
        done.store(true);
        if (sender.joinable()) sender.join();
        for (peer &p : peers)
            if (p.fd >= 0) close(p.fd);
        for (peer &p : peers)
            p.fd = -1;
    }
    // Reads the answer to the opening up to the end of its head.
    static void read_head(peer *p)
    {
        std::string head;
        uint8_t buf[4096];
        for (long end = sdk_now_ms() + test_ms(10000), n;
             head.find("\r\n\r\n") == std::string::npos && sdk_now_ms() < end &&
             (n = sdk_poll_recv(p->fd, int(std::max(0L, end - sdk_now_ms())), buf, sizeof(buf))) > 0;)
            head.append(reinterpret_cast<char *>(buf), size_t(n));
        p->last_byte_ms = sdk_now_ms();
    }
    // Takes what came on the connection; notes the server's close (and closes this side, as a client does
    // once the server has closed: lighttpd would otherwise keep the place a few seconds more, waiting for
    // it). False once it is closed.
    bool take_input(peer &p)
    {
        uint8_t buf[4096];
        for (;;) {
            const long n = recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                p.got += size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
            close(p.fd);
            p.fd = -1;
            p.closed_ms = sdk_now_ms();
            closed.fetch_add(1);
            return false;
        }
    }
    void run()
    {
        std::vector<struct pollfd> polled;
        std::vector<size_t> which;
        for (long next = sdk_now_ms(); !done.load();) {
            if (!trickle.empty() && sdk_now_ms() >= next) {
                // A close that came while this thread was not looking (a busy machine) is noted before the
                // next byte, which the server would never read: it is not the last byte before the close.
                for (peer &p : peers)
                    if (p.fd >= 0 && p.closed_ms < 0 && take_input(p) &&
                        send(p.fd, &trickle[p.sent % trickle.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        p.sent++;
                        p.last_byte_ms = sdk_now_ms();
                    }
                next += period_ms;
            }
            polled.clear();
            which.clear();
            for (size_t i = 0; i < peers.size(); i++)
                if (peers[i].fd >= 0 && peers[i].closed_ms < 0) {
                    polled.push_back({peers[i].fd, POLLIN, 0});
                    which.push_back(i);
                }
            // Until the next byte is due, and a look at done every 100 ms.
            const long wait = std::min(100L, std::max(0L, next - sdk_now_ms()));
            if (poll(polled.data(), polled.size(), int(wait)) <= 0) continue;
            for (size_t k = 0; k < polled.size(); k++)
                if (polled[k].revents) take_input(peers[which[k]]);
        }
    }
};

// The descriptors that the process holds for sockets.
size_t sockets_of(pid_t pid)
{
    size_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    char target[64];
    for (struct dirent *e; (e = readdir(d));) {
        const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        n += len > 7 && std::string(target, size_t(len)).rfind("socket:", 0) == 0;
    }
    closedir(d);
    return n;
}

const char MEDIA_LIST[] =
    "/cgi-bin/media.cgi/api/v1/getmedialist?media_type=0&path=101TAVO_IMG&start=0&count=9";
const std::string SLOW_HEAD =
    std::string("GET ") + MEDIA_LIST + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(4000, 'a');

// Slow connections in a private network namespace, so that they may come from several loopback addresses.
class MediaHttpSlowPeers : public MediaHttp
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!sdk_enter_private_net(&why)) CANNOT_RUN_HERE() << why;
        MediaHttp::SetUp();
    }

    // lighttpd again with the descriptor limit of "SOFT:HARD" ("SOFT:" leaves the hard one), as a shell
    // would start it.
    void restart_with_limit(const std::string &limit)
    {
        process_stop(&server, SIGTERM);
        start_server({"/usr/bin/prlimit", "--nofile=" + limit, "--"});
    }

    // The media list by curl: the milliseconds it took to be answered with its list, or -1 (with why in
    // *what) when it was not within limit_ms.
    long media_list_ms(int limit_ms, std::string *what)
    {
        const long start = sdk_now_ms();
        child_process p;
        EXPECT_EQ(
            process_start(&p, {curl, "-sS", "-m", std::to_string(limit_ms / 1000), base + MEDIA_LIST}, {}),
            0);
        const int status = process_wait_exit(&p, limit_ms + 5000);
        *what = process_latest(&p);
        if (status != 0 || what->find("\"IMG_0001.jpg\"") == std::string::npos) return -1;
        return sdk_now_ms() - start;
    }
};

// 400 connections that send their request's head a byte a second, which keeps them within lighttpd's idle
// time, from one address or from eight: the server holds every one of them, and the media list is answered
// meanwhile. lighttpd runs with a shell's soft limit of 1024 descriptors, which alone gives it 341 places.
TEST_F(MediaHttpSlowPeers, SlowConnectionsOfOneOrManyAddressesLeaveTheMediaListAnswered)
{
    const struct {
        const char *name;
        int sources;
    } rows[] = {{"400 of one address", 1}, {"400 of eight addresses", 8}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        restart_with_limit("1024:");
        if (HasFatalFailure()) return;
        const size_t at_rest = sockets_of(server.pid);
        slow_peers slow(port, 400, r.sources, "", false, false, SLOW_HEAD, 1000);
        EXPECT_TRUE(poll_until([&] { return sockets_of(server.pid) >= at_rest + 400; }, test_ms(10000), 50))
            << "lighttpd holds the 400 connections within 10 s: " << sockets_of(server.pid) - at_rest;
        std::string what;
        const long ms = media_list_ms(test_ms_below(10000, 60000), &what);
        printf("%s: the media list answered in %ld ms\n", r.name, ms);
        EXPECT_GE(ms, 0) << "the media list within 10 s: " << what;
        EXPECT_EQ(slow.closed.load(), 0u) << "slow connections that keep within the idle time stay";
    }
}

// Connections that stop sending are closed once they have been silent for lighttpd's idle time (3 s, which
// it counts in whole seconds: 3 to 5 s), before a peer that sends a byte every 5 s sends the next; a place
// that one of them held serves others again (some 6 s later: lighttpd waits that long after its close
// before it lets go of the connection). Meanwhile the media list is answered: at once where lighttpd has
// the places, or once the first slow ones are let go where it has fewer than they (a hard limit of 1024
// descriptors, which lighttpd cannot raise without the privilege: about 10 s).
struct stopping_peer {
    const char *name;
    int sources;
    const char *limit; // lighttpd's descriptor limit, SOFT:HARD
    std::string opening;
    bool answer_first, shut;
    std::string trickle; // a byte every 5 s after the opening
    bool at_once;        // closed before the idle time: the peer ended its side
};

class MediaHttpStoppingPeers : public MediaHttpSlowPeers
{
  public:
    void check(const std::vector<stopping_peer> &rows)
    {
        for (const auto &r : rows) {
            SCOPED_TRACE(r.name);
            restart_with_limit(r.limit);
            if (HasFatalFailure()) return;
            const size_t count = 400;
            slow_peers slow(port, count, r.sources, r.opening, r.answer_first, r.shut, r.trickle, 5000);
            std::string what;
            const long ms = media_list_ms(test_ms_below(20000, 60000), &what);
            EXPECT_GE(ms, 0) << "the media list within 20 s: " << what;
            EXPECT_TRUE(
                poll_until([&] { return slow.closed.load() == count; }, test_ms_below(30000, 60000), 50))
                << "the slow connections closed by lighttpd within 30 s: " << slow.closed.load();
            slow.stop();
            long shortest = 1L << 40, longest = -1;
            size_t got = 0;
            for (const slow_peers::peer &p : slow.peers) {
                if (p.closed_ms < 0) continue;
                shortest = std::min(shortest, p.closed_ms - p.last_byte_ms);
                longest = std::max(longest, p.closed_ms - p.last_byte_ms);
                got += p.got;
            }
            printf("%s: the media list answered in %ld ms; the slow connections closed %ld to %ld ms after "
                   "their last byte, %zu bytes answered to them\n",
                   r.name, ms, shortest, longest, got);
            if (r.at_once)
                EXPECT_LT(longest, 2900) << "a peer that ended its side is closed before the idle time";
            else
                EXPECT_GE(shortest, 2900) << "closed before the idle time after its last byte";
        }
    }
};

TEST_F(MediaHttpStoppingPeers, SlowHeadsOfOneOrManyAddressesAreClosedAfterTheIdleTime)
{
    check({
        {"400 of one address, a byte every 5 s", 1, "1024:", "", false, false, SLOW_HEAD, false},
        {"400 of eight addresses, a byte every 5 s", 8, "1024:", "", false, false, SLOW_HEAD, false},
        {"400 of one address, a byte every 5 s, against 341 places", 1, "1024:1024", "", false, false,
         SLOW_HEAD, false},
    });
}

TEST_F(MediaHttpStoppingPeers, EveryWayOfStoppingInARequestIsClosed)
{
    const std::string half = SLOW_HEAD.substr(0, 60);
    const std::string post = "POST /cgi-bin/media.cgi/api/v1/deletemedialist HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    const std::string body = R"({"media_type":0,"paths":[")" + std::string(1000, 'x');
    check({
        {"silent after the connect", 1, "1024:", "", false, false, "", false},
        {"half a head, then silent", 8, "1024:", half, false, false, "", false},
        {"half a head, then its sending half closed", 8, "1024:", half, false, true, "", true},
        {"a request answered, then the next head a byte every 5 s", 8,
         "1024:", "HEAD /photo/101TAVO_IMG/IMG_0001.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, false,
         SLOW_HEAD, false},
        {"a POST whose body comes a byte every 5 s", 8, "1024:", post, false, false, body, false},
    });
}

// A download that the peer does not read holds its place until lighttpd's write idle time (30 s) has
// passed without progress; the peer then finds it cut short.
TEST_F(MediaHttpSlowPeers, DownloadThatIsNotReadIsClosedAfterTheWriteIdleTime)
{
    const size_t size = 64u << 20;
    write_file(fx.root + "/mnt/DCIM/100TAVO_VID/Rec_0009.mp4", std::string(size, 'v'));
    const size_t at_rest = sockets_of(server.pid);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0) << strerror(errno);
    const std::string get = "GET /mp4/100TAVO_VID/Rec_0009.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(sdk_send_all(fd, sdk_bytes(get.begin(), get.end())));
    const long start = sdk_now_ms();
    std::string what;
    EXPECT_GE(media_list_ms(test_ms_below(10000, 30000), &what), 0) << "the media list meanwhile: " << what;
    EXPECT_TRUE(
        poll_until([&] { return sockets_of(server.pid) <= at_rest; }, test_ms_below(45000, 360000), 100))
        << "lighttpd let go of the download not read within 45 s";
    const long held = sdk_now_ms() - start;
    EXPECT_GE(held, 29000) << "held for lighttpd's write idle time";
    size_t got = 0;
    uint8_t buf[65536];
    for (long n, end = sdk_now_ms() + test_ms(10000);
         (n = sdk_poll_recv(fd, int(std::max(0L, end - sdk_now_ms())), buf, sizeof(buf))) > 0;)
        got += size_t(n);
    close(fd);
    printf("a download not read: let go after %ld ms, %zu of %zu bytes came\n", held, got, size);
    EXPECT_LT(got, size) << "the download ended short";
}

} // namespace
