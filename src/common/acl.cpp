/*
 * Keeps an access control list in memory as an owner plus a vector of grants, reads it from XML,
 * writes it back and edits it from text forms. The constructor copies owner and grants out of a
 * parsed tree; queries and edits then work on the grantees vector, and to_xml builds a fresh
 * document from it. The anonymous-access methods share the predicates of Grantee, while grant and
 * revoke turn their text into a Grantee through parse_grant_form and compare it with the stored
 * ones. Elements the parser does not read are absent from the output.
 */
#include "common/acl.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/xml.hpp"

namespace tev {

namespace {

// The XML Schema instance "type" attribute, whatever prefix the document gave its namespace.
pugi::xml_attribute xsi_type_of(const pugi::xml_node& grantee) {
    for (pugi::xml_attribute a = grantee.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        // Accepts "type" bare, behind a prefix as in "xsi:type", or behind a namespace in braces;
        // the size test demands at least one character before ":type".
        if (name == "type" || (name.size() > 5 && name.substr(name.size() - 5) == ":type") ||
            name.ends_with("}type"))
            return a;
    }
    // An empty attribute tests false, which parseGrants relies on to reject the grant.
    return {};
}

// Identity is the tag and name alone: display name and xsi_type are left out, so a grantee built
// from a form, which has no display name, still matches one read from a document.
bool same_grantee(const Grantee& a, const Grantee& b) {
    return a.tag == b.tag && a.name == b.name;
}

}  // namespace

bool Grantee::isAllUsers() const {
    // A missing tag or name compares unequal to the text, so an incomplete grantee does not count
    // as all users.
    return tag == "URI" && name == ALL_USERS_URI;
}

bool Grantee::isAnonRead() const {
    // FULL_CONTROL includes reading, so revokeAnonRead drops such a grant whole, and the anonymous
    // write access in it too.
    return isAllUsers() && (permission == "READ" || permission == "FULL_CONTROL");
}

bool Grantee::isAnonWrite() const {
    return isAllUsers() && (permission == "WRITE" || permission == "FULL_CONTROL");
}

void Grantee::getElement(pugi::xml_node acl_list) const {
    pugi::xml_node grant = acl_list.append_child("Grant");
    pugi::xml_node grantee = grant.append_child("Grantee");
    // The xsi prefix is declared on the Grantee element itself, so the xsi:type attribute below
    // resolves without help from the root.
    grantee.append_attribute("xmlns:xsi") = ACL::XSI_NAMESPACE;
    grantee.append_attribute("xsi:type") = xsi_type.value_or("").c_str();
    // The tag becomes the element name, for example ID or URI, with the name as its text;
    // display_name is not written.
    appendXmlTextNode(tag.value_or(""), name.value_or(""), grantee);
    appendXmlTextNode("Permission", permission.value_or(""), grant);
}

std::string Grantee::repr() const {
    return sformat("<Grantee: %s '%s', %s>", tag.value_or("None").c_str(),
                   log_safe(name.value_or("None")).c_str(), permission.value_or("None").c_str());
}

// Fills in exactly the tag and name that isAllUsers tests, so once appended the grant satisfies
// isAnonRead.
GranteeAnonRead::GranteeAnonRead() {
    xsi_type = "Group";
    tag = "URI";
    name = ALL_USERS_URI;
    permission = "READ";
}

ACL::ACL(std::string_view xml) {
    // Nodes are handles into doc, so both parse steps copy their text into strings before doc is
    // destroyed at the end of the constructor.
    pugi::xml_document doc = getTreeFromXml(xml);
    pugi::xml_node root = doc.document_element();
    parseOwner(root);
    parseGrants(root);
}

void ACL::parseOwner(const pugi::xml_node& root) {
    // find_node searches below a node and not the node itself, hence the separate test for a root
    // that is the Owner.
    pugi::xml_node owner =
        root.name() == std::string_view("Owner") ? root : root.find_node([](pugi::xml_node n) {
            return n.type() == pugi::node_element && std::strcmp(n.name(), "Owner") == 0;
        });
    if (!owner) return;
    // Keeps two cases apart: a missing element gives nullopt, an empty one gives an empty string.
    auto first = [&](const char* name) -> std::optional<std::string> {
        pugi::xml_node n = owner.find_node([name](pugi::xml_node c) {
            return c.type() == pugi::node_element && std::strcmp(c.name(), name) == 0;
        });
        if (!n) return std::nullopt;
        return std::string(n.text().get());
    };
    owner_id = first("ID");
    owner_nick = first("DisplayName");
}

void ACL::parseGrants(const pugi::xml_node& root) {
    std::vector<pugi::xml_node> grants;
    // Walks the whole tree, root included, so a Grant is found at whatever depth it stands and the
    // list keeps document order.
    for (pugi::xml_node n = root; n;) {
        if (n.type() == pugi::node_element && std::strcmp(n.name(), "Grant") == 0) grants.push_back(n);
        // Document order: down, else along, else up and along.
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != root && !n.next_sibling()) n = n.parent();
        // The climb stops at root, whose own siblings are not visited; the empty node then ends
        // the loop.
        n = (n && n != root) ? n.next_sibling() : pugi::xml_node();
    }
    for (const pugi::xml_node& grant : grants) {
        Grantee g;
        pugi::xml_node element = grant.child("Grantee");
        pugi::xml_attribute type = element ? xsi_type_of(element) : pugi::xml_attribute();
        pugi::xml_node permission = grant.child("Permission");
        // Checked before anything is stored for this grant; the exception leaves the constructor,
        // so no half-filled ACL results.
        if (!type || !permission)
            throw std::invalid_argument(
                "Access control list document has a Grant without a grantee type or "
                "a permission");
        g.xsi_type = type.value();
        g.permission = permission.text().get();
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (std::strcmp(child.name(), "DisplayName") == 0) {
                g.display_name = child.text().get();
            } else {
                // Any child element other than DisplayName supplies tag and name together; with
                // several of them the last one wins.
                g.tag = child.name();
                g.name = child.text().get();
            }
        }
        grantees.push_back(std::move(g));
    }
}

