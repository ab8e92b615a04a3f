/*
 * Wraps the OpenSSL digest, HMAC and Base64 calls so that results come back as strings and
 * failures as exceptions. A Digest owns one context, which update feeds and digest reads through a
 * copy; the one-shot helpers build a temporary Digest and do the same. A moved-from Digest may
 * have no context, and then update and digest throw std::logic_error.
 */
#include "signing/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <utility>

namespace tev {

namespace {

// MD5 is refused by a FIPS-only default provider; it only checks transfers here, so ask for a
// non-FIPS implementation before giving up.
bool init_md5(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1) return true;
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", "-fips");
    if (md == nullptr) return false;
    const bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    // The context keeps its own reference to the algorithm, so the fetched one is released whether
    // or not the start succeeded.
    EVP_MD_free(md);
    return ok;
}

bool init_digest(EVP_MD_CTX* ctx, DigestKind kind) {
    switch (kind) {
        case DigestKind::MD5:
            return init_md5(ctx);
        case DigestKind::SHA1:
            return EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
        case DigestKind::SHA256:
            return EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    }
    // Reached only for a value outside the enum; the constructor turns it into an exception.
    return false;
}

[[noreturn]] void digest_failure() {
    throw std::runtime_error("message digest failure in the crypto library");
}

// The buffer fits the largest digest; len then cuts the result to the real size, 20 bytes for
// SHA-1 and 32 for SHA-256.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len) == nullptr)
        digest_failure();
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

Digest::Digest(DigestKind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || !init_digest(ctx_, kind)) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(ctx_);
        digest_failure();
    }
}

Digest::Digest(const Digest& other) : kind_(other.kind_), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
        EVP_MD_CTX_free(ctx_);
        digest_failure();
    }
}

// The copy is made first, so a failure leaves this object as it was. The move then swaps the
// states, and the old context is freed with the local copy.
Digest& Digest::operator=(const Digest& other) {
    if (this != &other) {
        Digest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Digest::Digest(Digest&& other) noexcept : kind_(other.kind_), ctx_(std::exchange(other.ctx_, nullptr)) {}

// Swapping hands this object's old context to other, whose destructor frees it. Nothing is
// allocated, so this cannot throw.
Digest& Digest::operator=(Digest&& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(ctx_, other.ctx_);
    return *this;
}

Digest::~Digest() {
    EVP_MD_CTX_free(ctx_);
}

Digest& Digest::update(const void* data, size_t size) {
    if (ctx_ == nullptr) throw std::logic_error("update of a moved-from digest");
    // An empty piece skips the library call, so a null pointer with size 0 is accepted.
    if (size != 0 && EVP_DigestUpdate(ctx_, data, size) != 1) digest_failure();
    return *this;
}

std::string Digest::digest() const {
    if (ctx_ == nullptr) throw std::logic_error("value of a moved-from digest");
    // Finalizing ends a context, so it is done on a copy and this one can still be fed.
    Digest copy(*this);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(copy.ctx_, out, &len) != 1) digest_failure();
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Digest::hexdigest() const {
    return to_hex(digest());
}

std::string md5_digest(std::string_view data) {
    return Digest(DigestKind::MD5).update(data).digest();
}
std::string md5_hex(std::string_view data) {
    return to_hex(md5_digest(data));
}
std::string sha1_hex(std::string_view data) {
    return Digest(DigestKind::SHA1).update(data).hexdigest();
}
std::string sha256_digest(std::string_view data) {
    return Digest(DigestKind::SHA256).update(data).digest();
}
std::string sha256_hex(std::string_view data) {
    return to_hex(sha256_digest(data));
}

std::string hmac_sha1(std::string_view key, std::string_view message) {
    return hmac(EVP_sha1(), key, message);
}
std::string hmac_sha256_raw(std::string_view key, std::string_view message) {
    return hmac(EVP_sha256(), key, message);
}

std::string base64_encode(std::string_view bytes) {
    // Three bytes become four characters, rounded up: 1 byte gives 4, 4 bytes give 8.
    // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace tev
