// gSOAP interface header of the camera's ONVIF endpoint: the schema types that the handlers answer, and
// the operations in the order in which the request dispatcher tests their request elements.
//
// soapcpp2 turns this file into the data binding, the serve steps, the dispatcher soap_serve_request and
// the client stubs (the Probe handler sends its ProbeMatches with one of them). Only what the handlers
// fill is declared: on input the runtime skips unknown elements, and members come out in declaration
// order, so each struct lists its members in the schema's element order.

#import "wsdd10.h"
#import "custom/duration.h"

// Clients that send credentials mark the security header mustUnderstand; it is understood (and its
// content skipped) so that they get answers instead of a MustUnderstand fault.
//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
struct _wsse__Security {
    @char *SOAP_ENV__actor 0;
    @char *SOAP_ENV__role 0;
};
mutable struct SOAP_ENV__Header {
    mustUnderstand struct _wsse__Security *wsse__Security 0;
};

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified
//gsoap tds schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds schema elementForm: qualified
//gsoap trt schema namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt schema elementForm: qualified
//gsoap timg schema namespace: http://www.onvif.org/ver20/imaging/wsdl
//gsoap timg schema elementForm: qualified
//gsoap tmd schema namespace: http://www.onvif.org/ver10/deviceIO/wsdl
//gsoap tmd schema elementForm: qualified
//gsoap tdn schema namespace: http://www.onvif.org/ver10/network/wsdl
//gsoap tdn schema elementForm: qualified

// Enumerations: the text after the last "__" is the value on the wire.
enum tt__SetDateTimeType { tt__SetDateTimeType__Manual, tt__SetDateTimeType__NTP };
enum tt__ScopeDefinition { tt__ScopeDefinition__Fixed, tt__ScopeDefinition__Configurable };
enum tt__UserLevel {
    tt__UserLevel__Administrator,
    tt__UserLevel__Operator,
    tt__UserLevel__User,
    tt__UserLevel__Anonymous,
    tt__UserLevel__Extended
};
enum tt__NetworkHostType { tt__NetworkHostType__IPv4, tt__NetworkHostType__IPv6, tt__NetworkHostType__DNS };
enum tt__IPType { tt__IPType__IPv4, tt__IPType__IPv6 };
enum tt__Duplex { tt__Duplex__Full, tt__Duplex__Half };
enum tt__IPv6DHCPConfiguration {
    tt__IPv6DHCPConfiguration__Auto,
    tt__IPv6DHCPConfiguration__Stateful,
    tt__IPv6DHCPConfiguration__Stateless,
    tt__IPv6DHCPConfiguration__Off
};
enum tt__BacklightCompensationMode { tt__BacklightCompensationMode__OFF, tt__BacklightCompensationMode__ON };
enum tt__IrCutFilterMode { tt__IrCutFilterMode__ON, tt__IrCutFilterMode__OFF, tt__IrCutFilterMode__AUTO };
enum tt__WideDynamicMode { tt__WideDynamicMode__OFF, tt__WideDynamicMode__ON };
enum tt__WhiteBalanceMode { tt__WhiteBalanceMode__AUTO, tt__WhiteBalanceMode__MANUAL };
enum tt__VideoEncoding { tt__VideoEncoding__JPEG, tt__VideoEncoding__MPEG4, tt__VideoEncoding__H264 };
enum tt__AudioEncoding { tt__AudioEncoding__G711, tt__AudioEncoding__G726, tt__AudioEncoding__AAC };

// Capabilities.
struct tt__DeviceCapabilities {
    char *XAddr 1;
};
struct tt__RealTimeStreamingCapabilities {
    bool *RTPMulticast 0;
    bool *RTP_USCORETCP 0;
    bool *RTP_USCORERTSP_USCORETCP 0;
};
struct tt__MediaCapabilities {
    char *XAddr 1;
    struct tt__RealTimeStreamingCapabilities *StreamingCapabilities 1;
};
struct tt__DeviceIOCapabilities {
    char *XAddr 0;
    int VideoSources 1;
    int VideoOutputs 1;
    int AudioSources 1;
    int AudioOutputs 1;
    int RelayOutputs 1;
};
struct tt__CapabilitiesExtension {
    struct tt__DeviceIOCapabilities *DeviceIO 0;
};
struct tt__Capabilities {
    struct tt__DeviceCapabilities *Device 0;
    struct tt__MediaCapabilities *Media 0;
    struct tt__CapabilitiesExtension *Extension 0;
};
struct tds__DeviceServiceCapabilities {
};
struct tt__OnvifVersion {
    int Major 1;
    int Minor 1;
};
struct tds__Service {
    char *Namespace 1;
    char *XAddr 1;
    struct tds__DeviceServiceCapabilities *Capabilities 0;
    struct tt__OnvifVersion *Version 1;
};

