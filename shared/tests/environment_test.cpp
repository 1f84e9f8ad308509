// Paths and identity from the environment; a missing value ends the process.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "brellis.h"
#include "suite_testing.h"

namespace {

struct Outcome {
  int status;
  std::string out;
};

// Runs fn in a child process and collects its exit status and standard error.
template <typename Fn>
Outcome InChild(Fn fn) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    fn();
    std::fflush(stderr);
    _exit(0);
  }
  close(pipefd[1]);
  Outcome outcome{-1, ""};
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) outcome.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(Environment, MissingVariablesEndTheProcessWithTheirStatus) {
  suite_testing::TestDirs dirs;
  ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "env.err"));
  struct Case {
    const char* name;
    const char* (*lookup)() noexcept;
    int status;
  };
  const Case cases[] = {{"ETC", brellis::GetETCPath, -5},
                        {"TMP", brellis::GetTMPPath, -6},
                        {"MAILDIR", brellis::GetMAILDIRPath, -7},
                        {"HOSTNAME", brellis::GetHostname, -8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = InChild([&] {
      unsetenv(c.name);
      (void)c.lookup();
      std::fputs("returned", stderr);
    });
    EXPECT_EQ(o.status, c.status & 0xFF);
    // On standard error, a whole line.
    EXPECT_EQ(o.out, std::string(c.name) + " not defined.\n");
  }
  // The message also reaches the error file (ETC is still in ETCPath here).
  const std::string err = suite_testing::ReadFile(dirs.etc() + "/env.err");
  EXPECT_NE(err.find(" ETC not defined.\n"), std::string::npos);
  EXPECT_NE(err.find(" HOSTNAME not defined.\n"), std::string::npos);
}

TEST(Environment, ValuesAreReturnedAsSetEvenWhenEmpty) {
  setenv("TMP", "", 1);
  EXPECT_STREQ(brellis::GetTMPPath(), "");
  setenv("ETC", "/some/where", 1);
  EXPECT_STREQ(brellis::GetETCPath(), "/some/where");
}

TEST(Environment, DomainComesFromTheResolverIntoOneBufferPerThread) {
  suite_testing::TestDirs dirs;
  // LOCALDOMAIN is the resolver's own override of its default domain; each
  // case runs in a fresh process since the resolver keeps its configuration.
  auto run = [](const char* domain) {
    return suite_testing::RunProcess({PROBE, "domain"}, "", {std::string("LOCALDOMAIN=") + domain});
  };
  const auto found = run("example.org");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "example.org same-buffer\n");
  const auto none = run("");
  EXPECT_EQ(none.status, -9 & 0xFF);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Could not resolve domain name.\n");
  EXPECT_NE(suite_testing::ReadFile(dirs.etc() + "/probe.err").find(" Could not resolve domain name.\n"),
            std::string::npos);
}

TEST(Environment, VariablesThatDoNotFitAreRefused) {
  EXPECT_TRUE(brellis::SetVariable(brellis::ETCPath, std::string(39, 'e').c_str()));
  EXPECT_FALSE(brellis::SetVariable(brellis::ETCPath, std::string(40, 'e').c_str()));
  EXPECT_STREQ(brellis::ETCPath, "");
}

}  // namespace
