/*
 * Checks that the bootloader refuses each out-of-order or out-of-bounds step with the expected
 * status and applies nothing. The helpers build requests in the bootloader's wire layout. Some
 * cases first stream a valid descriptor for firmware 7 in 55-byte pieces and end it.
 */
#include "sim/device/virtual_bootloader.h"

#include <gtest/gtest.h>

#include "tarnbus/bootloader.h"

namespace tarn::sim {
namespace {

using tarnbus::BlStatus;

// Begin request: sub-command 1, stream kind (1 descriptor, 2 image), then the length
// little-endian.
std::vector<uint8_t> Begin(uint8_t kind, uint32_t len) {
  return {1,
          kind,
          static_cast<uint8_t>(len),
          static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 24)};
}

// Data request: sub-command 2, the 4-byte little-endian offset, then the bytes.
std::vector<uint8_t> Piece(uint32_t offset, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> d(5 + bytes.size());
  d[0] = 2;
  for (int i = 0; i < 4; i++) d[1 + i] = static_cast<uint8_t>(offset >> (8 * i));
  std::copy(bytes.begin(), bytes.end(), d.begin() + 5);
  return d;
}

// The bootloader's answers to steps out of order or out of bounds.
TEST(VirtualBootloaderTest, RefusesStepsOutOfOrder) {
  const auto fw = MakeFirmware({.firmwareNumber = 7, .imageSize = 100});
  // With no wait offsets configured, every descriptor piece answers "received", and the end step
  // accepts it.
  auto desc = [&](VirtualBootloader& bl) {
    EXPECT_EQ(bl.Handle(Begin(1, static_cast<uint32_t>(fw.descriptor.size()))).status, tarnbus::kBlOk);
    const std::span<const uint8_t> d(fw.descriptor);
    for (size_t at = 0; at < d.size(); at += 55) {
      const auto piece = d.subspan(at, std::min<size_t>(55, d.size() - at));
      EXPECT_EQ(bl.Handle(Piece(static_cast<uint32_t>(at), piece)).status, tarnbus::kBlOkReceived);
    }
    EXPECT_EQ(bl.Handle(std::vector<uint8_t>{3}).status, tarnbus::kBlOk);
  };
  struct Case {
    const char* name;
    bool withDescriptor;
    std::vector<std::vector<uint8_t>> steps;  // the last one's answer is checked
    BlStatus want;
  };
  const std::vector<uint8_t> none;
  const Case cases[] = {
      {"data before any begin", false, {Piece(0, none)}, tarnbus::kBlErrorSequence},
      {"image before a descriptor", false, {Begin(2, 100)}, tarnbus::kBlErrorSelectedDesc},
      {"unknown stream kind", false, {Begin(3, 10)}, tarnbus::kBlErrorSelectedDescType},
      {"empty descriptor", false, {Begin(1, 0)}, tarnbus::kBlErrorLength},
      {"image of another length than described", true, {Begin(2, 99)}, tarnbus::kBlErrorLength},
      {"piece at a wrong offset",
       true,
       {Begin(2, 100), Piece(55, std::span(fw.image).first(10))},
       tarnbus::kBlErrorSequence},
      {"piece past the announced length",
       true,
       {Begin(2, 100), Piece(0, std::vector<uint8_t>(101))},
       tarnbus::kBlErrorSize},
      {"end before the stream is complete",
       true,
       {Begin(2, 100), Piece(0, std::span(fw.image).first(55)), {3}},
       tarnbus::kBlErrorLength},
      {"apply without an image", true, {{4}}, tarnbus::kBlErrorSequence},
      {"unknown sub-command", false, {{9}}, tarnbus::kBlErrorCmd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bootloader per case, matching firmware 7 and print number 42 so the descriptor is
    // accepted. A flash of 4096 bytes holds the 100-byte image.
    VirtualBootloader bl({.firmwareNumber = 7, .printNumber = 42, .flashSize = 4096}, {});
    if (c.withDescriptor) desc(bl);
    BlStatus got;
    for (const auto& s : c.steps) got = bl.Handle(s).status;
    // Statuses are compared through their text, so a failure names both statuses.
    EXPECT_EQ(got.String(), c.want.String());
    EXPECT_FALSE(bl.Applied().has_value());
  }
}

}  // namespace
}  // namespace tarn::sim