std::vector<std::pair<std::string, std::string>> ACL::getGrantList() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& g : grantees) {
        // Prefers the display name, then "*anon*" for the all-users group, then the raw name such
        // as an id or e-mail address.
        std::string shown = !g.display_name.empty() ? g.display_name
                            : g.isAllUsers()        ? std::string("*anon*")
                                                    : g.name.value_or("");
        out.emplace_back(std::move(shown), g.permission.value_or(""));
    }
    return out;
}

bool ACL::isAnonRead() const {
    return std::any_of(grantees.begin(), grantees.end(), [](const Grantee& g) { return g.isAnonRead(); });
}

bool ACL::isAnonWrite() const {
    return std::any_of(grantees.begin(), grantees.end(), [](const Grantee& g) { return g.isAnonWrite(); });
}

void ACL::grantAnonRead() {
    // An existing FULL_CONTROL grant for all users already passes isAnonRead, so no READ grant is
    // added beside it.
    if (!isAnonRead()) appendGrantee(GranteeAnonRead());
}

void ACL::revokeAnonRead() {
    std::erase_if(grantees, [](const Grantee& g) { return g.isAnonRead(); });
}

void ACL::revokeAnonWrite() {
    std::erase_if(grantees, [](const Grantee& g) { return g.isAnonWrite(); });
}

void ACL::appendGrantee(Grantee grantee) {
    grantees.push_back(std::move(grantee));
}

bool ACL::grant(const std::string& form) {
    GrantForm parsed = parse_grant_form(form);
    // Only an identical permission counts as a duplicate: a grantee holding FULL_CONTROL still
    // gets a separate READ entry. A malformed form throws above, before the list is touched.
    for (const auto& g : grantees)
        if (same_grantee(g, parsed.grantee) && g.permission == parsed.grantee.permission) return false;
    appendGrantee(std::move(parsed.grantee));
    return true;
}

bool ACL::revoke(const std::string& form) {
    GrantForm parsed = parse_grant_form(form);
    // Without "all" the permission must match exactly, so revoking READ leaves a FULL_CONTROL
    // grant in place. The number of erased entries tells whether the list changed.
    return std::erase_if(grantees, [&](const Grantee& g) {
               return same_grantee(g, parsed.grantee) &&
                      (parsed.all || g.permission == parsed.grantee.permission);
           }) > 0;
}

std::string ACL::to_xml(const std::string& ns) const {
    pugi::xml_document doc;
    // Starting from the skeleton fixes the order of Owner before AccessControlList and ensures
    // that both child lookups below succeed.
    doc.load_string(EMPTY_ACL);
    pugi::xml_node root = doc.document_element();
    root.append_attribute("xmlns") = ns.c_str();
    // An absent and an empty owner id both leave the ID element blank; owner_nick is not written.
    if (owner_id && !owner_id->empty()) root.child("Owner").child("ID").text().set(owner_id->c_str());
    pugi::xml_node list = root.child("AccessControlList");
    for (const auto& g : grantees) g.getElement(list);
    return xmlToString(root);
}

GrantForm parse_grant_form(const std::string& form) {
    static constexpr std::array<const char*, 5> kPermissions = {"READ", "WRITE", "READ_ACP", "WRITE_ACP",
                                                                "FULL_CONTROL"};
    // Returns the exception instead of throwing it, so each call site shows its own throw.
    auto bad = [&](const char* why) {
        return ParameterError(
            sformat("Unknown grant form '%s': %s. Expected PERMISSION:GRANTEE with PERMISSION "
                    "one of read, write, read_acp, write_acp, full_control, all and GRANTEE an "
                    "e-mail address, a group URI or a canonical user id",
                    log_safe(form).c_str(), why));
    };
    const size_t colon = form.find(':');
    if (colon == std::string::npos) throw bad("no ':'");
    const std::string permission = to_upper(trim(form.substr(0, colon)));
    const std::string who(trim(form.substr(colon + 1)));
    if (who.empty()) throw bad("no grantee");

    GrantForm out;
    if (permission == "ALL") {
        // For grant the flag has no effect and FULL_CONTROL is what gets added; revoke reads the
        // flag and ignores the permission.
        out.all = true;
        out.grantee.permission = "FULL_CONTROL";
    } else if (std::find(kPermissions.begin(), kPermissions.end(), permission) != kPermissions.end()) {
        out.grantee.permission = permission;
    } else {
        throw bad("unknown permission");
    }
    Grantee& g = out.grantee;
    // The URI test comes before the "@" test, so a group URI that contains "@" is still a group.
    if (who.starts_with("http://") || who.starts_with("https://")) {
        g.xsi_type = "Group";
        g.tag = "URI";
    } else if (who.find('@') != std::string::npos) {
        g.xsi_type = "AmazonCustomerByEmail";
        g.tag = "EmailAddress";
    } else {
        g.xsi_type = "CanonicalUser";
        g.tag = "ID";
    }
    g.name = who;
    return out;
}

}  // namespace tev
