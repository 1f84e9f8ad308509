// Running REXX scripts with the real interpreter against the package as
// built, and reading or preparing user.ini from the test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "suite_testing.h"

namespace tozik_testing {

struct RunOptions {
  // Date and time at which the interpreter's clock stands still,
  // "1997-03-05 14:07:09" (UTC).
  std::string fake_time;
  // Register and load the package before the calls.
  bool load = true;
  std::vector<std::string> env;
};

inline RunOptions AtTime(std::string when) {
  RunOptions o;
  o.fake_time = std::move(when);
  return o;
}
inline RunOptions WithEnv(std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}
inline RunOptions NotLoaded(std::vector<std::string> env = {}) {
  RunOptions o;
  o.load = false;
  o.env = std::move(env);
  return o;
}

struct ScriptOutput {
  int status = -1;
  std::vector<std::string> lines;  // standard output, one entry a line
  std::string err;
};

// Environment for an interpreter child: the build's library directories,
// the sanitizer runtime in sanitized builds, the fixed clock if asked for.
std::vector<std::string> InterpreterEnvironment(const RunOptions& options);

// Runs scripts/<name> with arguments.
ScriptOutput RunScript(const std::string& name, const std::vector<std::string>& args,
                       const RunOptions& options = {});

// Runs scripts/record_logins.rexx for user in processes interpreters at
// once, each recording logins logins, and expects each to report them all.
void RecordLoginsAtOnce(const std::string& user, int processes, int logins);

// Runs the call driver: each call is "Function|arg|arg..." (see
// scripts/calls.rexx), answered by "R:<result>" or "E:<error number>".
// With options.load, the lines of RxFuncAdd and TozikLoadFuncs come first
// and are checked, and not returned.
ScriptOutput RunCalls(const suite_testing::TestDirs& dirs, const std::vector<std::string>& calls,
                      const RunOptions& options = {});

// user.ini of dirs, read and written directly (no interpreter runs then).
std::string UserIni(const suite_testing::TestDirs& dirs);
void AddUsers(const suite_testing::TestDirs& dirs, const std::string& user_list);
void WriteKey(const suite_testing::TestDirs& dirs, const std::string& app, const std::string& key,
              const std::string& bytes);
void WriteInt(const suite_testing::TestDirs& dirs, const std::string& app, const std::string& key,
              std::int32_t value);
std::optional<std::string> ReadKey(const suite_testing::TestDirs& dirs, const std::string& app,
                                   const std::string& key);
// A missing key reads as nullopt.
std::optional<std::int32_t> ReadInt(const suite_testing::TestDirs& dirs, const std::string& app,
                                    const std::string& key);
// "dd.mm.yyyy hh:mm:ss" of a stored 12-byte date-time record.
std::string FormatRecord(const std::string& record);
std::string DateRecord(int year, int month, int day, int hours, int minutes, int seconds);

}  // namespace tozik_testing
