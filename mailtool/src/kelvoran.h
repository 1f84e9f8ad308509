// The maintenance run of kelvoran, apart from its program entry so that tests
// can act while it works on a user.
#pragma once

#include <functional>
#include <string>

namespace kelvoran {

struct Hooks {
  // Called for each user after the files were converted and before the lists
  // are stored, with the user's maildrop lock held and Q_INI free.
  std::function<void(const std::string& user)> before_store;
  // Called for each user, with the maildrop lock held, between the look at
  // the folder's leftovers and the read of the lists: a delivery may list
  // its message meanwhile.
  std::function<void(const std::string& user)> between_looks;
};

// The whole run: console output on stdout; the exit status. Throws only
// std::bad_alloc.
int Run(const Hooks& hooks = {});

}  // namespace kelvoran
