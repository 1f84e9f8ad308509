// The package over a fake serial driver, for what a pseudo-terminal cannot
// show: the carrier line, enhanced mode hardware, packets of the wrong length
// and device control functions the package does not know.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brellis.h"
#include "platform/errors.h"
#include "platform/serial_device.h"
#include "rexx_call.h"
#include "sorbeck.h"
#include "suite_testing.h"

namespace {

using sorbeck_testing::Call;

// A port whose modem lines, enhanced mode hardware and answers the test sets.
class FakeDriver final : public platform::SerialDriver {
 public:
  struct Control {
    std::uint16_t category;
    std::uint16_t function;
    std::vector<std::uint8_t> params;
  };

  bool carrier = false;
  bool enhanced_hardware = false;
  std::uint32_t enhanced_reserved = 0xA1B2C3D4;
  platform::DeviceControlBlock dcb = platform::kDefaultDeviceControlBlock;
  int fail_function = -1;     // this function returns fail_code
  int fail_code = 0;
  int odd_length_function = -1;  // this function returns one byte less
  std::vector<Control> controls;

  int Open(const char*, std::uint32_t& handle) noexcept override {
    handle = 5;
    return 0;
  }
  int Close(std::uint32_t) noexcept override { return 0; }
  int Read(std::uint32_t, void*, std::uint32_t, std::uint32_t& actual) noexcept override {
    actual = 0;
    return 0;
  }
  int Write(std::uint32_t, const void*, std::uint32_t length,
            std::uint32_t& actual) noexcept override {
    actual = length;
    return 0;
  }
  int DevIOCtl(std::uint32_t handle, std::uint16_t category, std::uint16_t function, void* params,
               std::uint32_t param_max, std::uint32_t* param_length, void* data,
               std::uint32_t data_max, std::uint32_t* data_length) noexcept override {
    EXPECT_EQ(handle, 5u);
    EXPECT_EQ(params == nullptr, param_length == nullptr);
    EXPECT_EQ(data == nullptr, data_length == nullptr);
    const auto* p = static_cast<const std::uint8_t*>(params);
    controls.push_back({category, function, std::vector<std::uint8_t>(p, p + (p ? param_max : 0))});
    if (function == fail_function) return fail_code;
    auto* out = static_cast<std::uint8_t*>(data);
    std::uint32_t produced = 0;
    switch (function) {
      case platform::kQueryModemInput:
        out[0] = carrier ? 0xB0 : 0x30;  // CTS and DSR always, DCD when there is a carrier
        produced = 1;
        break;
      case platform::kQueryEnhancedMode: {
        const platform::EnhancedModePacket packet{
            static_cast<std::uint8_t>(enhanced_hardware ? 0x01 : 0x00), enhanced_reserved};
        std::memcpy(out, &packet, sizeof packet);
        produced = sizeof packet;
        break;
      }
      case platform::kQueryDeviceControlBlock:
        std::memcpy(out, &dcb, sizeof dcb);
        produced = sizeof dcb;
        break;
      case platform::kSetDeviceControlBlock:
        std::memcpy(&dcb, params, sizeof dcb);
        break;
      default:
        produced = data_max;
        break;
    }
    if (function == odd_length_function) --produced;
    if (data_length != nullptr) *data_length = produced;
    return 0;
  }

  bool Called(std::uint16_t function) const {
    for (const Control& c : controls) {
      if (c.function == function) return true;
    }
    return false;
  }
};

class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetSerialDriver(&fake_); }
  void TearDown() override { platform::SetSerialDriver(nullptr); }

  // Runs a function, capturing what it prints; returns the result string or
  // "40" for an invalid call.
  std::string Run(RexxFunctionHandler* function, std::vector<const char*> args) {
    Call call(std::move(args));
    testing::internal::CaptureStdout();
    const APIRET rc = call.Run(function);
    printed_ = testing::internal::GetCapturedStdout();
    EXPECT_EQ(brellis::FuncIndex.load(), 0);
    return rc == sorbeck::kIncorrectCall ? "40" : call.result();
  }

  suite_testing::TestDirs dirs_;
  FakeDriver fake_;
  std::string printed_;
};

TEST_F(FakeDeviceTest, DetectCarrierFollowsTheCarrierLine) {
  fake_.carrier = true;
  EXPECT_EQ(Run(SORBECKDETECTCARRIER, {"5"}), "0");
  fake_.carrier = false;
  EXPECT_EQ(Run(SORBECKDETECTCARRIER, {"5"}), "-2");
  EXPECT_EQ(printed_, "");
  // A failing query is its code, never "carrier absent".
  fake_.fail_function = platform::kQueryModemInput;
  fake_.fail_code = platform::kErrorInvalidHandle;
  EXPECT_EQ(Run(SORBECKDETECTCARRIER, {"5"}), "6");
  EXPECT_EQ(printed_, "\nDosDevIOCtl(0x0001,0x0067) failed with RC=6.");
}

