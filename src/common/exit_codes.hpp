#pragma once

#include <exception>
#include <vector>

namespace tev {

enum ExitCode : int {
    EX_OK = 0,
    EX_GENERAL = 1,
    EX_PARTIAL = 2,
    EX_SERVERMOVED = 10,
    EX_SERVERERROR = 11,
    EX_NOTFOUND = 12,
    EX_CONFLICT = 13,
    EX_PRECONDITION = 14,
    EX_SERVICE = 15,
    EX_USAGE = 64,
    EX_DATAERR = 65,
    EX_SOFTWARE = 70,
    EX_OSERR = 71,
    EX_OSFILE = 72,
    EX_IOERR = 74,
    EX_TEMPFAIL = 75,
    EX_ACCESSDENIED = 77,
    EX_CONFIG = 78,
    EX_CONNECTIONREFUSED = 111,
    EX_BREAK = 130,
};

// What one exit code means, for the manual page. Rows in code order; the codes a signal leaves
// (128 + its number) are listed with them.
struct ExitCodeRow {
    int code;
    const char* meaning;
};
const std::vector<ExitCodeRow>& exit_code_table();
// The codes the table leaves out, because no ordinary case gives them.
extern const char* const kRareExitCodes;

// A handler that wants the run to end with a given code right away, without any further message.
class ExitRequest : public std::exception {
  public:
    explicit ExitRequest(int code) : code_(code) {}
    int code() const { return code_; }
    const char* what() const noexcept override { return "exit requested"; }

  private:
    int code_;
};

// Picks the exit code of a command that processed many items.
class ExitScoreboard {
  public:
    void success() { ++success_; }
    void notfound() { ++notfound_; }
    void failed() { ++failed_; }
    int rc() const;

  private:
    long success_ = 0;
    long notfound_ = 0;
    long failed_ = 0;
};

}  // namespace tev
