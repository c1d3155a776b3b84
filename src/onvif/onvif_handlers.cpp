/*
 * Answers an ONVIF camera's gSOAP requests: the WS-Discovery Probe plus device, media and imaging
 * queries. Most answers are fixed values, mixed with the live IPv4 address, IPv6 link-local
 * address and MAC address of eth0. Every part of a response is allocated in the request's soap
 * arena (soap_malloc, soap_new_*, arena_text, arena_value), so nothing here is freed by hand, and
 * texts live as long as gSOAP keeps the request's memory. Operations that are not implemented,
 * including every name ONVIF_SPARE_STUBS lists, go through onvif_fault_stub and answer an
 * ActionNotSupported receiver fault. Log lines go through handler_line, which writes only for
 * requests that onvif_request_logged accepts.
 */
#include "onvif/onvif_handlers.h"

#include "core/log.h"

#include "onvif/onvif_net.h"
#include "onvif/onvif_server.h"
#include "rtsp/rtsp_module.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The TEXT_* sizes bound every formatted arena text, so longer output is cut by vsnprintf instead
// of running past its buffer.
enum {
    TEXT_SMALL = 128,
    TEXT_MEDIUM = 512,
    TEXT_LARGE = 1024,
    // This port goes into every service address, the Probe's XAddrs and the snapshot URI.
    ONVIF_PORT = 8089,
    // This port is only the fallback for the stream URI, used when RTSP_GetPort reports no
    // positive port.
    RTSP_DEFAULT_PORT = 8554,
    MAC_BYTES = 6,
    IPV6_TEXT = 64,
};

