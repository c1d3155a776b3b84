#include "onvif/onvif_xml_counts.h"

#include <cstring>

enum {
    IN_TEXT = 0,
    AT_LT,            // after '<' and any blanks (gSOAP skips them before a name, '/', '!', '?' or '%')
    IN_ELEMENT_NAME,  // a start tag's name
    BETWEEN,          // a start tag between its attributes
    IN_ATTR_NAME,     // an attribute's name
    AFTER_ATTR_NAME,  // blanks after it, before its '='
    AFTER_EQ,         // blanks after the '=', before the quote
    IN_VALUE,         // inside the quotes
    AT_SLASH,         // after the '/' of an empty element's tag
    IN_END_TAG,       // "</" to '>'
    IN_PI,            // "<?" to "?>"
    IN_PI_QM,         // a '?' inside it
    AT_BANG,          // after "<!"
    AT_BANG_DASH,     // after "<!-"
    IN_COMMENT,       // "<!--" to "-->"
    IN_COMMENT_DASH,  // a '-' inside it
    IN_COMMENT_DASH2, // "--" inside it: its end must follow
    IN_CDATA_OPEN,    // "<![" and part of "CDATA["
    IN_CDATA,         // "<![CDATA[" to "]]>"
    IN_CDATA_BRACKET, // a ']' inside it
    IN_CDATA_BRACKET2,
    IN_DECLARATION, // another "<!", or "<%": to the '>' that matches its '<', as gSOAP skips it
    IN_REFERENCE,   // after a '&' in text or a value, to its ';'
    AT_UTF8_LEAD,   // after a byte that leads a character of several bytes, in text or a value
    IN_UTF8,        // the character's bytes that gSOAP takes without looking at them
};

// gSOAP reads a reference as the bytes after its '&' up to a ';', but at most this many, whatever they are.
enum { REFERENCE_BYTES_MAX = 7 };

static const char CDATA_OPEN[] = "CDATA[";

// gSOAP takes every byte up to the space as a blank, control characters included.
static bool is_blank(char ch)
{
    return uint8_t(ch) <= ' ';
}

static void refuse(struct onvif_xml_counts *c)
{
    c->malformed = true;
}

static void begin_attribute(struct onvif_xml_counts *c, char ch)
{
    c->attributes++;
    c->element_attributes++;
    c->name[0] = ch;
    c->name_len = 1;
    c->state = IN_ATTR_NAME;
}

// An attribute's name ends: a declaration when it is "xmlns" or starts with "xmlns:".
static void end_attribute_name(struct onvif_xml_counts *c)
{
    if (c->name_len >= 5 && memcmp(c->name, "xmlns", 5) == 0 && (c->name_len == 5 || c->name[5] == ':'))
        c->namespaces++;
}

// A start tag's characters outside its values: blanks, its '/' and '>', or a name's first character (gSOAP
// takes any other byte into a name, quotes and '<' included).
static void in_tag(struct onvif_xml_counts *c, char ch)
{
    if (is_blank(ch)) {
        c->state = BETWEEN;
    } else if (ch == '>') {
        c->state = IN_TEXT;
    } else if (ch == '/') {
        c->state = AT_SLASH;
    } else if (ch == '=') {
        refuse(c); // a value without a name
    } else {
        begin_attribute(c, ch);
    }
}

static bool is_continuation(char ch)
{
    return (uint8_t(ch) & 0xC0) == 0x80;
}

// In text and values gSOAP takes a reference's bytes, and those of a character of several bytes after its
// second, without looking at them: markup there is hidden from gSOAP and not from the scan, so a '<' or a
// quote inside them is refused. Well-formed XML has neither there, and no character of UTF-8 has other bytes
// than continuations. Takes a byte of text or of a value: a '&' or a leading byte begins one of them.
static void in_character(struct onvif_xml_counts *c, char ch)
{
    if (ch == '&') {
        c->resume = c->state;
        c->left = REFERENCE_BYTES_MAX;
        c->state = IN_REFERENCE;
        return;
    }
    const uint8_t byte = uint8_t(ch);
    if (byte < 0xC0) return;
    // gSOAP reads a second byte; only when it is a continuation does it take the rest without looking.
    c->resume = c->state;
    c->left = byte < 0xE0 ? 0 : byte < 0xF0 ? 1 : byte < 0xF8 ? 2 : byte < 0xFC ? 3 : 4;
    c->state = AT_UTF8_LEAD;
}