TEST_F(FakeDeviceTest, SetEnhParmOnlyTouchesEnhancedModeHardware) {
  // Without the hardware nothing is set and the flags are not even converted.
  EXPECT_EQ(Run(SORBECKSETENHPARM, {"5", "not binary"}), "0");
  EXPECT_FALSE(fake_.Called(platform::kSetEnhancedMode));

  fake_.enhanced_hardware = true;
  EXPECT_EQ(Run(SORBECKSETENHPARM, {"5", "2"}), "40");
  EXPECT_FALSE(fake_.Called(platform::kSetEnhancedMode));
  EXPECT_EQ(Run(SORBECKSETENHPARM, {"5", "10110"}), "0");
  ASSERT_TRUE(fake_.Called(platform::kSetEnhancedMode));
  const FakeDriver::Control& set = fake_.controls.back();
  ASSERT_EQ(set.params.size(), 5u);
  platform::EnhancedModePacket sent{};
  std::memcpy(&sent, set.params.data(), sizeof sent);
  EXPECT_EQ(sent.flags, 0x16);
  EXPECT_EQ(std::uint32_t{sent.reserved}, fake_.enhanced_reserved);  // sent back as queried
  EXPECT_EQ(Run(SORBECKSETENHPARM, {"5", nullptr}), "40");
}

TEST_F(FakeDeviceTest, PacketOfTheWrongLengthIsAGeneralFailure) {
  fake_.odd_length_function = platform::kQueryDeviceControlBlock;
  // The set never happens when the query came back short.
  EXPECT_EQ(Run(SORBECKSETDCBPARM, {"5", "", "10", "", "", "", "", "", "", ""}), "31");
  EXPECT_EQ(printed_, "\nDosDevIOCtl(0x0001,0x0073) failed with RC=31.");
  EXPECT_FALSE(fake_.Called(platform::kSetDeviceControlBlock));

  fake_.odd_length_function = platform::kQueryModemInput;
  fake_.carrier = true;
  EXPECT_EQ(Run(SORBECKDETECTCARRIER, {"5"}), "31");
  EXPECT_EQ(printed_, "\nDosDevIOCtl(0x0001,0x0067) failed with RC=31.");

  fake_.fail_function = platform::kQueryRxQueueCount;
  fake_.fail_code = 6;
  EXPECT_EQ(Run(SORBECKGETRXCOUNT, {"5", "N", "S"}), "6");
  EXPECT_EQ(printed_, "\nDosDevIOCtl(0x0001,0x0068) failed with RC=6.");
}

TEST_F(FakeDeviceTest, UnknownControlFunctionsNeverReachTheDevice) {
  std::uint8_t data[16] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(sorbeck::DeviceControl(5, platform::kCategorySerial, 0x49, nullptr, 0, data,
                                   sizeof data),
            31);
  EXPECT_EQ(sorbeck::DeviceControl(5, 2, 0x01, nullptr, 0, data, sizeof data), 31);
  EXPECT_EQ(sorbeck::DeviceControl(5, platform::kCategoryGeneral, 0x03, nullptr, 0, data,
                                   sizeof data),
            31);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fake_.controls.empty());

  // A known function passes null packets where its table says none.
  EXPECT_EQ(sorbeck::DeviceControl(5, platform::kCategorySerial, 0x47, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(fake_.controls.size(), 1u);
  EXPECT_TRUE(fake_.controls[0].params.empty());
}

TEST_F(FakeDeviceTest, SetDcbParmChangesOnlyTheGivenFields) {
  const platform::DeviceControlBlock before = fake_.dcb;
  EXPECT_EQ(Run(SORBECKSETDCBPARM, {"5", "", "25", nullptr, "", "", "", "", "", ""}), "0");
  platform::DeviceControlBlock expected = before;
  expected.read_timeout = 25;
  EXPECT_EQ(std::memcmp(&fake_.dcb, &expected, sizeof expected), 0);

  // A field that does not convert stops the call before the device changes.
  fake_.controls.clear();
  EXPECT_EQ(Run(SORBECKSETDCBPARM, {"5", "65536", "", "", "", "", "", "", "", ""}), "40");
  EXPECT_EQ(Run(SORBECKSETDCBPARM, {"5", "", "", "2", "", "", "", "", "", ""}), "40");
  EXPECT_EQ(Run(SORBECKSETDCBPARM, {"5", "", "", "", "", "", "", "", "", "1FF"}), "40");
  EXPECT_FALSE(fake_.Called(platform::kSetDeviceControlBlock));
  EXPECT_EQ(std::memcmp(&fake_.dcb, &expected, sizeof expected), 0);

  // A failing query ends the call before any argument is looked at.
  fake_.fail_function = platform::kQueryDeviceControlBlock;
  fake_.fail_code = 6;
  EXPECT_EQ(Run(SORBECKSETDCBPARM, {"5", "x", "x", "x", "x", "x", "x", "x", "x", "x"}), "6");
}

}  // namespace
