// The namespace table of the ONVIF contexts: the prefixes that the generated code and the answers use,
// bound to their namespace URIs, with the older versions that are accepted on input.
#pragma once

#include "stdsoap2.h"

extern struct Namespace onvif_namespaces[];
// The smaller table of the discovery context: the prefixes that its messages use.
extern struct Namespace onvif_discovery_namespaces[];
