#include "common/xml.hpp"

#include <cctype>
#include <cstdint>
#include <memory>
#include <sstream>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

// Deeper documents are refused: the map builders recurse once per level.
constexpr int kMaxDepth = 256;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Matches "<name xmlns='http...'" at `t`; gives the range of " xmlns=..." and the value.
bool match_ns_tag(std::string_view s, size_t t, size_t& cut_begin, size_t& cut_end, std::string& ns) {
    if (t >= s.size() || s[t] != '<') return false;
    size_t p = t + 1;
    while (p < s.size() && is_name_char(s[p])) ++p;
    if (p == t + 1) return false;
    cut_begin = p;
    constexpr std::string_view attr = " xmlns=";
    if (s.substr(p, attr.size()) != attr) return false;
    p += attr.size();
    if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) return false;
    char quote = s[p++];
    size_t end = s.find(quote, p);
    if (end == std::string_view::npos) return false;
    std::string_view value = s.substr(p, end - p);
    if (value.substr(0, 7) != "http://" && value.substr(0, 8) != "https://") return false;
    ns = std::string(value);
    cut_end = end + 1;
    return true;
}

// Records an element's level; false once it passes the depth limit (the tree builders recurse per level).
bool within_depth(int d, int& max_depth) {
    if (d > max_depth) max_depth = d;
    return d <= kMaxDepth;
}

// Gives element names in the "{uri}name" form for namespaces still declared in the document and
// measures the nesting depth.
class NamespaceWalker : public pugi::xml_tree_walker {
  public:
    using Scope = std::map<std::string, std::string>;
    int max_depth = 0;

    bool for_each(pugi::xml_node& node) override {
        if (node.type() != pugi::node_element) return true;
        const int d = depth();
        if (!within_depth(d, max_depth)) return false;
        scopes_.resize(d + 1);
        std::shared_ptr<const Scope> scope = d > 0 ? scopes_[d - 1] : nullptr;
        std::shared_ptr<Scope> added;
        for (const auto& a : node.attributes()) {
            std::string_view an = a.name();
            if (an != "xmlns" && an.substr(0, 6) != "xmlns:") continue;
            if (!added) added = scope ? std::make_shared<Scope>(*scope) : std::make_shared<Scope>();
            (*added)[an == "xmlns" ? "" : std::string(an.substr(6))] = a.value();
        }
        if (added) scope = added;
        scopes_[d] = scope;
        if (!scope) return true;
        std::string_view name = node.name();
        size_t colon = name.find(':');
        std::string prefix = colon == std::string_view::npos ? "" : std::string(name.substr(0, colon));
        auto it = scope->find(prefix);
        if (it != scope->end() && !it->second.empty()) {
            std::string local(colon == std::string_view::npos ? name : name.substr(colon + 1));
            node.set_name(("{" + it->second + "}" + local).c_str());
        }
        return true;
    }

  private:
    std::vector<std::shared_ptr<const Scope>> scopes_;
};

pugi::xml_node as_element(const pugi::xml_node& node) {
    if (node.type() != pugi::node_document) return node;
    return node.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
}

bool has_element_children(const pugi::xml_node& node) {
    return static_cast<bool>(
        node.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; }));
}

[[noreturn]] void fail_parse(const std::string& what, std::string_view xml) {
    log::error(sformat("Error parsing xml: %s", log_safe(what).c_str()));
    log::error(log_safe(xml));
    throw XmlParseError(what);
}

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;
// log_safe shows this much of a document (and one more byte to find a character's start).
constexpr size_t kLoggedHead = 1024;

std::string parse_error_text(const pugi::xml_parse_result& res, ptrdiff_t offset) {
    return sformat("%s at offset %lld", res.description(), static_cast<long long>(offset));
}

// Measures the nesting depth and hands each element, with its level, to the caller's visitor.
class DepthWalker : public pugi::xml_tree_walker {
  public:
    explicit DepthWalker(const ElementVisitor& visit) : visit_(visit) {}
    int max_depth = 0;

    bool for_each(pugi::xml_node& node) override {
        if (node.type() != pugi::node_element) return true;
        const int d = depth();
        if (!within_depth(d, max_depth)) return false;
        if (visit_) visit_(node, d);
        return true;
    }

  private:
    const ElementVisitor& visit_;
};

// Expands namespaces left in a parsed document (unless none can be declared in it), shows the
// elements to `visit` and keeps a stripped namespace on the root; false when the document is nested
// too deeply.
bool finish_tree(pugi::xml_document& doc, const std::optional<std::string>& ns, bool may_declare,
                 const ElementVisitor& visit) {
    int max_depth = 0;
    if (may_declare) {
        NamespaceWalker walker;
        doc.traverse(walker);
        max_depth = walker.max_depth;
    }
    if (!may_declare || (visit && max_depth <= kMaxDepth)) {
        DepthWalker walker(visit);
        doc.traverse(walker);
        max_depth = walker.max_depth;
    }
    if (max_depth > kMaxDepth) return false;
    if (ns) doc.document_element().append_attribute("xmlns").set_value(ns->c_str());
    return true;
}

