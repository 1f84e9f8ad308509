// The start of every program: the directory settings checked before the
// program serves or changes anything, and the version that --version shows.
#pragma once

#include <cstddef>

namespace brellis {

// The suite's version, as --version shows it.
inline constexpr const char* kSuiteVersion = "1.20";

// Longest path of a file that a program makes in a directory: the log
// writer's and the user database's limit (a longer one is never opened).
inline constexpr std::size_t kFilePathMax = 39;

// What a program keeps in one directory setting.
struct DirectoryNeed {
  const char* name;             // "ETC", "TMP", "MAILDIR"
  std::size_t longest_entry;    // longest name the program makes in it, 0 when none has a limit
  std::size_t capacity;         // the variable that holds the value, NUL included
};

// MAILDIR's entry: a user's folder, whose path must fit kFilePathMax with
// a name of one character at least. (ETC's longest entry is the program's
// error or log file name; TMP's files have no length limit.)
inline constexpr std::size_t kMailFolderEntry = 1;

inline constexpr std::size_t kProblemTextSize = 320;

// One problem with a setting: "ETC=/srv/mial: does not exist".
struct SettingProblem {
  const char* setting = nullptr;
  char text[kProblemTextSize] = {};
};

// Checks the directory named by need.name in the environment: set, not
// empty, short enough for its variable and for its longest entry under
// kFilePathMax, an existing directory (symbolic links followed) that
// belongs to the account the process runs as, that its owner may read,
// write and enter, that no other account may write, and that this process
// may use. False after filling *problem.
[[nodiscard]] bool CheckDirectorySetting(const DirectoryNeed& need, SettingProblem* problem) noexcept;

// The same for each need in turn; the first problem, or nullptr when all
// are usable. count may be 0.
[[nodiscard]] const DirectoryNeed* FirstDirectoryProblem(const DirectoryNeed* needs, std::size_t count,
                                                         SettingProblem* problem) noexcept;

// A line for the operator of a program that cannot start: "program: text"
// on standard error (unless that is a socket, as under a super-server) and
// in syslog. With ETC usable the caller may log it to its error file too.
void ReportStartProblem(const char* program, const char* text) noexcept;

// At a program's start: the first of needs (ETC first) that cannot be used
// is reported as ReportStartProblem does, and logged to err_file in ETC
// when ETC itself passed; its status from statuses, or 0 when all can be used.
[[nodiscard]] int StartDirectoriesStatus(const char* program, const char* err_file, const DirectoryNeed* needs,
                                         const int* statuses, std::size_t count) noexcept;

// --help (or -h) or --version as the only word: the usage text, or
// "PROGRAM VERSION", on standard output. True when it answered; the program
// then ends with status 0 and does nothing else, whatever the environment.
[[nodiscard]] bool AnsweredHelpOrVersion(int argc, const char* const* argv, const char* program,
                                         const char* usage) noexcept;

// The name of the account uid, or "uid N" when it has none.
void AccountName(unsigned uid, char (&out)[64]) noexcept;

}  // namespace brellis
