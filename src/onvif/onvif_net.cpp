/*
 * Reads network and clock facts from the operating system: an interface's IPv4 address and MAC
 * through ioctl on a short-lived socket, its link-local IPv6 address through getifaddrs, its IPv4
 * default gateway through a netlink route dump, and the current UTC and local date with a
 * POSIX-style zone string. netGetGateway sends the dump request, netRecvNetlink gathers the
 * replies into one buffer, and netParseRoute reads each route message from it. That buffer is a
 * single static array, so gateway lookups must not run at the same time.
 */
#include "onvif/onvif_net.h"
#include "core/log.h"

#include "clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// NETLINK_BUF_SIZE bounds the whole route dump; ROUTE_TEXT and IPV6_TEXT are the exact byte counts
// copied to callers' buffers, so those buffers must be at least that large.
enum {
    NET_NAME_COPY = 16,
    NETLINK_BUF_SIZE = 8192,
    ROUTE_TEXT = 32,
    IPV6_TEXT = 64,
};

// SIOCGIFADDR on an IPv4 datagram socket; the name is cut to what the request holds.
static int ifaddr_request(const char *interface, size_t name_length, struct ifreq *ifr, bool *socket_failed)
{
    memset(ifr, 0, sizeof(*ifr));
    // At most IFNAMSIZ-1 bytes are copied; the memset above leaves the terminator in place.
    memcpy(ifr->ifr_name, interface, name_length < IFNAMSIZ - 1 ? name_length : IFNAMSIZ - 1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    *socket_failed = fd < 0;
    if (fd < 0) {
        LOG_PLAIN("get ip: sock error, %s\r\n", strerror(errno));
        return -1;
    }
    ifr->ifr_addr.sa_family = AF_INET;
    const int ret = ioctl(fd, SIOCGIFADDR, ifr);
    close(fd);
    return ret < 0 ? -1 : 0;
}

static uint32_t ifreq_ipv4(const struct ifreq *ifr)
{
    struct sockaddr_in addr;
    // The copy avoids reading through a cast pointer; the address stays in network byte order.
    memcpy(&addr, &ifr->ifr_addr, sizeof(addr));
    return addr.sin_addr.s_addr;
}

int netGetIp(const char *interface, uint32_t *out)
{
    if (!interface || !interface[0]) {
        LOG_PLAIN("get ip: pInterface == NULL\r");
        return -1;
    }
    struct ifreq ifr;
    bool socket_failed = false;
    // strnlen stops scanning after NET_NAME_COPY bytes even if the name is unterminated.
    if (ifaddr_request(interface, strnlen(interface, NET_NAME_COPY), &ifr, &socket_failed) < 0) return -1;
    *out = ifreq_ipv4(&ifr);
    return 0;
}

int netGetIpLog(const char *interface, uint32_t *out)
{
    if (!interface || !interface[0]) {
        LOG_PLAIN("get ip: pInterface == NULL\r");
        return -1;
    }
    struct ifreq ifr;
    bool socket_failed = false;
    if (ifaddr_request(interface, strnlen(interface, NET_NAME_COPY), &ifr, &socket_failed) < 0) {
        if (!socket_failed) LOG_PLAIN("1 get ip error: %s\r\n", strerror(errno));
        return -1;
    }
    *out = ifreq_ipv4(&ifr);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(out);
    LOG_PLAIN("get ip(%d:%d:%d:%d) success!\r\n", b[0], b[1], b[2], b[3]);
    return 0;
}

int onvif_mac_read(const char *interface, uint8_t *out)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // A name longer than the request holds is cut instead of written past it.
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", interface ? interface : "");
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
        // close may overwrite errno, and netGetMac prints strerror(errno) after this returns.
        const int err = errno;
        close(fd);
        errno = err;
        return -2;
    }
    // A null out only checks that the interface has a hardware address.
    if (out) memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
    close(fd);
    return 0;
}

int netGetMac(const char *interface, uint8_t *out)
{
    uint8_t mac[6];
    const int ret = onvif_mac_read(interface, mac);
    // -1 means the socket failed and -2 means the ioctl failed.
    if (ret == -1) LOG_PLAIN("netGetMac socket: %s\n", strerror(errno));
    if (ret == -2) LOG_PLAIN("netGetMac ioctl: %s\n", strerror(errno));
    if (ret != 0) return ret;
    LOG_PLAIN("MAC:%02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    if (out) memcpy(out, mac, 6);
    return 0;
}

int netGetIpv6LinkLocal(const char *interface, char *out)
{
    if (!interface || !out) return -1;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0) return -1;
    int ret = -1;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6 || !ifa->ifa_name) continue;
        if (strcmp(ifa->ifa_name, interface) != 0 || !(ifa->ifa_flags & IFF_UP)) continue;
        const struct in6_addr *a = &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr;
        // Only link-local unicast addresses on an up interface are kept; the first one in the list
        // wins.
        if (!IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_MULTICAST(a) || IN6_IS_ADDR_LOOPBACK(a) ||
            IN6_IS_ADDR_UNSPECIFIED(a) || IN6_IS_ADDR_SITELOCAL(a))
            continue;
        char text[IPV6_TEXT] = {0};
        inet_ntop(AF_INET6, a, text, sizeof(text));
        // Copies all IPV6_TEXT bytes, so out must hold 64.
        memcpy(out, text, sizeof(text));
        ret = 0;
        break;
    }
    freeifaddrs(list);
    return ret;
}

