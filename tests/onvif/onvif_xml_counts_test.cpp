// What the count of costly XML refuses: more elements, attributes or namespace declarations than any ONVIF
// request needs, and start tags or other markup that gSOAP would read otherwise than the scan (so that no
// shape of tag hides names from the count); the same whether the bytes come whole or one by one.
#include "onvif/onvif_xml_counts.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// An element with n namespace declarations written as the spelling gives them.
std::string declarations(int n, const char *spelling)
{
    std::string out = "<a";
    for (int i = 0; i < n; i++)
        out += std::string(spelling) + std::to_string(i) + "=\"urn:x" + std::to_string(i) + "\"";
    return out + "/>";
}

// How the counts take a piece of XML: within the limits, over them, or refused as not well-formed; the same
// whole and byte by byte.
enum { WITHIN, TOO_MANY, MALFORMED };
struct shape_row {
    const char *name;
    std::string xml;
    int result;
};

template <size_t N> void expect_counts(const shape_row (&rows)[N])
{
    for (const auto &r : rows) {
        onvif_xml_counts whole = {}, pieces = {};
        const bool whole_within = onvif_xml_counts_feed(&whole, r.xml.data(), r.xml.size());
        EXPECT_EQ(whole_within, r.result == WITHIN) << r.name;
        EXPECT_EQ(whole.malformed, r.result == MALFORMED) << r.name;
        bool within = true;
        for (size_t i = 0; i < r.xml.size() && within; i++)
            within = onvif_xml_counts_feed(&pieces, &r.xml[i], 1);
        EXPECT_EQ(within, whole_within) << r.name << ", byte by byte";
        EXPECT_EQ(pieces.malformed, whole.malformed) << r.name << ", byte by byte";
    }
}

TEST(OnvifXmlCounts, MoreThanARequestNeedsIsRefusedWhateverTheSpelling)
{
    const std::string head = "POST /onvif/device_service HTTP/1.1\r\nContent-Length: 999\r\n\r\n"
                             "<?xml version=\"1.0\"?><!-- a comment <b> -->";
    const std::string request =
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><Security "
        "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
        "s:mustUnderstand='1'><UsernameToken><Username>admin</Username><Password Type=\"x=y>z\">p</Password>"
        "</UsernameToken></Security></s:Header><s:Body><GetProfiles "
        "xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/></s:Body></s:Envelope>";
    std::string attributes = "<a";
    for (int i = 0; i <= ONVIF_XML_ELEMENT_ATTRIBUTES_MAX; i++)
        attributes += " b" + std::to_string(i) + "='1'";
    attributes += "/>";
    const struct {
        const char *name;
        std::string xml;
        bool within;
    } rows[] = {
        {"a request with a security header", head + request, true},
        {"as many elements as allowed", repeat("<x:e/>", ONVIF_XML_ELEMENTS_MAX), true},
        {"one element more", repeat("<x:e/>", ONVIF_XML_ELEMENTS_MAX + 1), false},
        {"end tags, comments and instructions are no elements", "<a>" + repeat("</a><!--c--><?p?>", 2000),
         true},
        {"as many declarations as allowed", declarations(ONVIF_XML_NAMESPACES_MAX, " xmlns:p"), true},
        {"one declaration more", declarations(ONVIF_XML_NAMESPACES_MAX + 1, " xmlns:p"), false},
        {"declarations with blanks around '='",
         "<a" + repeat(" xmlns:p \t= 'u'", ONVIF_XML_NAMESPACES_MAX + 1) + "/>", false},
        {"default declarations over elements", repeat("<a xmlns=\"u\"/>", ONVIF_XML_NAMESPACES_MAX + 1),
         false},
        {"attributes named like xmlns are no declarations",
         repeat("<a xmlnsx='u'/>", ONVIF_XML_NAMESPACES_MAX + 1), true},
        {"one attribute more on an element", attributes, false},
        {"attributes in all", repeat("<a b='1' c='2' d='3' e='4'/>", ONVIF_XML_ATTRIBUTES_MAX / 4 + 1),
         false},
        {"'=' and '>' inside values count nothing", "<a b='=>=\"' c=\"d e='1'>\"/>", true},
    };
    for (const auto &r : rows) {
        onvif_xml_counts whole = {}, pieces = {};
        EXPECT_EQ(onvif_xml_counts_feed(&whole, r.xml.data(), r.xml.size()), r.within) << r.name;
        bool within = true;
        for (size_t i = 0; i < r.xml.size() && within; i++)
            within = onvif_xml_counts_feed(&pieces, &r.xml[i], 1);
        EXPECT_EQ(within, r.within) << r.name << ", byte by byte";
    }
}