constexpr const char* kTooDeep = "document nested too deeply";

// The range of the top-level default namespace attribute (with its leading blank) and its value.
bool find_namespace(std::string_view xml, size_t& cut_begin, size_t& cut_end, std::string& ns) {
    // A leading declaration (or other bracketed item) and blanks, then the root start tag ...
    if (!xml.empty() && xml[0] == '<') {
        size_t gt = xml.find('>', 2);
        if (gt != std::string_view::npos) {
            size_t t = gt + 1;
            while (t < xml.size() && is_space(xml[t])) ++t;
            if (match_ns_tag(xml, t, cut_begin, cut_end, ns)) return true;
        }
    }
    // ... or just blanks before it.
    size_t t = 0;
    while (t < xml.size() && is_space(xml[t])) ++t;
    return match_ns_tag(xml, t, cut_begin, cut_end, ns);
}

void collect(const pugi::xml_node& node, const std::string& name, bool descendants,
             std::vector<pugi::xml_node>& out) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (name == "*" || name == c.name()) out.push_back(c);
        if (descendants) collect(c, name, true, out);
    }
}

// The subset of element paths the program uses: names, "*", "." and "//".
std::optional<pugi::xml_node> find_path(const pugi::xml_node& root, const std::string& path) {
    std::vector<pugi::xml_node> current{root};
    bool descend = false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (seg == ".") continue;
        if (seg.empty()) {
            descend = true;
            continue;
        }
        std::vector<pugi::xml_node> next;
        for (const auto& n : current) collect(n, seg, descend, next);
        current = std::move(next);
        descend = false;
        if (current.empty()) return std::nullopt;
    }
    return current.front();
}

}  // namespace

const XmlValue* XmlValue::find(const std::string& key) const {
    const XmlValue* v = this;
    if (v->is_list() && v->list.size() == 1) v = &v->list.front();
    if (!v->is_dict()) return nullptr;
    auto it = v->dict.find(key);
    return it == v->dict.end() ? nullptr : &it->second;
}

std::string XmlValue::get(const std::string& key, const std::string& fallback) const {
    const XmlValue* v = find(key);
    return v && v->is_text() ? v->text : fallback;
}

std::optional<std::string> xmlNodeText(const pugi::xml_node& node) {
    std::optional<std::string> text;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) break;
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            if (!text) text.emplace();
            *text += c.value();
        }
    }
    return text;
}

std::pair<std::string, std::optional<std::string>> stripNameSpace(std::string_view xml) {
    size_t cut_begin = 0, cut_end = 0;
    std::string ns;
    if (!find_namespace(xml, cut_begin, cut_end, ns)) return {std::string(xml), std::nullopt};
    std::string out;
    out.reserve(xml.size());
    out.append(xml.substr(0, cut_begin));
    out.append(xml.substr(cut_end));
    return {std::move(out), std::move(ns)};
}

pugi::xml_document getTreeFromXml(std::string_view xml) {
    auto [stripped, ns] = stripNameSpace(xml);
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(stripped.data(), stripped.size(), kParseOptions);
    if (!res) fail_parse(parse_error_text(res, res.offset), xml);
    if (!finish_tree(doc, ns, true, nullptr)) fail_parse(kTooDeep, xml);
    return doc;
}

pugi::xml_document getTreeFromXmlInPlace(std::string& buffer, const ElementVisitor& visit) {
    // The parse overwrites the buffer; the head is what the error log shows of the document.
    const size_t size = buffer.size();
    char head[kLoggedHead + 1];
    const size_t head_size = buffer.copy(head, sizeof head);
    size_t cut_begin = 0, cut_end = 0;
    std::string ns;
    const bool stripped = find_namespace(buffer, cut_begin, cut_end, ns);
    // Blanks inside the start tag stand in for the removed attribute, so nothing moves.
    if (stripped) buffer.replace(cut_begin, cut_end - cut_begin, cut_end - cut_begin, ' ');
    // A namespace declaration needs the letters "xmlns" in the text; without them the renaming walk
    // has nothing to do.
    bool may_declare = buffer.find("xmlns") != std::string::npos;
    pugi::xml_document doc;
    // The string's own terminating zero goes in too: the copying parse appends one, and the end of
    // the document is then read (and refused) the same way.
    pugi::xml_parse_result res = doc.load_buffer_inplace(buffer.data(), buffer.size() + 1, kParseOptions);
    auto fail = [&](const std::string& what) {
        std::string logged(head, head_size);
        logged.resize(size, ' ');  // so the log line still tells the document's size
        fail_parse(what, logged);
    };
    if (!res) {
        // Offsets are given as in the document without the attribute, like the copying parse does.
        ptrdiff_t offset = res.offset;
        if (stripped && offset >= static_cast<ptrdiff_t>(cut_end))
            offset -= static_cast<ptrdiff_t>(cut_end - cut_begin);
        fail(parse_error_text(res, offset));
    }
    // Other encodings were converted by the parser, so the search above says nothing about them.
    may_declare = may_declare || res.encoding != pugi::encoding_utf8;
    if (!finish_tree(doc, stripped ? std::optional<std::string>(std::move(ns)) : std::nullopt, may_declare,
                     visit))
        fail(kTooDeep);
    return doc;
}

