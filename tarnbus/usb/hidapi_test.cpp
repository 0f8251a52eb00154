#include "tarnbus/usb/hidapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace tarn::tarnbus::usb {
namespace {

TEST(HidApi, WideToUtf8) {
  struct Case {
    std::wstring in;
    std::string want;
  } cases[] = {
      {L"", ""},
      {L"Kv2-QZA", "Kv2-QZA"},
      {std::wstring{0xE9}, "\xC3\xA9"},             // é
      {std::wstring{0x2082}, "\xE2\x82\x82"},       // subscript two
      {std::wstring{0x1F321}, "\xF0\x9F\x8C\xA1"},  // four bytes
      {std::wstring{0xD800}, "\xEF\xBF\xBD"},       // lone surrogate
      {std::wstring{0x110000}, "\xEF\xBF\xBD"},     // beyond Unicode
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.in.c_str()), c.want);
  EXPECT_EQ(WideToUtf8(nullptr), "");
}

TEST(HidApi, DeviceInfoText) {
  DeviceInfo d{"/dev/hidraw3", 0x1209, 0x7A52, "4711", 0x100, "Norvik", "Kv2", 0xFF00, 1, 0, BusType::kUsb};
  EXPECT_EQ(d.String(), "{/dev/hidraw3 4617 31314 4711 256 Norvik Kv2 65280 1 0 1}");
}

// The system device over one end of a sequenced-packet socket pair, which keeps report boundaries and
// reports a hang-up like an unplugged hidraw node; the test holds the device's end.
class FdDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto dev = HidDeviceFromFd(fds[0]);
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    dev_ = std::move(*dev);
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }
  void Send(std::vector<uint8_t> report) {
    ASSERT_EQ(::write(peer_, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  }

  std::unique_ptr<HidDevice> dev_;
  int peer_ = -1;
};

TEST_F(FdDeviceTest, ReportsTravelWhole) {
  const std::vector<uint8_t> out = {0x00, 1, 2, 3};
  ASSERT_EQ(dev_->Write(out).value(), out.size());
  std::array<uint8_t, 65> got{};
  ASSERT_EQ(::read(peer_, got.data(), got.size()), 4);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), out);

  Send({9, 8});
  Send({7});
  std::array<uint8_t, 64> buf{};
  EXPECT_EQ(dev_->ReadTimeout(buf, kWaitForever).value(), 2u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(dev_->ReadTimeout(buf, kWaitForever).value(), 1u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(dev_->ReadTimeout(buf, std::chrono::milliseconds(0)).value(), 0u) << "nothing waiting";
}

TEST_F(FdDeviceTest, WakeEndsOneReadWithoutLimit) {
  std::array<uint8_t, 64> buf{};
  // Woken before the read: the read ends at once; several wakes end one read.
  dev_->Wake();
  dev_->Wake();
  EXPECT_EQ(dev_->ReadTimeout(buf, kWaitForever).value(), 0u);
  // Woken during the read, from another thread.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dev_->Wake();
  });
  EXPECT_EQ(dev_->ReadTimeout(buf, kWaitForever).value(), 0u);
  waker.join();
  // A report that is waiting comes before a wake; the wake then ends the next read.
  Send({5});
  dev_->Wake();
  EXPECT_EQ(dev_->ReadTimeout(buf, kWaitForever).value(), 1u);
  EXPECT_EQ(dev_->ReadTimeout(buf, kWaitForever).value(), 0u);
}

TEST_F(FdDeviceTest, HangUpAndCloseAreErrors) {
  std::array<uint8_t, 64> buf{};
  ::close(peer_);
  peer_ = -1;
  auto gone = dev_->ReadTimeout(buf, kWaitForever);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "read: unexpected poll error (device disconnected)");
  dev_->Close();
  dev_->Close();
  EXPECT_EQ(dev_->ReadTimeout(buf, kWaitForever).error().Message(), "hid device closed");
  EXPECT_EQ(dev_->Write(std::vector<uint8_t>{0}).error().Message(), "hid device closed");
}

}  // namespace
}  // namespace tarn::tarnbus::usb
