#pragma once

#include <string>
#include <string_view>

namespace tev {

// The scrambling key: the TEVRA_AES_KEY environment variable when set and not empty, else the
// value fixed at build time.
std::string aes_key();

// Scrambles one credential for storage in the configuration file: lower-case hexadecimal text.
// This is an obfuscation keyed by aes_key(), not encryption.
std::string aes_encrypt(std::string_view text);
// Reverses aes_encrypt. Throws std::invalid_argument when `hex` is not hexadecimal text.
std::string aes_decrypt(std::string_view hex);

}  // namespace tev
