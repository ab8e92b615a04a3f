/*
 * Fetches temporary role credentials, either by posting a form to STS and reading XML or by
 * querying the instance metadata service and reading JSON. fetch_role_credentials picks the way by
 * the request's source, and install_role_fetcher registers it for the rest of the program. Both
 * ways open a ServiceConnection, check status and length of the answer, and then fill
 * RoleCredentials field by field, throwing when a required one is absent. An exchange that fails
 * or is refused ends as a system_error with EIO, except for the metadata session token, which is
 * optional.
 */
#include "client/role_source.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "client/transport_from_config.hpp"
#include "common/dates.hpp"
#include "common/endpoint.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "transport/http_connection.hpp"
#include "transport/tls_context.hpp"

namespace tev {

namespace {

// Answers here are a few kilobytes; anything larger is not the service we meant to ask.
constexpr size_t kMaxAnswer = 64 * 1024;

struct Endpoint {
    bool https = false;
    std::string host;
    int port = 80;
};

// The services asked here are named with their scheme; a port not written is the scheme's.
Endpoint parse_endpoint(const std::string& url) {
    EndpointParts parts;
    try {
        parts = split_endpoint(url);
    } catch (const std::invalid_argument& e) {
        // A malformed address is reported as EINVAL, which sets it apart from the EIO of a service
        // that was asked and failed.
        throw std::system_error(EINVAL, std::generic_category(), e.what());
    }
    // Without a scheme neither the use of TLS nor the default port could be decided.
    if (parts.scheme == Scheme::None)
        throw std::system_error(EINVAL, std::generic_category(), "Not an http or https address: " + url);
    const bool https = parts.scheme == Scheme::Https;
    return {https, parts.host, parts.port.value_or(https ? 443 : 80)};
}

struct Answer {
    int status = 0;
    std::string body;
};

// Carries the requests of one fetch one after another over a single HttpConnection. The endpoint
// is parsed first, so a bad address throws before a connection object exists.
class ServiceConnection {
  public:
    explicit ServiceConnection(const RoleRequest& req) : ep_(parse_endpoint(req.endpoint)) {
        // Stays null for plain http, where no TLS context is looked up.
        SSL_CTX* ctx = nullptr;
        bool check_hostname = false;
        if (ep_.https) {
            // A request may come without a configuration; the default TLS settings apply then.
            const TlsSettings settings =
                req.config ? transport_settings_from(*req.config).tls : TlsSettings{};
            const TlsContext& tls = shared_tls_context(settings);
            ctx = tls.ctx;
            check_hostname = tls.check_hostname;
        }
        conn_ = std::make_unique<HttpConnection>(ep_.host, ep_.port, ctx, check_hostname,
                                                 static_cast<double>(req.timeout_seconds));
    }

    const Endpoint& endpoint() const { return ep_; }

    // Returns the answer whatever its status, leaving the judgement to the caller. The body is
    // read for error answers too, so that the next request on this connection does not meet the
    // rest of this one.
    Answer send(const std::string& method, const std::string& path, const HttpHeaders& headers,
                const std::string& body = {}) {
        conn_->request(method, path, HttpBody(body), headers);
        HttpResponse& r = conn_->getresponse();
        Answer a;
        a.status = r.status;
        MemorySink sink(kMaxAnswer);
        r.read_to(sink);
        a.body = sink.take();
        return a;
    }

    // A failed exchange leaves the connection in an unknown state; the next request opens a new one.
    void reset() { conn_->close(); }

  private:
    Endpoint ep_;
    std::unique_ptr<HttpConnection> conn_;
};

// Turns any failure of an exchange into EIO with the service named in the text. It does not
// return, so the code after a catch block that calls it can rely on having an answer.
[[noreturn]] void unreachable(const std::string& service, const std::exception& e) {
    throw std::system_error(EIO, std::generic_category(),
                            sformat("%s did not answer: %s", service.c_str(), log_safe(e.what()).c_str()));
}

// Goes through Unix time, so the result is in whole seconds.
std::chrono::system_clock::time_point time_of(const std::string& text) {
    return std::chrono::system_clock::from_time_t(static_cast<time_t>(parse_date_lenient(text).to_unix()));
}

// Only the values are escaped; the names go in as they are and must need no escaping. The pairs
// Action, AssumeRole and DurationSeconds, 900 give "Action=AssumeRole&DurationSeconds=900", and an
// empty list gives an empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += name + "=" + s3_quote(value, true);
    }
    return out;
}

// A field of the answer that must be there; its absence is the service breaking its own contract.
std::string required_text(const pugi::xml_node& parent, const char* name) {
    const pugi::xml_node n = parent.child(name);
    if (!n) throw std::runtime_error(sformat("STS answer lacks the element %s", name));
    // An element that is present but has no text passes as an empty string; only a missing one
    // throws.
    return n.text().get();
}

