// Serial ports as the modem control package expects of the host: open,
// close, read with the driver's read time-out, write, and device I/O control
// with the serial driver's packets (category 1, serial port
// control; category 11, general device control). Every operation returns 0
// or a code of the platform error table.
//
// The operations go through a SerialDriver: the Linux one by default, a fake
// in tests for what a pseudo-terminal cannot show (modem signals, enhanced
// mode hardware, odd packet lengths).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace platform {

// The packets below are the driver's byte layouts; the host is little-endian
// like the platform that defined them.
static_assert(std::endian::native == std::endian::little);

inline constexpr std::uint16_t kCategorySerial = 0x01;
inline constexpr std::uint16_t kCategoryGeneral = 0x0B;

// Category 1 functions that the drivers implement.
inline constexpr std::uint16_t kSetDeviceControlBlock = 0x53;
inline constexpr std::uint16_t kSetEnhancedMode = 0x54;
inline constexpr std::uint16_t kQueryModemInput = 0x67;
inline constexpr std::uint16_t kQueryRxQueueCount = 0x68;
inline constexpr std::uint16_t kQueryEventWord = 0x72;
inline constexpr std::uint16_t kQueryDeviceControlBlock = 0x73;
inline constexpr std::uint16_t kQueryEnhancedMode = 0x74;
// Category 11 functions; both take a one-byte parameter (0) and data packet.
inline constexpr std::uint16_t kFlushInput = 0x01;
inline constexpr std::uint16_t kFlushOutput = 0x02;

#pragma pack(push, 1)
// Device control block, data of 73h and parameter of 53h. Time-outs count
// hundredths of a second, the driver waiting one unit more than the value.
struct DeviceControlBlock {
  std::uint16_t write_timeout;
  std::uint16_t read_timeout;
  std::uint8_t handshake_flags;
  std::uint8_t flow_flags;
  std::uint8_t timeout_flags;
  std::uint8_t error_char;
  std::uint8_t break_char;
  std::uint8_t xon_char;
  std::uint8_t xoff_char;
};

// Enhanced mode packet, data of 74h and parameter of 54h.
struct EnhancedModePacket {
  std::uint8_t flags;
  std::uint32_t reserved;
};

// Receive queue count, data of 68h.
struct RxQueueCount {
  std::uint16_t waiting;
  std::uint16_t size;
};
#pragma pack(pop)

inline constexpr std::size_t kDeviceControlBlockSize = 11;
static_assert(sizeof(DeviceControlBlock) == kDeviceControlBlockSize);
static_assert(sizeof(EnhancedModePacket) == 5);
static_assert(sizeof(RxQueueCount) == 4);

// Handshake flags (byte 4).
inline constexpr std::uint8_t kDtrControlMask = 0x03;
inline constexpr std::uint8_t kCtsOutputHandshake = 0x08;
// Flow replacement flags (byte 5).
inline constexpr std::uint8_t kAutoTransmitXonXoff = 0x01;
inline constexpr std::uint8_t kAutoReceiveXonXoff = 0x02;
inline constexpr std::uint8_t kRtsControlMask = 0xC0;
inline constexpr std::uint8_t kRtsInputHandshake = 0x80;
// Time-out flags (byte 6).
inline constexpr std::uint8_t kInfiniteWriteTimeout = 0x01;
inline constexpr std::uint8_t kReadTimeoutMask = 0x06;
inline constexpr std::uint8_t kReadTimeoutNormal = 0x02;
inline constexpr std::uint8_t kReadTimeoutWaitForSomething = 0x04;
inline constexpr std::uint8_t kReadTimeoutNoWait = 0x06;
// Enhanced mode flags: in a query, hardware that supports enhanced mode.
inline constexpr std::uint8_t kEnhancedModeSupported = 0x01;
// Modem input signals (data of 67h).
inline constexpr std::uint8_t kSignalCts = 0x10;
inline constexpr std::uint8_t kSignalDsr = 0x20;
inline constexpr std::uint8_t kSignalRing = 0x40;
inline constexpr std::uint8_t kSignalCarrierDetect = 0x80;
// Port event word (data of 72h): a character arrived since the last query.
inline constexpr std::uint16_t kEventCharacterReceived = 0x0001;

// What an open port starts with: one-minute time-outs, DTR and RTS on, no
// handshake or flow control, normal read time-out processing, XON 11h and
// XOFF 13h.
inline constexpr DeviceControlBlock kDefaultDeviceControlBlock{6000, 6000, 0x01, 0x40, 0x02,
                                                               0x00, 0x00, 0x11, 0x13};

// The receive queue size reported by 68h: the Linux terminal layer's input
// buffer.
inline constexpr std::uint16_t kRxQueueSize = 4096;

class SerialDriver {
 public:
  virtual ~SerialDriver() = default;
  // Opens an existing device read-write; fails if it does not exist.
  [[nodiscard]] virtual int Open(const char* name, std::uint32_t& handle) noexcept = 0;
  [[nodiscard]] virtual int Close(std::uint32_t handle) noexcept = 0;
  // Returns when length bytes arrived or the read time-out of the device
  // control block ended the wait; actual may then be smaller, even 0.
  [[nodiscard]] virtual int Read(std::uint32_t handle, void* buffer, std::uint32_t length,
                                 std::uint32_t& actual) noexcept = 0;
  [[nodiscard]] virtual int Write(std::uint32_t handle, const void* buffer, std::uint32_t length,
                                  std::uint32_t& actual) noexcept = 0;
  // Device I/O control. A null packet comes with a null length pointer; the
  // in-out lengths start at the caller's lengths and return what was used.
  [[nodiscard]] virtual int DevIOCtl(std::uint32_t handle, std::uint16_t category,
                                     std::uint16_t function, void* params,
                                     std::uint32_t param_max, std::uint32_t* param_length,
                                     void* data, std::uint32_t data_max,
                                     std::uint32_t* data_length) noexcept = 0;
};

// The driver in force for this process: the Linux one unless a test set one.
[[nodiscard]] SerialDriver& CurrentSerialDriver() noexcept;
// Tests put a fake in place with this; nullptr restores the Linux driver.
void SetSerialDriver(SerialDriver* driver) noexcept;

// The Linux driver over terminal devices (serial ports, USB serial adapters,
// pseudo-terminals). Handles are the file descriptors of the ports that it
// opened in this process; any other number is refused as an invalid handle.
[[nodiscard]] SerialDriver& LinuxSerialDriver() noexcept;

}  // namespace platform
