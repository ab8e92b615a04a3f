#pragma once

#include <functional>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tev {

// A document that is not well-formed XML.
class XmlParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value of a map built from XML: a text, a map of child elements, or a sequence of values.
struct XmlValue {
    enum class Kind { Text, Dict, List };
    Kind kind = Kind::Text;
    std::string text;
    std::map<std::string, XmlValue> dict;
    std::vector<XmlValue> list;

    XmlValue() = default;
    explicit XmlValue(std::string t) : text(std::move(t)) {}

    bool is_text() const { return kind == Kind::Text; }
    bool is_dict() const { return kind == Kind::Dict; }
    bool is_list() const { return kind == Kind::List; }
    // The entry `key` of a map value; a sequence holding one map (as parseNodes gives for an element
    // with children) is looked through. Null when absent.
    const XmlValue* find(const std::string& key) const;
    // Text of the entry `key`, or `fallback` when it is absent or not a text.
    std::string get(const std::string& key, const std::string& fallback = "") const;
};

using XmlDict = std::map<std::string, XmlValue>;

// The document without its top-level default namespace, and that namespace (none when not stripped).
std::pair<std::string, std::optional<std::string>> stripNameSpace(std::string_view xml);

// The element tree of a document; the root element is tree.document_element(). A stripped namespace
// is kept as the root's "xmlns" attribute; a namespace left elsewhere is shown in element names as
// "{uri}name". Throws XmlParseError after logging the error and the document.
pugi::xml_document getTreeFromXml(std::string_view xml);
// Sees each element of a tree in document order with its level (the top-level elements are level 0).
using ElementVisitor = std::function<void(const pugi::xml_node& element, int depth)>;

// The same tree parsed in place: its names and texts point into `buffer`, which the parse changes and
// which must outlive the tree. `visit`, when given, sees the finished elements in the same walk that
// checks the tree, so a caller that reads them all need not walk it again.
pugi::xml_document getTreeFromXmlInPlace(std::string& buffer, const ElementVisitor& visit = nullptr);

// One map per element named `node` anywhere in the document, in document order.
std::vector<XmlDict> getListFromXml(std::string_view xml, const std::string& node);
std::vector<XmlDict> parseNodes(const std::vector<pugi::xml_node>& nodes);

// Nested map of an element's children; repeated names become sequences.
XmlDict getDictFromTree(const pugi::xml_node& tree);

// Text at `xpath` ("Name", "A/B" or ".//Name"), the root's text when its name ends with `xpath`;
// none when nothing is found.
std::optional<std::string> getTextFromXml(std::string_view xml, const std::string& xpath);
std::optional<std::string> getTextFromXml(const pugi::xml_node& root, const std::string& xpath);

std::string getRootTagName(std::string_view xml);
// The root element's name as written (a prefix included) read from the start of the text alone, without
// a parse; empty when the text does not start like an XML document.
std::string xml_root_name(std::string_view xml);

// A new element with that name and text, as the root of its own document.
pugi::xml_document xmlTextNode(const std::string& tag_name, const std::string& text);
// Appends a new element as the last child of `parent` and returns it.
pugi::xml_node appendXmlTextNode(const std::string& tag_name, const std::string& text, pugi::xml_node parent);

// The document re-indented with one tab per level, with an XML declaration line.
std::string getPrettyFromXml(std::string_view xml);

// Compact serialisation of an element (and its subtree), without a declaration.
std::string xmlToString(const pugi::xml_node& node);

// Text with "&", "<" and ">" escaped, and CR, LF and TAB as character references (a parser would
// change them raw), for element content of documents built as text.
std::string xml_escape(std::string_view s);

// Whether XML 1.0 can carry the text at all: well-formed UTF-8 without the control characters other
// than TAB, LF and CR (not even as references), surrogates, U+FFFE and U+FFFF.
bool xml_can_carry(std::string_view s);

// Text of an element as the service writes it (leading character data); none when it has none.
std::optional<std::string> xmlNodeText(const pugi::xml_node& node);

}  // namespace tev
