// What the count of costly XML refuses: more elements, attributes or namespace declarations than any ONVIF
// request needs, the same whether the bytes come whole or one by one.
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
        {"'=' and '>' inside values count nothing", "<a b='=>=\"' c=\"<d e='1'>\"/>", true},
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

} // namespace