// Clock.
struct tt__TimeZone {
    char *TZ 1;
};
struct tt__Time {
    int Hour 1;
    int Minute 1;
    int Second 1;
};
struct tt__Date {
    int Year 1;
    int Month 1;
    int Day 1;
};
struct tt__DateTime {
    struct tt__Time *Time 1;
    struct tt__Date *Date 1;
};
struct tt__SystemDateTime {
    enum tt__SetDateTimeType DateTimeType 1;
    bool DaylightSavings 1;
    struct tt__TimeZone *TimeZone 0;
    struct tt__DateTime *UTCDateTime 0;
    struct tt__DateTime *LocalDateTime 0;
};

// Scopes, users, host name, NTP, DNS, gateway.
struct tt__Scope {
    enum tt__ScopeDefinition ScopeDef 1;
    char *ScopeItem 1;
};
struct tt__User {
    char *Username 1;
    char *Password 0;
    enum tt__UserLevel UserLevel 1;
};
struct tt__HostnameInformation {
    bool FromDHCP 1;
    char *Name 0;
};
struct tt__NetworkHost {
    enum tt__NetworkHostType Type 1;
    char *IPv4Address 0;
    char *IPv6Address 0;
    char *DNSname 0;
};
struct tt__NTPInformation {
    bool FromDHCP 1;
    $int __sizeNTPFromDHCP;
    struct tt__NetworkHost *NTPFromDHCP 0;
    $int __sizeNTPManual;
    struct tt__NetworkHost *NTPManual 0;
};
struct tt__IPAddress {
    enum tt__IPType Type 1;
    char *IPv4Address 0;
    char *IPv6Address 0;
};
struct tt__DNSInformation {
    bool FromDHCP 1;
    $int __sizeDNSManual;
    struct tt__IPAddress *DNSManual 0;
};
struct tt__NetworkGateway {
    $int __sizeIPv4Address;
    char **IPv4Address 0;
    $int __sizeIPv6Address;
    char **IPv6Address 0;
};
struct tt__NetworkZeroConfiguration {
    char *InterfaceToken 1;
    bool Enabled 1;
    $int __sizeAddresses;
    char **Addresses 0;
};

// Network interface.
struct tt__NetworkInterfaceInfo {
    char *Name 0;
    char *HwAddress 1;
    int *MTU 0;
};
struct tt__NetworkInterfaceConnectionSetting {
    bool AutoNegotiation 1;
    int Speed 1;
    enum tt__Duplex Duplex 1;
};
struct tt__NetworkInterfaceLink {
    struct tt__NetworkInterfaceConnectionSetting *AdminSettings 1;
    struct tt__NetworkInterfaceConnectionSetting *OperSettings 1;
    int InterfaceType 1;
};
struct tt__PrefixedIPv4Address {
    char *Address 1;
    int PrefixLength 1;
};
struct tt__PrefixedIPv6Address {
    char *Address 1;
    int PrefixLength 1;
};
struct tt__IPv4Configuration {
    $int __sizeManual;
    struct tt__PrefixedIPv4Address *Manual 0;
    struct tt__PrefixedIPv4Address *LinkLocal 0;
    struct tt__PrefixedIPv4Address *FromDHCP 0;
    bool DHCP 1;
};
struct tt__IPv4NetworkInterface {
    bool Enabled 1;
    struct tt__IPv4Configuration *Config 1;
};
struct tt__IPv6Configuration {
    bool *AcceptRouterAdvert 0;
    enum tt__IPv6DHCPConfiguration DHCP 1;
    $int __sizeManual;
    struct tt__PrefixedIPv6Address *Manual 0;
    $int __sizeLinkLocal;
    struct tt__PrefixedIPv6Address *LinkLocal 0;
    $int __sizeFromDHCP;
    struct tt__PrefixedIPv6Address *FromDHCP 0;
};
struct tt__IPv6NetworkInterface {
    bool Enabled 1;
    struct tt__IPv6Configuration *Config 0;
};
struct tt__NetworkInterface {
    @char *token 1;
    bool Enabled 1;
    struct tt__NetworkInterfaceInfo *Info 0;
    struct tt__NetworkInterfaceLink *Link 0;
    struct tt__IPv4NetworkInterface *IPv4 0;
    struct tt__IPv6NetworkInterface *IPv6 0;
};

