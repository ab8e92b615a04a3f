#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/tmpfile.hpp"

namespace tev {

// The value of the marker header of objects uploaded encrypted (kGpgMarkerHeader, client/tevra.hpp).
inline constexpr const char* kGpgMarker = "gpg";

// A temporary file that is removed when this object goes, unless released; while it lives, a second
// Ctrl-C or SIGTERM (which ends the process without unwinding) removes it too.
class TempFile {
  public:
    TempFile() = default;
    explicit TempFile(std::string name);
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& name() const { return name_; }
    bool empty() const { return name_.empty(); }
    // The file stays; the caller owns it from now on.
    std::string release();
    // Removes the file now.
    void remove();

  private:
    std::string name_;
    LiveTmpName live_;
};

// Each template word with its "%(name)s" placeholders filled from values; as many words as the template.
std::vector<std::string> resolve_list(const std::vector<std::string>& words,
                                      const std::map<std::string, std::string>& values);

// Runs the program (no shell) with the passphrase and a line feed on its standard input; its output is
// logged at debug level. Returns its exit code (128 + signal when killed). A program that cannot be
// started throws std::system_error; Ctrl-C kills it and throws Interrupted.
int gpg_command(const std::vector<std::string>& command, const std::string& passphrase);

struct GpgEncrypted {
    int code = 0;
    TempFile file;  // the encrypted copy (0600), removed when dropped
    std::string marker;
};

// Encrypts filename into a new temporary file; a non-zero code means the output is not to be used.
GpgEncrypted gpg_encrypt(const std::string& filename);

struct GpgDecrypted {
    int code = 0;
    std::string file;  // the decrypted file's name
};

// Decrypts filename through a temporary file beside it (0600). With in_place the result replaces the
// encrypted file; otherwise the new file is returned and the input stays. A failed decryption keeps the
// encrypted file and removes the partial output.
GpgDecrypted gpg_decrypt(const std::string& filename, const std::string& marker, bool in_place = true);

}  // namespace tev
