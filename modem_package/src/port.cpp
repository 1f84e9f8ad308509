// Getting hold of a port and giving it back, emptying its input and asking
// how much waits in it.
#include "platform/serial_device.h"
#include "sorbeck.h"

namespace sorbeck {

APIRET OpenPort(ULONG, PRXSTRING argv, PRXSTRING result) {
  if (!Given(argv[0]) || !Given(argv[1])) return kIncorrectCall;
  platform::SerialDriver& driver = platform::CurrentSerialDriver();
  std::uint32_t handle = 0;
  const int code = driver.Open(argv[0].strptr, handle);
  if (code != 0) {
    ErrorLine("DosOpen() failed with RC=%d.", code);
    SetResult(result, code);
    return kValidCall;
  }
  const int set = SetVariable(argv[1].strptr, 4, handle);
  if (set != 0) {
    // The script never learns this handle, so it must not stay open.
    (void)driver.Close(handle);
  }
  SetResult(result, set);
  return kValidCall;
}

APIRET ClosePort(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  if (!ParseHandle(argv[0], handle)) return kIncorrectCall;
  const int code = platform::CurrentSerialDriver().Close(handle);
  if (code != 0) ErrorLine("DosClose() failed with RC=%d.", code);
  SetResult(result, code);
  return kValidCall;
}

APIRET FlushInput(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  if (!ParseHandle(argv[0], handle)) return kIncorrectCall;
  // A failed flush shows only as its device control line.
  (void)DeviceControl(handle, platform::kCategoryGeneral, platform::kFlushInput, nullptr, 0,
                      nullptr, 0);
  SetResult(result, 0);
  return kValidCall;
}

APIRET GetRxCount(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  if (!ParseHandle(argv[0], handle) || !Given(argv[1]) || !Given(argv[2])) return kIncorrectCall;
  platform::RxQueueCount count{};
  int code = DeviceControl(handle, platform::kCategorySerial, platform::kQueryRxQueueCount,
                           nullptr, 0, &count, sizeof count);
  if (code == 0) {
    code = SetVariable(argv[1].strptr, 2, count.waiting);
    if (code == 0) code = SetVariable(argv[2].strptr, 2, count.size);
  }
  SetResult(result, code);
  return kValidCall;
}

}  // namespace sorbeck