// Imaging (version 2.0 for the imaging service, 1.0 inside a video source).
struct tt__BacklightCompensation20 {
    enum tt__BacklightCompensationMode Mode 1;
    float *Level 0;
};
struct tt__ImagingSettings20 {
    struct tt__BacklightCompensation20 *BacklightCompensation 0;
    float *Brightness 0;
    float *ColorSaturation 0;
    float *Contrast 0;
    enum tt__IrCutFilterMode *IrCutFilter 0;
    float *Sharpness 0;
};
struct tt__BacklightCompensation {
    enum tt__BacklightCompensationMode Mode 1;
    float Level 1;
};
struct tt__WideDynamicRange {
    enum tt__WideDynamicMode Mode 1;
    float Level 1;
};
struct tt__WhiteBalance {
    enum tt__WhiteBalanceMode Mode 1;
    float CrGain 1;
    float CbGain 1;
};
struct tt__ImagingSettings {
    struct tt__BacklightCompensation *BacklightCompensation 0;
    float *Brightness 0;
    float *ColorSaturation 0;
    float *Contrast 0;
    enum tt__IrCutFilterMode *IrCutFilter 0;
    float *Sharpness 0;
    struct tt__WideDynamicRange *WideDynamicRange 0;
    struct tt__WhiteBalance *WhiteBalance 0;
};
struct tt__VideoResolution {
    int Width 1;
    int Height 1;
};
struct tt__VideoSource {
    @char *token 1;
    float Framerate 1;
    struct tt__VideoResolution *Resolution 1;
    struct tt__ImagingSettings *Imaging 0;
};

// Media profile.
struct tt__IntRectangle {
    @int x 1;
    @int y 1;
    @int width 1;
    @int height 1;
};
struct tt__VideoSourceConfiguration {
    @char *token 1;
    char *Name 1;
    int UseCount 1;
    char *SourceToken 1;
    struct tt__IntRectangle *Bounds 1;
};
struct tt__AudioSourceConfiguration {
    @char *token 1;
    char *Name 1;
    int UseCount 1;
    char *SourceToken 1;
};
struct tt__VideoRateControl {
    int FrameRateLimit 1;
    int EncodingInterval 1;
    int BitrateLimit 1;
};
struct tt__VideoEncoderConfiguration {
    @char *token 1;
    char *Name 1;
    int UseCount 1;
    enum tt__VideoEncoding Encoding 1;
    struct tt__VideoResolution *Resolution 1;
    float Quality 1;
    struct tt__VideoRateControl *RateControl 0;
    xsd__duration *SessionTimeout 0;
};
struct tt__AudioEncoderConfiguration {
    @char *token 1;
    char *Name 1;
    int UseCount 1;
    enum tt__AudioEncoding Encoding 1;
    int Bitrate 1;
    int SampleRate 1;
    xsd__duration SessionTimeout 1;
};
struct tt__Profile {
    @char *token 1;
    @bool *fixed 0;
    char *Name 1;
    struct tt__VideoSourceConfiguration *VideoSourceConfiguration 0;
    struct tt__AudioSourceConfiguration *AudioSourceConfiguration 0;
    struct tt__VideoEncoderConfiguration *VideoEncoderConfiguration 0;
    struct tt__AudioEncoderConfiguration *AudioEncoderConfiguration 0;
};
struct tt__MediaUri {
    char *Uri 1;
    bool InvalidAfterConnect 1;
    bool InvalidAfterReboot 1;
    xsd__duration Timeout 1;
};

