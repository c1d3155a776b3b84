// The camera program's ONVIF endpoint against real peers, in a private network namespace: eth0 is one
// end of a veth pair whose other end sits in a second namespace, the "client side", so that multicast
// discovery goes over a link as on a network. curl, onvif-util and ffprobe are the peers.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "../e2e/sdk_client.h"
#include "onvif/onvif_xml_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::string camera = std::string(CAMERA_BIN_DIR) + "/camera";
const char CAMERA_IP[] = "10.20.0.2";
const char CLIENT_IP[] = "10.20.0.1";

std::string g_no_net; // why the tests cannot run, or empty

class PrivateNet : public ::testing::Environment
{
  public:
    void SetUp() override { sdk_enter_private_net(&g_no_net); }
};
const auto *g_net = ::testing::AddGlobalTestEnvironment(new PrivateNet);

// The camera's side (this process's namespace) and the client side (a sleeping child's namespace).
class OnvifEndpoint : public ::testing::Test
{
  protected:
    std::string root;
    child_process cam;
    child_process client_ns;

    void SetUp() override
    {
        if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
        root = make_temp_dir("onvif");
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
        ASSERT_EQ(process_start(&client_ns, {"/usr/bin/unshare", "-n", "sleep", "300"}, {}), 0);
        const std::string ns = std::to_string(client_ns.pid);
        // The link moves into the child's namespace once unshare has made it.
        const std::string own_net = shell_output("readlink /proc/self/ns/net");
        ASSERT_TRUE(
            poll_until([&] { return shell_output("readlink /proc/" + ns + "/ns/net") != own_net; }, 10000))
            << "the client side's namespace within 10 s";
        shell_output("ip link del eth0 2>/dev/null; ip link add eth0 type veth peer name peer0 && "
                     "ip link set peer0 netns " +
                     ns + " && ip addr add " + std::string(CAMERA_IP) +
                     "/24 dev eth0 && ip link set eth0 multicast on up && "
                     "ip route add 239.255.255.250/32 dev eth0");
        shell_output(in_client("sh -c 'ip link set lo up; ip link set peer0 name eth0; ip addr add " +
                               std::string(CLIENT_IP) +
                               "/24 dev eth0; ip link set eth0 multicast on up; "
                               "ip route add 239.255.255.250/32 dev eth0'"));
        ASSERT_EQ(process_start(&cam, {camera}, {"CAMERA_ROOT=" + root}), 0);
        ASSERT_TRUE(
            process_wait_output(&cam, "thread_discovery] start ServerSoap.version = 2 \n", PROCESS_START_MS))
            << process_latest(&cam);
        // The service thread binds its port on its own time, and says nothing when it does.
        int fd = -1;
        ASSERT_TRUE(
            poll_until([&] { return (fd = sdk_tcp_connect(CAMERA_IP, 8089)) >= 0; }, PROCESS_START_MS, 20))
            << "the service port accepts\n"
            << process_latest(&cam);
        close(fd);
    }
    void TearDown() override
    {
        if (cam.pid > 0) process_stop(&cam, SIGKILL);
        if (client_ns.pid > 0) process_stop(&client_ns, SIGKILL);
        shell_output("ip link del eth0 2>/dev/null");
        if (!root.empty()) rm_tree(root);
    }
    std::string in_client(const std::string &command)
    {
        return "nsenter -t " + std::to_string(client_ns.pid) + " -n " + command;
    }
    std::string played_codec(const std::string &uri);
};

