/*
 * Runs REXX scripts in interpreter processes and prepares or inspects user.ini around those runs.
 * A list of calls is written to a text file, handed to the driver script and comes back as output
 * lines, with the two loading replies checked and removed. The key functions open the profile anew
 * for each access and close it before returning. They take no lock, so they must run only while no
 * interpreter is using the file.
 */
#include "rexx_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include "platform/datetime.h"
#include "platform/profile_store.h"

namespace tozik_testing {

namespace {

// A final newline adds no empty entry, while empty lines inside the text are kept: "R:0\n\nR:1\n"
// gives "R:0", "" and "R:1".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string IniPath(const suite_testing::TestDirs& dirs) { return dirs.etc() + "/user.ini"; }

// Opens user.ini of the test; the test's children have ended, so no lock is
// taken.
class Ini {
 public:
  // A failed open is recorded as a test failure but does not stop the caller, which then gets a
  // null pointer from get().
  explicit Ini(const suite_testing::TestDirs& dirs) : profile_(platform::ProfileOpen(IniPath(dirs).c_str())) {
    if (profile_ == nullptr) ADD_FAILURE() << "cannot open " << IniPath(dirs);
  }
  ~Ini() {
    if (profile_ != nullptr) platform::ProfileClose(profile_);
  }
  // The destructor closes the profile, so a copy would close it a second time.
  Ini(const Ini&) = delete;
  Ini& operator=(const Ini&) = delete;
  platform::Profile* get() const { return profile_; }

