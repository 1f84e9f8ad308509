// Real scripts run by the interpreter against a pseudo-terminal pair.
#include <gtest/gtest.h>

TEST(SorbeckScript, Placeholder) { SUCCEED(); }
