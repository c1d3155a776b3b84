// A scan of the XML that reaches gSOAP, counting what makes its parse costly: elements, attributes and
// namespace declarations (gSOAP looks names and prefixes up in lists, so its time grows with their product).
// A message that holds more of them than any ONVIF request needs is refused before gSOAP parses it, so that
// no request costs more than a few milliseconds. The scan reads the markup as gSOAP does wherever the two
// could part (which bytes are blanks, where a comment, instruction or CDATA section ends, what ends a name
// or a value), and where gSOAP's reading of a shape that is not well-formed XML and that no peer sends
// differs from XML's or is not plain (a name without a value, an unquoted value, '<' inside a value, "--"
// inside a comment, a reference or a character's bytes that take in markup), it refuses the message as not
// well-formed rather than guess. The scan takes the bytes in any pieces and decides the same.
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
    uint8_t state; // where the scan is: text, a start tag's name, an attribute's name or value, a comment...
    uint8_t matched;  // characters of "CDATA[" matched so far
    char quote;       // the quote that ends the value
    uint8_t name_len; // characters of the attribute's name kept (the first 6)
    char name[6];
    uint8_t resume; // the state that a reference or a character's bytes interrupted (text or a value)
    uint8_t left;   // bytes that gSOAP still takes as they come into that reference or character
    uint32_t depth; // inside a declaration: its '<' not yet matched by a '>', its own included
    bool malformed; // the scan met markup that it refuses to read (it then stays refused)
    uint32_t elements, attributes, element_attributes, namespaces;
};

// Counts the bytes, going on from what the record holds (a zeroed record starts a message); true while the
// counts stay within the limits above and the markup is one the scan reads.
bool onvif_xml_counts_feed(struct onvif_xml_counts *c, const char *data, size_t len);
