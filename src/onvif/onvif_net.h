// The small network and clock functions with which the ONVIF handlers describe the camera: the addresses
// of an interface (IPv4, MAC, IPv6 link-local, default gateway) read from the operating system, and the
// time of day in UTC and local time. Nothing here touches camera state.
#pragma once

#include <cstdint>
#include <linux/netlink.h>

// What onvif_get_date_time fills.
struct onvif_date_time {
    char time_zone[20]; // POSIX form: abbreviation, offset west of UTC ("-" east), ":MM:00"
    int32_t utc_hour, utc_minute, utc_second, utc_year, utc_month, utc_day;
    int32_t local_hour, local_minute, local_second, local_year, local_month, local_day;
};

// One route of a netlink route dump, as netParseRoute reads it; addresses in network byte order.
struct onvif_route_info {
    char interface[64];
    uint32_t gateway;
    uint32_t source;
    uint32_t destination;
};

// IPv4 address of the interface into out (network byte order); 0, or -1 (out unchanged) when the name is
// NULL or empty, no socket can be made or the interface has no address.
int netGetIp(const char *interface, uint32_t *out);
// The same, with a line for the failure and for the address found.
int netGetIpLog(const char *interface, uint32_t *out);
// The six bytes of the interface's MAC address into out (when not NULL), with a line for the address or
// the failure; 0, -1 without a socket, -2 when the interface has none.
int netGetMac(const char *interface, uint8_t *out);
// The same without a line (errno tells a failure).
int onvif_mac_read(const char *interface, uint8_t *out);
// The first IPv6 link-local address (fe80::/10) of the interface, up, as text into out (at least 64
// bytes); 0, or -1 when there is none.
int netGetIpv6LinkLocal(const char *interface, char *out);
// Reads the clock (the program's time of day) once into the record; 0.
int onvif_get_date_time(onvif_date_time *record);
// The default gateway of the interface, dotted, into out (at least 32 bytes); 0, or -1 when there is none.
int netGetGateway(const char *interface, char *out);
// Collects the reply to a netlink dump request (sequence, pid) into buf (8192 bytes); the bytes collected,
// or -1 on a short or malformed message or an error message.
int netRecvNetlink(int sock, char *buf, uint32_t sequence, uint32_t pid);
// Reads one route message of the main IPv4 table into route; when it is a default route (destination
// 0.0.0.0) its gateway's dotted text goes to text (at least 32 bytes). 0, or -1 for other routes.
int netParseRoute(const struct nlmsghdr *message, onvif_route_info *route, char *text);
// True when path names an existing file.
bool onvif_file_exist(const char *path);