// Request and response elements. Request members that the handlers do not read are left out: the
// runtime skips them.
struct _tds__GetCapabilities {
};
struct _tds__GetCapabilitiesResponse {
    struct tt__Capabilities *Capabilities 1;
};
struct _tds__GetServices {
    bool IncludeCapability 1;
};
struct _tds__GetServicesResponse {
    $int __sizeService;
    struct tds__Service *Service 1;
};
struct _tds__GetDeviceInformation {
};
struct _tds__GetDeviceInformationResponse {
    char *Manufacturer 1;
    char *Model 1;
    char *FirmwareVersion 1;
    char *SerialNumber 1;
    char *HardwareId 1;
};
struct _tds__SetSystemDateAndTime {
};
struct _tds__SetSystemDateAndTimeResponse {
};
struct _tds__GetSystemDateAndTime {
};
struct _tds__GetSystemDateAndTimeResponse {
    struct tt__SystemDateTime *SystemDateAndTime 1;
};
struct _tds__GetScopes {
};
struct _tds__GetScopesResponse {
    $int __sizeScopes;
    struct tt__Scope *Scopes 1;
};
struct _tds__GetDiscoveryMode {
};
struct _tds__GetDiscoveryModeResponse {
};
struct _tds__GetUsers {
};
struct _tds__GetUsersResponse {
    $int __sizeUser;
    struct tt__User *User 0;
};
struct _tds__GetHostname {
};
struct _tds__GetHostnameResponse {
    struct tt__HostnameInformation *HostnameInformation 1;
};
struct _tds__GetDNS {
};
struct _tds__GetDNSResponse {
    struct tt__DNSInformation *DNSInformation 1;
};
struct _tds__GetNTP {
};
struct _tds__GetNTPResponse {
    struct tt__NTPInformation *NTPInformation 1;
};
struct _tds__GetNetworkInterfaces {
};
struct _tds__GetNetworkInterfacesResponse {
    $int __sizeNetworkInterfaces;
    struct tt__NetworkInterface *NetworkInterfaces 1;
};
struct _tds__GetNetworkDefaultGateway {
};
struct _tds__GetNetworkDefaultGatewayResponse {
    struct tt__NetworkGateway *NetworkGateway 1;
};
struct _tds__GetZeroConfiguration {
};
struct _tds__GetZeroConfigurationResponse {
    struct tt__NetworkZeroConfiguration *ZeroConfiguration 1;
};
struct _timg__GetImagingSettings {
};
struct _timg__GetImagingSettingsResponse {
    struct tt__ImagingSettings20 *ImagingSettings 1;
};
struct _timg__SetImagingSettings {
};
struct _timg__SetImagingSettingsResponse {
};
struct _trt__GetVideoSources {
};
struct _trt__GetVideoSourcesResponse {
    $int __sizeVideoSources;
    struct tt__VideoSource *VideoSources 0;
};
struct _trt__GetProfile {
    char *ProfileToken 0;
};
struct _trt__GetProfileResponse {
    struct tt__Profile *Profile 1;
};
struct _trt__GetProfiles {
};
struct _trt__GetProfilesResponse {
    $int __sizeProfiles;
    struct tt__Profile *Profiles 0;
};
struct _trt__GetVideoSourceConfiguration {
};
struct _trt__GetVideoSourceConfigurationResponse {
    struct tt__VideoSourceConfiguration *Configuration 1;
};
struct _trt__GetVideoEncoderConfiguration {
};
struct _trt__GetVideoEncoderConfigurationResponse {
    struct tt__VideoEncoderConfiguration *Configuration 1;
};
struct _trt__GetAudioEncoderConfiguration {
};
struct _trt__GetAudioEncoderConfigurationResponse {
    struct tt__AudioEncoderConfiguration *Configuration 1;
};
struct _trt__SetVideoEncoderConfiguration {
};
struct _trt__SetVideoEncoderConfigurationResponse {
};
struct _trt__SetAudioEncoderConfiguration {
};
struct _trt__SetAudioEncoderConfigurationResponse {
};
struct _trt__GetStreamUri {
};
struct _trt__GetStreamUriResponse {
    struct tt__MediaUri *MediaUri 1;
};
struct _trt__GetSnapshotUri {
};
struct _trt__GetSnapshotUriResponse {
    struct tt__MediaUri *MediaUri 1;
};

// onvif_dispatch_table: the operations, after SOAP-ENV:Fault and the WS-Discovery operations of the
// imports, in the order in which the generated dispatcher tests their request elements.
//gsoap tdn service namespace: http://www.onvif.org/ver10/network/wsdl
//gsoap tdn service style: document
//gsoap tdn service encoding: literal
int __tdn__Hello(struct wsdd__HelloType tdn__Hello, struct wsdd__ResolveType *tdn__HelloResponse);
int __tdn__Bye(struct wsdd__ByeType tdn__Bye, struct wsdd__ResolveType *tdn__ByeResponse);
int __tdn__Probe(struct wsdd__ProbeType tdn__Probe, struct wsdd__ProbeMatchesType *tdn__ProbeResponse);

