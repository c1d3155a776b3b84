#include "onvif/onvif_xml_counts.h"

#include <cstring>

enum { IN_TEXT = 0, AT_TAG_START, IN_TAG, IN_VALUE, IN_OTHER };

static bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// An attribute whose name the record holds ends at its '=': a declaration when the name is "xmlns" or
// starts with "xmlns:".
static void count_attribute(struct onvif_xml_counts *c)
{
    c->attributes++;
    c->element_attributes++;
    if (c->name_len >= 5 && memcmp(c->name, "xmlns", 5) == 0 && (c->name_len == 5 || c->name[5] == ':'))
        c->namespaces++;
    c->name_len = 0;
    c->in_name = false;
}

static void step(struct onvif_xml_counts *c, char ch)
{
    switch (c->state) {
    case IN_TEXT:
        if (ch == '<') c->state = AT_TAG_START;
        break;
    case AT_TAG_START:
        // End tags, declarations, comments and processing instructions declare nothing that costs.
        if (ch == '/' || ch == '!' || ch == '?') {
            c->state = IN_OTHER;
            break;
        }
        c->elements++;
        c->element_attributes = 0;
        c->name_len = 0;
        c->in_name = false;
        c->state = IN_TAG;
        break;
    case IN_TAG:
        if (ch == '>') {
            c->state = IN_TEXT;
        } else if (ch == '"' || ch == '\'') {
            c->quote = ch;
            c->state = IN_VALUE;
        } else if (ch == '=') {
            count_attribute(c);
        } else if (is_blank(ch) || ch == '/') {
            c->in_name = false; // the name is kept for an '=' after blanks
        } else {
            if (!c->in_name) c->name_len = 0;
            c->in_name = true;
            if (c->name_len < sizeof(c->name)) c->name[c->name_len++] = ch;
        }
        break;
    case IN_VALUE:
        if (ch == c->quote) {
            c->state = IN_TAG;
            c->name_len = 0;
        }
        break;
    default:
        if (ch == '>') c->state = IN_TEXT;
        break;
    }
}

bool onvif_xml_counts_feed(struct onvif_xml_counts *c, const char *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        step(c, data[i]);
        if (c->elements > ONVIF_XML_ELEMENTS_MAX || c->attributes > ONVIF_XML_ATTRIBUTES_MAX ||
            c->element_attributes > ONVIF_XML_ELEMENT_ATTRIBUTES_MAX ||
            c->namespaces > ONVIF_XML_NAMESPACES_MAX)
            return false;
    }
    return true;
}
