/*
 * Turns credential text into hexadecimal and back by XORing its code points with a 32-byte
 * keystream, the SHA-256 of the key text. Scrambling decodes UTF-8, XORs, encodes as UTF-8 again
 * and writes hex; unscrambling parses the hex and runs the same decode and XOR, which undoes
 * itself. Both directions must see the same key, so text scrambled under one TEVRA_AES_KEY reads
 * back as different text under another.
 */
#include "config/scramble.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/build_info.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"

namespace tev {

namespace {

using Keystream = std::array<unsigned char, 32>;

// Hashing gives 32 bytes whatever the length of the key text. It runs anew for each credential, so
// a changed environment variable counts from the next call on.
Keystream keystream() {
    const std::string key = aes_key();
    Keystream out{};
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        throw std::runtime_error("SHA-256 digest failed");
    return out;
}

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points; an invalid sequence becomes one replacement character.
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // need is the number of continuation bytes; min is the smallest code point that length may
        // carry, which exposes overlong forms.
        size_t need;
        char32_t cp;
        char32_t min;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, cp = b & 0x07, min = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= need && i + j < s.size(); ++j) {
            const unsigned char c = static_cast<unsigned char>(s[i + j]);
            if ((c & 0xC0) != 0x80) break;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // j <= need means the sequence broke off or the text ended. E0 80 80 is complete but gives
        // 0, below min 0x800, so its three bytes become one replacement.
        if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            i += j;  // skip the lead byte and the continuation bytes it claimed
            continue;
        }
        out.push_back(cp);
        i += need + 1;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// XOR touches only the low eight bits, so the result stays a valid, non-surrogate code point.
std::string xor_text(const std::vector<char32_t>& cps) {
    const Keystream ks = keystream();
    std::string out;
    out.reserve(cps.size());
    // The keystream index counts code points, not bytes, so both directions line up although the
    // encoded lengths differ. The 33rd code point uses the first key byte again.
    for (size_t i = 0; i < cps.size(); ++i) append_utf8(out, cps[i] ^ ks[i % ks.size()]);
    return out;
}

}  // namespace

std::string aes_key() {
    const char* env = std::getenv("TEVRA_AES_KEY");
    return (env && *env) ? env : build::kAesKeyDefault;
}

std::string aes_encrypt(std::string_view text) {
    return to_hex(xor_text(decode_utf8(text)));
}

std::string aes_decrypt(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        // An odd length leaves the last digit without a partner: "4a7" fails at i = 2 and reports
        // position 3, just past the end.
        const int lo = i + 1 < hex.size() ? hex_value(hex[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            throw std::invalid_argument(sformat(
                "non-hexadecimal number found in scrambled credential at position %zu", hi < 0 ? i : i + 1));
        bytes += static_cast<char>((hi << 4) | lo);
    }
    return xor_text(decode_utf8(bytes));
}

}  // namespace tev
