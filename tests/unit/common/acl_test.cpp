/*
 * Parses access control documents into the ACL model and checks its queries, its edits and the XML
 * it writes back. Small string helpers build the input: grant() makes one element, owner_grant()
 * and anon() fill in common grantees, and document() wraps the list with a fixed owner. The tests
 * hand that text to the ACL constructor, apply a change where needed and compare getGrantList(),
 * whose pairs hold the shown name and the permission in document order. Tables of cases carry a
 * label or the input itself, which is printed on failure.
 */
#include "common/acl.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/xml.hpp"

namespace tev {
namespace {

using GrantList = std::vector<std::pair<std::string, std::string>>;

// A group grantee with this URI is the anonymous one, shown as "*anon*". Other groups, such as
// AuthenticatedUsers, are shown by their URI and do not count as public.
const std::string kAllUsers = Grantee::ALL_USERS_URI;

// One Grant element: type, identifying element, optional display name, permission.
std::string grant(const std::string& type, const std::string& tag, const std::string& name,
                  const std::string& permission, const std::string& display = "") {
    // The xsi prefix is declared on the Grantee itself, since without it xsi:type would be an
    // unbound prefix. Values go in unescaped, so callers must pass text that is valid inside XML.
    std::string g = "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"" +
                    type + "\"><" + tag + ">" + name + "</" + tag + ">";
    // Left out when empty, so that the cases can check the fallback to the ID, e-mail address or
    // URI as the shown name.
    if (!display.empty()) g += "<DisplayName>" + display + "</DisplayName>";
    return g + "</Grantee><Permission>" + permission + "</Permission></Grant>";
}

// Uses the same ID and display name as the Owner element in document(), so this grant is listed as
// "Test User".
std::string owner_grant(const std::string& permission = "FULL_CONTROL") {
    return grant("CanonicalUser", "ID", "tester", permission, "Test User");
}
std::string anon(const std::string& permission) {
    return grant("Group", "URI", kAllUsers, permission);
}

// The service's document shape: namespace on the root, owner, then the list.
std::string document(const std::string& grants) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AccessControlPolicy "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>tester</ID><DisplayName>Test "
           "User</DisplayName></Owner><AccessControlList>" +
           grants + "</AccessControlList></AccessControlPolicy>";
}

// FULL_CONTROL on the public group counts as both read and write, while WRITE alone does not imply
// read.
TEST(Acl, ParsesGrantsQueriesAndShownNames) {
    const struct {
        const char* what;
        std::string grants;
        GrantList shown;
        bool anon_read, anon_write;
    } cases[] = {
        {"owner and public read",
         owner_grant() + anon("READ"),
         {{"Test User", "FULL_CONTROL"}, {"*anon*", "READ"}},
         true,
         false},
        {"public full control", anon("FULL_CONTROL"), {{"*anon*", "FULL_CONTROL"}}, true, true},
        {"public write only", anon("WRITE"), {{"*anon*", "WRITE"}}, false, true},
        {"no display name: id, e-mail and group URI",
         grant("CanonicalUser", "ID", "u123", "READ") +
             grant("AmazonCustomerByEmail", "EmailAddress", "a@example.com", "WRITE_ACP") +
             grant("Group", "URI", "http://acs.amazonaws.com/groups/global/AuthenticatedUsers", "READ"),
         {{"u123", "READ"},
          {"a@example.com", "WRITE_ACP"},
          {"http://acs.amazonaws.com/groups/global/AuthenticatedUsers", "READ"}},
         false,
         false},
        {"empty list", "", {}, false, false},
    };
    for (const auto& c : cases) {
        ACL acl(document(c.grants));
        EXPECT_EQ(acl.getGrantList(), c.shown) << c.what;
        EXPECT_EQ(acl.isAnonRead(), c.anon_read) << c.what;
        EXPECT_EQ(acl.isAnonWrite(), c.anon_write) << c.what;
        EXPECT_EQ(acl.owner_id, "tester") << c.what;
        EXPECT_EQ(acl.owner_nick, "Test User") << c.what;
    }
}

TEST(Acl, KeepsEveryFieldOfAGrant) {
    ACL acl(document(grant("AmazonCustomerByEmail", "EmailAddress", "a@example.com", "READ_ACP", "Ann")));
    // An assertion and not an expectation, because the next line indexes the first element.
    ASSERT_EQ(acl.grantees.size(), 1u);
    const Grantee& g = acl.grantees[0];
    EXPECT_EQ(g.xsi_type, "AmazonCustomerByEmail");
    EXPECT_EQ(g.tag, "EmailAddress");
    EXPECT_EQ(g.name, "a@example.com");
    EXPECT_EQ(g.display_name, "Ann");
    EXPECT_EQ(g.permission, "READ_ACP");
}

// A default-constructed ACL still renders a complete document: the namespace stays on the root,
// and the empty ID and list become self-closing elements.
TEST(Acl, EmptyModelHasNoGrantsAndAnEmptyOwner) {
    ACL acl;
    EXPECT_TRUE(acl.getGrantList().empty());
    EXPECT_EQ(acl.owner_id, "");
    EXPECT_EQ(acl.to_xml(),
              "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID/></Owner>"
              "<AccessControlList/></AccessControlPolicy>");
}

// The first grant has no xsi:type and the second no Permission. Both are well-formed XML, so the
// refusal is std::invalid_argument; the truncated text further down fails earlier, in the parser,
// with XmlParseError.
TEST(Acl, GrantsWithoutTypeOrPermissionAreRefused) {
    for (const std::string& bad :
         {std::string("<Grant><Grantee><ID>x</ID></Grantee><Permission>READ</Permission></Grant>"),
          std::string("<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xsi:type=\"CanonicalUser\"><ID>x</ID></Grantee></Grant>")}) {
        EXPECT_THROW(ACL(document(bad)), std::invalid_argument) << bad;
    }
    EXPECT_THROW(ACL("<AccessControlPolicy><Owner>"), XmlParseError);
}

TEST(Acl, AnonymousChanges) {
    const struct {
        const char* what;
        std::string grants;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(ACL&);
        GrantList shown;
    } cases[] = {
        {"grant read adds one grant",
         owner_grant(),
         [](ACL& a) { a.grantAnonRead(); },
         {{"Test User", "FULL_CONTROL"}, {"*anon*", "READ"}}},
        {"grant read twice adds one grant only",
         owner_grant(),
         [](ACL& a) {
             a.grantAnonRead();
             a.grantAnonRead();
         },
         {{"Test User", "FULL_CONTROL"}, {"*anon*", "READ"}}},
        {"full control already reads",
         anon("FULL_CONTROL"),
         [](ACL& a) { a.grantAnonRead(); },
         {{"*anon*", "FULL_CONTROL"}}},
        {"revoke read takes full control too",
         owner_grant() + anon("FULL_CONTROL") + anon("WRITE"),
         [](ACL& a) { a.revokeAnonRead(); },
         {{"Test User", "FULL_CONTROL"}, {"*anon*", "WRITE"}}},
        {"revoke write keeps read",
         anon("READ") + anon("WRITE"),
         [](ACL& a) { a.revokeAnonWrite(); },
         {{"*anon*", "READ"}}},
        {"the owner is never anonymous",
         owner_grant(),
         [](ACL& a) {
             a.revokeAnonRead();
             a.revokeAnonWrite();
         },
         {{"Test User", "FULL_CONTROL"}}},
    };
    for (const auto& c : cases) {
        ACL acl(document(c.grants));
        // The change works on the parsed model, and the comparison after it includes order: a new
        // grant is appended behind the existing ones.
        c.change(acl);
        EXPECT_EQ(acl.getGrantList(), c.shown) << c.what;
    }
    // Revoking read removes the whole FULL_CONTROL grant and does not reduce it to WRITE, so
    // public write access goes with it.
    ACL full(document(anon("FULL_CONTROL")));
    full.revokeAnonRead();
    EXPECT_FALSE(full.isAnonWrite());
}

// Rendering loses the display names of both the owner and the grantees, so the comparison is with
// a shortened document and not with the input text.
TEST(Acl, RendersTheDocumentItReads) {
    ACL acl(document(owner_grant() + anon("READ") +
                     grant("AmazonCustomerByEmail", "EmailAddress", "a@example.com", "WRITE")));
    const std::string xml = acl.to_xml();
    EXPECT_EQ(
        xml,
        "<AccessControlPolicy "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>tester</ID></Owner>"
        "<AccessControlList>"
        "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:type=\"CanonicalUser\"><ID>tester</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
        "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>" +
            kAllUsers +
            "</URI></Grantee><Permission>READ</Permission></Grant>"
            "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:type=\"AmazonCustomerByEmail\"><EmailAddress>a@example.com</EmailAddress></Grantee>"
            "<Permission>WRITE</Permission></Grant>"
            "</AccessControlList></AccessControlPolicy>");
    // Read back, the rendering gives the same grants (display names are not written).
    ACL again(xml);
    // The loop below indexes both lists by the same i, so it must not run on lists of different
    // length.
    ASSERT_EQ(again.grantees.size(), acl.grantees.size());
    for (size_t i = 0; i < acl.grantees.size(); ++i) {
        // Works on a copy with the display name cleared, the one field that the XML does not carry
        // back.
        Grantee expected = acl.grantees[i];
        expected.display_name.clear();
        EXPECT_EQ(again.grantees[i], expected) << i;
    }
}

TEST(Acl, GrantForms) {
    const struct {
        const char* form;
        const char* type;
        const char* tag;
        const char* name;
        const char* permission;
        bool all;
    } cases[] = {
        {"read:tester", "CanonicalUser", "ID", "tester", "READ", false},
        {"FULL_CONTROL:a@example.com", "AmazonCustomerByEmail", "EmailAddress", "a@example.com",
         "FULL_CONTROL", false},
        {"Write_Acp:http://acs.amazonaws.com/groups/global/AllUsers", "Group", "URI",
         "http://acs.amazonaws.com/groups/global/AllUsers", "WRITE_ACP", false},
        {"all: 0123abcd ", "CanonicalUser", "ID", "0123abcd", "FULL_CONTROL", true},
        {"read_acp:https://example.com/groups/x", "Group", "URI", "https://example.com/groups/x", "READ_ACP",
         false},
    };
    for (const auto& c : cases) {
        GrantForm g = parse_grant_form(c.form);
        EXPECT_EQ(g.grantee.xsi_type, c.type) << c.form;
        EXPECT_EQ(g.grantee.tag, c.tag) << c.form;
        EXPECT_EQ(g.grantee.name, c.name) << c.form;
        EXPECT_EQ(g.grantee.permission, c.permission) << c.form;
        EXPECT_EQ(g.all, c.all) << c.form;
    }
    // These lack a colon, a grantee or a known permission; in "read :  " only blanks follow the
    // colon.
    for (const char* bad : {"read", "read:", "readwrite:tester", ":tester", "", "read :  "}) {
        try {
            parse_grant_form(bad);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // forms run.
            ADD_FAILURE() << bad;
        } catch (const ParameterError& e) {
            EXPECT_NE(std::string(e.what()).find("Unknown grant form"), std::string::npos) << e.what();
        }
    }
}

// grant() and revoke() return whether the list changed, so repeating either one gives false.
TEST(Acl, GrantAndRevokeByForm) {
    ACL acl(document(owner_grant() + grant("CanonicalUser", "ID", "bob", "READ") +
                     grant("CanonicalUser", "ID", "bob", "WRITE")));
    EXPECT_FALSE(acl.grant("read:bob"));  // already there
    EXPECT_TRUE(acl.grant("read_acp:bob@example.com"));
    // Revoking a single permission leaves bob's READ grant in place.
    EXPECT_TRUE(acl.revoke("write:bob"));
    EXPECT_FALSE(acl.revoke("write:bob"));
    EXPECT_EQ(acl.getGrantList(),
              (GrantList{{"Test User", "FULL_CONTROL"}, {"bob", "READ"}, {"bob@example.com", "READ_ACP"}}));
    // "all" matches whatever permission is held: bob has only READ left, and it is removed
    // although the form parses to FULL_CONTROL.
    EXPECT_TRUE(acl.revoke("all:bob"));
    EXPECT_EQ(acl.getGrantList(),
              (GrantList{{"Test User", "FULL_CONTROL"}, {"bob@example.com", "READ_ACP"}}));
}

}  // namespace
}  // namespace tev