 private:
  platform::Profile* profile_;
};

}  // namespace

std::vector<std::string> InterpreterEnvironment(const RunOptions& options) {
  std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + TOZIK_LIBRARY_DIR + ":" + TOZIK_BRELLIS_DIR,
                                  "TZ=UTC"};
  std::string preload = SUITE_PRELOAD;
  if (!options.fake_time.empty()) {
    tm when{};
    // The whole string must match: text left after the seconds fails the expectation. The time is
    // read as UTC, so "1997-03-05 14:07:09" becomes TOZIK_FIXED_TIME=857570829 whatever the zone
    // of the test host.
    const char* end = strptime(options.fake_time.c_str(), "%Y-%m-%d %H:%M:%S", &when);
    EXPECT_TRUE(end != nullptr && *end == '\0') << options.fake_time;
    // The separator is added only after an existing entry, so the list never starts with an empty
    // one.
    preload += preload.empty() ? "" : ":";
    preload += TOZIK_FIXED_CLOCK;
    env.push_back("TOZIK_FIXED_TIME=" + std::to_string(static_cast<long long>(timegm(&when))));
  }
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

ScriptOutput RunScript(const std::string& name, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {TOZIK_REGINA, std::string(TOZIK_SCRIPTS_DIR) + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  const suite_testing::ProcessResult run =
      suite_testing::RunProcess(argv, "", InterpreterEnvironment(options), 60000);
  return ScriptOutput{run.status, SplitLines(run.out), run.err};
}

ScriptOutput RunCalls(const suite_testing::TestDirs& dirs, const std::vector<std::string>& calls,
                      const RunOptions& options) {
  static const std::vector<std::string> kLoad = {"RxFuncAdd|TozikLoadFuncs|TOZIK|TozikLoadFuncs", "TozikLoadFuncs"};
  std::string text;
  if (options.load) {
    for (const auto& c : kLoad) text += c + "\n";
  }
  for (const auto& c : calls) text += c + "\n";
  // The counter gives each call file of this process its own name. It is not synchronised, so
  // RunCalls belongs on one thread; the threads of RecordLoginsAtOnce use RunScript, which doesn't
  // touch it.
  static int serial = 0;
  const std::string file = dirs.root() + "/calls" + std::to_string(++serial) + ".txt";
  suite_testing::WriteFile(file, text);

  ScriptOutput out = RunScript("calls.rexx", {file}, options);
  if (options.load) {
    const std::vector<std::string> loaded = {"R:0", "R:0"};
    // The size is tested first because the range of two lines must exist before it is copied. When
    // loading fails, the lines stay in the result untouched.
    if (out.lines.size() < 2 || std::vector<std::string>(out.lines.begin(), out.lines.begin() + 2) != loaded) {
      ADD_FAILURE() << "the package did not load:\n" << text << "--- out\n"
                    << (out.lines.empty() ? "" : out.lines[0]) << "\n--- err\n" << out.err;
    } else {
      out.lines.erase(out.lines.begin(), out.lines.begin() + 2);
    }
  }
  return out;
}

std::string UserIni(const suite_testing::TestDirs& dirs) { return IniPath(dirs); }

void AddUsers(const suite_testing::TestDirs& dirs, const std::string& user_list) {
  WriteKey(dirs, "UserList", "UserList", user_list);
}

void WriteKey(const suite_testing::TestDirs& dirs, const std::string& app, const std::string& key,
              const std::string& bytes) {
  const Ini ini(dirs);
  // Passing the length lets values contain zero bytes, as packed integers do. A failed assertion
  // leaves only this function; the calling test goes on.
  ASSERT_EQ(platform::ProfileWriteData(ini.get(), app.c_str(), key.c_str(), bytes.data(),
                                       static_cast<int>(bytes.size())),
            0);
}

void WriteInt(const suite_testing::TestDirs& dirs, const std::string& app, const std::string& key,
              std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  std::string bytes;
  // The lowest byte goes first, whatever the byte order of the host: 40 is stored as 28 00 00 00
  // and -5 as FB FF FF FF.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  WriteKey(dirs, app, key, bytes);
}

std::optional<std::string> ReadKey(const suite_testing::TestDirs& dirs, const std::string& app,
                                   const std::string& key) {
  const Ini ini(dirs);
  char buffer[1024];
  const int n = platform::ProfileQuery(ini.get(), app.c_str(), key.c_str(), buffer, static_cast<int>(sizeof buffer));
  // A length of 0 is reported as a missing key, so callers can't tell an empty value from an
  // absent one.
  if (n == 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::int32_t> ReadInt(const suite_testing::TestDirs& dirs, const std::string& app,
                                    const std::string& key) {
  const std::optional<std::string> bytes = ReadKey(dirs, app, key);
  if (!bytes) return std::nullopt;
  EXPECT_EQ(bytes->size(), 4u) << key;
  std::uint32_t v = 0;
  // The second bound keeps a short value from being read past its end. Going through uint8_t stops
  // sign extension: a byte FB must add 251, not set all the higher bits.
  for (std::size_t i = 0; i < 4 && i < bytes->size(); ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>((*bytes)[i])) << (8 * i);
  return static_cast<std::int32_t>(v);
}

std::string FormatRecord(const std::string& record) {
  // A record of the wrong size must not reach the unpacking, which reads from a bare pointer. The
  // text returned instead, "size 0" for an empty record, shows up in the caller's comparison.
  if (record.size() != platform::kDateTimeSize) return "size " + std::to_string(record.size());
  const platform::DateTime t = platform::UnpackDateTime(reinterpret_cast<const std::uint8_t*>(record.data()));
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%d %02d:%02d:%02d", t.day, t.month, t.year, t.hours, t.minutes,
                t.seconds);
  return text;
}

std::string DateRecord(int year, int month, int day, int hours, int minutes, int seconds) {
  platform::DateTime t;
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint8_t>(month);
  t.day = static_cast<std::uint8_t>(day);
  t.hours = static_cast<std::uint8_t>(hours);
  t.minutes = static_cast<std::uint8_t>(minutes);
  t.seconds = static_cast<std::uint8_t>(seconds);
  std::uint8_t bytes[platform::kDateTimeSize];
  platform::PackDateTime(t, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void RecordLoginsAtOnce(const std::string& user, int processes, int logins) {
  // The vector gets its full size before any thread starts and never grows, so each thread can
  // write its own element without a lock.
  std::vector<ScriptOutput> outputs(static_cast<std::size_t>(processes));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. The references
    // stay valid since all threads are joined before the function returns.
    threads.emplace_back([&outputs, &user, logins, i] {
      // Each login lasts 3, so 4 processes with 25 logins must add up to 100 logins and a total
      // time of 300.
      outputs[i] = RunScript("record_logins.rexx", {user, std::to_string(logins), "3"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) {
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.lines, (std::vector<std::string>{"recorded " + std::to_string(logins)})) << out.err;
  }
}

}  // namespace tozik_testing
