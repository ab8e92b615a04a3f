/*
 * Checks the XML helpers against literal documents: taking a namespace off the root, parsing into
 * a pugi tree, turning nodes into maps and lists, looking up text, and escaping and printing. A
 * root namespace that can be cut from the text leaves plain element names behind and returns as an
 * attribute, while one that stays makes the parser expand names to {uri}local, and the later
 * lookups depend on which of the two happened. The in-place parse is judged by comparing it with
 * the copying parse. Tests that read the log capture stderr, and each capture has to be ended
 * before the next one starts.
 */
#include "common/xml.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

// Has to match the xmlns written in kListing, since the root attribute is compared with it.
const char* kNs = "http://s3.amazonaws.com/doc/2006-03-01/";

// The two Contents differ on purpose: the first has a nested Owner, the second has a key of one
// blank and an empty ETag, so lost whitespace or dropped empty elements show up in the list tests.
const char* kListing = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bucket</Name>
  <IsTruncated>false</IsTruncated>
  <Contents>
    <Key>a b.txt</Key>
    <Size>10</Size>
    <Owner><ID>o1</ID><DisplayName>one</DisplayName></Owner>
  </Contents>
  <Contents>
    <Key> </Key>
    <Size>0</Size>
    <ETag></ETag>
  </Contents>
  <CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes>
</ListBucketResult>)";

// The namespace is cut only when xmlns follows the root's name after exactly one blank and its
// value is an http or https address. A declaration further down, as on C in the last case, stays
// where it is.
TEST(StripNameSpace, RemovesOnlyTheRootDefaultNamespace) {
    struct Case {
        std::string in;
        std::string out;
        // Holds nullopt where nothing is cut, and in those cases out equals in.
        std::optional<std::string> ns;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<A xmlns=\"http://x/\"><B/></A>", "<?xml version=\"1.0\"?>\n<A><B/></A>",
         "http://x/"},
        {"  <A xmlns='https://y/' id=\"1\"/>", "  <A id=\"1\"/>", "https://y/"},
        {"<A id=\"1\" xmlns=\"http://x/\"/>", "<A id=\"1\" xmlns=\"http://x/\"/>",
         std::nullopt},                                                            // not first
        {"<A  xmlns=\"http://x/\"/>", "<A  xmlns=\"http://x/\"/>", std::nullopt},  // two blanks
        {"<A xmlns=\"urn:x\"/>", "<A xmlns=\"urn:x\"/>", std::nullopt},            // not HTTP
        {"<A><B/><C xmlns=\"http://x/\"/></A>", "<A><B/><C xmlns=\"http://x/\"/></A>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto [out, ns] = stripNameSpace(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // The removed address is checked as well as the text, because it is what the parser later
        // puts back on the root.
        EXPECT_EQ(ns, c.ns) << c.in;
    }
}

// Cutting the namespace first is what lets child("Contents") work with plain names. Putting it
// back as an attribute keeps it available to code that prints the tree.
TEST(GetTreeFromXml, StrippedNamespaceMovesToRootAttribute) {
    pugi::xml_document doc = getTreeFromXml(kListing);
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "ListBucketResult");
    EXPECT_STREQ(root.attribute("xmlns").value(), kNs);
    EXPECT_STREQ(root.child("Contents").child("Key").child_value(), "a b.txt");
    // Writers get the namespace back when serialising.
    EXPECT_NE(xmlToString(root).find("xmlns=\""), std::string::npos);
}

TEST(GetTreeFromXml, NamespaceNotFirstAttributeStaysInElementNames) {
    pugi::xml_document doc =
        getTreeFromXml("<A id=\"1\" xmlns=\"http://x/\"><B>t</B><p:C xmlns:p=\"urn:p\"/></A>");
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "{http://x/}A");
    EXPECT_STREQ(root.first_child().name(), "{http://x/}B");
    EXPECT_STREQ(root.last_child().name(), "{urn:p}C");
    EXPECT_EQ(getTextFromXml(root, "B"), std::nullopt);
}

TEST(GetTreeFromXml, MalformedDocumentLogsAndThrows) {
    // The parser reports to stderr before it throws, so the capture must be running before the
    // call.
    testing::internal::CaptureStderr();
    EXPECT_THROW(getTreeFromXml("<A><B></A>"), XmlParseError);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Error parsing xml: "), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: <A><B></A>"), std::string::npos) << err;

    // Well formed but nested 5000 levels deep: the parser must refuse it with the same exception
    // as broken markup.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    for (int i = 0; i < 5000; ++i) deep += "</a>";
    testing::internal::CaptureStderr();
    EXPECT_THROW(getTreeFromXml(deep), XmlParseError);
    // The text is not needed, but the capture still has to be ended, as googletest allows one
    // stderr capture at a time.
    testing::internal::GetCapturedStderr();
}

