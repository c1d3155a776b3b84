// A scan of the XML that reaches gSOAP, counting what makes its parse costly: elements, attributes and
// namespace declarations (gSOAP looks prefixes up in lists, so its time grows with their product). A message
// that holds more of them than any ONVIF request needs is refused before gSOAP parses it, so that no
// request costs more than a few milliseconds. The scan takes the bytes in any pieces and counts the same.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    ONVIF_XML_ELEMENTS_MAX = 1024,         // start tags in one message
    ONVIF_XML_ATTRIBUTES_MAX = 512,        // attributes in one message, declarations included
    ONVIF_XML_ELEMENT_ATTRIBUTES_MAX = 64, // attributes on one element
    ONVIF_XML_NAMESPACES_MAX = 64,         // namespace declarations in one message
};

struct onvif_xml_counts {
    uint8_t state;    // where the scan is: text, a tag's start, a tag, a quoted value, another markup
    char quote;       // the quote that ends the value
    bool in_name;     // in an attribute's name
    uint8_t name_len; // characters of the name kept (the first 6)
    char name[6];
    uint32_t elements, attributes, element_attributes, namespaces;
};

// Counts the bytes, going on from what the record holds (a zeroed record starts a message); true while the
// counts stay within the limits above.
bool onvif_xml_counts_feed(struct onvif_xml_counts *c, const char *data, size_t len);