std::string envelope(bool soap11, bool wsse, const std::string &body)
{
    const std::string env =
        soap11 ? "http://schemas.xmlsoap.org/soap/envelope/" : "http://www.w3.org/2003/05/soap-envelope";
    std::string header;
    if (wsse)
        header = "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                 "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>admin</Username>"
                 "<Password>x</Password></UsernameToken></Security></s:Header>";
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + env + "\">" + header + "<s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// One SOAP request by curl to the service port; the answer's body.
std::string soap_post(const std::string &root, const std::string &request, bool soap11, int max_s = 5)
{
    write_file(root + "/request.xml", request);
    const std::string type = soap11 ? "text/xml" : "application/soap+xml";
    return shell_output("curl -s -m " + std::to_string(max_s) + " -H 'Content-Type: " + type +
                        "' --data-binary @" + root + "/request.xml http://" + CAMERA_IP +
                        ":8089/onvif/device_service");
}

const char TDS[] = "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"";
const char TRT[] = "xmlns=\"http://www.onvif.org/ver10/media/wsdl\"";
const char TIMG[] = "xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"";
// SOAP 1.2 carries it as the subcode, SOAP 1.1 as the fault code.
const char FAULT_NOT_SUPPORTED[] = "ter:ActionNotSupported</";

TEST_F(OnvifEndpoint, ServiceRequestsGetTheirGoldenAnswers)
{
    const struct {
        const char *what;
        std::string body;
        std::vector<std::string> expected;
    } rows[] = {
        {"capabilities name the device and media addresses",
         std::string("<GetCapabilities ") + TDS + "><Category>All</Category></GetCapabilities>",
         {"<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>http://10.20.0.2:8089/onvif/"
          "device_service</tt:XAddr></tt:Device><tt:Media><tt:XAddr>http://10.20.0.2:8089/onvif/media</"
          "tt:XAddr>"
          "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
          "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></"
          "tt:Media><tt:Extension><tt:DeviceIO>"
          "<tt:VideoSources>1</tt:VideoSources><tt:VideoOutputs>0</tt:VideoOutputs>"}},
        {"services give the same two addresses, with capabilities when asked",
         std::string("<GetServices ") + TDS + "><IncludeCapability>true</IncludeCapability></GetServices>",
         {"<tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace><tds:XAddr>"
          "http://10.20.0.2:8089/onvif/device_service</tds:XAddr><tds:Capabilities></"
          "tds:Capabilities><tds:Version>"
          "<tt:Major>2</tt:Major><tt:Minor>40</tt:Minor></tds:Version></tds:Service>",
          "<tds:XAddr>http://10.20.0.2:8089/onvif/media</tds:XAddr>"}},
        {"device information is fixed",
         std::string("<GetDeviceInformation ") + TDS + "/>",
         {"<tds:Manufacturer>derav</tds:Manufacturer><tds:Model>rovud-odo-2875</"
          "tds:Model><tds:FirmwareVersion>"
          "dudir-odu-001</tds:FirmwareVersion><tds:SerialNumber>001-101-0j101</"
          "tds:SerialNumber><tds:HardwareId>"
          "88888</tds:HardwareId>"}},
        {"seven scopes",
         std::string("<GetScopes ") + TDS + "/>",
         {"<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/type/"
          "NetworkVideoTransmitter</tt:ScopeItem></tds:Scopes>",
          "<tt:ScopeDef>Configurable</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/name/Derav "
          "IPC</tt:ScopeItem>",
          "<tt:ScopeItem>onvif://www.onvif.org/location/city/shenzhen</tt:ScopeItem></tds:Scopes>"
          "</tds:GetScopesResponse>"}},
        {"one administrator",
         std::string("<GetUsers ") + TDS + "/>",
         {"<tds:User><tt:Username>admin</tt:Username><tt:UserLevel>Administrator</tt:UserLevel></tds:User>"}},
        {"network interface eth0 with its address",
         std::string("<GetNetworkInterfaces ") + TDS + "/>",
         {"<tds:NetworkInterfaces "
          "token=\"eth0\"><tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name>",
          "<tt:MTU>1500</tt:MTU>", "<tt:Manual><tt:Address>10.20.0.2</tt:Address><tt:PrefixLength>24",
          "<tt:LinkLocal><tt:Address>fe80::"}},
        {"zero configuration",
         std::string("<GetZeroConfiguration ") + TDS + "/>",
         {"<tt:InterfaceToken>eth0</tt:InterfaceToken><tt:Enabled>true</tt:Enabled><tt:Addresses>10.20.0.2"}},
        {"NTP",
         std::string("<GetNTP ") + TDS + "/>",
         {"<tt:FromDHCP>false</tt:FromDHCP><tt:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>"}},
        {"time answers Manual without daylight saving",
         std::string("<GetSystemDateAndTime ") + TDS + "/>",
         {"<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</"
          "tt:DaylightSavings><tt:TimeZone>"
          "<tt:TZ>"}},
        {"profile whatever token",
         std::string("<GetProfile ") + TRT + "><ProfileToken>nope</ProfileToken></GetProfile>",
         {"<trt:Profile token=\"Profile_1\" fixed=\"true\"><tt:Name>mainStream</tt:Name>",
          "<tt:Bounds x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"></tt:Bounds>",
          "<tt:Encoding>H264</tt:Encoding>", "<tt:SessionTimeout>PT0S</tt:SessionTimeout>"}},
        {"profiles", std::string("<GetProfiles ") + TRT + "/>", {"<trt:Profiles token=\"Profile_1\""}},
        {"video sources answered by the device-IO handler in the media element",
         std::string("<GetVideoSources ") + TRT + "/>",
         {"<trt:GetVideoSourcesResponse><trt:VideoSources "
          "token=\"VideoSource_1\"><tt:Framerate>30</tt:Framerate>",
          "<tt:WhiteBalance><tt:Mode>AUTO</tt:Mode>"}},
        {"video source configuration is 1280 x 720",
         std::string("<GetVideoSourceConfiguration ") + TRT + "/>",
         {"width=\"1280\" height=\"720\""}},
        {"video encoder configuration",
         std::string("<GetVideoEncoderConfiguration ") + TRT + "/>",
         {"<trt:Configuration token=\"VideoEncoderToken\"><tt:Name>VideoEncoderConfiguration</tt:Name>"}},
        {"stream URI names the RTSP server's port",
         std::string("<GetStreamUri ") + TRT + "/>",
         {"<tt:Uri>rtsp://10.20.0.2:8554/main.264</tt:Uri><tt:InvalidAfterConnect>false"}},
        {"snapshot URI",
         std::string("<GetSnapshotUri ") + TRT + "/>",
         {"<tt:Uri>http://10.20.0.2:8089/onvif-http/snapshot</tt:Uri>"}},
        {"imaging settings stay at 50 after a set",
         std::string("<SetImagingSettings ") + TIMG +
             "><VideoSourceToken>x</VideoSourceToken></SetImagingSettings>",
         {"<timg:SetImagingSettingsResponse></timg:SetImagingSettingsResponse>"}},
        {"imaging settings",
         std::string("<GetImagingSettings ") + TIMG + "/>",
         {"<tt:Brightness>50</tt:Brightness>", "<tt:IrCutFilter>AUTO</tt:IrCutFilter>"}},
        {"discovery mode is refused",
         std::string("<GetDiscoveryMode ") + TDS + "/>",
         {FAULT_NOT_SUPPORTED, "Optional Action Not Implemented <"}},
        {"encoder changes are refused",
         std::string("<SetVideoEncoderConfiguration ") + TRT + "/>",
         {FAULT_NOT_SUPPORTED}},
        {"audio encoder configuration is refused",
         std::string("<GetAudioEncoderConfiguration ") + TRT + "/>",
         {FAULT_NOT_SUPPORTED}},
        {"undispatched device requests are unknown methods",
         std::string("<GetDNS ") + TDS + "/>",
         {"Method 'GetDNS' not implemented"}},
        {"other services are unknown methods",
         "<GetNodes xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"/>",
         {"Method 'GetNodes' not implemented"}},
        {"a known name in a foreign namespace is unknown",
         "<GetProfiles xmlns=\"http://example.com/other\"/>",
         {"not implemented"}},
        {"broken XML gets a fault", "<GetProfiles", {"<SOAP-ENV:Fault>"}},
        {"an empty child of a member-less request is skipped",
         std::string("<GetSystemDateAndTime ") + TDS + "><x/></GetSystemDateAndTime>",
         {"<tt:DateTimeType>Manual</tt:DateTimeType>"}},
        {"an empty unknown child is skipped",
         std::string("<GetDeviceInformation ") + TDS + "><a/></GetDeviceInformation>",
         {"<tds:Manufacturer>derav</tds:Manufacturer>"}},
        {"an empty stream setup is skipped",
         std::string("<GetStreamUri ") + TRT +
             "><StreamSetup/><ProfileToken>Profile_1</ProfileToken></GetStreamUri>",
         {"<tt:Uri>rtsp://10.20.0.2:8554/main.264</tt:Uri>"}},
    };
    for (const auto &r : rows)
        for (int variant = 0; variant < 4; variant++) {
            const bool soap11 = variant & 1, wsse = variant & 2;
            const std::string answer = soap_post(root, envelope(soap11, wsse, r.body), soap11);
            const char *env = soap11 ? "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                     : "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"";
            EXPECT_NE(answer.find(env), std::string::npos) << r.what << " soap11=" << soap11 << "\n"
                                                           << answer;
            for (const auto &e : r.expected)
                EXPECT_NE(answer.find(e), std::string::npos)
                    << r.what << " soap11=" << soap11 << " wsse=" << wsse << "\nwanted " << e << "\n"
                    << answer;
        }
}

// A request bigger than the limit is refused; one whose XML the parser takes to go on past its end (an
// instruction with a '?' inside, refused as not well-formed before gSOAP reads it), or one without an
// Envelope, is answered with a fault at once; and the service goes on.
// A flood of GetSystemDateAndTime requests, four clients back to back: the camera's log grows by the bounded
// lines of each place (20 a second, and a line with the count of those left out), not by five lines a
// request. The figures printed are the requests answered and the log lines per thousand of them.
TEST_F(OnvifEndpoint, AFloodOfRequestsGrowsTheLogByABoundedNumberOfLines)
{
    const std::string body = envelope(false, false, std::string("<GetSystemDateAndTime ") + TDS + "/>");
    const std::string request = std::string("POST /onvif/device_service HTTP/1.1\r\nHost: ") + CAMERA_IP +
                                "\r\nContent-Type: application/soap+xml\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    auto lines = [&] {
        const std::string &out = process_latest(&cam);
        return long(std::count(out.begin(), out.end(), '\n'));
    };
    const long lines_before = lines(), start = sdk_now_ms();
    std::atomic<long> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; c++)
        clients.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                const int fd = sdk_tcp_connect(CAMERA_IP, 8089);
                if (fd < 0) continue;
                std::string answer;
                uint8_t buf[4096];
                if (sdk_send_all(fd, sdk_bytes(request.begin(), request.end())))
                    for (long n; (n = sdk_poll_recv(fd, test_ms(5000), buf, sizeof(buf))) > 0;)
                        answer.append(reinterpret_cast<char *>(buf), size_t(n));
                close(fd);
                answered += answer.find("GetSystemDateAndTimeResponse") != std::string::npos;
            }
        });
    for (std::thread &t : clients)
        t.join();
    const double seconds = double(sdk_now_ms() - start) / 1000.0;
    // The count of the lines a place left out comes at its window's end.
    EXPECT_TRUE(
        poll_until([&] { return process_latest(&cam).find("more lines of this place") != std::string::npos; },
                   test_ms(5000)))
        << "the count of the lines left out";
    const long added = lines() - lines_before;
    printf("%ld of 2000 requests answered in %.1f s; the log grew by %ld lines, %.0f per thousand requests\n",
           answered.load(), seconds, added, answered.load() ? added * 1000.0 / double(answered.load()) : 0.0);
    EXPECT_GT(answered.load(), 1000) << process_latest(&cam).substr(0, 3000);
    // Each place writes a window's 20 lines and one count line a second at most; a handful of places take
    // part in this request.
    EXPECT_LE(double(added), 8 * (20 + 1) * (seconds + 2)) << "log lines while answering the flood";
    EXPECT_LT(added, answered.load()) << "fewer lines than requests (five a request before)";
}