// Parses in place, returning what the copying parse would: the printed tree, or the logged error lines.
std::string in_place_outcome(std::string doc, bool in_place) {
    // Started before the parse and fetched in the return statement, so the log lines are part of
    // the result whether the parse succeeds or throws.
    testing::internal::CaptureStderr();
    std::string tree;
    try {
        // doc is this function's own copy, so a parse that rewrites its buffer cannot change the
        // text the caller uses for the second run. The tree is printed while doc is still alive.
        pugi::xml_document d = in_place ? getTreeFromXmlInPlace(doc) : getTreeFromXml(doc);
        tree = xmlToString(d);
    } catch (const XmlParseError& e) {
        // The exception text becomes part of the result, so both ways of parsing must agree on the
        // message and not merely on failing.
        tree = std::string("error: ") + e.what();
    }
    return tree + "\n" + testing::internal::GetCapturedStderr();
}

TEST(GetTreeFromXmlInPlace, GivesTheSameTreeAndErrorsAsTheCopyingParse) {
    // The root plus 300 nested elements makes 301 levels, with a namespace to cut in front of
    // them.
    std::string deep = "<A xmlns=\"http://x/\">";
    for (int i = 0; i < 300; ++i) deep += "<a>";
    for (int i = 0; i < 300; ++i) deep += "</a>";
    deep += "</A>";
    // Each B takes 12 bytes, five of them for its text with two-byte characters, so the document
    // grows past 2400 bytes before the unclosed C breaks it. A shortened log line thus has
    // multibyte text to cut through.
    std::string long_broken = "<A xmlns=\"http://x/\">";
    for (int i = 0; i < 200; ++i) long_broken += "<B>\xc3\xa9t\xc3\xa9</B>";
    long_broken += "<C></A>";
    const std::string cases[] = {
        kListing,
        "<A id=\"1\" xmlns=\"http://x/\"><B>t</B><p:C xmlns:p=\"urn:p\"/></A>",  // names expanded
        "<A xmlns=\"http://x/\"><B xmlns=\"urn:b\"><C/></B><D>xmlns</D></A>",
        "<A xmlns=\"http://x/\"><B>a&amp;b<![CDATA[<c>]]></B></A>",
        "<A xmlns=\"http://x/\"><B></A>",  // error offset after the removed attribute
        "<A><B></A>",
        "   ",
        "<a",
        "",
        deep,
        long_broken,  // the log shows the head and the size of the original document
    };
    // Each document goes through both parses, and success and failure are compared as one string,
    // so no expected output needs to be written down here.
    for (const auto& doc : cases) EXPECT_EQ(in_place_outcome(doc, true), in_place_outcome(doc, false)) << doc;
}

// The callback runs once per element in document order, with the root at depth 0. The text t
// between B and D gives no call. Names arrive already resolved: A is plain since its namespace was
// cut, while C shows as {urn:p}C.
TEST(GetTreeFromXmlInPlace, VisitorSeesEveryElementWithItsLevel) {
    std::string doc =
        "<?xml version=\"1.0\"?><A xmlns=\"http://x/\"><B><p:C xmlns:p=\"urn:p\"/></B>t<D/></A>";
    std::vector<std::string> seen;
    pugi::xml_document tree = getTreeFromXmlInPlace(
        doc, [&](const pugi::xml_node& e, int depth) { seen.push_back(std::to_string(depth) + e.name()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"0A", "1B", "2{urn:p}C", "1D"}));
    EXPECT_STREQ(tree.document_element().attribute("xmlns").value(), "http://x/");
}

// Each matching node becomes one map from child name to value. A child with children of its own
// turns into a sequence even when it occurs once, unlike in getDictFromTree, where a single one
// stays a map.
TEST(GetListFromXml, OneMapPerNodeWithNestedChildrenAsSequence) {
    auto list = getListFromXml(kListing, "Contents");
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("Key").text, "a b.txt");
    EXPECT_EQ(list[0].at("Size").text, "10");
    const XmlValue& owner = list[0].at("Owner");
    ASSERT_TRUE(owner.is_list());
    ASSERT_EQ(owner.list.size(), 1u);
    // get reaches through the one-entry sequence to the map inside it.
    EXPECT_EQ(owner.get("ID"), "o1");
    EXPECT_EQ(list[1].at("Key").text, " ");  // whitespace-only key survives
    EXPECT_EQ(list[1].at("ETag").text, "");
    auto prefixes = getListFromXml(kListing, "CommonPrefixes");
    ASSERT_EQ(prefixes.size(), 1u);
    EXPECT_EQ(prefixes[0].at("Prefix").text, "dir/");
    // A name that matches no node gives an empty list, not an exception.
    EXPECT_TRUE(getListFromXml(kListing, "Missing").empty());
}

