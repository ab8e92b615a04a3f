/*
 * Prepares text for the debug log of the signing code. Two functions replace a secret inside text
 * that is already assembled, and the third renders a whole header listing. They work on copies, so
 * what is signed or sent stays unchanged.
 */
#include "signing/sign_log.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace tev {

namespace {
constexpr const char* kTokenHeader = "x-amz-security-token";
}

std::string mask_security_token(std::string text, const SortedDict<std::string>& headers) {
    const std::string* token = headers.find(kTokenHeader);
    if (token == nullptr || token->empty()) return text;
    const std::string masked = log::mask_secret(*token);
    // The search resumes behind the inserted mask, so the loop ends even if the mask were to
    // contain the token.
    for (size_t pos = text.find(*token); pos != std::string::npos;
         pos = text.find(*token, pos + masked.size()))
        text.replace(pos, token->size(), masked);
    return text;
}

std::string mask_credential(std::string text, const std::string& access_key) {
    if (access_key.empty()) return text;
    const std::string masked = log::mask_secret(access_key);
    const std::string label = "Credential=";
    // The key may stand raw in a header or percent-encoded in a query, so both spellings are
    // replaced.
    for (const std::string& shown : {access_key, s3_quote(access_key, false)}) {
        const std::string marker = label + shown;
        for (size_t pos = text.find(marker); pos != std::string::npos;
             pos = text.find(marker, pos + label.size() + masked.size()))
            text.replace(pos + label.size(), shown.size(), masked);
    }
    return text;
}

std::string headers_for_log(const SortedDict<std::string>& headers) {
    std::string out = "{";
    for (const auto& name : headers.keys()) {
        const std::string& value = headers.at(name);
        // Anything beyond the opening brace means an entry precedes this one; no headers at all
        // gives {}.
        if (out.size() > 1) out += ", ";
        out += quoted_repr(name) + ": " + quoted_repr(name == kTokenHeader ? log::mask_secret(value) : value);
    }
    return out + "}";
}

}  // namespace tev