TEST_F(OnvifEndpoint, OversizedOrBrokenRequestIsRefusedAndServiceGoesOn)
{
    const std::string big =
        std::string("<GetProfiles ") + TRT + "><x>" + std::string(100 * 1024, 'a') + "</x></GetProfiles>";
    const std::string answer = soap_post(root, envelope(false, false, big), false);
    EXPECT_EQ(answer.find("<trt:GetProfilesResponse>"), std::string::npos) << answer.substr(0, 400);
    std::string instruction = envelope(false, false, std::string("<GetProfiles ") + TRT + "/>");
    instruction.insert(instruction.find("?>") + 2, "<?note a? <b?>");
    const struct {
        std::string request, fault;
    } rows[] = {
        {"<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>",
         "The message ended before its XML did"},
        {instruction, "The message's XML is not well-formed"},
        {std::string("<GetProfiles ") + TRT + "/>", "VersionMismatch"},
    };
    for (const auto &r : rows) {
        const std::string fault = soap_post(root, r.request, false);
        EXPECT_NE(fault.find(r.fault), std::string::npos) << r.request << "\n" << fault;
    }
    const std::string next =
        soap_post(root, envelope(false, false, std::string("<GetProfiles ") + TRT + "/>"), false);
    EXPECT_NE(next.find("<trt:GetProfilesResponse>"), std::string::npos) << next;
}

// Normal requests back to back for 7 s, while others load the camera: each is answered within bound_ms.
// Prints the requests answered, their longest wait and the camera's CPU time meanwhile.
void normal_requests_meanwhile(const std::string &root, pid_t camera_pid, const char *what, int bound_ms)
{
    long longest = 0;
    int asked = 0, answered = 0;
    const double cpu_before = process_cpu_s(camera_pid);
    for (const long until = sdk_now_ms() + 7000; sdk_now_ms() < until;) {
        const long start = sdk_now_ms();
        const std::string answer =
            soap_post(root, envelope(false, false, std::string("<GetProfiles ") + TRT + "/>"), false, 30);
        const long waited = sdk_now_ms() - start;
        longest = std::max(longest, waited);
        asked++;
        answered += answer.find("<trt:GetProfilesResponse>") != std::string::npos;
        if (waited >= bound_ms) {
            ADD_FAILURE() << "a normal request waited " << waited << " ms";
            break;
        }
    }
    EXPECT_EQ(answered, asked) << "normal requests answered";
    printf("%s: %d of %d normal requests answered, the longest wait %ld ms, camera CPU %.1f s\n", what,
           answered, asked, longest, process_cpu_s(camera_pid) - cpu_before);
}

// Slow clients cost only themselves, whatever their number: each sends a part of its request at once (none,
// one byte, half its head, its head) and then either the rest one byte every 1.5 s (as long as the camera
// takes them) or nothing, and many come back whenever closed, from one source address or several (the
// normal client's own among them). Meanwhile normal requests, back to back for 7 s, are each answered
// within a few seconds: a request that is whole is never closed for a newcomer. The slow ones cost no
// memory. The figures printed are the normal requests answered, their longest wait and the camera's CPU.
// A case a kind of crowd (eleven crowds in one case took 90-98 s, close to a case's 120 s).
struct slow_crowd {
    const char *id; // the case's name in ctest's list
    const char *name;
    int clients;
    int at_once;    // bytes sent right after the connect (HEAD, HALF_HEAD: the request's head, half of it)
    bool trickle;   // then the rest a byte every 1.5 s, or nothing
    bool reconnect; // connects again whenever closed
    int sources;    // source addresses beside the normal client's (0: its own)
};
enum { HEAD = -1, HALF_HEAD = -2 };

void PrintTo(const slow_crowd &c, std::ostream *os)
{
    *os << c.id;
}

const slow_crowd k_slow_crowds[] = {
    {"One", "one slow client", 1, 0, true, false, 0},
    {"Ten", "ten slow clients", 10, 0, true, false, 0},
    {"TenComingBack", "ten slow clients that come back", 10, 0, true, true, 0},
    {"TenHeadAtOnce", "ten that send the head at once and the body slowly", 10, HEAD, true, true, 0},
    {"FortySilentComingBack", "forty silent connections that come back", 40, 0, false, true, 0},
    {"SeventyOneByteComingBack", "seventy that send one byte and come back", 70, 1, false, true, 0},
    {"TwoHundredOneByteComingBack", "two hundred that send one byte and come back", 200, 1, false, true, 0},
    {"TwoHundredSilentComingBack", "two hundred silent ones that come back", 200, 0, false, true, 0},
    {"TwoHundredHalfAHeadFrom4", "two hundred that send half a head, from four sources", 200, HALF_HEAD,
     false, true, 4},
    // More than the camera reads at once: those that hold part of a request, or the places of the
    // address that holds the most, give way.
    {"ThreeHundredOneByteComingBack", "three hundred that send one byte and come back", 300, 1, false, true,
     0},
    {"ThreeHundredSilentFrom4", "three hundred silent ones that come back, from four sources", 300, 0, false,
     true, 4},
};

class SlowCrowds : public OnvifEndpoint, public ::testing::WithParamInterface<slow_crowd>
{
};