// Of the three E elements the second has no children and is dropped, so list[1] is the third. That
// one is kept because it has a child M, even though M has no text. The repeated N yields 1, its
// first text.
TEST(ParseNodes, RepeatedSimpleChildrenGiveFirstTextAndEmptyMapsAreDropped) {
    pugi::xml_document doc = getTreeFromXml("<R><E><N>1</N><N>2</N></E><E/><E><M/></E></R>");
    // The nodes are handles into doc, so doc must outlive their use in parseNodes.
    std::vector<pugi::xml_node> nodes;
    for (auto e : doc.document_element().children("E")) nodes.push_back(e);
    auto list = parseNodes(nodes);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("N").text, "1");
    EXPECT_EQ(list[1].at("M").text, "");
}

// The shape of a value depends on how often its name occurs among its siblings: once gives text or
// a map, several times gives a sequence in document order.
TEST(GetDictFromTree, RepeatedNamesBecomeSequences) {
    const char* acl = R"(<AccessControlPolicy><Owner><ID>o</ID></Owner><AccessControlList>
        <Grant><Permission>READ</Permission></Grant><Grant><Permission>WRITE</Permission></Grant>
        </AccessControlList></AccessControlPolicy>)";
    pugi::xml_document doc = getTreeFromXml(acl);
    XmlDict d = getDictFromTree(doc.document_element());
    EXPECT_EQ(d.at("Owner").get("ID"), "o");
    // Two Grant elements share a name, so at("Grant") is a sequence, whereas the single
    // AccessControlList above it is a map read through dict.
    const XmlValue& grants = d.at("AccessControlList").dict.at("Grant");
    ASSERT_TRUE(grants.is_list());
    ASSERT_EQ(grants.list.size(), 2u);
    EXPECT_EQ(grants.list[1].get("Permission"), "WRITE");

    pugi::xml_document one = getTreeFromXml(
        "<L><Grant><P>R</P></Grant><Empty/><Three>1</Three><Three>2</Three>"
        "<Three>3</Three></L>");
    // The document itself is passed here, not its root element, and the keys are still the
    // children of L: a document stands for its root.
    XmlDict d1 = getDictFromTree(one);
    // A single Grant is a map, so code that walks grants has to handle both this shape and the
    // sequence above.
    EXPECT_TRUE(d1.at("Grant").is_dict());
    EXPECT_EQ(d1.at("Grant").get("P"), "R");
    EXPECT_EQ(d1.at("Empty").text, "");
    ASSERT_EQ(d1.at("Three").list.size(), 3u);
    EXPECT_EQ(d1.at("Three").list[2].text, "3");
}

// A plain name looks at direct children, a path with slashes walks down, and .// searches at any
// depth and takes the first match. When the root itself bears the name, its own text is returned.
TEST(GetTextFromXml, ChildRootAndDescendantLookups) {
    const char* err =
        "<Error><Code>NoSuchKey</Code><Message>gone</Message><Nested><Code>x</Code></Nested></Error>";
    EXPECT_EQ(getTextFromXml(err, "Code"), "NoSuchKey");
    EXPECT_EQ(getTextFromXml(err, "Nested/Code"), "x");
    EXPECT_EQ(getTextFromXml(err, "Missing"), std::nullopt);
    EXPECT_EQ(getTextFromXml(kListing, ".//IsTruncated"), "false");
    EXPECT_EQ(getTextFromXml(kListing, "Key"), std::nullopt);  // not a direct child
    EXPECT_EQ(getTextFromXml(kListing, ".//Key"), "a b.txt");
    EXPECT_EQ(getTextFromXml("<LocationConstraint>eu-west-1</LocationConstraint>", "LocationConstraint"),
              "eu-west-1");
    // An element without text gives nullopt, the same answer as for an element that is not there,
    // so callers cannot tell the two apart.
    EXPECT_EQ(getTextFromXml("<LocationConstraint/>", "LocationConstraint"), std::nullopt);
    EXPECT_EQ(getRootTagName(kListing), "ListBucketResult");
}

