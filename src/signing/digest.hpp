#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/strings.hpp"  // to_hex

struct evp_md_ctx_st;

namespace tev {

enum class DigestKind { MD5, SHA1, SHA256 };

// A running digest (MD5, SHA-1 or SHA-256) fed in pieces. Reading the value does not end the state, so a
// caller may read it and keep feeding; copies are independent states.
class Digest {
  public:
    explicit Digest(DigestKind kind = DigestKind::SHA256);
    Digest(const Digest& other);
    Digest& operator=(const Digest& other);
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    ~Digest();

    DigestKind kind() const { return kind_; }
    Digest& update(const void* data, size_t size);
    Digest& update(std::string_view data) { return update(data.data(), data.size()); }
    // Raw digest bytes of everything fed so far.
    std::string digest() const;
    // Lower-case hexadecimal of digest().
    std::string hexdigest() const;

  private:
    DigestKind kind_;
    evp_md_ctx_st* ctx_ = nullptr;
};

std::string md5_digest(std::string_view data);  // raw 16 bytes
std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_digest(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);

// HMAC with the raw key bytes over the message; raw digest bytes.
std::string hmac_sha1(std::string_view key, std::string_view message);
std::string hmac_sha256_raw(std::string_view key, std::string_view message);

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace tev
