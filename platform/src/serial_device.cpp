// Linux serial ports behind the serial driver interface. A port is a terminal
// device in raw mode, opened without becoming the controlling terminal and
// without blocking; reads and writes wait with poll() for as long as the
// device control block's time-outs say. Fields of the block that Linux has no
// control for are kept per port and handed back unchanged.
#include "platform/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/errors.h"

namespace platform {

namespace {

// What the driver keeps of a port beyond the descriptor.
struct PortState {
  DeviceControlBlock dcb = kDefaultDeviceControlBlock;
  std::uint8_t enhanced_flags = 0;
  std::uint32_t enhanced_reserved = 0;
};

// Applies the handshake and flow fields that termios can carry.
void ApplyFlowControl(termios& t, const DeviceControlBlock& dcb) {
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (dcb.flow_flags & kAutoTransmitXonXoff) t.c_iflag |= IXON;
  if (dcb.flow_flags & kAutoReceiveXonXoff) t.c_iflag |= IXOFF;
  const bool rts_cts = (dcb.handshake_flags & kCtsOutputHandshake) != 0 ||
                       (dcb.flow_flags & kRtsControlMask) == kRtsInputHandshake;
  if (rts_cts) {
    t.c_cflag |= CRTSCTS;
  } else {
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  t.c_cc[VSTART] = static_cast<cc_t>(dcb.xon_char);
  t.c_cc[VSTOP] = static_cast<cc_t>(dcb.xoff_char);
}

// Waits in hundredths of a second as the driver counts them: one unit more
// than the value.
int TimeoutMilliseconds(std::uint16_t value) { return (static_cast<int>(value) + 1) * 10; }

class LinuxDriver final : public SerialDriver {
 public:
  int Open(const char* name, std::uint32_t& handle) noexcept override;
  int Close(std::uint32_t handle) noexcept override;
  int Read(std::uint32_t handle, void* buffer, std::uint32_t length,
           std::uint32_t& actual) noexcept override;
  int Write(std::uint32_t handle, const void* buffer, std::uint32_t length,
            std::uint32_t& actual) noexcept override;
  int DevIOCtl(std::uint32_t handle, std::uint16_t category, std::uint16_t function, void* params,
               std::uint32_t param_max, std::uint32_t* param_length, void* data,
               std::uint32_t data_max, std::uint32_t* data_length) noexcept override;

 private:
  // Copies the state of an open port; false for a handle this driver did not
  // open (or has closed).
  bool Lookup(std::uint32_t handle, PortState& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = ports_.find(handle);
    if (it == ports_.end()) return false;
    state = it->second;
    return true;
  }
  void Store(std::uint32_t handle, const PortState& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = ports_.find(handle);
    if (it != ports_.end()) it->second = state;
  }
  int SerialControl(int fd, PortState& state, std::uint16_t function, void* params,
                    std::uint32_t param_max, std::uint32_t* param_length, void* data,
                    std::uint32_t data_max, std::uint32_t* data_length);

  std::mutex mutex_;
  std::map<std::uint32_t, PortState> ports_;
};

int LinuxDriver::Open(const char* name, std::uint32_t& handle) noexcept {
  if (name == nullptr || name[0] == '\0') return kErrorOpenFailed;
  // No O_CREAT: only an existing device opens. No O_CLOEXEC: the handle is
  // inherited by programs the script starts.
  const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? kErrorOpenFailed : ErrorFromErrno(errno);
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    ::close(fd);
    return kErrorOpenFailed;  // not a terminal device
  }
  PortState state;
  cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ApplyFlowControl(t, state.dcb);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    const int code = ErrorFromErrno(errno);
    ::close(fd);
    return code;
  }
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    ports_[static_cast<std::uint32_t>(fd)] = state;
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return kErrorNotEnoughMemory;
  }
  handle = static_cast<std::uint32_t>(fd);
  return kNoError;
}

int LinuxDriver::Close(std::uint32_t handle) noexcept {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = ports_.find(handle);
    if (it == ports_.end()) return kErrorInvalidHandle;
    ports_.erase(it);
  }
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) return ErrorFromErrno(errno);
  return kNoError;
}

