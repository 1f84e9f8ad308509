// The Linux serial driver against a pseudo-terminal pair: the driver opens the
// slave side, the test plays the far end on the master side.
#include "platform/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "suite_testing.h"

namespace {

using platform::DeviceControlBlock;

class SerialDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_path_ = ptsname(master_);
    ASSERT_EQ(driver_.Open(slave_path_.c_str(), handle_), 0);
  }
  void TearDown() override {
    if (handle_ != kClosed) {
      EXPECT_EQ(driver_.Close(handle_), 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void SendFromModem(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits (bounded) until the slave has count characters queued.
  void AwaitQueued(int count) {
    for (int i = 0; i < 200; ++i) {
      int waiting = 0;
      ASSERT_EQ(ioctl(static_cast<int>(handle_), FIONREAD, &waiting), 0);
      if (waiting >= count) return;
      usleep(5000);
    }
    FAIL() << "characters never reached the port";
  }
  std::string ReceiveAtModem(std::size_t count) {
    std::string got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buffer[64];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  int Ioctl(std::uint16_t category, std::uint16_t function, void* params, std::uint32_t plen,
            void* data, std::uint32_t dlen, std::uint32_t* dlen_out = nullptr) {
    std::uint32_t pio = plen;
    std::uint32_t dio = dlen;
    const int rc = driver_.DevIOCtl(handle_, category, function, params, plen,
                                    params ? &pio : nullptr, data, dlen, data ? &dio : nullptr);
    if (dlen_out != nullptr) *dlen_out = dio;
    return rc;
  }
  DeviceControlBlock QueryDcb() {
    DeviceControlBlock dcb{};
    std::uint32_t got = 0;
    EXPECT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryDeviceControlBlock, nullptr, 0,
                    &dcb, sizeof dcb, &got),
              0);
    EXPECT_EQ(got, platform::kDeviceControlBlockSize);
    return dcb;
  }
  int SetDcb(DeviceControlBlock dcb) {
    return Ioctl(platform::kCategorySerial, platform::kSetDeviceControlBlock, &dcb, sizeof dcb,
                 nullptr, 0);
  }
  void SetReadTimeout(std::uint16_t hundredths, std::uint8_t mode) {
    DeviceControlBlock dcb = QueryDcb();
    dcb.read_timeout = hundredths;
    dcb.timeout_flags = static_cast<std::uint8_t>((dcb.timeout_flags & ~platform::kReadTimeoutMask) | mode);
    ASSERT_EQ(SetDcb(dcb), 0);
  }

  static constexpr std::uint32_t kClosed = 0xFFFFFFFF;
  platform::SerialDriver& driver_ = platform::LinuxSerialDriver();
  int master_ = -1;
  std::string slave_path_;
  std::uint32_t handle_ = kClosed;
};

TEST(SerialOpen, RefusesWhatIsNotAnExistingTerminal) {
  suite_testing::TestDirs dirs;
  auto& driver = platform::LinuxSerialDriver();
  std::uint32_t handle = 77;
  EXPECT_EQ(driver.Open((dirs.tmp() + "/ttyNone").c_str(), handle), platform::kErrorOpenFailed);
  EXPECT_FALSE(suite_testing::FileExists(dirs.tmp() + "/ttyNone"));
  suite_testing::WriteFile(dirs.tmp() + "/plain", "x");
  EXPECT_EQ(driver.Open((dirs.tmp() + "/plain").c_str(), handle), platform::kErrorOpenFailed);
  EXPECT_EQ(handle, 77u);
  // Descriptors the driver did not open are not ports: standard output stays out of reach.
  std::uint32_t actual = 5;
  EXPECT_EQ(driver.Write(1, "x", 1, actual), platform::kErrorInvalidHandle);
  EXPECT_EQ(actual, 0u);
  EXPECT_EQ(driver.Close(1), platform::kErrorInvalidHandle);
}

TEST_F(SerialDeviceTest, OpensInRawModeWithTheDefaultBlock) {
  termios t{};
  ASSERT_EQ(tcgetattr(static_cast<int>(handle_), &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  const DeviceControlBlock initial = QueryDcb();
  EXPECT_EQ(std::memcmp(&initial, &platform::kDefaultDeviceControlBlock,
                        platform::kDeviceControlBlockSize),
            0);
  // Bytes pass both ways untranslated.
  std::uint32_t actual = 0;
  ASSERT_EQ(driver_.Write(handle_, "a\nb\r\0c", 6, actual), 0);
  EXPECT_EQ(actual, 6u);
  EXPECT_EQ(ReceiveAtModem(6), std::string("a\nb\r\0c", 6));
  SendFromModem(std::string("x\r\n\0y", 5));
  AwaitQueued(5);
  char buffer[8] = {};
  ASSERT_EQ(driver_.Read(handle_, buffer, 5, actual), 0);
  EXPECT_EQ(std::string(buffer, actual), std::string("x\r\n\0y", 5));
}

TEST_F(SerialDeviceTest, BlockSetsFlowControlAndKeepsTheOtherFields) {
  DeviceControlBlock dcb{1234, 56, 0x08 | 0x02, 0x03 | 0x40, 0x05, 0x3F, 0x2A, 0x21, 0x22};
  ASSERT_EQ(SetDcb(dcb), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(static_cast<int>(handle_), &t), 0);
  EXPECT_NE(t.c_iflag & IXON, 0u);
  EXPECT_NE(t.c_iflag & IXOFF, 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cc[VSTART], 0x21);
  EXPECT_EQ(t.c_cc[VSTOP], 0x22);
  const DeviceControlBlock stored = QueryDcb();
  EXPECT_EQ(std::memcmp(&stored, &dcb, sizeof dcb), 0);

  // RTS input handshaking alone also means RTS/CTS; clearing both turns it off.
  dcb = {0, 0, 0x01, 0x80, 0x02, 0, 0, 0x11, 0x13};
  ASSERT_EQ(SetDcb(dcb), 0);
  ASSERT_EQ(tcgetattr(static_cast<int>(handle_), &t), 0);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  dcb.flow_flags = 0x40;
  ASSERT_EQ(SetDcb(dcb), 0);
  ASSERT_EQ(tcgetattr(static_cast<int>(handle_), &t), 0);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

TEST_F(SerialDeviceTest, ReadEndsWithTheDriversTimeout) {
  SetReadTimeout(5, platform::kReadTimeoutNormal);  // 60 ms
  char buffer[8] = {};
  std::uint32_t actual = 99;
  ASSERT_EQ(driver_.Read(handle_, buffer, 5, actual), 0);
  EXPECT_EQ(actual, 0u);
  SendFromModem("abc");
  ASSERT_EQ(driver_.Read(handle_, buffer, 5, actual), 0);
  EXPECT_EQ(std::string(buffer, actual), "abc");

  // No-wait returns at once; wait-for-something returns with the first bytes.
  SetReadTimeout(6000, platform::kReadTimeoutNoWait);
  ASSERT_EQ(driver_.Read(handle_, buffer, 5, actual), 0);
  EXPECT_EQ(actual, 0u);
  SetReadTimeout(6000, platform::kReadTimeoutWaitForSomething);
  SendFromModem("de");
  ASSERT_EQ(driver_.Read(handle_, buffer, 5, actual), 0);
  EXPECT_GE(actual, 1u);
}

TEST_F(SerialDeviceTest, ReadOnAHungUpLineFails) {
  const int other = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  if (ioctl(other, TIOCVHANGUP) != 0) {
    ::close(other);
    GTEST_SKIP() << "no right to hang up a terminal here";
  }
  ::close(other);
  // The read runs in a child, so one that never returns cannot stall the suite.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char buffer[4];
    std::uint32_t actual = 0;
    const int rc = driver_.Read(handle_, buffer, sizeof buffer, actual);
    _exit(rc == platform::kErrorGenFailure && actual == 0 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_EQ(done, child) << "read on a hung-up line never returned";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SerialDeviceTest, QueueCountEventWordAndFlush) {
  platform::RxQueueCount count{9, 9};
  std::uint32_t got = 0;
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryRxQueueCount, nullptr, 0, &count,
                  sizeof count, &got),
            0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(count.waiting, 0);
  EXPECT_EQ(count.size, platform::kRxQueueSize);
  std::uint16_t event = 0xFFFF;
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryEventWord, nullptr, 0, &event, 2, &got), 0);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(event, 0);

  SendFromModem("hello");
  AwaitQueued(5);
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryRxQueueCount, nullptr, 0, &count,
                  sizeof count),
            0);
  EXPECT_EQ(count.waiting, 5);
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryEventWord, nullptr, 0, &event, 2), 0);
  EXPECT_EQ(event, platform::kEventCharacterReceived);

  std::uint8_t zero = 0;
  std::uint8_t out = 7;
  ASSERT_EQ(Ioctl(platform::kCategoryGeneral, platform::kFlushInput, &zero, 1, &out, 1, &got), 0);
  EXPECT_EQ(got, 1u);
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryRxQueueCount, nullptr, 0, &count,
                  sizeof count),
            0);
  EXPECT_EQ(count.waiting, 0);
}

