// A parsed XML document as a small tree of namespace-qualified elements: what the SOAP front
// reads. Parsed with expat in namespace mode under a size cap and a depth cap; a document
// type declaration (and so any entity) is refused outright, as SOAP forbids one.
#ifndef VESK_TOOLS_ONVIF_XML_TREE_H
#define VESK_TOOLS_ONVIF_XML_TREE_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::tool::onvif {

struct XmlElement {
    std::string space;  // namespace URI, empty for none
    std::string name;   // local name
    // Attributes by local name (their namespace is not kept: none the front reads needs it).
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // the character data directly inside, concatenated
    std::vector<XmlElement> children;

    bool is(std::string_view ns, std::string_view local) const {
        return space == ns && name == local;
    }
    // The first child with this namespace and local name, or null.
    const XmlElement* child(std::string_view ns, std::string_view local) const;
    // The first child with this local name in any namespace, or null: for the
    // unqualified children that some clients send.
    const XmlElement* child_named(std::string_view local) const;
    std::optional<std::string> attribute(std::string_view local) const;
    // The text with surrounding XML white space removed.
    std::string trimmed_text() const;
};

struct XmlLimits {
    std::size_t mostBytes = std::size_t{64} * 1024;
    std::size_t mostDepth = 32;
    std::size_t mostElements = 4096;
};

struct XmlResult {
    std::optional<XmlElement> root;
    std::string error;  // why there is no root
};

XmlResult parse_xml(std::string_view text, const XmlLimits& limits = {});

// Text made safe for element content and attribute values.
std::string xml_escape(std::string_view text);

}  // namespace vesk::tool::onvif

#endif