TEST_P(SlowCrowds, CostOthersOnlyAFewSeconds)
{
    const slow_crowd &c = GetParam();
    const std::string body = envelope(false, false, std::string("<GetProfiles ") + TRT + "/>");
    const std::string head =
        "POST /onvif/media HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const std::string request = head + body;
    const size_t at_once = c.at_once == HEAD        ? head.size()
                           : c.at_once == HALF_HEAD ? head.size() / 2
                                                    : c.at_once;
    const char *const sources[] = {"10.20.1.1", "10.20.1.2", "10.20.1.3", "10.20.1.4"};
    for (const char *source : sources)
        shell_output(std::string("ip addr add ") + source + "/32 dev lo 2>/dev/null");
    const long rest_kb = process_rss_kb(cam.pid);
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::thread> slow;
    for (int k = 0; k < c.clients; k++)
        slow.emplace_back([&, k] {
            const char *source = c.sources ? sources[k % c.sources] : "";
            bool counted = false;
            do {
                const int fd = sdk_tcp_connect_from(CAMERA_IP, 8089, source);
                size_t sent = at_once;
                if (fd >= 0 && sent > 0 && send(fd, request.data(), sent, MSG_NOSIGNAL) != ssize_t(sent))
                    sent = 0;
                const size_t until = c.trickle ? request.size() : sent;
                bool open = fd >= 0;
                for (; open && !done.load();) {
                    if (sent < until && send(fd, &request[sent], 1, MSG_NOSIGNAL) != 1) break;
                    sent += sent < until;
                    if (!counted) started++;
                    counted = true;
                    // A byte every 1.5 s; a close by the camera ends the wait.
                    uint8_t buf[4096];
                    for (int slept = 0; slept < 1500 && open && !done.load(); slept += 50)
                        open = sdk_poll_recv(fd, 50, buf, sizeof(buf)) != 0;
                }
                if (fd >= 0) close(fd);
            } while (c.reconnect && !done.load());
        });
    // The slow clients come first: their connections are in and their first bytes sent.
    EXPECT_TRUE(poll_until([&] { return started.load() == c.clients; }, 20000))
        << started.load() << " of the slow clients started within 20 s";
    normal_requests_meanwhile(root, cam.pid, c.name, test_ms(10000));
    done.store(true);
    for (std::thread &t : slow)
        t.join();
    EXPECT_LT(process_rss_kb(cam.pid) - rest_kb, 30 * 1024);
}

INSTANTIATE_TEST_SUITE_P(EveryCrowd, SlowCrowds, ::testing::ValuesIn(k_slow_crowds));

// A GetSystemDateAndTime request whose Header holds one element with the names (11,000 names without values
// are 66 KB).
std::string names_in_header(int count, const char *value)
{
    std::string header = "<s:Header><h";
    for (int i = 0; i < count; i++)
        header += " a" + std::to_string(i) + value;
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
           header + "/></s:Header><s:Body><GetSystemDateAndTime " + TDS + "/></s:Body></s:Envelope>";
}

// XML that is cheap to send and costly to parse is refused before gSOAP parses it, with a Sender fault:
// 1,500 namespace declarations and 6,192 elements with an undeclared prefix in 65 KB (some 60 ms of gSOAP's
// CPU each), and 11,000 attribute names without values in 66 KB (some 0.28 s each, growing with the square
// of their number). Clients sending it back to back leave normal requests answered within a few seconds.
// The figures printed are the normal requests answered, their longest wait and the camera's CPU.
TEST_F(OnvifEndpoint, CostlyXmlIsRefusedBeforeItIsParsed)
{
    std::string declarations =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"";
    for (int i = 0; i < 1500; i++)
        declarations += " xmlns:p" + std::to_string(i) + "=\"u\"";
    declarations += "><s:Body>";
    for (int i = 0; i < 6192; i++)
        declarations += "<q:e/>";
    declarations += "</s:Body></s:Envelope>";
    const struct {
        const char *name;
        std::string xml;
        const char *fault;
        int clients;
    } cases[] = {
        {"64 clients sending 1,500 declarations", declarations,
         "more elements, attributes or namespaces than any request", 64},
        {"16 clients sending 11,000 names without values", names_in_header(11000, ""),
         "The message's XML is not well-formed", 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fault = soap_post(root, c.xml, false);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault.substr(0, 400);
        const std::string request = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(c.xml.size()) + "\r\n\r\n" + c.xml;
        std::atomic<bool> done{false};
        std::vector<std::thread> senders;
        for (int k = 0; k < c.clients; k++)
            senders.emplace_back([&] {
                while (!done.load()) {
                    const int fd = sdk_tcp_connect(CAMERA_IP, 8089);
                    if (fd >= 0 && sdk_send_all(fd, sdk_bytes(request.begin(), request.end()))) {
                        uint8_t buf[4096];
                        while (!done.load() && sdk_poll_recv(fd, 100, buf, sizeof(buf)) != 0) {
                        }
                    }
                    if (fd >= 0) close(fd);
                }
            });
        normal_requests_meanwhile(root, cam.pid, c.name, test_ms(5000));
        done.store(true);
        for (std::thread &t : senders)
            t.join();
    }
}

// Every attribute name of a start tag counts, with a value or without (a name without one is not
// well-formed XML, and gSOAP keeps it as an attribute: the tag is refused); a chunked body is counted as
// gSOAP reads it, whole, wherever its framing cuts a declaration. Sent by curl, or as its bytes where the
// framing matters.
TEST_F(OnvifEndpoint, EveryAttributeNameCountsWhateverTheShapeOfItsTag)
{
    const char *const answered = "<tds:GetSystemDateAndTimeResponse>";
    const char *const too_many = "more elements, attributes or namespaces than any request";
    const char *const malformed = "The message's XML is not well-formed";
    const struct {
        const char *name;
        std::string xml;
        const char *expected;
    } posts[] = {
        {"11,000 names without values (66 KB)", names_in_header(11000, ""), malformed},
        {"65 names without values", names_in_header(65, ""), malformed},
        {"one name without a value", names_in_header(1, ""), malformed},
        {"64 attributes with values", names_in_header(int(ONVIF_XML_ELEMENT_ATTRIBUTES_MAX), "='v'"),
         answered},
        {"65 attributes with values", names_in_header(int(ONVIF_XML_ELEMENT_ATTRIBUTES_MAX) + 1, "=\"v\""),
         too_many},
        {"65 attributes with blanks around '='",
         names_in_header(int(ONVIF_XML_ELEMENT_ATTRIBUTES_MAX) + 1, " \t\n= 'v'"), too_many},
    };
    for (const auto &c : posts) {
        const std::string answer = soap_post(root, c.xml, false);
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer.substr(0, 400);
    }
    // A chunk ends inside "xmlns" of the last declaration that the limit allows, or of one more.
    for (const int declarations : {int(ONVIF_XML_NAMESPACES_MAX), int(ONVIF_XML_NAMESPACES_MAX) + 1}) {
        std::string tag;
        for (int i = 0; i < declarations - 2; i++) // the Envelope and the request declare one each
            tag += " xmlns:p" + std::to_string(i) + "='u'";
        const std::string body =
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><h" + tag +
            "/></s:Header><s:Body><GetSystemDateAndTime " + TDS + "/></s:Body></s:Envelope>";
        const size_t cut = body.rfind(" xmlns:p") + 4; // " xml" | "ns:p..."
        char first[16], second[16];
        snprintf(first, sizeof(first), "%zx\r\n", cut);
        snprintf(second, sizeof(second), "\r\n%zx\r\n", body.size() - cut);
        const std::string request =
            std::string(
                "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
            first + body.substr(0, cut) + second + body.substr(cut) + "\r\n0\r\n\r\n";
        const int fd = sdk_tcp_connect(CAMERA_IP, 8089);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sdk_send_all(fd, sdk_bytes(request.begin(), request.end())));
        std::string got;
        uint8_t buf[65536];
        for (long n; (n = sdk_poll_recv(fd, 5000, buf, sizeof(buf))) > 0;)
            got.append(reinterpret_cast<char *>(buf), size_t(n));
        close(fd);
        EXPECT_NE(got.find(declarations > int(ONVIF_XML_NAMESPACES_MAX) ? too_many : answered),
                  std::string::npos)
            << declarations << " declarations, a chunk ending inside one\n"
            << got.substr(0, 600);
    }
}

// The forms of a request that clients send are served as before: chunked, a signed length, one
// that waits for "100 Continue" before its body, one whose length is told by closing; and each the same
// when its body comes in two pieces, as over a network (a chunk spanning two TCP segments).
TEST_F(OnvifEndpoint, EveryFormOfARequestIsServed)
{
    const std::string body = envelope(false, false, std::string("<GetProfiles ") + TRT + "/>");
    char chunk_head[16];
    snprintf(chunk_head, sizeof(chunk_head), "%zx\r\n", body.size());
    const std::string start = "POST /onvif/media HTTP/1.1\r\nHost: x\r\n";
    const struct {
        const char *name;
        std::string head, body;
        bool wait_continue, close_after;
        size_t cut; // the body's bytes sent before a pause, or 0: all at once
    } cases[] = {
        {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n", chunk_head + body + "\r\n0\r\n\r\n", false,
         false, 0},
        {"chunked, the chunk in two pieces", start + "Transfer-Encoding: chunked\r\n\r\n",
         chunk_head + body + "\r\n0\r\n\r\n", false, false, strlen(chunk_head) + 60},
        {"a length with a sign and blanks",
         start + "content-length:   +" + std::to_string(body.size()) + "\r\n\r\n", body, false, false, 0},
        {"a length, the body in two pieces",
         start + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body, false, false, 60},
        {"Expect: 100-continue",
         start + "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n", body,
         true, false, 0},
        {"no length, the body ends with the client's sending", start + "\r\n", body, false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = sdk_tcp_connect(CAMERA_IP, 8089);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sdk_send_all(fd, sdk_bytes(c.head.begin(), c.head.end())));
        std::string got;
        uint8_t buf[65536];
        long n;
        if (c.wait_continue) {
            n = sdk_poll_recv(fd, 5000, buf, sizeof(buf));
            ASSERT_GT(n, 0) << "the interim answer within 5 s";
            got.assign(reinterpret_cast<char *>(buf), size_t(n));
            EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << got;
        }
        if (c.cut) {
            ASSERT_TRUE(sdk_send_all(fd, sdk_bytes(c.body.begin(), c.body.begin() + long(c.cut))));
            // The rest comes later, as a network's next segment may: the camera reads the first piece alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ASSERT_TRUE(sdk_send_all(fd, sdk_bytes(c.body.begin() + long(c.cut), c.body.end())));
        if (c.close_after) shutdown(fd, SHUT_WR);
        while ((n = sdk_poll_recv(fd, 5000, buf, sizeof(buf))) > 0)
            got.append(reinterpret_cast<char *>(buf), size_t(n));
        close(fd);
        EXPECT_NE(got.find("<trt:GetProfilesResponse>"), std::string::npos) << got;
        EXPECT_EQ(got.find("100 Continue", 30), std::string::npos) << "one interim answer only\n" << got;
    }
}

std::string probe_message(const char *ns, const std::string &message_id, const std::string &types,
                          bool header)
{
    std::string h =
        header ? "<e:Header><w:MessageID>" + message_id +
                     "</w:MessageID><w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To><w:Action>"
                     "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>"
               : "";
    return std::string(
               "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" xmlns:d=\"") +
           ns + "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">" + h + "<e:Body><d:Probe>" + types +
           "</d:Probe></e:Body></e:Envelope>";
}

// Sends one datagram to the discovery port at the address from the socket.
void send_to_discovery(int fd, const char *address, const std::string &message)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(3702);
    inet_pton(AF_INET, address, &to.sin_addr);
    sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

// Sends one datagram to the discovery port from the socket; the answer, or "" after the time.
std::string probe_on(int fd, const char *address, const std::string &message)
{
    send_to_discovery(fd, address, message);
    std::string answer;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1) {
        std::vector<char> buf(65536);
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) answer.assign(buf.data(), size_t(n));
    }
    return answer;
}

