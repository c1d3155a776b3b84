// The ONVIF and WS-Discovery handlers beside those that the generated dispatcher reaches (their
// prototypes come with the generated soapStub.h). Every answer is fixed (onvif_canned_answers, literals in
// the handlers) or read from the operating system (eth0's addresses, the host name, the clock); no handler
// reads or changes camera state, and requests that would change settings are refused with the
// ActionNotSupported fault or ignored.
#pragma once

#include "soapH.h"

// The ActionNotSupported fault that every refused request gets; answers the fault's error code.
int onvif_fault_stub(struct soap *soap, const char *name);

// Handlers that no request element reaches (the dispatcher answers those elements as unknown methods).
int __tds__SetSystemDateAndTime(struct soap *soap, struct _tds__SetSystemDateAndTime *request,
                                struct _tds__SetSystemDateAndTimeResponse *response);
int __tds__GetDNS(struct soap *soap, struct _tds__GetDNS *request, struct _tds__GetDNSResponse *response);
int __tds__GetNetworkDefaultGateway(struct soap *soap, struct _tds__GetNetworkDefaultGateway *request,
                                    struct _tds__GetNetworkDefaultGatewayResponse *response);
int __trt__GetVideoSources(struct soap *soap, struct _trt__GetVideoSources *request,
                           struct _trt__GetVideoSourcesResponse *response);

// Spare fault stubs that nothing calls, one per answering operation.
#define ONVIF_SPARE_STUBS(X)                                                                                 \
    X(SOAP_ENV__Fault_bak)                                                                                   \
    X(__tds__GetServices_)                                                                                   \
    X(__tds__GetDeviceInformation_)                                                                          \
    X(__tds__SetSystemDateAndTime_)                                                                          \
    X(__tds__GetSystemDateAndTime_)                                                                          \
    X(__tds__GetScopes_)                                                                                     \
    X(__tds__GetDiscoveryMode_)                                                                              \
    X(__tds__GetUsers_)                                                                                      \
    X(__tds__GetCapabilities_)                                                                               \
    X(__tds__GetHostname_)                                                                                   \
    X(__tds__GetDNS_)                                                                                        \
    X(__tds__GetNTP_)                                                                                        \
    X(__tds__GetNetworkInterfaces_)                                                                          \
    X(__tds__GetNetworkDefaultGateway_)                                                                      \
    X(__tds__GetZeroConfiguration_)                                                                          \
    X(__trt__GetVideoSources_)                                                                               \
    X(__trt__GetProfile_)                                                                                    \
    X(__trt__GetProfiles_)                                                                                   \
    X(__trt__GetVideoSourceConfiguration_)                                                                   \
    X(__trt__GetVideoEncoderConfiguration_)                                                                  \
    X(__trt__GetAudioEncoderConfiguration_)                                                                  \
    X(__trt__SetVideoEncoderConfiguration_)                                                                  \
    X(__trt__SetAudioEncoderConfiguration_)                                                                  \
    X(__trt__GetStreamUri_)                                                                                  \
    X(__trt__GetSnapshotUri_)
#define ONVIF_DECLARE_STUB(name) int name(struct soap *soap, void *request, void *response);
ONVIF_SPARE_STUBS(ONVIF_DECLARE_STUB)
#undef ONVIF_DECLARE_STUB
