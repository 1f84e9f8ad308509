// Calls an entry point of the package the way the interpreter does.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "sorbeck.h"

extern "C" {
RexxFunctionHandler SORBECKLOADFUNCS, SORBECKDROPFUNCS, SORBECKGETDCBPARM, SORBECKSETDCBPARM, SORBECKSETENHPARM,
    SORBECKGETRXCOUNT, SORBECKOPENPORT, SORBECKCLOSEPORT, SORBECKFLUSHINPUT, SORBECKREAD, SORBECKREADCHAR,
    SORBECKWRITE, SORBECKDETECTCARRIER;
}

namespace sorbeck_testing {

// Arguments as the interpreter hands them; nullptr stands for an omitted one.
class Call {
 public:
  explicit Call(std::vector<const char*> args) : texts_(args.size()), argv_(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == nullptr) continue;
      texts_[i] = args[i];
      argv_[i].strptr = texts_[i].data();
      argv_[i].strlength = texts_[i].size();
    }
    result_.strptr = buffer_;
    result_.strlength = sizeof buffer_;
    std::strcpy(buffer_, "untouched");
  }
  APIRET Run(RexxFunctionHandler* function) {
    return function("", static_cast<ULONG>(argv_.size()), argv_.data(), "SESSION", &result_);
  }
  std::string result() const { return std::string(result_.strptr, result_.strlength); }
  // The result is left as the interpreter supplied it.
  bool Untouched() const {
    return result_.strlength == sizeof buffer_ && std::strcmp(buffer_, "untouched") == 0;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<RXSTRING> argv_;
  RXSTRING result_{};
  char buffer_[256];
};

}  // namespace sorbeck_testing