TEST_F(SerialDeviceTest, EnhancedModeModemSignalsAndUnknownFunctions) {
  platform::EnhancedModePacket enhanced{0xFF, 0xFFFFFFFF};
  std::uint32_t got = 0;
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryEnhancedMode, nullptr, 0, &enhanced,
                  sizeof enhanced, &got),
            0);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(enhanced.flags & platform::kEnhancedModeSupported, 0);
  // A set keeps the flags but never claims the hardware.
  enhanced = {0x1B, 0x01020304};
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kSetEnhancedMode, &enhanced,
                  sizeof enhanced, nullptr, 0),
            0);
  ASSERT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryEnhancedMode, nullptr, 0, &enhanced,
                  sizeof enhanced),
            0);
  EXPECT_EQ(enhanced.flags, 0x1A);
  EXPECT_EQ(std::uint32_t{enhanced.reserved}, 0x01020304u);

  // A pseudo-terminal has no modem lines to report.
  std::uint8_t signals = 0;
  EXPECT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryModemInput, nullptr, 0, &signals, 1),
            platform::kErrorInvalidFunction);
  EXPECT_EQ(Ioctl(platform::kCategorySerial, 0x49, nullptr, 0, nullptr, 0),
            platform::kErrorInvalidFunction);
  EXPECT_EQ(Ioctl(2, 0x01, nullptr, 0, nullptr, 0), platform::kErrorInvalidFunction);
  // A packet too small for the function is refused, not overrun.
  DeviceControlBlock dcb{};
  EXPECT_EQ(Ioctl(platform::kCategorySerial, platform::kQueryDeviceControlBlock, nullptr, 0, &dcb,
                  10),
            platform::kErrorInvalidParameter);

  ASSERT_EQ(driver_.Close(handle_), 0);
  EXPECT_EQ(driver_.Close(handle_), platform::kErrorInvalidHandle);
  char c;
  std::uint32_t actual = 0;
  EXPECT_EQ(driver_.Read(handle_, &c, 1, actual), platform::kErrorInvalidHandle);
  handle_ = kClosed;
}

}  // namespace