// Attribute names are counted whatever follows them, and a tag that gSOAP would read otherwise than
// well-formed XML (it takes a name without '=' as an attribute, a quote or '<' into a name, names after an
// unquoted value, any byte up to the space as a blank, "--" or "]]]" as the end of a comment or CDATA
// section, markup inside a value or an end tag) is refused whole: no such shape lets names or declarations
// pass uncounted. Declarations end where gSOAP ends them, at the '>' that matches their '<'.
TEST(OnvifXmlCounts, EveryShapeOfStartTagIsCountedOrRefused)
{
    std::string names, with_values;
    for (int i = 0; i < 11000; i++)
        names += " a" + std::to_string(i);
    for (int i = 0; i < ONVIF_XML_ELEMENT_ATTRIBUTES_MAX; i++)
        with_values += " a" + std::to_string(i) + "='v'";
    const std::string p65 = repeat(" xmlns:p='u'", ONVIF_XML_NAMESPACES_MAX + 1);
    const shape_row rows[] = {
        {"the 66 KB Header of names without values", "<s:Header><h" + names + "/></s:Header>", MALFORMED},
        {"one name without a value", "<h a/>", MALFORMED},
        {"a name without a value before one with", "<h a b='1'/>", MALFORMED},
        {"a name without a value after one with", "<h b='1' a>", MALFORMED},
        {"declarations without values", "<h xmlns:p xmlns:q/>", MALFORMED},
        {"64 attributes with values", "<h" + with_values + "/>", WITHIN},
        {"65 attributes with values", "<h" + with_values + " b='v'/>", TOO_MANY},
        {"blanks, tabs and newlines around '='", "<h\n\tb \t\r\n=\n '1'\tc=\t\"2\"\n/>", WITHIN},
        {"declarations with blanks around '='", "<h" + repeat(" xmlns:p\n=\t'u'", 65) + ">", TOO_MANY},
        {"'>', '/' and the other quote inside values", "<h b='/>\"' c=\"'/>'\" d='='/>", WITHIN},
        {"a name right after a value", "<h b='1'c=\"2\"/>", WITHIN},
        {"names right after values, counted", "<h" + repeat(" xmlns:p='u'", 64) + "xmlns:q='u'/>", TOO_MANY},
        {"a quote opening no value", "<h x\"" + names.substr(0, 100) + "\"/>", MALFORMED},
        {"quotes and '<' inside names", "<h\"<x a\"<b='1' c'='2'/>", WITHIN},
        {"names with quotes and '<', counted",
         "<h" + repeat(" \"<xmlns:p='u'", 65) + repeat(" <'a='u'", 65) + ">", TOO_MANY},
        {"'<' inside a value", "<h b='<!-- ' " + names.substr(0, 100) + " -->'/>", MALFORMED},
        {"an unquoted value", "<h b=v/>", MALFORMED},
        {"an entity before the quote", "<h b=&#32;'v'/>", MALFORMED},
        {"'=' without a name", "<h ='v'/>", MALFORMED},
        {"'/' inside the tag", "<h / a='1'>", MALFORMED},
        {"an empty tag", "<>", MALFORMED},
        {"control characters are blanks to gSOAP", "<h\x0b" + repeat("xmlns:p='u'\x01", 65) + ">", TOO_MANY},
        {"blanks after '<' open a start tag", "< h" + p65 + ">", TOO_MANY},
        {"a start tag's declarations after a comment with '>'",
         "<!-- a > b -->" + std::string("<h") + p65 + ">", TOO_MANY},
        {"'--' inside a comment", "<!-- -- > <h" + p65 + "> -->", MALFORMED},
        {"a comment opened by one dash", "<!-x > <h a='1'/>", MALFORMED},
        {"'<!>'", "<!> <h a='1'/>", MALFORMED},
        {"a document type to its first '>'", "<!DOCTYPE x [ > <h" + p65 + "> ]>", TOO_MANY},
        {"a document type to the '>' that matches its '<'", "<!DOCTYPE x [<!ENTITY a '<b>'>]><h" + p65 + ">",
         TOO_MANY},
        {"a comment inside a document type is no comment", "<!<><!-->><h" + p65 + "> -->", TOO_MANY},
        {"'<%' opens a declaration", "<%<><!-- >><h" + p65 + "> -->", TOO_MANY},
        {"blanks before '!' or '?'", "< !-- -->< ?p ?><h" + p65 + ">", TOO_MANY},
        {"blanks before '/' open an end tag", "<q>< /q a b c>", WITHIN},
        {"markup inside an end tag", "<q></q<!-- > <h a='1'/> -->", MALFORMED},
        {"a reference inside an end tag", "<q></q&abcd> <h a='1'/>", MALFORMED},
        {"an instruction holding '>'", "<?xml version='1.0'?><?p a > <h" + p65 + "> ?>", WITHIN},
        {"'?' inside an instruction", "<?p ?\?> <h a='1'/> ?>", MALFORMED},
        {"a CDATA section holding markup", "<q><![CDATA[ > <h" + p65 + "> ] ]] ]>]]x]]></q>", WITHIN},
        {"']]]>' inside a CDATA section", "<q><![CDATA[ ]]]> <h a='1'/> ]]></q>", MALFORMED},
        {"'<![' opening no CDATA section", "<q><![XDATA[ > <h a='1'/> ]]></q>", MALFORMED},
        {"names inside end tags are no attributes", "<q>" + repeat("</q a b c>", 2000), WITHIN},
    };
    expect_counts(rows);
}

