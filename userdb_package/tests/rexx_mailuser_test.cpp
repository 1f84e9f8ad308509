// A user added with the administrator's command is checked through the
// package.
#include <gtest/gtest.h>

#include "rexx_support.h"

namespace {

TEST(TozikMailuser, UserAddedByTheAdministratorIsCheckedThroughThePackage) {
  suite_testing::TestDirs dirs;
  const auto added =
      suite_testing::RunProcess({MAILUSER_BINARY, "add", "anna", "--real-name", "Anna Example"}, "secret12\n");
  ASSERT_EQ(added.status, 0) << added.err;
  // The wrong password is a leading part of the right one, so R:0 shows that the whole password is
  // compared. The date reads n/a because adding the user records no login.
  const auto out = tozik_testing::RunCalls(dirs, {"TozikCheckPassword|anna|secret12", "TozikCheckPassword|anna|secret",
                                                  "TozikGetRealName|anna", "TozikGetLastLoginDate|anna"});
  EXPECT_EQ(out.lines, (std::vector<std::string>{"R:1", "R:0", "R:Anna Example", "R:n/a"})) << out.err;
}

}  // namespace