// The same from a socket of its own.
std::string probe_once(const char *address, const std::string &message)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string answer = probe_on(fd, address, message);
    close(fd);
    return answer;
}

// A datagram socket in the network namespace of the process: made by a thread that moves there (the
// socket stays in that namespace when the thread ends).
int socket_in_netns(pid_t pid)
{
    int fd = -1;
    std::thread([&fd, pid] {
        const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
        if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (ns >= 0) close(ns);
    }).join();
    return fd;
}

// Probes until an answer comes (the discovery thread joins the group a moment after it starts).
std::string probe_until_answered(const char *address, const std::string &message, int timeout_ms)
{
    std::string answer;
    for (long end = sdk_now_ms() + test_ms(timeout_ms); answer.empty() && sdk_now_ms() < end;)
        answer = probe_once(address, message);
    return answer;
}

std::string between(const std::string &s, const std::string &open, const std::string &close)
{
    const size_t a = s.find(open);
    if (a == std::string::npos) return "";
    const size_t b = s.find(close, a + open.size());
    return b == std::string::npos ? "" : s.substr(a + open.size(), b - a - open.size());
}

TEST_F(OnvifEndpoint, ProbesAreAnsweredWithOneStableIdentity)
{
    const char *wsdd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
    const std::string first = probe_until_answered(
        "239.255.255.250",
        probe_message(wsdd, "uuid:1", "<d:Types>dn:NetworkVideoTransmitter</d:Types>", true), 6000);
    const std::string second = probe_once(CAMERA_IP, probe_message(wsdd, "uuid:2", "", true));
    ASSERT_NE(first, "") << process_latest(&cam);
    ASSERT_NE(second, "");
    EXPECT_NE(first.find("<wsa:RelatesTo>uuid:1</wsa:RelatesTo>"), std::string::npos) << first;
    EXPECT_NE(second.find("<wsa:RelatesTo>uuid:2</wsa:RelatesTo>"), std::string::npos) << second;
    const std::string id = between(first, "<wsa:MessageID>", "</wsa:MessageID>");
    EXPECT_EQ(id.rfind("uuid:2419d68a-2dd2-21b2-a205-", 0), 0u) << first;
    EXPECT_EQ(id, between(second, "<wsa:MessageID>", "</wsa:MessageID>"));
    EXPECT_EQ("urn:" + id, between(second, "<wsa:Address>", "</wsa:Address>"));
    EXPECT_NE(first.find("<wsa:Action SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/"
                         "discovery/ProbeMatches</wsa:Action>"),
              std::string::npos);
    // A Probe without Types is answered for the camera's own type.
    EXPECT_NE(second.find("<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"), std::string::npos)
        << second;
    // Both addresses of eth0, one blank apart; scopes end with a blank.
    const std::string xaddrs = between(first, "<wsdd:XAddrs>", "</wsdd:XAddrs>");
    EXPECT_EQ(xaddrs.rfind("http://10.20.0.2:8089/onvif/device_service http://[fe80::", 0), 0u) << xaddrs;
    EXPECT_NE(first.find("onvif://www.onvif.org/name/Devov onvif://www.onvif.org/location/city/shenzhen "
                         "</wsdd:Scopes>"),
              std::string::npos);

    // Long Types come back whole; a Probe in the 2009/01 namespace is still matched; no header, no answer.
    const std::string long_types = "dn:" + std::string(4000, 'T');
    const std::string long_answer =
        probe_once(CAMERA_IP, probe_message(wsdd, "uuid:3", "<d:Types>" + long_types + "</d:Types>", true));
    EXPECT_NE(long_answer.find(long_types + "</wsdd:Types>"), std::string::npos);
    EXPECT_NE(probe_once(CAMERA_IP, probe_message("http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01",
                                                  "uuid:4", "", true))
                  .find("<wsa:RelatesTo>uuid:4</wsa:RelatesTo>"),
              std::string::npos);
    EXPECT_EQ(probe_once(CAMERA_IP, probe_message(wsdd, "uuid:5", "", false)), "");
    EXPECT_EQ(probe_once(CAMERA_IP, "garbage <<"), "");
    // A datagram whose XML the parser takes to go on past its end does not take in the next one, which
    // comes from another client.
    const int open_ended = socket(AF_INET, SOCK_DGRAM, 0);
    send_to_discovery(open_ended, CAMERA_IP,
                      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"/>");
    EXPECT_NE(probe_once(CAMERA_IP, probe_message(wsdd, "uuid:7", "", true)).find("uuid:7"),
              std::string::npos);
    close(open_ended);
    EXPECT_NE(probe_once(CAMERA_IP, probe_message(wsdd, "uuid:6", "", true)), "")
        << "discovery stopped after bad input";
}