// gSOAP takes the bytes after a '&' up to a ';' (seven at most), and those of a character of several bytes
// after its second, without looking at them, in text and in values: markup or a quote there, which gSOAP
// does not see and the scan would, is refused; well-formed references and characters are read through,
// whatever their length, and so is what follows them.
TEST(OnvifXmlCounts, ReferencesAndCharactersThatTakeInMarkupAreRefused)
{
    const std::string p65 = repeat(" xmlns:p='u'", ONVIF_XML_NAMESPACES_MAX + 1);
    const shape_row rows[] = {
        {"references and characters as peers send them",
         "<e a='&amp;&lt;&#x41;&quot;\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e' b=\"&apos;&thetasym;\">"
         "&amp;&#1234567;\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e</e>",
         WITHIN},
        {"a reference taking in an instruction's start", "<e>&<?p\"F<e a/>", MALFORMED},
        {"a reference taking in a start tag", "<e>& <h" + p65 + ">", MALFORMED},
        {"a reference taking in its value's quote", "<e a='&xy' b='1'/>", MALFORMED},
        {"the other quote inside a reference", "<e a='&x\"y;'" + p65 + "/>", TOO_MANY},
        {"a reference of seven bytes without ';', then markup", "<e>&abcdefg<h" + p65 + ">", TOO_MANY},
        {"a character's bytes taking in a start tag", "<e>\xe0\x80<h a='1'/>", MALFORMED},
        {"a byte order mark's first two bytes before a tag", "\xef\xbb<h a='1'/>", MALFORMED},
        {"a character's bytes taking in its value's quote", "<e a='\xf0\x80'' b='1'/>", MALFORMED},
        {"a leading byte before markup, read on its own", "<e>\xc3<h" + p65 + ">", TOO_MANY},
        {"a leading byte before a reference", "<e>\xc3& <h a='1'/>", MALFORMED},
    };
    expect_counts(rows);
}

} // namespace