RoleCredentials from_sts(const RoleRequest& req) {
    ServiceConnection conn(req);
    // The parameters go in a form body, never in the address: a web identity token is a secret, and
    // addresses end up in proxy and server logs.
    const std::string body = form_body(req.sts_params);
    const HttpHeaders headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // The value of the first parameter is written to the log, so sts_params must not begin with a
    // secret such as the web identity token.
    log::debug(sformat("Asking STS at %s for role credentials (%s)", req.endpoint.c_str(),
                       req.sts_params.empty() ? "" : req.sts_params[0].second.c_str()));
    Answer a;
    try {
        a = conn.send("POST", "/", headers, body);
    } catch (const std::exception& e) {
        unreachable("STS at " + req.endpoint, e);
    }
    // A body of at most one byte counts as no answer, even with status 200.
    if (a.status != 200 || a.body.size() <= 1)
        throw std::system_error(
            EIO, std::generic_category(),
            sformat("STS at %s refused the request (status %d)", req.endpoint.c_str(), a.status));
    // Declared before the tree and so destroyed after it: nodes parsed in place point into this
    // text.
    std::string doc = stripNameSpace(a.body).first;
    pugi::xml_document tree;
    try {
        tree = getTreeFromXmlInPlace(doc);
    } catch (const XmlParseError&) {
        throw std::system_error(EIO, std::generic_category(), "STS answered with a document that is not XML");
    }
    const pugi::xml_node root = tree.document_element();
    const std::string root_name = root.name();
    // The root element decides where the credentials are: AssumeRoleResponse holds them in
    // AssumeRoleResult/Credentials. Any other root than the two known ones leaves this null and is
    // refused.
    const char* result = nullptr;
    if (root_name == "AssumeRoleResponse") result = "AssumeRoleResult";
    if (root_name == "AssumeRoleWithWebIdentityResponse") result = "AssumeRoleWithWebIdentityResult";
    if (!result)
        throw std::system_error(EIO, std::generic_category(),
                                sformat("Unexpected XML message from STS server: <%s />", root_name.c_str()));
    // In pugixml a child of a missing node is again a null node, so the one test below covers a
    // missing result element as well as missing Credentials.
    const pugi::xml_node creds = root.child(result).child("Credentials");
    if (!creds) throw std::runtime_error(sformat("STS answer lacks %s/Credentials", result));
    RoleCredentials rc;
    rc.access_key = required_text(creds, "AccessKeyId");
    rc.secret_key = required_text(creds, "SecretAccessKey");
    rc.token = required_text(creds, "SessionToken");
    // last_update is not set on this path; only the metadata answer supplies it.
    rc.expiration = time_of(required_text(creds, "Expiration"));
    log::debug("STS issued role credentials");
    return rc;
}

// A field of another type, such as a number or null, is treated like a missing one, so
// get<std::string> cannot throw a type error.
std::string required_field(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        throw std::runtime_error(sformat("instance metadata answer lacks the field %s", name));
    return it->get<std::string>();
}

// Makes up to three requests in turn: for a session token, for the role's name, and for the
// credentials under that name.
RoleCredentials from_instance_metadata(const RoleRequest& req) {
    const std::string service = "the instance metadata service at " + req.endpoint;
    ServiceConnection conn(req);
    HttpHeaders headers;
    // IMDSv2: a session token first; a service that gives none is asked without one.
    try {
        // The token is asked for with a lifetime of 60 seconds, since it serves only the two
        // requests that follow in this call.
        const Answer t =
            conn.send("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "60"}});
        if (t.status == 200) {
            headers.emplace_back("X-aws-ec2-metadata-token", t.body);
        } else {
            // A refusal is not an error here: the headers stay empty, and the role is asked for
            // over a new connection.
            conn.reset();
        }
    } catch (const std::exception& e) {
        // A time-out or a dropped connection also lands here and leads to the same attempt without
        // a token.
        log::debug(sformat("No metadata session token: %s", log_safe(e.what()).c_str()));
        conn.reset();
    }
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    Answer roles, creds;
    try {
        roles = conn.send("GET", base, headers);
        // The answer's text is the last part of the next path: "app-role" asks for
        // /latest/meta-data/iam/security-credentials/app-role. An empty answer skips the second
        // request.
        if (roles.status == 200 && roles.body.size() > 1)
            creds = conn.send("GET", base + roles.body, headers);
    } catch (const std::exception& e) {
        unreachable(service, e);
    }
    // Checked before the credentials: when no role was named they were never asked for, and their
    // status of 0 would be reported as a refusal.
    if (roles.status != 200 || roles.body.size() <= 1)
        throw std::system_error(EIO, std::generic_category(),
                                sformat("%s names no role (status %d)", service.c_str(), roles.status));
    if (creds.status != 200)
        throw std::system_error(
            EIO, std::generic_category(),
            sformat("%s refused the role's credentials (status %d)", service.c_str(), creds.status));
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(creds.body);
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument("The instance metadata service answered credentials that are not JSON");
    }
    // Valid JSON need not be an object: [] or 5 parses as well and would otherwise be reported as
    // a missing field.
    if (!j.is_object()) throw std::invalid_argument("The instance metadata service answered no JSON object");
    RoleCredentials rc;
    rc.access_key = required_field(j, "AccessKeyId");
    rc.secret_key = required_field(j, "SecretAccessKey");
    rc.token = required_field(j, "Token");
    rc.expiration = time_of(required_field(j, "Expiration"));
    rc.last_update = time_of(required_field(j, "LastUpdated"));
    log::debug(
        sformat("The instance metadata service issued credentials of role %s", log_safe(roles.body).c_str()));
    return rc;
}

}  // namespace

RoleCredentials fetch_role_credentials(const RoleRequest& request) {
    // Every source other than Sts goes to the instance metadata service, so a new source needs a
    // branch of its own here.
    return request.source == RoleRequest::Source::Sts ? from_sts(request) : from_instance_metadata(request);
}

void install_role_fetcher() {
    // A plain function is registered, so there is no object that must outlive this call, and
    // calling it again passes the same function.
    set_role_fetcher(fetch_role_credentials);
}

}  // namespace tev
