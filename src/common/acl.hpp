#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pugi {
class xml_node;
}

namespace tev {

// One grant of an access control list.
struct Grantee {
    static constexpr const char* ALL_USERS_URI = "http://acs.amazonaws.com/groups/global/AllUsers";

    std::optional<std::string> xsi_type;  // CanonicalUser, Group, AmazonCustomerByEmail
    std::optional<std::string> tag;       // ID, URI, EmailAddress
    std::optional<std::string> name;      // that element's text
    std::string display_name;
    std::optional<std::string> permission;  // READ, WRITE, READ_ACP, WRITE_ACP, FULL_CONTROL

    bool isAllUsers() const;
    bool isAnonRead() const;
    bool isAnonWrite() const;
    // Appends this grant as a Grant element of `acl_list`.
    void getElement(pugi::xml_node acl_list) const;
    // Debug form: class, tag, name and permission.
    std::string repr() const;
    bool operator==(const Grantee&) const = default;
};

// Anonymous read: READ for the group of all users.
struct GranteeAnonRead : Grantee {
    GranteeAnonRead();
};

// The access control list of a bucket or object, read from and written as the service's document.
class ACL {
  public:
    static constexpr const char* EMPTY_ACL =
        "<AccessControlPolicy><Owner><ID></ID></Owner><AccessControlList></AccessControlList>"
        "</AccessControlPolicy>";
    static constexpr const char* DEFAULT_NAMESPACE = "http://s3.amazonaws.com/doc/2006-03-01/";
    static constexpr const char* XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";

    // XmlParseError for a document that is not XML, std::invalid_argument for a Grant without a type
    // or a permission.
    explicit ACL(std::string_view xml = EMPTY_ACL);

    std::vector<Grantee> grantees;
    std::optional<std::string> owner_id;
    std::optional<std::string> owner_nick;

    // (shown grantee, permission) per grant, in order.
    std::vector<std::pair<std::string, std::string>> getGrantList() const;
    bool isAnonRead() const;
    bool isAnonWrite() const;
    void grantAnonRead();
    void revokeAnonRead();
    void revokeAnonWrite();
    void appendGrantee(Grantee grantee);

    // Changes from the --acl-grant / --acl-revoke forms "PERMISSION:GRANTEE" (see parse_grant_form).
    // True when the list changed.
    bool grant(const std::string& form);
    bool revoke(const std::string& form);

    // The document rendered from the model, without an XML declaration.
    std::string to_xml(const std::string& ns = DEFAULT_NAMESPACE) const;

  private:
    void parseOwner(const pugi::xml_node& root);
    void parseGrants(const pugi::xml_node& root);
};

// A grant form "PERMISSION:GRANTEE": PERMISSION one of read, write, read_acp, write_acp, full_control or
// all (any case); GRANTEE an e-mail address (it holds "@"), a group URI (http:// or https://) or a
// canonical user id. "all" grants FULL_CONTROL and revokes every permission of the grantee.
// ParameterError for any other form.
struct GrantForm {
    Grantee grantee;
    bool all = false;
};
GrantForm parse_grant_form(const std::string& form);

}  // namespace tev