// The builder returns a whole document whose root can be extended, and the append returns the new
// node. Text is passed in raw and escaped once, on printing: eu & <us> comes out as eu &amp;
// &lt;us&gt;.
TEST(XmlBuilders, TextNodesAndPrettyPrint) {
    pugi::xml_document doc = xmlTextNode("CreateBucketConfiguration", "");
    pugi::xml_node root = doc.document_element();
    pugi::xml_node added = appendXmlTextNode("LocationConstraint", "eu & <us>", root);
    EXPECT_EQ(root.last_child(), added);
    EXPECT_EQ(xmlToString(root),
              "<CreateBucketConfiguration><LocationConstraint>eu &amp; &lt;us&gt;</LocationConstraint>"
              "</CreateBucketConfiguration>");

    // Indentation uses one tab per level, an element holding just text stays on one line, and the
    // root namespace is back in its place.
    std::string pretty =
        getPrettyFromXml("<?xml version=\"1.0\"?><A xmlns=\"http://x/\"><B><C>1</C></B></A>");
    EXPECT_EQ(pretty,
              "<?xml version=\"1.0\"?>\n<A xmlns=\"http://x/\">\n\t<B>\n\t\t<C>1</C>\n\t</B>\n</A>\n");
    EXPECT_THROW(getPrettyFromXml("<A>"), XmlParseError);
}

// What a document built with xml_escape carries must come back from a parser byte for byte.
TEST(XmlEscape, EveryCarriableTextSurvivesAParse) {
    // A parser turns a bare CR or CRLF into LF, so those texts survive only as character
    // references. The last one already looks like a reference and must come back as those same
    // characters, not as a CR.
    const std::string texts[] = {"plain",       "a&b<c>d", "cr\rin",     "crlf\r\nin",
                                 "lf\nin",      "tab\tin", "  spaced  ", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                                 "&#13;literal"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string escaped = xml_escape(text);
        // No raw line break or tab may remain, whatever the text held.
        EXPECT_EQ(escaped.find_first_of("\r\n\t"), std::string::npos);
        auto doc = getTreeFromXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Key>" + escaped + "</Key>");
        EXPECT_EQ(std::string(doc.document_element().child_value()), text);
    }
    // The references written for CR, LF and tab keep their ampersands, while the one from the text
    // becomes &amp;, so nothing is escaped twice.
    EXPECT_EQ(xml_escape("a\r\n\tb&"), "a&#13;&#10;&#9;b&amp;");
}

// Byte order mark, declaration, comment and doctype are skipped, and a prefix such as s3: stays in
// the name. Text that does not start with markup, or ends before the root's name is delimited,
// gives an empty name instead of an exception.
TEST(XmlRootName, ReadFromTheStartWithoutAParse) {
    const std::pair<std::string, std::string> cases[] = {
        {"<ListBucketResult xmlns=\"http://x/\"><IsTruncated>", "ListBucketResult"},  // cut short: no matter
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c --><A/>", "A"},
        {"<!DOCTYPE html>\n<html><body></body></html>", "html"},
        {"  <s3:ListPartsResult>", "s3:ListPartsResult"},
        {"", ""},
        {"Service Unavailable", ""},
        {"<?xml version=\"1.0\"?>", ""},
        {"<Unclosed", ""},
    };
    for (const auto& [text, root] : cases) EXPECT_EQ(xml_root_name(text), root) << text;
}

// A text passes if it is well-formed UTF-8 made up of characters XML 1.0 allows. Of the control
// characters below U+0020 that means tab, LF and CR.
TEST(XmlCanCarry, ControlCharactersAndMalformedUtf8AreRefused) {
    // The accepted and refused cases sit on both sides of the limits: U+FFFD passes and U+FFFE
    // does not, U+10FFFF passes and the next code point does not. The text with a NUL gives its
    // length of 6, as a std::string built from the bare literal would end after nul.
    const struct {
        std::string text;
        bool carried;
    } cases[] = {
        {"", true},
        {"dir/name.txt", true},
        {"tab\tcr\rlf\n", true},
        {"caf\xc3\xa9", true},       // U+00E9
        {"\xef\xbf\xbd", true},      // U+FFFD
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {std::string("nul\0in", 6), false},
        {"soh\x01", false},
        {"vt\x0b", false},
        {"us\x1f", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate
        {"\xef\xbf\xbe", false},      // U+FFFE
        {"\xef\xbf\xbf", false},      // U+FFFF
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // a lone continuation byte
    };
    // PrintToString escapes the raw bytes, so a failure message stays readable for control
    // characters and broken UTF-8.
    for (const auto& c : cases) EXPECT_EQ(xml_can_carry(c.text), c.carried) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tev
