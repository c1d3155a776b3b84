#include "onvif/onvif_namespaces.h"

// {prefix, namespace of the answers, accepted on input, output URI}. SOAP 1.1 requests are answered in
// SOAP 1.1: the runtime switches the envelope row to the namespace that came in.
struct Namespace onvif_namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/",
     nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/",
     nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", "http://www.w3.org/2005/08/addressing",
     nullptr},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", nullptr, nullptr},
    {"tdn", "http://www.onvif.org/ver10/network/wsdl", nullptr, nullptr},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr},
    {"timg", "http://www.onvif.org/ver20/imaging/wsdl", nullptr, nullptr},
    {"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl", nullptr, nullptr},
    {"trt", "http://www.onvif.org/ver10/media/wsdl", nullptr, nullptr},
    {"tt", "http://www.onvif.org/ver10/schema", nullptr, nullptr},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd", nullptr,
     nullptr},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr,
     nullptr},
    // The fault subcode "ter:ActionNotSupported" needs its prefix declared.
    {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr},
    {"wsa5", "http://www.w3.org/2005/08/addressing", nullptr, nullptr},
    {"xmime", "http://tempuri.org/xmime.xsd", nullptr, nullptr},
    {"xop", "http://www.w3.org/2004/08/xop/include", nullptr, nullptr},
    {"wsbf", "http://docs.oasis-open.org/wsrf/bf-2", nullptr, nullptr},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1", nullptr, nullptr},
    {"wsrfr", "http://docs.oasis-open.org/wsrf/r-2", nullptr, nullptr},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2", nullptr, nullptr},
    {"tae", "http://www.onvif.org/ver10/actionengine/wsdl", nullptr, nullptr},
    {"tac", "http://www.onvif.org/ver10/accesscontrol/wsdl", nullptr, nullptr},
    {"pt", "http://www.onvif.org/ver10/pacs", nullptr, nullptr},
    {"tdc", "http://www.onvif.org/ver10/doorcontrol/wsdl", nullptr, nullptr},
    {"tad", "http://www.onvif.org/ver10/analyticsdevice/wsdl", nullptr, nullptr},
    {"tan", "http://www.onvif.org/ver20/analytics/wsdl", nullptr, nullptr},
    {"tev", "http://www.onvif.org/ver10/events/wsdl", nullptr, nullptr},
    {"tls", "http://www.onvif.org/ver10/display/wsdl", nullptr, nullptr},
    {"tptz", "http://www.onvif.org/ver20/ptz/wsdl", nullptr, nullptr},
    {"trc", "http://www.onvif.org/ver10/recording/wsdl", nullptr, nullptr},
    {"trp", "http://www.onvif.org/ver10/replay/wsdl", nullptr, nullptr},
    {"trv", "http://www.onvif.org/ver10/receiver/wsdl", nullptr, nullptr},
    {"tse", "http://www.onvif.org/ver10/search/wsdl", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The discovery context's own table: every row is declared on every message that a context sends, and the
// discovery answers go to whoever names a source address, so they declare only what they use (the
// envelope, addressing, discovery, the camera's type in Types, and the fault subcode of the refused
// operations). Names on input are matched without their namespace there, so the table holds no more.
struct Namespace onvif_discovery_namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/",
     nullptr},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", "http://www.w3.org/2005/08/addressing",
     nullptr},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", nullptr, nullptr},
    {"tdn", "http://www.onvif.org/ver10/network/wsdl", nullptr, nullptr},
    {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The gSOAP runtime library starts every context on a global table of this name; both ONVIF contexts
// replace it with their own right after.
struct Namespace namespaces[] = {{nullptr, nullptr, nullptr, nullptr}};
