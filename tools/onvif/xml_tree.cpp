/*
 * Builds an XmlElement tree from one whole document through expat callbacks. In namespace mode
 * with a space separator, each name arrives as "uri local" or as a bare local name. A Builder,
 * held as the parser's user data, keeps a stack of open elements. on_start pushes onto it, on_text
 * appends to the innermost element, and on_end pops and hangs the element on its parent or makes
 * it the root. A limit or a document type stops the parser through Builder::stop.
 */
#include "tools/onvif/xml_tree.h"

#include <expat.h>

#include <climits>

namespace vesk::tool::onvif {
namespace {

constexpr char kNamespaceSeparator = ' ';

std::pair<std::string, std::string> split_name(const XML_Char* qualified) {
    const std::string_view text(qualified);
    // The last space splits the name; with no space, the name is in no namespace.
    const std::size_t gap = text.rfind(kNamespaceSeparator);
    if (gap == std::string_view::npos) return {std::string(), std::string(text)};
    return {std::string(text.substr(0, gap)), std::string(text.substr(gap + 1))};
}

struct Builder {
    XML_Parser parser = nullptr;
    const XmlLimits* limits = nullptr;
    std::vector<XmlElement> open;  // the path from the root to the element being read
    std::optional<XmlElement> root;
    std::size_t elements = 0;
    std::string refused;

    void stop(std::string why) {
        // Only the first reason is kept, and the stop cannot be resumed, so XML_Parse ends with an
        // error that parse_xml replaces with this reason.
        if (refused.empty()) refused = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& b = *static_cast<Builder*>(data);
    // Once refused, no later event changes the tree.
    if (!b.refused.empty()) return;
    // Checked before the push, so at most mostDepth elements are open at once: with 32, the 33rd
    // nested level is refused.
    if (b.open.size() >= b.limits->mostDepth) {
        return b.stop("elements nested deeper than " + std::to_string(b.limits->mostDepth));
    }
    if (++b.elements > b.limits->mostElements) {
        return b.stop("more than " + std::to_string(b.limits->mostElements) + " elements");
    }
    XmlElement element;
    std::tie(element.space, element.name) = split_name(name);
    // attributes is a null-terminated list of name and value pairs; the namespace part of each
    // name is dropped.
    for (const XML_Char** at = attributes; *at != nullptr; at += 2) {
        element.attributes.emplace_back(split_name(at[0]).second, at[1]);
    }
    b.open.push_back(std::move(element));
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.refused.empty() || b.open.empty()) return;
    XmlElement done = std::move(b.open.back());
    b.open.pop_back();
    // The end that empties the stack belongs to the document element.
    if (b.open.empty()) {
        b.root = std::move(done);
    } else {
        b.open.back().children.push_back(std::move(done));
    }
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.refused.empty() || b.open.empty()) return;
    // Character data can come in several pieces and around child elements, so it is appended:
    // "<a>x<b/>y</a>" gives a the text "xy".
    b.open.back().text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Stops the parse at the start of any document type declaration, internal subset included.
    static_cast<Builder*>(data)->stop("a document type declaration is not allowed");
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const XmlElement* XmlElement::child(std::string_view ns, std::string_view local) const {
    for (const XmlElement& c : children) {
        if (c.is(ns, local)) return &c;
    }
    return nullptr;
}

const XmlElement* XmlElement::child_named(std::string_view local) const {
    for (const XmlElement& c : children) {
        if (c.name == local) return &c;
    }
    return nullptr;
}

std::optional<std::string> XmlElement::attribute(std::string_view local) const {
    for (const auto& [key, value] : attributes) {
        if (key == local) return value;
    }
    return std::nullopt;
}

std::string XmlElement::trimmed_text() const {
    std::size_t first = 0;
    // "  \n 5 \t" gives "5", and text made only of white space gives "".
    std::size_t last = text.size();
    while (first < last && is_xml_space(text[first])) ++first;
    while (last > first && is_xml_space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

XmlResult parse_xml(std::string_view text, const XmlLimits& limits) {
    XmlResult result;
    if (text.size() > limits.mostBytes) {
        result.error = "the document is larger than " + std::to_string(limits.mostBytes) + " bytes";
        return result;
    }
    // Not a resource the caller could leak: the parser lives only in this call.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS("UTF-8", kNamespaceSeparator), &XML_ParserFree);
    if (!parser) {
        result.error = "out of memory";
        return result;
    }
    Builder builder;
    builder.parser = parser.get();
    builder.limits = &limits;
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), &on_start, &on_end);
    XML_SetCharacterDataHandler(parser.get(), &on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), &on_doctype);
    // Parameter entities are never read, alongside the refusal of any document type.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status status =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    // A refusal outranks the expat error its own stop caused, and a parse with no error but no
    // root still fails.
    if (!builder.refused.empty()) {
        result.error = builder.refused;
    } else if (status != XML_STATUS_OK) {
        result.error = std::string("not well-formed XML: ") +
                       XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser.get()));
    } else if (!builder.root) {
        result.error = "no document element";
    } else {
        result.root = std::move(builder.root);
    }
    return result;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Both quote characters are escaped, so the result fits an attribute quoted either way.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

}  // namespace vesk::tool::onvif
