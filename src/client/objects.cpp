#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"

namespace tev {

namespace {

std::string xml_escape(const std::string& s) {
    std::string out;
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
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

Response Tevra::object_info(const S3UriS3& uri) {
    S3Request request = create_request("OBJECT_HEAD", RequestAddress::of(uri));
    try {
        return send_request(request);
    } catch (const S3Error& e) {
        if (e.status != 404 || !e.code.empty()) throw;
        // A HEAD answer has no body; name the missing key so callers can tell it from other errors.
        Response r;
        r.status = e.status;
        r.reason = e.reason;
        r.headers = e.headers;
        r.data =
            "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Resource>" +
            xml_escape(uri.uri()) + "</Resource></Error>";
        throw S3Error(r);
    }
}

}  // namespace tev
