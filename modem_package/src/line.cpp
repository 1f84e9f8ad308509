// Line parameters (the device control block and enhanced mode) and carrier
// detection.
#include <array>

#include "platform/serial_device.h"
#include "sorbeck.h"

namespace sorbeck {

namespace {

// Gives REXX programs access to a port's line settings by handle, every device request going
// through DeviceControl. The setters first read the current packet, change it in memory and send
// it back whole, so whatever the caller leaves out keeps the device's value. Unusable arguments
// make the call itself incorrect, while a device or variable failure is a valid call whose result
// is the error code.
constexpr std::size_t kDcbFields = 9;

// The nine fields, two of 16 bits and seven of 8, make up the 11 bytes DeviceControl requires. It
// prints the error line itself, so callers only pass the code on.
int QueryDcb(std::uint32_t handle, platform::DeviceControlBlock& dcb) {
  return DeviceControl(handle, platform::kCategorySerial, platform::kQueryDeviceControlBlock,
                       nullptr, 0, &dcb, sizeof dcb);
}

// Converts a given field argument into a byte or 16-bit field; an omitted or
// empty one leaves the field as it is.
template <typename T>
bool ConvertField(const RXSTRING& arg, int type, T& field) {
  // Leaving the field alone counts as success; false means a text that is present but does not
  // convert.
  if (!Given(arg)) return true;
  return ParseNumber(arg.strptr, type, field);
}

}  // namespace

APIRET GetDcbParm(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  if (!ParseHandle(argv[0], handle)) return kIncorrectCall;
  // All nine names are checked before the device is asked, so an incomplete call sets no variable.
  for (std::size_t i = 1; i <= kDcbFields; ++i) {
    if (!Given(argv[i])) return kIncorrectCall;
  }
  platform::DeviceControlBlock dcb{};
  int code = QueryDcb(handle, dcb);
  if (code == 0) {
    std::array<VariableRequest, kDcbFields> requests;
    std::array<const char*, kDcbFields> names;
    // Argument 0 is the handle, so names start one further on: names[0] receives the write
    // time-out and names[8] the XOFF character.
    for (std::size_t i = 0; i < kDcbFields; ++i) names[i] = argv[i + 1].strptr;
    code = FetchVariables(requests, names);
    if (code == 0) {
      // Time-outs in decimal, every byte field in two hexadecimal digits.
      FormatValue(requests[0].value, 2, dcb.write_timeout, nullptr);
      FormatValue(requests[1].value, 2, dcb.read_timeout, nullptr);
      const std::uint8_t bytes[] = {dcb.handshake_flags, dcb.flow_flags, dcb.timeout_flags,
                                    dcb.error_char,      dcb.break_char, dcb.xon_char,
                                    dcb.xoff_char};
      for (std::size_t i = 0; i < 7; ++i) FormatValue(requests[i + 2].value, 5, bytes[i], nullptr);
      code = StoreVariables(requests);
    }
    // Needed after a failed fetch too, since part of the variables may already hold allocated
    // values.
    ReleaseValues(requests);
  }
  SetResult(result, code);
  return kValidCall;
}

APIRET SetDcbParm(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  if (!ParseHandle(argv[0], handle)) return kIncorrectCall;
  platform::DeviceControlBlock dcb{};
  // The base for the fields that the caller omits; if it cannot be read, nothing is written.
  const int code = QueryDcb(handle, dcb);
  if (code != 0) {
    SetResult(result, code);
    return kValidCall;
  }
  // Fields of the packed block are converted through locals. Time-outs are
  // decimal, flag bytes base 2, characters hexadecimal.
  std::uint16_t write_timeout = dcb.write_timeout;
  std::uint16_t read_timeout = dcb.read_timeout;
  std::uint8_t bytes[] = {dcb.handshake_flags, dcb.flow_flags, dcb.timeout_flags,
                          dcb.error_char,      dcb.break_char, dcb.xon_char,
                          dcb.xoff_char};
  if (!ConvertField(argv[1], 18, write_timeout) || !ConvertField(argv[2], 18, read_timeout)) {
    return kIncorrectCall;
  }
  for (int i = 0; i < 7; ++i) {
    // The first three bytes are flags in type 1, so "1001" gives 9; the other four are characters
    // in type 6, so "11" gives 17. One bad field ends the call before the device has been changed.
    if (!ConvertField(argv[i + 3], i < 3 ? 1 : 6, bytes[i])) return kIncorrectCall;
  }
  // The values are placed by position and must stay in the order of the block's members.
  dcb = {write_timeout, read_timeout, bytes[0], bytes[1], bytes[2],
         bytes[3],      bytes[4],     bytes[5], bytes[6]};
  SetResult(result, DeviceControl(handle, platform::kCategorySerial,
                                  platform::kSetDeviceControlBlock, &dcb, sizeof dcb, nullptr, 0));
  return kValidCall;
}

APIRET SetEnhParm(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  if (!ParseHandle(argv[0], handle) || !Given(argv[1])) return kIncorrectCall;
  platform::EnhancedModePacket packet{};
  const int code = DeviceControl(handle, platform::kCategorySerial, platform::kQueryEnhancedMode,
                                 nullptr, 0, &packet, sizeof packet);
  // A failed query returns its code. A successful one without the support flag returns 0, and the
  // device is left as it is.
  if (code != 0 || (packet.flags & platform::kEnhancedModeSupported) == 0) {
    // Without enhanced mode hardware there is nothing to set.
    SetResult(result, code);
    return kValidCall;
  }
  std::uint8_t flags = 0;
  if (!ParseNumber(argv[1].strptr, 1, flags)) return kIncorrectCall;
  // The argument replaces the whole flag byte rather than merging with the bits just read; any
  // other bytes of the packet go back as the device reported them.
  packet.flags = flags;
  SetResult(result, DeviceControl(handle, platform::kCategorySerial, platform::kSetEnhancedMode,
                                  &packet, sizeof packet, nullptr, 0));
  return kValidCall;
}

APIRET DetectCarrier(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  if (!ParseHandle(argv[0], handle)) return kIncorrectCall;
  std::uint8_t signals = 0;
  const int code = DeviceControl(handle, platform::kCategorySerial, platform::kQueryModemInput,
                                 nullptr, 0, &signals, sizeof signals);
  if (code != 0) {
    SetResult(result, code);
  } else {
    // 0 means carrier present and kResultNothing means none, which keeps a missing carrier apart
    // from a failed query.
    SetResult(result, (signals & platform::kSignalCarrierDetect) != 0 ? 0 : kResultNothing);
  }
  return kValidCall;
}

}  // namespace sorbeck