int onvif_get_date_time(onvif_date_time *record)
{
    const time_t now = clock_time();
    struct tm utc, local;
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    record->utc_hour = utc.tm_hour;
    record->utc_minute = utc.tm_min;
    record->utc_second = utc.tm_sec;
    record->utc_year = utc.tm_year + 1900;
    record->utc_month = utc.tm_mon + 1;
    record->utc_day = utc.tm_mday;
    record->local_hour = local.tm_hour;
    record->local_minute = local.tm_min;
    record->local_second = local.tm_sec;
    record->local_year = local.tm_year + 1900;
    record->local_month = local.tm_mon + 1;
    record->local_day = local.tm_mday;
    // The zone's own offset, so that zones west of UTC and half-hour zones come out right. POSIX counts
    // the offset west of UTC: "-" for zones east of it (and UTC itself), "+" for those west.
    const long east = local.tm_gmtoff;
    // For tm_gmtoff 19800 (UTC+5:30) this gives 330 minutes and '-', so "IST-5:30:00"; for -18000
    // it gives "+5:00:00".
    const int minutes = int(labs(east) / 60 % (24 * 60));
    snprintf(record->time_zone, sizeof(record->time_zone), "%.10s%c%d:%02d:00",
             local.tm_zone ? local.tm_zone : "", east >= 0 ? '-' : '+', minutes / 60, minutes % 60);
    return 0;
}

int netRecvNetlink(int sock, char *buf, uint32_t sequence, uint32_t pid)
{
    int length = 0;
    for (;;) {
        // Each datagram is appended after the bytes already received.
        const ssize_t n = recv(sock, buf + length, size_t(NETLINK_BUF_SIZE - length), 0);
        if (n < ssize_t(sizeof(struct nlmsghdr))) return -1;
        const struct nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf + length);
        // Only the first header of each datagram is checked.
        if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > size_t(n) ||
            h->nlmsg_type == NLMSG_ERROR)
            return -1;
        // The DONE datagram's bytes are not counted in the returned length.
        if (h->nlmsg_type == NLMSG_DONE) return length;
        length += int(n);
        // A single-part reply, or one for another sequence or port id, ends the gathering.
        if (!(h->nlmsg_flags & NLM_F_MULTI) || h->nlmsg_seq != sequence || h->nlmsg_pid != pid) return length;
        // When the buffer fills, the rest of the dump is left unread.
        if (length >= NETLINK_BUF_SIZE) return length;
    }
}

int netParseRoute(const struct nlmsghdr *message, onvif_route_info *route, char *text)
{
    const struct rtmsg *rt = static_cast<const rtmsg *>(NLMSG_DATA(message));
    // Only IPv4 routes of the main table are read; other routes answer -1 and are skipped by
    // netGetGateway.
    if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN) return -1;
    int left = int(RTM_PAYLOAD(message));
    for (const struct rtattr *a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        uint32_t value = 0;
        // An attribute shorter than four bytes leaves value at 0.
        if (RTA_PAYLOAD(a) >= sizeof(value)) memcpy(&value, RTA_DATA(a), sizeof(value));
        switch (a->rta_type) {
        case RTA_DST:
            route->destination = value;
            break;
        case RTA_OIF:
            if_indextoname(value, route->interface);
            break;
        case RTA_GATEWAY:
            route->gateway = value;
            break;
        case RTA_PREFSRC:
            route->source = value;
            break;
        default:
            break;
        }
    }
    char destination[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &route->destination, destination, sizeof(destination));
    if (strstr(destination, "0.0.0.0")) inet_ntop(AF_INET, &route->gateway, text, ROUTE_TEXT);
    return 0;
}

int netGetGateway(const char *interface, char *out)
{
    static char buf[NETLINK_BUF_SIZE];
    int sock = socket(PF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    if (sock < 0) return -1;
    memset(buf, 0, sizeof(buf));
    struct nlmsghdr *request = reinterpret_cast<nlmsghdr *>(buf);
    request->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    request->nlmsg_type = RTM_GETROUTE;
    request->nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
    request->nlmsg_seq = 0;
    // The process id is kept to match replies in netRecvNetlink.
    request->nlmsg_pid = uint32_t(getpid());
    const uint32_t pid = request->nlmsg_pid;
    if (send(sock, request, request->nlmsg_len, 0) < 0) {
        close(sock);
        return -1;
    }
    int length = netRecvNetlink(sock, buf, 0, pid);
    close(sock);
    char found[ROUTE_TEXT] = {0};
    for (const struct nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf);
         length > 0 && NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        onvif_route_info route;
        memset(&route, 0, sizeof(route));
        char text[ROUTE_TEXT] = {0};
        if (netParseRoute(h, &route, text) < 0 || strcmp(route.interface, interface) != 0) continue;
        // Of several default routes on the interface, the last one in the dump is kept.
        if (text[0] && strcmp(text, "0.0.0.0") != 0) memcpy(found, text, sizeof(found));
    }
    if (!found[0]) return -1;
    // Copies all ROUTE_TEXT bytes, so out must hold 32.
    memcpy(out, found, sizeof(found));
    return 0;
}

bool onvif_file_exist(const char *path)
{
    // A null path answers false without calling access.
    return path && access(path, F_OK) == 0;
}
