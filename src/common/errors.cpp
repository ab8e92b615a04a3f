/*
 * Turns an error response of the storage service into an exception and maps its HTTP status to an
 * exit code. The constructor copies status, reason and headers, then lets parse_error_xml read the
 * body and merges the result into info. The fields code, message and resource are taken from that
 * map afterwards, and the what() text is put together from them last. A body that is not XML, or
 * has no Error element, still gives a usable exception.
 */
#include "common/errors.hpp"

#include "common/exit_codes.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/xml.hpp"

namespace tev {

S3Error::S3Error(const Response& response)
    : S3Exception(""), status(response.status), reason(response.reason), headers(response.headers) {
    // Set before parsing so the three keys exist whatever the body holds; elements of the same
    // name overwrite them.
    info["Code"] = "";
    info["Message"] = "";
    info["Resource"] = "";
    // Everything below that comes from the service is escaped and bounded before it reaches a log line.
    log::debug(sformat("S3Error: %d (%s)", status, log_safe(reason).c_str()));
    for (const auto& [name, value] : headers)
        log::debug(sformat("HttpHeader: %s: %s", log_safe(name).c_str(), log_safe(value).c_str()));

    if (!response.data.empty()) {
        // The outer handler takes a body that does not parse as XML, the inner one a tree without
        // an Error element. Neither problem replaces the S3Error being built.
        try {
            pugi::xml_document tree = getTreeFromXml(response.data);
            try {
                for (auto& [name, value] : parse_error_xml(tree.document_element()))
                    info[name] = std::move(value);
            } catch (const std::exception& e) {
                log::error(sformat("Error parsing xml: %s.  ErrorXML: %s", log_safe(e.what()).c_str(),
                                   log_safe(response.data).c_str()));
            }
        } catch (const XmlParseError&) {
            log::debug("Not an XML response");
        }
    }

    code = info["Code"].value_or("");
    message = info["Message"].value_or("");
    resource = info["Resource"].value_or("");

    // The text ends up in "Tevra error: %s" and in parameter problems: one bounded line.
    message_ = sformat("%d (%s)", status, log_safe(code.empty() ? reason : code).c_str());
    // Status 404 with code NoSuchKey and message Gone reads "404 (NoSuchKey): Gone"; without a
    // code the reason stands in the parentheses.
    if (!message.empty()) message_ += ": " + log_safe(message);
}

// Statuses without a case of their own, such as 500, end as EX_SOFTWARE.
int S3Error::get_error_code() const {
    switch (status) {
        case 301:
        case 307:
            return EX_SERVERMOVED;
        case 400:
        case 405:
        case 411:
        case 416:
        case 417:
        case 501:
        case 504:
            return EX_SERVERERROR;
        case 403:
            return EX_ACCESSDENIED;
        case 404:
            return EX_NOTFOUND;
        case 409:
            return EX_CONFLICT;
        case 412:
            return EX_PRECONDITION;
        case 429:
        case 503:
            return EX_SERVICE;
        default:
            return EX_SOFTWARE;
    }
}

std::map<std::string, std::optional<std::string>> S3Error::parse_error_xml(const pugi::xml_node& tree) {
    pugi::xml_node root = tree;
    if (root.type() == pugi::node_document)
        root = root.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
    pugi::xml_node error;
    // find_node searches only below its node, so the root itself has to be tested first.
    if (std::string_view(root.name()) == "Error")
        error = root;
    else
        error = root.find_node([](pugi::xml_node n) {
            return n.type() == pugi::node_element && std::string_view(n.name()) == "Error";
        });
    if (!error) throw S3ResponseError("Malformed error XML returned from remote server.");

    std::map<std::string, std::optional<std::string>> result;
    for (pugi::xml_node child = error.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        std::optional<std::string> text = xmlNodeText(child);
        // Empty text is skipped and cannot replace a default in info; a missing text is stored as
        // nullopt.
        if (text && text->empty()) continue;
        log::debug(sformat("ErrorXML: %s: %s", log_safe(child.name()).c_str(),
                           text ? log_safe(quoted_repr(*text)).c_str() : "None"));
        result[child.name()] = std::move(text);
    }
    return result;
}

}  // namespace tev