// Discovery answers declare only the namespaces that they use, and one source address is answered at a
// bounded rate, while other clients are answered as usual by unicast and by multicast.
TEST_F(OnvifEndpoint, DiscoveryAnswersAreSmallAndBoundedPerSource)
{
    const std::string probe =
        probe_message("http://schemas.xmlsoap.org/ws/2005/04/discovery", "uuid:8", "", true);
    const std::string first = probe_until_answered(CAMERA_IP, probe, 6000);
    ASSERT_NE(first, "") << process_latest(&cam);
    size_t declarations = 0;
    for (size_t at = 0; (at = first.find(" xmlns:", at)) != std::string::npos; at++)
        declarations++;
    EXPECT_EQ(declarations, 5u) << first;
    EXPECT_LT(first.size(), 1600u) << "a " << probe.size() << "-byte probe got a " << first.size()
                                   << "-byte answer";

    const int flood = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < 200; i++)
        send_to_discovery(flood, CAMERA_IP, probe);
    int answers = 0;
    uint8_t buf[65536];
    // Answers come while the camera works through the datagrams; a quiet second ends them.
    while (sdk_poll_recv(flood, 1000, buf, sizeof(buf)) > 0)
        answers++;
    close(flood);
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 40) << "200 probes from one address";

    const int other = socket_in_netns(client_ns.pid);
    ASSERT_GE(other, 0);
    EXPECT_NE(probe_on(other, CAMERA_IP, probe), "") << "unicast from another client";
    std::string multicast;
    for (long end = sdk_now_ms() + test_ms(6000); multicast.empty() && sdk_now_ms() < end;)
        multicast = probe_on(other, "239.255.255.250", probe);
    EXPECT_NE(multicast, "") << "multicast from another client";
    close(other);
    // The flooding address is answered again once its budget has come back.
    EXPECT_NE(probe_until_answered(CAMERA_IP, probe, 6000), "");
}

// A flood of probes from many source addresses (200 in rotation; a victim's mixed among 64 others) draws
// a bounded number of answers and bytes in all, whatever addresses it carries; once it ends, several
// clients discover the camera again.
TEST_F(OnvifEndpoint, DiscoveryAnswersStayBoundedOverAllSources)
{
    const std::string probe =
        probe_message("http://schemas.xmlsoap.org/ws/2005/04/discovery", "uuid:9", "", true);
    ASSERT_NE(probe_until_answered(CAMERA_IP, probe, 6000), "") << process_latest(&cam);
    const struct {
        const char *name;
        int sources;
    } cases[] = {
        {"200 sources in rotation", 200},
        {"a victim among 64 others", 65},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fds;
        for (int i = 0; i < c.sources; i++) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in from = {};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + uint32_t(i)); // 127.0.0.2 and on
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 0) << strerror(errno);
            fds.push_back(fd);
        }
        // 6000 probes, one a millisecond: as fast as a link brings them, not faster than the camera reads.
        const long start = sdk_now_ms();
        for (int i = 0; i < 6000; i++) {
            send_to_discovery(fds[size_t(i % c.sources)], "127.0.0.1", probe);
            usleep(1000);
        }
        const double seconds = double(sdk_now_ms() - start) / 1000;
        long answers = 0, bytes = 0, victim = 0;
        uint8_t buf[65536];
        // Answers come while the camera works through the probes; a quiet second ends them.
        std::vector<struct pollfd> polled;
        for (int fd : fds)
            polled.push_back({fd, POLLIN, 0});
        while (poll(polled.data(), polled.size(), 1000) > 0)
            for (size_t i = 0; i < polled.size(); i++)
                for (long n;
                     (polled[i].revents & POLLIN) && (n = sdk_poll_recv(fds[i], 0, buf, sizeof(buf))) > 0;) {
                    answers++;
                    bytes += n;
                    victim += i == 0;
                }
        for (int fd : fds)
            close(fd);
        printf(
            "%s: 6000 probes (%zu bytes each) in %.1f s drew %ld answers, %ld bytes; the first source %ld\n",
            c.name, probe.size(), seconds, answers, bytes, victim);
        // The total's burst and rate over the flood's time, with a second to spare.
        EXPECT_LE(answers, 32 + long(16 * (seconds + 1))) << "answers in all";
        EXPECT_LE(victim, 8 + long(16 * (seconds + 1)) / c.sources + 4) << "answers to one address";
        EXPECT_LT(bytes, long(probe.size()) * 6000 / 4) << "bytes drawn against bytes sent";
    }
    // Several clients discover the camera again, by unicast and multicast.
    for (int k = 0; k < 3; k++) {
        const int other = socket_in_netns(client_ns.pid);
        ASSERT_GE(other, 0);
        std::string answer;
        for (long end = sdk_now_ms() + test_ms(6000); answer.empty() && sdk_now_ms() < end;)
            answer = probe_on(other, k == 0 ? CAMERA_IP : "239.255.255.250", probe);
        EXPECT_NE(answer, "") << "client " << k;
        close(other);
    }
}

