// The one way the package reaches the device's I/O control: the table of the
// functions it knows with their packet lengths, length checks on what the
// driver returns, and the error line.
#include <cstring>

#include "platform/serial_device.h"
#include "sorbeck.h"

namespace sorbeck {

namespace {

struct ControlFunction {
  std::uint16_t function;
  std::uint8_t param_bytes;
  std::uint8_t data_bytes;
};

// Category 1, serial port control.
constexpr ControlFunction kSerialControl[] = {
    {0x41, 2, 0},  // set bit rate
    {0x42, 3, 0},  // set line characteristics
    {0x43, 5, 0},  // extended set bit rate
    {0x44, 1, 0},  // transmit a byte immediately
    {0x45, 0, 2},  // set break off
    {0x46, 2, 2},  // set modem control signals
    {0x47, 0, 0},  // stop transmitting
    {0x48, 0, 0},  // start transmitting
    {0x4B, 0, 2},  // set break on
    {0x53, 11, 0},  // set device control block
    {0x54, 5, 0},  // set enhanced mode parameters
    {0x61, 0, 2},  // query bit rate
    {0x62, 0, 4},  // query line characteristics
    {0x63, 0, 15},  // extended query bit rate
    {0x64, 0, 1},  // query port status
    {0x65, 0, 1},  // query transmit status
    {0x66, 0, 1},  // query modem control output signals
    {0x67, 0, 1},  // query modem input signals
    {0x68, 0, 4},  // query receive queue count
    {0x69, 0, 4},  // query transmit queue count
    {0x6D, 0, 2},  // query port error
    {0x72, 0, 2},  // query port event word
    {0x73, 0, 11},  // query device control block
    {0x74, 0, 5},  // query enhanced mode parameters
};

// Category 11, general device control: one-byte packets of the operation's own.
constexpr ControlFunction kGeneralControl[] = {
    {0x01, 1, 1},  // flush input buffer
    {0x02, 1, 1},  // flush output buffer
};

const ControlFunction* Find(std::uint16_t category, std::uint16_t function) {
  std::span<const ControlFunction> table;
  if (category == platform::kCategorySerial) {
    table = kSerialControl;
  } else if (category == platform::kCategoryGeneral) {
    table = kGeneralControl;
  }
  for (const ControlFunction& entry : table) {
    if (entry.function == function) return &entry;
  }
  return nullptr;
}

}  // namespace

int DeviceControl(std::uint32_t handle, std::uint16_t category, std::uint16_t function,
                  void* params, std::size_t params_size, void* data,
                  std::size_t data_size) noexcept {
  const ControlFunction* entry = Find(category, function);
  if (entry == nullptr) return kResultGeneralFailure;
  std::uint8_t own_param = 0;
  std::uint8_t own_data = 0;
  if (category == platform::kCategoryGeneral) {
    params = &own_param;
    data = &own_data;
  } else if (params_size < entry->param_bytes || data_size < entry->data_bytes) {
    return kResultGeneralFailure;  // a packet smaller than its function needs
  }
  std::uint32_t param_length = entry->param_bytes;
  std::uint32_t data_length = entry->data_bytes;
  void* param_packet = entry->param_bytes != 0 ? params : nullptr;
  void* data_packet = entry->data_bytes != 0 ? data : nullptr;
  if (data_packet != nullptr) std::memset(data_packet, 0, entry->data_bytes);
  int code = platform::CurrentSerialDriver().DevIOCtl(
      handle, category, function, param_packet, entry->param_bytes,
      param_packet != nullptr ? &param_length : nullptr, data_packet, entry->data_bytes,
      data_packet != nullptr ? &data_length : nullptr);
  if (code == 0 && data_length != entry->data_bytes) code = kResultGeneralFailure;
  if (code != 0) {
    ErrorLine("DosDevIOCtl(0x%4.4lX,0x%4.4lX) failed with RC=%d.",
              static_cast<unsigned long>(category), static_cast<unsigned long>(function), code);
  }
  return code;
}

}  // namespace sorbeck