static void step(struct onvif_xml_counts *c, char ch)
{
    switch (c->state) {
    case IN_TEXT:
        if (ch == '<') {
            c->state = AT_LT;
        } else {
            in_character(c, ch);
        }
        break;
    case AT_LT:
        if (is_blank(ch)) break;
        if (ch == '/') {
            c->state = IN_END_TAG;
        } else if (ch == '?') {
            c->state = IN_PI;
        } else if (ch == '!') {
            c->state = AT_BANG;
        } else if (ch == '%') {
            c->depth = 1;
            c->state = IN_DECLARATION;
        } else if (ch == '>') {
            refuse(c); // an element without a name
        } else {
            c->elements++;
            c->element_attributes = 0;
            c->state = IN_ELEMENT_NAME;
        }
        break;
    case IN_ELEMENT_NAME: // to a blank, '/' or '>', as gSOAP reads it
        if (is_blank(ch)) {
            c->state = BETWEEN;
        } else if (ch == '>') {
            c->state = IN_TEXT;
        } else if (ch == '/') {
            c->state = AT_SLASH;
        }
        break;
    case BETWEEN:
        in_tag(c, ch);
        break;
    case IN_ATTR_NAME: // to a blank, '=', '/' or '>', as gSOAP reads it
        if (is_blank(ch) || ch == '=') {
            end_attribute_name(c);
            c->state = ch == '=' ? AFTER_EQ : AFTER_ATTR_NAME;
        } else if (ch == '>' || ch == '/') {
            refuse(c); // a name without a value
        } else if (c->name_len < sizeof(c->name)) {
            c->name[c->name_len++] = ch;
        }
        break;
    case AFTER_ATTR_NAME:
        if (ch == '=') {
            c->state = AFTER_EQ;
        } else if (!is_blank(ch)) {
            refuse(c); // a name without a value
        }
        break;
    case AFTER_EQ:
        if (ch == '"' || ch == '\'') {
            c->quote = ch;
            c->state = IN_VALUE;
        } else if (!is_blank(ch)) {
            refuse(c); // gSOAP reads an unquoted value as names
        }
        break;
    case IN_VALUE:
        if (ch == c->quote) {
            c->state = BETWEEN;
        } else if (ch == '<') {
            refuse(c); // gSOAP reads a comment or an instruction there, hiding the quote inside it
        } else {
            in_character(c, ch);
        }
        break;
    case IN_REFERENCE:
        if (ch == '<' || (c->resume == IN_VALUE && ch == c->quote)) {
            refuse(c);
        } else if (ch == ';' || --c->left == 0) {
            c->state = c->resume;
        }
        break;
    case AT_UTF8_LEAD:
        c->state = c->resume;
        if (!is_continuation(ch)) {
            step(c, ch); // gSOAP reads it again as a byte of its own
        } else if (c->left > 0) {
            c->state = IN_UTF8;
        }
        break;
    case IN_UTF8:
        if (!is_continuation(ch)) {
            refuse(c);
        } else if (--c->left == 0) {
            c->state = c->resume;
        }
        break;
    case AT_SLASH:
        if (ch == '>') {
            c->state = IN_TEXT;
        } else {
            refuse(c);
        }
        break;
    case IN_END_TAG: // gSOAP reads its name as text: markup and references inside it are its own
        if (ch == '>') {
            c->state = IN_TEXT;
        } else if (ch == '<' || ch == '&') {
            refuse(c);
        }
        break;
    case IN_DECLARATION:
        if (ch == '<') {
            c->depth++;
        } else if (ch == '>' && --c->depth == 0) {
            c->state = IN_TEXT;
        }
        break;
    case IN_PI:
        if (ch == '?') c->state = IN_PI_QM;
        break;
    case IN_PI_QM:
        if (ch == '>') {
            c->state = IN_TEXT;
        } else {
            refuse(c);
        }
        break;
    case AT_BANG:
        if (ch == '-') {
            c->state = AT_BANG_DASH;
        } else if (ch == '[') {
            c->matched = 0;
            c->state = IN_CDATA_OPEN;
        } else if (ch == '>') {
            refuse(c);
        } else {
            c->depth = 1;
            c->state = IN_DECLARATION;
            step(c, ch); // gSOAP counts a '<' right after the '!' too
        }
        break;
    case AT_BANG_DASH:
        if (ch == '-') {
            c->state = IN_COMMENT;
        } else {
            refuse(c);
        }
        break;
    case IN_COMMENT:
        if (ch == '-') c->state = IN_COMMENT_DASH;
        break;
    case IN_COMMENT_DASH:
        c->state = ch == '-' ? IN_COMMENT_DASH2 : IN_COMMENT;
        break;
    case IN_COMMENT_DASH2:
        if (ch == '>') {
            c->state = IN_TEXT;
        } else {
            refuse(c); // gSOAP ends the comment at the next '>'
        }
        break;
    case IN_CDATA_OPEN:
        if (ch != CDATA_OPEN[c->matched]) {
            refuse(c); // gSOAP reads any "<![" as a CDATA section
        } else if (++c->matched == sizeof(CDATA_OPEN) - 1) {
            c->state = IN_CDATA;
        }
        break;
    case IN_CDATA:
        if (ch == ']') c->state = IN_CDATA_BRACKET;
        break;
    case IN_CDATA_BRACKET:
        c->state = ch == ']' ? IN_CDATA_BRACKET2 : IN_CDATA;
        break;
    case IN_CDATA_BRACKET2:
        if (ch == '>') {
            c->state = IN_TEXT;
        } else if (ch == ']') {
            refuse(c); // gSOAP looks for "]]>" after the third ']', well-formed XML at the second
        } else {
            c->state = IN_CDATA;
        }
        break;
    default:
        break;
    }
}

bool onvif_xml_counts_feed(struct onvif_xml_counts *c, const char *data, size_t len)
{
    for (size_t i = 0; i < len && !c->malformed; i++) {
        step(c, data[i]);
        if (c->elements > ONVIF_XML_ELEMENTS_MAX || c->attributes > ONVIF_XML_ATTRIBUTES_MAX ||
            c->element_attributes > ONVIF_XML_ELEMENT_ATTRIBUTES_MAX ||
            c->namespaces > ONVIF_XML_NAMESPACES_MAX)
            return false;
    }
    return !c->malformed;
}