// Addresses, the MAC and interface tokens all come from this interface; only the Probe falls back
// to wlan0 when it has no IPv4 address.
static const char ONVIF_IF[] = "eth0";
static const char SCOPE_BASE[] = "onvif://www.onvif.org";
// These are the Types answered to a Probe that carries no Types of its own.
static const char PROBE_DEFAULT_TYPES[] = "tdn:NetworkVideoTransmitter";
// This value and WSDD_PROBE_MATCHES become the To and Action of the Probe reply's header.
static const char WSA_ANONYMOUS[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
static const char WSDD_PROBE_MATCHES[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
// The NTP server and DNS server are fixed texts reported by GetNTP and GetDNS; neither is read
// from the system.
static const char NTP_SERVER[] = "pool.ntp.org";
static const char DNS_SERVER[] = "8.8.8.8";

// Scope paths of the GetScopes answer; the Probe answer names other hardware and name scopes.
static const struct {
    const char *path;
    // Sent as each scope's ScopeDef: Fixed for the type and hardware scopes, Configurable for name
    // and location.
    enum tt__ScopeDefinition definition;
} GET_SCOPES[] = {
    {"/type/NetworkVideoTransmitter", tt__ScopeDefinition__Fixed},
    {"/type/video_encoder", tt__ScopeDefinition__Fixed},
    {"/type/audio_encoder", tt__ScopeDefinition__Fixed},
    {"/type/ptz", tt__ScopeDefinition__Fixed},
    {"/hardware/rovud-odo-2875", tt__ScopeDefinition__Fixed},
    {"/name/Derav IPC", tt__ScopeDefinition__Configurable},
    {"/location/city/shenzhen", tt__ScopeDefinition__Configurable},
};
// __wsdd__Probe joins these into one space-separated string. The whole list must fit TEXT_LARGE
// (1024 bytes), or its end is cut off.
static const char *const PROBE_SCOPES[] = {
    "/type/NetworkVideoTransmitter",
    "/type/video_encoder",
    "/type/audio_encoder",
    "/type/ptz",
    "/hardware/10001",
    "/name/Devov",
    "/location/city/shenzhen",
};

// A text of the request's arena, of the given size, formatted (cut to the size).
static char *arena_text(struct soap *soap, size_t size, const char *format, ...)
{
    // The text belongs to the soap context and is released with it, so callers never free it; a
    // failed allocation gives the caller null.
    char *text = static_cast<char *>(soap_malloc(soap, size));
    if (!text) return nullptr;
    va_list args;
    va_start(args, format);
    // vsnprintf always ends the text within size bytes, so output longer than size - 1 characters
    // is cut off.
    vsnprintf(text, size, format, args);
    va_end(args);
    return text;
}

// Copies a scalar into the arena so that optional pointer fields of a response can point at it;
// the answer is null when the allocation fails.
template <typename T> static T *arena_value(struct soap *soap, T value)
{
    T *p = static_cast<T *>(soap_malloc(soap, sizeof(T)));
    if (p) *p = value;
    return p;
}

// The interface's IPv4 address as text; "0.0.0.0" when it has none.
static void ipv4_text(const char *interface, char out[INET_ADDRSTRLEN])
{
    uint32_t address = 0;
    netGetIp(interface, &address);
    inet_ntop(AF_INET, &address, out, INET_ADDRSTRLEN);
}

// "http://<eth0>:8089/onvif/" followed by the service's path.
static char *service_address(struct soap *soap, const char *service)
{
    char ip[INET_ADDRSTRLEN];
    ipv4_text(ONVIF_IF, ip);
    return arena_text(soap, TEXT_MEDIUM, "http://%s:%d/onvif/%s", ip, int(ONVIF_PORT), service);
}

// A handler's log line, left out for a request whose lines are (onvif_request_logged).
static void handler_line(struct soap *soap, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void handler_line(struct soap *soap, const char *format, ...)
{
    // When onvif_request_logged answers false the call writes nothing at all, so handlers can log
    // freely without checking it themselves.
    if (!onvif_request_logged(soap)) return;
    // Every handler's lines share one bounded place: a flood of requests costs the log a few lines a second.
    static log_site site = {LOG_FILE_NAME, __func__, __LINE__, false, 0, 0, 0, nullptr};
    va_list args;
    va_start(args, format);
    log_site_vprintf(&site, format, args);
    va_end(args);
}

// eth0's MAC address, read with its log line or without, as the request's other lines.
static void eth0_mac(struct soap *soap, uint8_t out[MAC_BYTES])
{
    // Choosing the reader by onvif_request_logged keeps the MAC read's own output in step with
    // handler_line's decision for the same request.
    if (onvif_request_logged(soap))
        netGetMac(ONVIF_IF, out);
    else
        onvif_mac_read(ONVIF_IF, out);
}

// The operation name and SOAP path are logged, then gSOAP's receiver fault with subcode
// ter:ActionNotSupported is built; its return code becomes the handler's result.
int onvif_fault_stub(struct soap *soap, const char *name)
{
    handler_line(soap, "onvifs: call %s, path=%s\r\n", name, soap->path);
    return soap_receiver_fault_subcode(
        soap, "ter:ActionNotSupported", "Optional Action Not Implemented ",
        "The requested action is optional and is not implemented by the device.");
}

// Each generated handler ignores its two request and response pointers, and #name turns the
// function's own name into the text that the fault logs.
#define ONVIF_DEFINE_STUB(name)                                                                              \
    int name(struct soap *soap, void *, void *)                                                              \
    {                                                                                                        \
        return onvif_fault_stub(soap, #name);                                                                \
    }
// ONVIF_SPARE_STUBS applies the macro to each of its names, giving one stub function per name; the
// macro is undefined right after so the name is free elsewhere.
ONVIF_SPARE_STUBS(ONVIF_DEFINE_STUB)
#undef ONVIF_DEFINE_STUB

// Refused requests.
int SOAP_ENV__Fault(struct soap *soap, char *, char *, char *, struct SOAP_ENV__Detail *,
                    struct SOAP_ENV__Code *, struct SOAP_ENV__Reason *, char *, char *,
                    struct SOAP_ENV__Detail *)
{
    return onvif_fault_stub(soap, __func__);
}
int __wsdd__Hello(struct soap *soap, struct wsdd__HelloType *)
{
    return onvif_fault_stub(soap, __func__);
}
int __wsdd__Bye(struct soap *soap, struct wsdd__ByeType *)
{
    return onvif_fault_stub(soap, __func__);
}
int __wsdd__ProbeMatches(struct soap *soap, struct wsdd__ProbeMatchesType *)
{
    return onvif_fault_stub(soap, __func__);
}
int __wsdd__Resolve(struct soap *soap, struct wsdd__ResolveType *)
{
    return onvif_fault_stub(soap, __func__);
}
int __wsdd__ResolveMatches(struct soap *soap, struct wsdd__ResolveMatchesType *)
{
    return onvif_fault_stub(soap, __func__);
}
// The tdn binding's Hello, Bye and Probe are refused; discovery Probes are answered only through
// __wsdd__Probe below.
int __tdn__Hello(struct soap *soap, struct wsdd__HelloType, struct wsdd__ResolveType *)
{
    return onvif_fault_stub(soap, __func__);
}
int __tdn__Bye(struct soap *soap, struct wsdd__ByeType, struct wsdd__ResolveType *)
{
    return onvif_fault_stub(soap, __func__);
}
int __tdn__Probe(struct soap *soap, struct wsdd__ProbeType, struct wsdd__ProbeMatchesType *)
{
    return onvif_fault_stub(soap, __func__);
}
int __tds__GetDiscoveryMode(struct soap *soap, struct _tds__GetDiscoveryMode *,
                            struct _tds__GetDiscoveryModeResponse *)
{
    return onvif_fault_stub(soap, __func__);
}
int __tds__SetSystemDateAndTime(struct soap *soap, struct _tds__SetSystemDateAndTime *,
                                struct _tds__SetSystemDateAndTimeResponse *)
{
    return onvif_fault_stub(soap, __func__);
}
int __trt__GetVideoSources(struct soap *soap, struct _trt__GetVideoSources *,
                           struct _trt__GetVideoSourcesResponse *)
{
    return onvif_fault_stub(soap, __func__);
}
int __trt__GetAudioEncoderConfiguration(struct soap *soap, struct _trt__GetAudioEncoderConfiguration *,
                                        struct _trt__GetAudioEncoderConfigurationResponse *)
{
    return onvif_fault_stub(soap, __func__);
}
int __trt__SetVideoEncoderConfiguration(struct soap *soap, struct _trt__SetVideoEncoderConfiguration *,
                                        struct _trt__SetVideoEncoderConfigurationResponse *)
{
    return onvif_fault_stub(soap, __func__);
}
int __trt__SetAudioEncoderConfiguration(struct soap *soap, struct _trt__SetAudioEncoderConfiguration *,
                                        struct _trt__SetAudioEncoderConfigurationResponse *)
{
    return onvif_fault_stub(soap, __func__);
}

// The Probe's answer goes out from here: the discovery operations are one-way, so nothing else answers.
int __wsdd__Probe(struct soap *soap, struct wsdd__ProbeType *probe)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    // On allocation failure soap->error holds gSOAP's error code, which the handler returns as its
    // result.
    struct wsdd__ProbeMatchType *match = soap_new_wsdd__ProbeMatchType(soap);
    if (!match) return soap->error;
    // The Probe's own Types, whatever their length; a Probe without any asks for the camera's type.
    match->Types = soap_strdup(soap, probe && probe->Types ? probe->Types : PROBE_DEFAULT_TYPES);

    match->Scopes = soap_new_wsdd__ScopesType(soap);
    // The list starts as an empty arena string so the loop can append at strlen. Each entry adds
    // the base, the path and a space, so the list ends with a space.
    char *scopes = arena_text(soap, TEXT_LARGE, "%s", "");
    for (const char *path : PROBE_SCOPES) {
        // The used length is recomputed on every pass; once the text reaches TEXT_LARGE - 1 bytes,
        // snprintf gets size 1 and appends nothing.
        const size_t used = strlen(scopes);
        snprintf(scopes + used, TEXT_LARGE - used, "%s%s ", SCOPE_BASE, path);
    }
    match->Scopes->__item = scopes;

    // XAddrs stays empty when neither eth0 nor wlan0 has an IPv4 address; then only the IPv6
    // address is added, if there is one, starting with a space.
    char *xaddrs = arena_text(soap, TEXT_MEDIUM, "%s", "");
    uint32_t address = 0;
    char ip[INET_ADDRSTRLEN];
    // A zero address counts as none even when netGetIp answers 0, so an eth0 without an address
    // falls through to wlan0.
    if (netGetIp(ONVIF_IF, &address) == 0 && address != 0) {
        inet_ntop(AF_INET, &address, ip, sizeof(ip));
        snprintf(xaddrs, TEXT_MEDIUM, "http://%s:%d/onvif/device_service", ip, int(ONVIF_PORT));
        handler_line(soap, "[%d] _IPAddr ==== %s  [%s]\n", __LINE__, xaddrs, ONVIF_IF);
    } else if (netGetIp("wlan0", &address) == 0 && address != 0) {
        inet_ntop(AF_INET, &address, ip, sizeof(ip));
        snprintf(xaddrs, TEXT_MEDIUM, "http://%s:%d/onvif/device_service", ip, int(ONVIF_PORT));
        handler_line(soap, "[%d] _IPAddr ==== %s,[%s]\n", __LINE__, xaddrs, "wlan0");
    }
    char ipv6[IPV6_TEXT] = {0};
    if (netGetIpv6LinkLocal(ONVIF_IF, ipv6) == 0) {
        const size_t used = strlen(xaddrs);
        snprintf(xaddrs + used, TEXT_MEDIUM - used, " http://[%s]:%d/onvif/device_service", ipv6,
                 int(ONVIF_PORT));
        handler_line(soap, "[%d] _IPAddr ==== %s\n", __LINE__, xaddrs);
    }
    match->XAddrs = xaddrs;
    match->MetadataVersion = 1;

    uint8_t mac[MAC_BYTES] = {0};
    eth0_mac(soap, mac);
    // The endpoint is a fixed prefix followed by eth0's six MAC bytes in hex, so the same device
    // gives the same endpoint on every Probe.
    char *endpoint =
        arena_text(soap, TEXT_MEDIUM, "urn:uuid:2419d68a-2dd2-21b2-a205-%02x%02x%02x%02x%02x%02x", mac[0],
                   mac[1], mac[2], mac[3], mac[4], mac[5]);
    match->wsa__EndpointReference.Address = endpoint;
    handler_line(soap, "[%d] HwId ==== %s\n", __LINE__, endpoint);

    // Without a SOAP header there is no MessageID to answer, so the handler returns SOAP_EOF and
    // sends nothing.
    if (!soap->header) return SOAP_EOF;
    struct SOAP_ENV__Header *header = soap->header;
    struct wsa__Relationship *relates = soap_new_wsa__Relationship(soap);
    if (!relates) return soap->error;
    // RelatesTo takes the Probe's MessageID before the MessageID is overwritten below; reversing
    // these steps would relate the reply to its own ID.
    relates->__item = header->wsa__MessageID;
    header->wsa__RelatesTo = relates;
    header->wsa__To = soap_strdup(soap, WSA_ANONYMOUS);
    header->wsa__Action = soap_strdup(soap, WSDD_PROBE_MATCHES);
    // The reply's MessageID points into the endpoint text just past "urn:", so it reads "uuid:..."
    // and shares the same arena string instead of copying it.
    header->wsa__MessageID = endpoint + strlen("urn:");
    // These request fields are cleared so the reply header does not send them back.
    header->wsa__ReplyTo = nullptr;
    header->wsa__From = nullptr;
    header->wsa__FaultTo = nullptr;
    header->wsse__Security = nullptr;

    struct wsdd__ProbeMatchesType matches;
    matches.__sizeProbeMatch = 1;
    matches.ProbeMatch = match;
    // matches is a stack value, used only while this call sends it; the Probe handler's result
    // does not depend on how the send went.
    soap_send___wsdd__ProbeMatches(soap, "http://", nullptr, &matches);
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetCapabilities(struct soap *soap, struct _tds__GetCapabilities *,
                           struct _tds__GetCapabilitiesResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    // Describes device and media service addresses, streaming without multicast but with RTP over
    // TCP and RTP over RTSP/TCP, and one video source. The optional flags are arena pointers from
    // arena_value.
    struct tt__Capabilities *caps = soap_new_tt__Capabilities(soap);
    caps->Device = soap_new_tt__DeviceCapabilities(soap);
    caps->Device->XAddr = service_address(soap, "device_service");
    caps->Media = soap_new_tt__MediaCapabilities(soap);
    caps->Media->XAddr = service_address(soap, "media");
    caps->Media->StreamingCapabilities = soap_new_tt__RealTimeStreamingCapabilities(soap);
    caps->Media->StreamingCapabilities->RTPMulticast = arena_value(soap, false);
    caps->Media->StreamingCapabilities->RTP_USCORETCP = arena_value(soap, true);
    caps->Media->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = arena_value(soap, true);
    caps->Extension = soap_new_tt__CapabilitiesExtension(soap);
    caps->Extension->DeviceIO = soap_new_tt__DeviceIOCapabilities(soap);
    caps->Extension->DeviceIO->VideoSources = 1;
    response->Capabilities = caps;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetServices(struct soap *soap, struct _tds__GetServices *request,
                       struct _tds__GetServicesResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    // The service count comes from this table, so adding an entry here also grows the response
    // array and the loop.
    static const struct {
        const char *ns;
        const char *path;
    } services[] = {
        {"http://www.onvif.org/ver10/device/wsdl", "device_service"},
        {"http://www.onvif.org/ver10/media/wsdl", "media"},
    };
    const int count = int(sizeof(services) / sizeof(services[0]));
    response->Service = soap_new_tds__Service(soap, count);
    response->__sizeService = count;
    for (int i = 0; i < count; i++) {
        struct tds__Service *s = &response->Service[i];
        s->Namespace = arena_text(soap, TEXT_MEDIUM, "%s", services[i].ns);
        s->XAddr = service_address(soap, services[i].path);
        s->Version = soap_new_tt__OnvifVersion(soap);
        // Every listed service reports version 2.40.
        s->Version->Major = 2;
        s->Version->Minor = 40;
        // A capabilities element is created, with nothing filled in, only when the client asks to
        // include capabilities.
        if (request && request->IncludeCapability)
            s->Capabilities = soap_new_tds__DeviceServiceCapabilities(soap);
    }
    // Service[0] is the device service, the first entry of the table.
    handler_line(soap, "[%d] IPAddr ==== %s\n", __LINE__, response->Service[0].XAddr);
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetDeviceInformation(struct soap *soap, struct _tds__GetDeviceInformation *,
                                struct _tds__GetDeviceInformationResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    // The identity strings are fixed texts, not read from the device.
    response->Manufacturer = arena_text(soap, TEXT_SMALL, "%s", "derav");
    response->Model = arena_text(soap, TEXT_SMALL, "%s", "rovud-odo-2875");
    response->FirmwareVersion = arena_text(soap, TEXT_SMALL, "%s", "dudir-odu-001");
    response->SerialNumber = arena_text(soap, TEXT_SMALL, "%s", "001-101-0j101");
    response->HardwareId = arena_text(soap, TEXT_SMALL, "%s", "88888");
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

// Arguments come time first (hour, minute, second), then date (year, month, day), matching the
// order of the callers below.
static struct tt__DateTime *date_time(struct soap *soap, int hour, int minute, int second, int year,
                                      int month, int day)
{
    struct tt__DateTime *t = soap_new_tt__DateTime(soap);
    t->Time = soap_new_tt__Time(soap);
    t->Time->Hour = hour;
    t->Time->Minute = minute;
    t->Time->Second = second;
    t->Date = soap_new_tt__Date(soap);
    t->Date->Year = year;
    t->Date->Month = month;
    t->Date->Day = day;
    return t;
}

int __tds__GetSystemDateAndTime(struct soap *soap, struct _tds__GetSystemDateAndTime *,
                                struct _tds__GetSystemDateAndTimeResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    onvif_date_time now;
    // One call fills the struct, and both the UTC and the local fields of the answer are read from
    // it.
    onvif_get_date_time(&now);
    struct tt__SystemDateTime *sdt = soap_new_tt__SystemDateTime(soap);
    // The answer is always Manual with daylight saving off, whatever the system's setting is.
    sdt->DateTimeType = tt__SetDateTimeType__Manual;
    sdt->DaylightSavings = false;
    sdt->TimeZone = soap_new_tt__TimeZone(soap);
    sdt->TimeZone->TZ = arena_text(soap, TEXT_SMALL, "%s", now.time_zone);
    sdt->UTCDateTime = date_time(soap, now.utc_hour, now.utc_minute, now.utc_second, now.utc_year,
                                 now.utc_month, now.utc_day);
    sdt->LocalDateTime = date_time(soap, now.local_hour, now.local_minute, now.local_second, now.local_year,
                                   now.local_month, now.local_day);
    response->SystemDateAndTime = sdt;
    handler_line(soap, "[%s] timezone: %s \n", __func__, now.time_zone);
    handler_line(soap, "[%s] utc time: %d-%d-%d %d:%d:%d \n", __func__, now.utc_year, now.utc_month,
                 now.utc_day, now.utc_hour, now.utc_minute, now.utc_second);
    handler_line(soap, "[%s] local time: %d-%d-%d %d:%d:%d \n", __func__, now.local_year, now.local_month,
                 now.local_day, now.local_hour, now.local_minute, now.local_second);
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetScopes(struct soap *soap, struct _tds__GetScopes *, struct _tds__GetScopesResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    const int count = int(sizeof(GET_SCOPES) / sizeof(GET_SCOPES[0]));
    response->Scopes = soap_new_tt__Scope(soap, count);
    response->__sizeScopes = count;
    for (int i = 0; i < count; i++) {
        response->Scopes[i].ScopeDef = GET_SCOPES[i].definition;
        response->Scopes[i].ScopeItem = arena_text(soap, TEXT_MEDIUM, "%s%s", SCOPE_BASE, GET_SCOPES[i].path);
    }
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetUsers(struct soap *soap, struct _tds__GetUsers *, struct _tds__GetUsersResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    response->User = soap_new_tt__User(soap);
    response->__sizeUser = 1;
    // The answer always holds exactly one user, "admin", at Administrator level; the request's
    // contents are not read.
    response->User->Username = arena_text(soap, TEXT_MEDIUM, "%s", "admin");
    response->User->UserLevel = tt__UserLevel__Administrator;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetHostname(struct soap *soap, struct _tds__GetHostname *,
                       struct _tds__GetHostnameResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    // An empty arena text of TEXT_SMALL bytes serves as gethostname's buffer, and that name is
    // both logged and returned.
    char *name = arena_text(soap, TEXT_SMALL, "%s", "");
    gethostname(name, TEXT_SMALL - 1);
    handler_line(soap, "hostname:%s\n", name);
    response->HostnameInformation = soap_new_tt__HostnameInformation(soap);
    response->HostnameInformation->FromDHCP = false;
    response->HostnameInformation->Name = name;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetNTP(struct soap *soap, struct _tds__GetNTP *, struct _tds__GetNTPResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    struct tt__NTPInformation *ntp = soap_new_tt__NTPInformation(soap);
    ntp->FromDHCP = false;
    ntp->NTPManual = soap_new_tt__NetworkHost(soap);
    ntp->__sizeNTPManual = 1;
    // The answer holds one manual NTP host given by its DNS name, not taken from DHCP.
    ntp->NTPManual->Type = tt__NetworkHostType__DNS;
    ntp->NTPManual->DNSname = arena_text(soap, TEXT_SMALL, "%s", NTP_SERVER);
    response->NTPInformation = ntp;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetDNS(struct soap *soap, struct _tds__GetDNS *, struct _tds__GetDNSResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    struct tt__DNSInformation *dns = soap_new_tt__DNSInformation(soap);
    dns->FromDHCP = false;
    dns->DNSManual = soap_new_tt__IPAddress(soap);
    dns->__sizeDNSManual = 1;
    // The answer holds one manual IPv4 DNS server, not taken from DHCP.
    dns->DNSManual->Type = tt__IPType__IPv4;
    dns->DNSManual->IPv4Address = arena_text(soap, TEXT_MEDIUM, "%s", DNS_SERVER);
    handler_line(soap, "[%d] DNS Addr ==== %s\n", __LINE__, dns->DNSManual->IPv4Address);
    response->DNSInformation = dns;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __tds__GetNetworkDefaultGateway(struct soap *soap, struct _tds__GetNetworkDefaultGateway *,
                                    struct _tds__GetNetworkDefaultGatewayResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    char gateway[32] = {0};
    // When netGetGateway fails, NetworkGateway is left unset and the handler still answers
    // SOAP_OK.
    if (netGetGateway(ONVIF_IF, gateway) == 0) {
        response->NetworkGateway = soap_new_tt__NetworkGateway(soap);
        response->NetworkGateway->__sizeIPv4Address = 1;
        // IPv4Address is an array of strings; one slot is allocated for the single gateway
        // address.
        response->NetworkGateway->IPv4Address = static_cast<char **>(soap_malloc(soap, sizeof(char *)));
        response->NetworkGateway->IPv4Address[0] = arena_text(soap, TEXT_SMALL, "%s", gateway);
        handler_line(soap, "[%d] %s DefaultGateway=%s !\n", __LINE__, __func__, gateway);
    }
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

// The same setting is used for the admin and the operational link: autonegotiation on, speed 100,
// full duplex.
static struct tt__NetworkInterfaceConnectionSetting *link_setting(struct soap *soap)
{
    struct tt__NetworkInterfaceConnectionSetting *s = soap_new_tt__NetworkInterfaceConnectionSetting(soap);
    s->AutoNegotiation = true;
    s->Speed = 100;
    s->Duplex = tt__Duplex__Full;
    return s;
}

static struct tt__PrefixedIPv6Address *ipv6_address(struct soap *soap, const char *text)
{
    struct tt__PrefixedIPv6Address *a = soap_new_tt__PrefixedIPv6Address(soap);
    a->Address = arena_text(soap, TEXT_SMALL, "%s", text);
    // Every IPv6 address is reported with a /64 prefix.
    a->PrefixLength = 64;
    return a;
}

int __tds__GetNetworkInterfaces(struct soap *soap, struct _tds__GetNetworkInterfaces *,
                                struct _tds__GetNetworkInterfacesResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    uint8_t mac[MAC_BYTES] = {0};
    eth0_mac(soap, mac);
    char ip[INET_ADDRSTRLEN];
    ipv4_text(ONVIF_IF, ip);
    char ipv6[IPV6_TEXT] = {0};
    // The result is not checked; ipv6 starts zeroed, so a read that writes nothing leaves an empty
    // address text.
    netGetIpv6LinkLocal(ONVIF_IF, ipv6);

    struct tt__NetworkInterface *ni = soap_new_tt__NetworkInterface(soap);
    ni->token = arena_text(soap, TEXT_SMALL, "%s", ONVIF_IF);
    ni->Enabled = true;
    ni->Info = soap_new_tt__NetworkInterfaceInfo(soap);
    ni->Info->Name = arena_text(soap, TEXT_SMALL, "%s", ONVIF_IF);
    ni->Info->HwAddress = arena_text(soap, TEXT_SMALL, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
                                     mac[2], mac[3], mac[4], mac[5]);
    ni->Info->MTU = arena_value(soap, 1500);
    ni->Link = soap_new_tt__NetworkInterfaceLink(soap);
    ni->Link->AdminSettings = link_setting(soap);
    ni->Link->OperSettings = link_setting(soap);
    ni->Link->InterfaceType = 0;
    ni->IPv4 = soap_new_tt__IPv4NetworkInterface(soap);
    ni->IPv4->Enabled = true;
    ni->IPv4->Config = soap_new_tt__IPv4Configuration(soap);
    ni->IPv4->Config->__sizeManual = 1;
    ni->IPv4->Config->Manual = soap_new_tt__PrefixedIPv4Address(soap);
    ni->IPv4->Config->Manual->Address = arena_text(soap, TEXT_SMALL, "%s", ip);
    // The IPv4 address is reported as manual with a /24 prefix and DHCP off, whatever the
    // interface's real netmask is.
    ni->IPv4->Config->Manual->PrefixLength = 24;
    ni->IPv4->Config->DHCP = false;
    ni->IPv6 = soap_new_tt__IPv6NetworkInterface(soap);
    ni->IPv6->Enabled = true;
    ni->IPv6->Config = soap_new_tt__IPv6Configuration(soap);
    ni->IPv6->Config->AcceptRouterAdvert = arena_value(soap, false);
    ni->IPv6->Config->DHCP = tt__IPv6DHCPConfiguration__Off;
    ni->IPv6->Config->__sizeLinkLocal = 1;
    ni->IPv6->Config->LinkLocal = ipv6_address(soap, ipv6);
    ni->IPv6->Config->__sizeFromDHCP = 1;
    ni->IPv6->Config->FromDHCP = ipv6_address(soap, ipv6);
    response->NetworkInterfaces = ni;
    response->__sizeNetworkInterfaces = 1;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

// Reports one enabled zero-configuration address on eth0, namely its current IPv4 address.
int __tds__GetZeroConfiguration(struct soap *soap, struct _tds__GetZeroConfiguration *,
                                struct _tds__GetZeroConfigurationResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    char ip[INET_ADDRSTRLEN];
    ipv4_text(ONVIF_IF, ip);
    struct tt__NetworkZeroConfiguration *zc = soap_new_tt__NetworkZeroConfiguration(soap);
    zc->InterfaceToken = arena_text(soap, TEXT_SMALL, "%s", ONVIF_IF);
    zc->Enabled = true;
    zc->__sizeAddresses = 1;
    zc->Addresses = static_cast<char **>(soap_malloc(soap, sizeof(char *)));
    zc->Addresses[0] = arena_text(soap, TEXT_SMALL, "%s", ip);
    response->ZeroConfiguration = zc;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __timg__GetImagingSettings(struct soap *soap, struct _timg__GetImagingSettings *,
                               struct _timg__GetImagingSettingsResponse *response)
{
    // The imaging values are fixed at 50, with backlight compensation off and the IR cut filter on
    // AUTO; this handler writes no log lines.
    struct tt__ImagingSettings20 *s = soap_new_tt__ImagingSettings20(soap);
    s->BacklightCompensation = soap_new_tt__BacklightCompensation20(soap);
    s->BacklightCompensation->Mode = tt__BacklightCompensationMode__OFF;
    s->BacklightCompensation->Level = arena_value(soap, 50.0f);
    s->Brightness = arena_value(soap, 50.0f);
    s->ColorSaturation = arena_value(soap, 50.0f);
    s->Contrast = arena_value(soap, 50.0f);
    s->IrCutFilter = arena_value(soap, tt__IrCutFilterMode__AUTO);
    s->Sharpness = arena_value(soap, 50.0f);
    response->ImagingSettings = s;
    return SOAP_OK;
}

int __timg__SetImagingSettings(struct soap *, struct _timg__SetImagingSettings *,
                               struct _timg__SetImagingSettingsResponse *)
{
    // The request is accepted and ignored: nothing is read or stored, and the answer is always
    // success.
    return SOAP_OK;
}

// Answers with the media types' VideoSources response: one 1920x1080 source at 30 fps with token
// VideoSource_1, which is the SourceToken the source configuration refers to.
int __tmd__GetVideoSources(struct soap *soap, struct _trt__GetVideoSources *,
                           struct _trt__GetVideoSourcesResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    struct tt__VideoSource *vs = soap_new_tt__VideoSource(soap);
    vs->token = arena_text(soap, TEXT_SMALL, "%s", "VideoSource_1");
    vs->Framerate = 30.0f;
    vs->Resolution = soap_new_tt__VideoResolution(soap);
    vs->Resolution->Width = 1920;
    vs->Resolution->Height = 1080;
    struct tt__ImagingSettings *im = soap_new_tt__ImagingSettings(soap);
    im->BacklightCompensation = soap_new_tt__BacklightCompensation(soap);
    im->BacklightCompensation->Mode = tt__BacklightCompensationMode__OFF;
    im->BacklightCompensation->Level = 0.0f;
    // The imaging values here are 128, separate from the 50 that GetImagingSettings reports.
    im->Brightness = arena_value(soap, 128.0f);
    im->ColorSaturation = arena_value(soap, 128.0f);
    im->Contrast = arena_value(soap, 128.0f);
    im->IrCutFilter = arena_value(soap, tt__IrCutFilterMode__AUTO);
    im->Sharpness = arena_value(soap, 128.0f);
    im->WideDynamicRange = soap_new_tt__WideDynamicRange(soap);
    im->WideDynamicRange->Mode = tt__WideDynamicMode__OFF;
    im->WideDynamicRange->Level = 0.0f;
    im->WhiteBalance = soap_new_tt__WhiteBalance(soap);
    im->WhiteBalance->Mode = tt__WhiteBalanceMode__AUTO;
    im->WhiteBalance->CrGain = 0.0f;
    im->WhiteBalance->CbGain = 0.0f;
    vs->Imaging = im;
    response->VideoSources = vs;
    response->__sizeVideoSources = 1;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

// Only the width and height of Bounds are set; the remaining fields keep what
// soap_new_tt__IntRectangle gave them.
static struct tt__VideoSourceConfiguration *video_source_configuration(struct soap *soap, int width,
                                                                       int height)
{
    struct tt__VideoSourceConfiguration *c = soap_new_tt__VideoSourceConfiguration(soap);
    c->Name = arena_text(soap, TEXT_SMALL, "%s", "VideoSourceConfig");
    c->token = arena_text(soap, TEXT_SMALL, "%s", "VideoSourceToken");
    c->SourceToken = arena_text(soap, TEXT_SMALL, "%s", "VideoSource_1");
    c->UseCount = 1;
    c->Bounds = soap_new_tt__IntRectangle(soap);
    c->Bounds->width = width;
    c->Bounds->height = height;
    return c;
}

static struct tt__VideoEncoderConfiguration *video_encoder_configuration(struct soap *soap, const char *name,
                                                                         const char *token)
{
    struct tt__VideoEncoderConfiguration *c = soap_new_tt__VideoEncoderConfiguration(soap);
    c->Name = arena_text(soap, TEXT_SMALL, "%s", name);
    c->token = arena_text(soap, TEXT_SMALL, "%s", token);
    c->UseCount = 1;
    // Every encoder configuration is H.264 at 1920x1080 with quality 3, a 30 fps limit, encoding
    // interval 1 and bitrate limit 4096, whatever name and token it gets.
    c->Encoding = tt__VideoEncoding__H264;
    c->Resolution = soap_new_tt__VideoResolution(soap);
    c->Resolution->Width = 1920;
    c->Resolution->Height = 1080;
    c->Quality = 3.0f;
    c->RateControl = soap_new_tt__VideoRateControl(soap);
    c->RateControl->FrameRateLimit = 30;
    c->RateControl->EncodingInterval = 1;
    c->RateControl->BitrateLimit = 4096;
    return c;
}

// A new profile is built in the arena on every call, so GetProfiles and GetProfile answer equal
// but separate objects.
static struct tt__Profile *main_profile(struct soap *soap)
{
    struct tt__Profile *p = soap_new_tt__Profile(soap);
    p->Name = arena_text(soap, TEXT_SMALL, "%s", "mainStream");
    p->token = arena_text(soap, TEXT_SMALL, "%s", "Profile_1");
    p->fixed = arena_value(soap, true);
    p->VideoSourceConfiguration = video_source_configuration(soap, 1920, 1080);
    struct tt__AudioSourceConfiguration *as = soap_new_tt__AudioSourceConfiguration(soap);
    as->Name = arena_text(soap, TEXT_SMALL, "%s", "AudioSourceConfig");
    as->token = arena_text(soap, TEXT_SMALL, "%s", "AudioSourceToken");
    as->SourceToken = arena_text(soap, TEXT_SMALL, "%s", "AudioSourceChannel1");
    as->UseCount = 1;
    p->AudioSourceConfiguration = as;
    p->VideoEncoderConfiguration = video_encoder_configuration(soap, "VideoEncoder_1", "VideoEncoder_Token");
    // SessionTimeout is an optional pointer here, so it gets an arena value of 0; the audio
    // encoder's SessionTimeout below is a plain field.
    p->VideoEncoderConfiguration->SessionTimeout = arena_value<LONG64>(soap, 0);
    struct tt__AudioEncoderConfiguration *ae = soap_new_tt__AudioEncoderConfiguration(soap);
    ae->Name = arena_text(soap, TEXT_SMALL, "%s", "AudioEncoder_1");
    ae->token = arena_text(soap, TEXT_SMALL, "%s", "AudioEncoder_Token");
    ae->UseCount = 1;
    // The audio encoder is G711 with Bitrate 64 and SampleRate 8.
    ae->Encoding = tt__AudioEncoding__G711;
    ae->Bitrate = 64;
    ae->SampleRate = 8;
    ae->SessionTimeout = 0;
    p->AudioEncoderConfiguration = ae;
    return p;
}

int __trt__GetProfiles(struct soap *soap, struct _trt__GetProfiles *,
                       struct _trt__GetProfilesResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    // The response's profile array holds this single profile.
    response->Profiles = main_profile(soap);
    response->__sizeProfiles = 1;
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __trt__GetProfile(struct soap *soap, struct _trt__GetProfile *, struct _trt__GetProfileResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    response->Profile = main_profile(soap);
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __trt__GetVideoSourceConfiguration(struct soap *soap, struct _trt__GetVideoSourceConfiguration *,
                                       struct _trt__GetVideoSourceConfigurationResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    // The video source configuration answered here has bounds of 1280x720.
    response->Configuration = video_source_configuration(soap, 1280, 720);
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __trt__GetVideoEncoderConfiguration(struct soap *soap, struct _trt__GetVideoEncoderConfiguration *,
                                        struct _trt__GetVideoEncoderConfigurationResponse *response)
{
    // This handler writes no log lines and ignores the requested configuration token.
    response->Configuration =
        video_encoder_configuration(soap, "VideoEncoderConfiguration", "VideoEncoderToken");
    return SOAP_OK;
}

// The URI is taken as given, already in the arena. Timeout 0 and both Invalid flags false mean the
// URI stays usable after a connect and after a reboot.
static struct tt__MediaUri *media_uri(struct soap *soap, char *uri)
{
    struct tt__MediaUri *m = soap_new_tt__MediaUri(soap);
    m->Uri = uri;
    m->InvalidAfterConnect = false;
    m->InvalidAfterReboot = false;
    m->Timeout = 0;
    return m;
}

int __trt__GetStreamUri(struct soap *soap, struct _trt__GetStreamUri *,
                        struct _trt__GetStreamUriResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    char ip[INET_ADDRSTRLEN];
    ipv4_text(ONVIF_IF, ip);
    // The port the RTSP server really bound: another program may hold 8554.
    const int port = RTSP_GetPort() > 0 ? RTSP_GetPort() : int(RTSP_DEFAULT_PORT);
    response->MediaUri = media_uri(soap, arena_text(soap, TEXT_SMALL, "rtsp://%s:%d/main.264", ip, port));
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}

int __trt__GetSnapshotUri(struct soap *soap, struct _trt__GetSnapshotUri *,
                          struct _trt__GetSnapshotUriResponse *response)
{
    handler_line(soap, "[%d] %s enter !\n", __LINE__, __func__);
    char ip[INET_ADDRSTRLEN];
    ipv4_text(ONVIF_IF, ip);
    // The snapshot URI uses the ONVIF port, not the RTSP port, with the path
    // "onvif-http/snapshot".
    response->MediaUri = media_uri(
        soap, arena_text(soap, TEXT_SMALL, "http://%s:%d/onvif-http/snapshot", ip, int(ONVIF_PORT)));
    handler_line(soap, "[%d] %s exit !\n", __LINE__, __func__);
    return SOAP_OK;
}
