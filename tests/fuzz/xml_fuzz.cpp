/*
 * Builds an S3Error from an arbitrary error body, then runs the same body through the XML tree,
 * dictionary and text helpers.
 */
#include "common/errors.hpp"
#include "common/xml.hpp"
#include "fuzz_common.hpp"

using namespace tev;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no status byte. Byte 0 gives status 300, byte 249 gives 549, and byte 250
    // wraps round to 300.
    if (size < 1) return 0;
    // The first byte picks the status of the error answer; the rest is the document.
    const int status = 300 + data[0] % 250;
    const std::string xml = fuzz::as_string(data + 1, size - 1);

    Response r;
    r.status = status;
    r.reason = "Reason";
    r.headers["x-amz-request-id"] = "ABC";
    r.data = xml;
    S3Error err(r);
    (void)err.what();
    (void)err.get_error_code();
    // These three keys must be present whatever the body holds, even when it is not XML.
    if (err.info.count("Code") != 1 || err.info.count("Message") != 1 || err.info.count("Resource") != 1)
        fuzz::fail();

    (void)stripNameSpace(xml);
    try {
        pugi::xml_document doc = getTreeFromXml(xml);
        pugi::xml_node root = doc.document_element();
        XmlDict dict = getDictFromTree(root);
        for (const auto& [k, v] : dict) {
            (void)v.get("Key");
            (void)v.find("Prefix");
        }
        (void)getTextFromXml(root, "Code");
        (void)getTextFromXml(root, ".//Key");
        (void)getTextFromXml(root, "Owner/ID");
        (void)xmlToString(root);
        (void)xmlNodeText(root);
        // The inner try keeps an S3ResponseError from skipping the string-based helpers that
        // follow.
        try {
            (void)S3Error::parse_error_xml(root);
        } catch (const S3ResponseError&) {
        }
        (void)getListFromXml(xml, "Contents");
        (void)getTextFromXml(xml, "Message");
        (void)getRootTagName(xml);
        (void)getPrettyFromXml(xml);
    } catch (const XmlParseError&) {
    }
    return 0;
}