std::vector<XmlDict> parseNodes(const std::vector<pugi::xml_node>& nodes) {
    std::vector<XmlDict> result;
    for (const auto& node : nodes) {
        XmlDict d;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            XmlValue value;
            if (has_element_children(child)) {
                value.kind = XmlValue::Kind::List;
                for (auto& m : parseNodes({child})) {
                    XmlValue item;
                    item.kind = XmlValue::Kind::Dict;
                    item.dict = std::move(m);
                    value.list.push_back(std::move(item));
                }
            } else {
                // Like a ".//name" lookup: the first element of that name anywhere below `node`.
                std::string name = child.name();
                pugi::xml_node first = node.find_node(
                    [&](pugi::xml_node n) { return n.type() == pugi::node_element && name == n.name(); });
                value.text = xmlNodeText(first).value_or("");
            }
            d[child.name()] = std::move(value);
        }
        if (!d.empty()) result.push_back(std::move(d));
    }
    return result;
}

std::vector<XmlDict> getListFromXml(std::string_view xml, const std::string& node) {
    pugi::xml_document doc = getTreeFromXml(xml);
    std::vector<pugi::xml_node> nodes;
    pugi::xml_node root = doc.document_element();
    if (node == root.name()) nodes.push_back(root);
    collect(root, node, true, nodes);
    return parseNodes(nodes);
}

XmlDict getDictFromTree(const pugi::xml_node& tree) {
    XmlDict d;
    for (pugi::xml_node child = as_element(tree).first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        XmlValue value;
        if (has_element_children(child)) {
            value.kind = XmlValue::Kind::Dict;
            value.dict = getDictFromTree(child);
        } else {
            value.text = xmlNodeText(child).value_or("");
        }
        auto it = d.find(child.name());
        if (it == d.end()) {
            d.emplace(child.name(), std::move(value));
        } else if (it->second.is_list()) {
            it->second.list.push_back(std::move(value));
        } else {
            XmlValue seq;
            seq.kind = XmlValue::Kind::List;
            seq.list.push_back(std::move(it->second));
            seq.list.push_back(std::move(value));
            it->second = std::move(seq);
        }
    }
    return d;
}

std::optional<std::string> getTextFromXml(const pugi::xml_node& tree, const std::string& xpath) {
    pugi::xml_node root = as_element(tree);
    std::string_view name = root.name();
    if (name.size() >= xpath.size() && name.substr(name.size() - xpath.size()) == xpath)
        return xmlNodeText(root);
    auto found = find_path(root, xpath);
    if (!found) return std::nullopt;
    return xmlNodeText(*found).value_or("");
}

std::optional<std::string> getTextFromXml(std::string_view xml, const std::string& xpath) {
    pugi::xml_document doc = getTreeFromXml(xml);
    return getTextFromXml(doc.document_element(), xpath);
}

std::string getRootTagName(std::string_view xml) {
    return getTreeFromXml(xml).document_element().name();
}

std::string xml_root_name(std::string_view xml) {
    if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
    // Skipped before the root: blanks, the declaration and processing instructions, comments, a DOCTYPE.
    auto skip_to = [&xml](std::string_view end) {
        const size_t at = xml.find(end);
        xml.remove_prefix(at == std::string_view::npos ? xml.size() : at + end.size());
    };
    while (!xml.empty()) {
        const char c = xml.front();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            xml.remove_prefix(1);
        } else if (xml.starts_with("<?")) {
            skip_to("?>");
        } else if (xml.starts_with("<!--")) {
            skip_to("-->");
        } else if (xml.starts_with("<!")) {
            skip_to(">");
        } else if (c == '<') {
            const size_t end = xml.find_first_of(" \t\r\n/>", 1);
            if (end == std::string_view::npos) return {};
            return std::string(xml.substr(1, end - 1));
        } else {
            return {};  // text before any element: no XML document
        }
    }
    return {};
}

pugi::xml_document xmlTextNode(const std::string& tag_name, const std::string& text) {
    pugi::xml_document doc;
    pugi::xml_node node = doc.append_child(tag_name.c_str());
    if (!text.empty()) node.text().set(text.c_str());
    return doc;
}

pugi::xml_node appendXmlTextNode(const std::string& tag_name, const std::string& text,
                                 pugi::xml_node parent) {
    pugi::xml_node node = parent.append_child(tag_name.c_str());
    if (!text.empty()) node.text().set(text.c_str());
    return node;
}

std::string getPrettyFromXml(std::string_view xml) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size());
    if (!res)
        throw XmlParseError(
            sformat("%s at offset %lld", res.description(), static_cast<long long>(res.offset)));
    std::ostringstream out;
    doc.save(out, "\t", pugi::format_indent);
    return out.str();
}

std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // A parser turns a raw CR (and CR LF) into LF; references arrive as they were sent.
            case '\r':
                out += "&#13;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool xml_can_carry(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
        int len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
        p += len;
    }
    return true;
}

std::string xmlToString(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

}  // namespace tev