// A datagram socket bound to the loopback address 127.0.0.<last>.
int loopback_udp(int last)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(last) - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// Addresses that probe too fast take no answers from another address that probes at its own rate (4 a
// second, 10 probes), and the answers they do get are not logged one by one: the log grows by a
// few lines a period, and the served datagrams it leaves out are counted in a line at the period's end.
TEST_F(OnvifEndpoint, DiscoveryLeavesEveryAddressItsShareAndLogsFewLines)
{
    const std::string wsdd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
    const std::string probe = probe_message(wsdd.c_str(), "uuid:flood", "", true);
    uint8_t buf[65536];
    long answered = 0; // every probe here is whole: each datagram served is answered
    const int first = loopback_udp(100);
    ASSERT_GE(first, 0) << strerror(errno);
    for (long end = sdk_now_ms() + test_ms(6000); answered == 0 && sdk_now_ms() < end;) {
        send_to_discovery(first, "127.0.0.1", probe);
        answered += sdk_poll_recv(first, 1000, buf, sizeof(buf)) > 0;
    }
    ASSERT_EQ(answered, 1) << "the first answer within 6 s\n" << process_latest(&cam);
    const struct {
        const char *name;
        int flooders;    // addresses 127.0.0.<address> and on
        int interval_ms; // between two probes of one of them
        int address;
    } rows[] = {
        {"five addresses probing 10 times a second", 5, 100, 2},
        {"one address probing 1000 times a second", 1, 1, 10},
    };
    int other_address = 50;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t log_before = count_of(process_latest(&cam), "\n");
        const long row_start = sdk_now_ms();
        std::vector<struct pollfd> fds; // the flood's, then the other address's
        for (int i = 0; i <= r.flooders; i++) {
            fds.push_back({loopback_udp(i < r.flooders ? r.address + i : other_address++), POLLIN, 0});
            ASSERT_GE(fds.back().fd, 0) << strerror(errno);
        }
        const int other = fds.back().fd;
        // The flooders' probes come one after another, not side by side.
        std::vector<long> next;
        for (int i = 0; i < r.flooders; i++)
            next.push_back(sdk_now_ms() + i * r.interval_ms / r.flooders);
        long flood_answers = 0, flood_sent = 0;
        std::set<std::string> other_answers;
        // One step of the flood: the probes that are due, then the answers that come until the next is.
        auto step = [&] {
            long now = sdk_now_ms(), due = now + r.interval_ms;
            for (size_t i = 0; i < next.size(); i++) {
                if (now >= next[i]) {
                    send_to_discovery(fds[i].fd, "127.0.0.1", probe);
                    flood_sent++;
                    next[i] = now + r.interval_ms;
                }
                due = std::min(due, next[i]);
            }
            if (poll(fds.data(), fds.size(), int(std::max(0L, due - sdk_now_ms()))) <= 0) return;
            for (const struct pollfd &p : fds)
                for (long n; (p.revents & POLLIN) && (n = sdk_poll_recv(p.fd, 0, buf, sizeof(buf))) > 0;) {
                    if (p.fd != other)
                        flood_answers++;
                    else
                        other_answers.insert(between(std::string(reinterpret_cast<char *>(buf), size_t(n)),
                                                     "<wsa:RelatesTo>", "<"));
                }
        };
        // The flood has spent the bursts of its addresses (8 each) or of all sources together (32), and each
        // of them has asked for two bursts, more than its share; an answer to it after that shows that the
        // total holds its reserve again, which the flood's first datagrams could take.
        const long spent = std::min(8L * r.flooders, 32L);
        for (long end = sdk_now_ms() + test_ms(10000);
             (flood_answers < spent || flood_sent < 16L * r.flooders) && sdk_now_ms() < end;)
            step();
        for (const long before = flood_answers, end = sdk_now_ms() + test_ms(5000);
             flood_answers == before && sdk_now_ms() < end;)
            step();
        ASSERT_GT(flood_answers, spent) << "the flood's answers beyond its bursts within 15 s\n"
                                        << process_latest(&cam);
        for (int k = 0; k < 10; k++) {
            send_to_discovery(other, "127.0.0.1",
                              probe_message(wsdd.c_str(), "uuid:other-" + std::to_string(k), "", true));
            for (const long at = sdk_now_ms() + 250; sdk_now_ms() < at;)
                step();
        }
        for (long end = sdk_now_ms() + test_ms(2000); other_answers.size() < 10 && sdk_now_ms() < end;)
            step();
        const double seconds = double(sdk_now_ms() - row_start) / 1000;
        // The flood stops. The answer to a probe sent after it shows that the camera has read every datagram
        // before that probe, and so that their answers are in the sockets.
        long after = 0;
        for (long end = sdk_now_ms() + test_ms(5000); after == 0 && sdk_now_ms() < end;) {
            send_to_discovery(first, "127.0.0.1", probe);
            after += sdk_poll_recv(first, 1000, buf, sizeof(buf)) > 0;
        }
        ASSERT_EQ(after, 1) << "an answer after the flood within 5 s\n" << process_latest(&cam);
        answered += after;
        for (size_t i = 0; i + 1 < fds.size(); i++)
            while (sdk_poll_recv(fds[i].fd, 0, buf, sizeof(buf)) > 0)
                flood_answers++;
        for (const struct pollfd &p : fds)
            close(p.fd);
        answered += flood_answers + long(other_answers.size());
        const size_t lines = count_of(process_latest(&cam), "\n") - log_before;
        printf(
            "%s: %ld probes drew %ld answers; the other address got %zu of 10; the log grew by %zu lines\n",
            r.name, flood_sent, flood_answers, other_answers.size(), lines);
        EXPECT_EQ(other_answers.size(), 10u) << "answers to the other address\n" << process_latest(&cam);
        // The total's burst and rate over the row's time, with a second to spare.
        EXPECT_LE(flood_answers, 32 + long(16 * (seconds + 1))) << "answers to the flood";
        // A few lines a period (one datagram's own, the refusals', the counts'), not 7 an answer.
        EXPECT_LE(lines, 40u) << "for " << flood_answers + 10 << " answers\n" << process_latest(&cam);
    }
    // Every datagram served is in the log: those logged one by one, and the counts of those left out, the
    // last written when its period ends.
    while (sdk_poll_recv(first, 0, buf, sizeof(buf)) > 0)
        answered++;
    close(first);
    const std::string counted = " more datagrams served, not logged one by one\n";
    auto in_log = [&] {
        const std::string &log = process_latest(&cam);
        long n = long(count_of(log, "RECEIVE count "));
        for (size_t at = 0; (at = log.find(counted, at)) != std::string::npos; at += counted.size()) {
            const size_t start = log.rfind("discovery: ", at);
            if (start != std::string::npos) n += atol(log.c_str() + start + strlen("discovery: "));
        }
        return n;
    };
    EXPECT_TRUE(poll_until([&] { return in_log() == answered; }, test_ms(15000), 100))
        << "served datagrams in the log: " << in_log() << " of " << answered << "\n"
        << process_latest(&cam);
}

// The codec of the stream that ffprobe reads from the address, over RTSP on TCP from the client side.
std::string OnvifEndpoint::played_codec(const std::string &uri)
{
    std::string codec = shell_output(in_client(
        "timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 '" +
        uri + "'"));
    while (!codec.empty() && codec.back() == '\n')
        codec.pop_back();
    return codec;
}

// A probe datagram is counted as a request is: one whose Header holds names without values is not
// answered (the discovery port answers no broken datagram), while the same probe without them is.
TEST_F(OnvifEndpoint, DiscoveryCountsEveryAttributeNameToo)
{
    const std::string probe =
        probe_message("http://schemas.xmlsoap.org/ws/2005/04/discovery", "uuid:9", "", true);
    std::string names = "<h";
    for (int i = 0; i <= int(ONVIF_XML_ELEMENT_ATTRIBUTES_MAX); i++)
        names += " a" + std::to_string(i);
    std::string with_names = probe;
    with_names.insert(with_names.find("<w:MessageID>"), names + "/>");
    ASSERT_NE(probe_until_answered(CAMERA_IP, probe, 6000), "") << process_latest(&cam);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(probe_on(fd, CAMERA_IP, with_names), "") << "a probe with 65 names without values";
    EXPECT_NE(probe_on(fd, CAMERA_IP, probe), "") << "the same probe without them, after it";
    close(fd);
}