int LinuxDriver::Read(std::uint32_t handle, void* buffer, std::uint32_t length,
                      std::uint32_t& actual) noexcept {
  actual = 0;
  PortState state;
  if (!Lookup(handle, state)) return kErrorInvalidHandle;
  const int fd = static_cast<int>(handle);
  const std::uint8_t mode = state.dcb.timeout_flags & kReadTimeoutMask;
  const int wait_ms = TimeoutMilliseconds(state.dcb.read_timeout);
  auto* bytes = static_cast<unsigned char*>(buffer);
  bool hung_up = false;
  while (actual < length) {
    const ssize_t n = ::read(fd, bytes + actual, length - actual);
    if (n > 0) {
      actual += static_cast<std::uint32_t>(n);
      if (mode == kReadTimeoutWaitForSomething) break;
      continue;  // take what else is waiting before waiting again
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return ErrorFromErrno(errno);
    // A hung-up line (a USB adapter pulled out) reads as empty while poll
    // keeps reporting it ready; it is a failed device, not a wait.
    if (hung_up) return ErrorFromErrno(EIO);
    if (mode == kReadTimeoutNoWait) break;
    // The time-out runs afresh after every character received.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) return ErrorFromErrno(errno);
    hung_up = ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return kNoError;
}

int LinuxDriver::Write(std::uint32_t handle, const void* buffer, std::uint32_t length,
                       std::uint32_t& actual) noexcept {
  actual = 0;
  PortState state;
  if (!Lookup(handle, state)) return kErrorInvalidHandle;
  const int fd = static_cast<int>(handle);
  const bool infinite = (state.dcb.timeout_flags & kInfiniteWriteTimeout) != 0;
  const int wait_ms = infinite ? -1 : TimeoutMilliseconds(state.dcb.write_timeout);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (actual < length) {
    const ssize_t n = ::write(fd, bytes + actual, length - actual);
    if (n > 0) {
      actual += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return ErrorFromErrno(errno);
    // A write time-out ends the call; the count tells what was not sent.
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) return ErrorFromErrno(errno);
  }
  return kNoError;
}

int LinuxDriver::DevIOCtl(std::uint32_t handle, std::uint16_t category, std::uint16_t function,
                          void* params, std::uint32_t param_max, std::uint32_t* param_length,
                          void* data, std::uint32_t data_max,
                          std::uint32_t* data_length) noexcept {
  PortState state;
  if (!Lookup(handle, state)) return kErrorInvalidHandle;
  const int fd = static_cast<int>(handle);
  if (category == kCategorySerial) {
    const int code = SerialControl(fd, state, function, params, param_max, param_length, data,
                                   data_max, data_length);
    if (code == kNoError) Store(handle, state);
    return code;
  }
  if (category == kCategoryGeneral && (function == kFlushInput || function == kFlushOutput)) {
    if (tcflush(fd, function == kFlushInput ? TCIFLUSH : TCOFLUSH) != 0) {
      return ErrorFromErrno(errno);
    }
    if (data != nullptr && data_max >= 1 && data_length != nullptr) {
      static_cast<std::uint8_t*>(data)[0] = 0;
      *data_length = 1;
    }
    return kNoError;
  }
  return kErrorInvalidFunction;
}

int LinuxDriver::SerialControl(int fd, PortState& state, std::uint16_t function, void* params,
                               std::uint32_t param_max, std::uint32_t* param_length, void* data,
                               std::uint32_t data_max, std::uint32_t* data_length) {
  // Checks that a packet is there and large enough.
  const auto fits = [](const void* packet, std::uint32_t max, const std::uint32_t* length,
                       std::size_t need) {
    return packet != nullptr && length != nullptr && max >= need;
  };
  switch (function) {
    case kSetDeviceControlBlock: {
      if (!fits(params, param_max, param_length, sizeof(DeviceControlBlock))) {
        return kErrorInvalidParameter;
      }
      DeviceControlBlock dcb;
      std::memcpy(&dcb, params, sizeof dcb);
      termios t{};
      if (tcgetattr(fd, &t) != 0) return ErrorFromErrno(errno);
      ApplyFlowControl(t, dcb);
      if (tcsetattr(fd, TCSANOW, &t) != 0) return ErrorFromErrno(errno);
      state.dcb = dcb;
      *param_length = sizeof dcb;
      return kNoError;
    }
    case kQueryDeviceControlBlock:
      if (!fits(data, data_max, data_length, sizeof(DeviceControlBlock))) {
        return kErrorInvalidParameter;
      }
      std::memcpy(data, &state.dcb, sizeof state.dcb);
      *data_length = sizeof state.dcb;
      return kNoError;
    case kSetEnhancedMode: {
      if (!fits(params, param_max, param_length, sizeof(EnhancedModePacket))) {
        return kErrorInvalidParameter;
      }
      EnhancedModePacket packet;
      std::memcpy(&packet, params, sizeof packet);
      // The support bit is the hardware's answer, never a setting.
      state.enhanced_flags = packet.flags & static_cast<std::uint8_t>(~kEnhancedModeSupported);
      state.enhanced_reserved = packet.reserved;
      *param_length = sizeof packet;
      return kNoError;
    }
    case kQueryEnhancedMode: {
      if (!fits(data, data_max, data_length, sizeof(EnhancedModePacket))) {
        return kErrorInvalidParameter;
      }
      // Linux serial drivers manage their FIFOs themselves: no enhanced mode.
      const EnhancedModePacket packet{state.enhanced_flags, state.enhanced_reserved};
      std::memcpy(data, &packet, sizeof packet);
      *data_length = sizeof packet;
      return kNoError;
    }
    case kQueryModemInput: {
      if (!fits(data, data_max, data_length, 1)) return kErrorInvalidParameter;
      int lines = 0;
      if (ioctl(fd, TIOCMGET, &lines) != 0) return ErrorFromErrno(errno);
      std::uint8_t signals = 0;
      if (lines & TIOCM_CTS) signals |= kSignalCts;
      if (lines & TIOCM_DSR) signals |= kSignalDsr;
      if (lines & TIOCM_RNG) signals |= kSignalRing;
      if (lines & TIOCM_CAR) signals |= kSignalCarrierDetect;
      static_cast<std::uint8_t*>(data)[0] = signals;
      *data_length = 1;
      return kNoError;
    }
    case kQueryRxQueueCount:
    case kQueryEventWord: {
      const std::size_t need =
          function == kQueryRxQueueCount ? sizeof(RxQueueCount) : sizeof(std::uint16_t);
      if (!fits(data, data_max, data_length, need)) return kErrorInvalidParameter;
      int waiting = 0;
      if (ioctl(fd, FIONREAD, &waiting) != 0) return ErrorFromErrno(errno);
      if (function == kQueryRxQueueCount) {
        const RxQueueCount count{static_cast<std::uint16_t>(waiting > 0xFFFF ? 0xFFFF : waiting),
                                 kRxQueueSize};
        std::memcpy(data, &count, sizeof count);
      } else {
        // Characters waiting in the queue stand for the event "received".
        const std::uint16_t word = waiting > 0 ? kEventCharacterReceived : 0;
        std::memcpy(data, &word, sizeof word);
      }
      *data_length = static_cast<std::uint32_t>(need);
      return kNoError;
    }
    default:
      return kErrorInvalidFunction;
  }
}

std::atomic<SerialDriver*> g_driver{nullptr};

}  // namespace

SerialDriver& LinuxSerialDriver() noexcept {
  static LinuxDriver driver;
  return driver;
}

SerialDriver& CurrentSerialDriver() noexcept {
  SerialDriver* driver = g_driver.load(std::memory_order_acquire);
  return driver != nullptr ? *driver : LinuxSerialDriver();
}

void SetSerialDriver(SerialDriver* driver) noexcept {
  g_driver.store(driver, std::memory_order_release);
}

}  // namespace platform