//gsoap tds service namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds service style: document
//gsoap tds service encoding: literal
int __tds__GetCapabilities(struct _tds__GetCapabilities *tds__GetCapabilities, struct _tds__GetCapabilitiesResponse *tds__GetCapabilitiesResponse);
int __tds__GetServices(struct _tds__GetServices *tds__GetServices, struct _tds__GetServicesResponse *tds__GetServicesResponse);
int __tds__GetDeviceInformation(struct _tds__GetDeviceInformation *tds__GetDeviceInformation, struct _tds__GetDeviceInformationResponse *tds__GetDeviceInformationResponse);
int __tds__GetSystemDateAndTime(struct _tds__GetSystemDateAndTime *tds__GetSystemDateAndTime, struct _tds__GetSystemDateAndTimeResponse *tds__GetSystemDateAndTimeResponse);
int __tds__GetScopes(struct _tds__GetScopes *tds__GetScopes, struct _tds__GetScopesResponse *tds__GetScopesResponse);
int __tds__GetDiscoveryMode(struct _tds__GetDiscoveryMode *tds__GetDiscoveryMode, struct _tds__GetDiscoveryModeResponse *tds__GetDiscoveryModeResponse);
int __tds__GetUsers(struct _tds__GetUsers *tds__GetUsers, struct _tds__GetUsersResponse *tds__GetUsersResponse);
int __tds__GetHostname(struct _tds__GetHostname *tds__GetHostname, struct _tds__GetHostnameResponse *tds__GetHostnameResponse);
int __tds__GetNTP(struct _tds__GetNTP *tds__GetNTP, struct _tds__GetNTPResponse *tds__GetNTPResponse);
int __tds__GetNetworkInterfaces(struct _tds__GetNetworkInterfaces *tds__GetNetworkInterfaces, struct _tds__GetNetworkInterfacesResponse *tds__GetNetworkInterfacesResponse);
int __tds__GetZeroConfiguration(struct _tds__GetZeroConfiguration *tds__GetZeroConfiguration, struct _tds__GetZeroConfigurationResponse *tds__GetZeroConfigurationResponse);

//gsoap timg service namespace: http://www.onvif.org/ver20/imaging/wsdl
//gsoap timg service style: document
//gsoap timg service encoding: literal
int __timg__GetImagingSettings(struct _timg__GetImagingSettings *timg__GetImagingSettings, struct _timg__GetImagingSettingsResponse *timg__GetImagingSettingsResponse);
int __timg__SetImagingSettings(struct _timg__SetImagingSettings *timg__SetImagingSettings, struct _timg__SetImagingSettingsResponse *timg__SetImagingSettingsResponse);

// The device-IO service answers the media service's GetVideoSources element.
//gsoap tmd service namespace: http://www.onvif.org/ver10/deviceIO/wsdl
//gsoap tmd service style: document
//gsoap tmd service encoding: literal
int __tmd__GetVideoSources(struct _trt__GetVideoSources *trt__GetVideoSources, struct _trt__GetVideoSourcesResponse *trt__GetVideoSourcesResponse);

//gsoap trt service namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt service style: document
//gsoap trt service encoding: literal
int __trt__GetProfile(struct _trt__GetProfile *trt__GetProfile, struct _trt__GetProfileResponse *trt__GetProfileResponse);
int __trt__GetProfiles(struct _trt__GetProfiles *trt__GetProfiles, struct _trt__GetProfilesResponse *trt__GetProfilesResponse);
int __trt__GetVideoSourceConfiguration(struct _trt__GetVideoSourceConfiguration *trt__GetVideoSourceConfiguration, struct _trt__GetVideoSourceConfigurationResponse *trt__GetVideoSourceConfigurationResponse);
int __trt__GetVideoEncoderConfiguration(struct _trt__GetVideoEncoderConfiguration *trt__GetVideoEncoderConfiguration, struct _trt__GetVideoEncoderConfigurationResponse *trt__GetVideoEncoderConfigurationResponse);
int __trt__GetAudioEncoderConfiguration(struct _trt__GetAudioEncoderConfiguration *trt__GetAudioEncoderConfiguration, struct _trt__GetAudioEncoderConfigurationResponse *trt__GetAudioEncoderConfigurationResponse);
int __trt__SetVideoEncoderConfiguration(struct _trt__SetVideoEncoderConfiguration *trt__SetVideoEncoderConfiguration, struct _trt__SetVideoEncoderConfigurationResponse *trt__SetVideoEncoderConfigurationResponse);
int __trt__SetAudioEncoderConfiguration(struct _trt__SetAudioEncoderConfiguration *trt__SetAudioEncoderConfiguration, struct _trt__SetAudioEncoderConfigurationResponse *trt__SetAudioEncoderConfigurationResponse);
int __trt__GetStreamUri(struct _trt__GetStreamUri *trt__GetStreamUri, struct _trt__GetStreamUriResponse *trt__GetStreamUriResponse);
int __trt__GetSnapshotUri(struct _trt__GetSnapshotUri *trt__GetSnapshotUri, struct _trt__GetSnapshotUriResponse *trt__GetSnapshotUriResponse);