TEST_F(OnvifEndpoint, OnvifUtilDiscoversAndReadsTheStreamThatFfprobePlays)
{
    const std::string found = shell_output(in_client("timeout 15 onvif-util -a"));
    EXPECT_NE(found.find("Found 1 cameras"), std::string::npos) << found;
    EXPECT_NE(found.find("10.20.0.2"), std::string::npos) << found;
    write_file(root + "/cmds", "get capabilities\nget profiles\nget rtsp\nget time\nquit\n");
    const std::string session =
        shell_output(in_client("timeout 20 onvif-util -u admin -p admin 10.20.0.2 < " + root + "/cmds"));
    EXPECT_NE(session.find("successfully connected to host"), std::string::npos) << session;
    EXPECT_NE(session.find("serial: 001-101-0j101"), std::string::npos) << session;
    EXPECT_NE(session.find("rtsp://10.20.0.2:8554/main.264"), std::string::npos) << session;
    EXPECT_NE(session.find("Time Set By: Manual"), std::string::npos) << session;
    EXPECT_EQ(played_codec("rtsp://10.20.0.2:8554/main.264"), "hevc");
}

// The two npm ONVIF clients, each by the same small script: discovery, connection to the service port,
// profiles, stream address; then the address plays.
TEST_F(OnvifEndpoint, NpmClientsDiscoverAndReadTheStreamThatFfprobePlays)
{
    const std::string node_modules = std::string(CAMERA_SOURCE_DIR) + "/.cache/npm/node_modules";
    for (const char *package : {"onvif", "node-onvif"}) {
        if (read_file(node_modules + "/" + package + "/package.json").empty()) {
            ADD_FAILURE() << package << " is missing: run scripts/setup.sh";
            continue;
        }
        const std::string out = shell_output(in_client("env NODE_PATH=" + node_modules + " timeout 20 node " +
                                                       CAMERA_SOURCE_DIR "/tests/onvif/npm_peer.js " +
                                                       package + " " + CAMERA_IP));
        EXPECT_NE(out.find("found http://10.20.0.2:8089/onvif/device_service"), std::string::npos)
            << package << "\n"
            << out;
        EXPECT_NE(out.find("profiles Profile_1\n"), std::string::npos) << package << "\n" << out;
        const std::string uri = between(out, "uri ", "\n");
        EXPECT_EQ(uri, "rtsp://10.20.0.2:8554/main.264") << package << "\n" << out;
        if (!uri.empty()) {
            EXPECT_EQ(played_codec(uri), "hevc") << package;
        }
    }
}

// eth0 loses its address: both threads are replaced once; a second loss changes nothing.
TEST_F(OnvifEndpoint, LosingTheAddressRestartsTheThreadsOnce)
{
    const std::string started = "thread_onvif_handle] start \n";
    auto count_starts = [&]() {
        process_wait_output(&cam, "\x01never\x01", 100); // takes in what came meanwhile
        size_t n = 0;
        for (size_t at = 0; (at = cam.output.find(started, at)) != std::string::npos; at++)
            n++;
        return n;
    };
    ASSERT_EQ(count_starts(), 1u);
    shell_output("ip addr del 10.20.0.2/24 dev eth0");
    const long deadline = sdk_now_ms() + test_ms(5000);
    while (count_starts() < 2 && sdk_now_ms() < deadline)
        usleep(100 * 1000);
    EXPECT_EQ(count_starts(), 2u) << process_latest(&cam).substr(
        cam.output.size() > 3000 ? cam.output.size() - 3000 : 0);
    // The kernel drops eth0's routes with its last address; the network set-up brings them back.
    shell_output("ip addr add 10.20.0.3/24 dev eth0 && ip route add 239.255.255.250/32 dev eth0");
    // The new pair waits 2 s, binds again and answers with the new address.
    std::string answer;
    for (long end = sdk_now_ms() + test_ms(8000); sdk_now_ms() < end; usleep(200 * 1000)) {
        write_file(root + "/request.xml", envelope(false, false, std::string("<GetStreamUri ") + TRT + "/>"));
        answer = shell_output("curl -s -m 3 --data-binary @" + root + "/request.xml http://10.20.0.3:8089/");
        if (answer.find("rtsp://10.20.0.3:8554/main.264") != std::string::npos) break;
    }
    EXPECT_NE(answer.find("rtsp://10.20.0.3:8554/main.264"), std::string::npos) << answer;
    EXPECT_NE(probe_until_answered(
                  "10.20.0.3",
                  probe_message("http://schemas.xmlsoap.org/ws/2005/04/discovery", "uuid:7", "", true), 6000),
              "")
        << process_latest(&cam).substr(cam.output.size() > 3000 ? cam.output.size() - 3000 : 0);
    shell_output("ip addr del 10.20.0.3/24 dev eth0");
    // The service thread looks at the address after each request it served: two requests on the loopback
    // address answered mean it saw the second loss at least once, and a new pair would have said so.
    int served = 0;
    write_file(root + "/request.xml", envelope(false, false, std::string("<GetStreamUri ") + TRT + "/>"));
    for (long end = sdk_now_ms() + test_ms(20000); served < 2 && sdk_now_ms() < end;)
        served += shell_output("curl -s -m 3 --data-binary @" + root + "/request.xml http://127.0.0.1:8089/")
                      .find("GetStreamUriResponse") != std::string::npos;
    ASSERT_EQ(served, 2) << "two requests served after the second loss, within 20 s";
    EXPECT_EQ(count_starts(), 2u);
}

// A PC names its interface otherwise: without eth0 discovery cannot join its group. The failure is one
// line, not one a second, and the join that follows once eth0 comes is logged too.
TEST(OnvifWithoutEth0, JoinFailureIsLoggedOnceAndTheJoinWhenEth0Comes)
{
    if (!g_no_net.empty()) CANNOT_RUN_HERE() << g_no_net;
    const std::string root = make_temp_dir("onvif-no-eth0");
    write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    shell_output("ip link del eth0 2>/dev/null");
    child_process cam;
    ASSERT_EQ(process_start(&cam, {camera}, {"CAMERA_ROOT=" + root}), 0);
    const std::string failure = "setsockopt error! error code = 19,err string = No such device\n";
    EXPECT_TRUE(process_wait_output(&cam, failure, 30000)) << "the first failed join:\n"
                                                           << process_latest(&cam);
    // Tries go by, one a second and unlogged, while eth0 is still missing.
    const std::string eth0 = shell_output(
        "sleep 3; ip link add eth0 type veth peer name peer0 && ip addr add 10.21.0.2/24 dev eth0 "
        "&& ip link set peer0 up && ip link set eth0 multicast on up && "
        "ip route add 239.255.255.250/32 dev eth0");
    EXPECT_EQ(eth0, "");
    const std::string joined = "joined the discovery group 239.255.255.250 after ";
    EXPECT_TRUE(process_wait_output(&cam, joined, 30000)) << "the join once eth0 is there:\n"
                                                          << process_latest(&cam);
    EXPECT_TRUE(process_wait_output(&cam, " failed tries\n", 5000)) << process_latest(&cam);
    process_stop(&cam, SIGKILL);
    const size_t at = cam.output.find(joined);
    const unsigned tries =
        at == std::string::npos ? 0 : unsigned(atoi(cam.output.c_str() + at + joined.size()));
    EXPECT_GE(tries, 3u) << "the tries while eth0 was missing:\n" << process_latest(&cam);
    shell_output("ip link del eth0 2>/dev/null");
    rm_tree(root);
    size_t lines = 0;
    for (size_t at = 0; (at = cam.output.find(failure, at)) != std::string::npos; at += failure.size())
        lines++;
    EXPECT_EQ(lines, 1u) << process_latest(&cam);
}

} // namespace
