/*
 * Tests packet encoding and decoding against hand-built bytes. It covers the CRC check value and
 * residue, request and response packing, and response decoding of exact and 64-byte padded
 * reports. It also covers the failure cases of both decoders, the status classification and the
 * text forms. Expected frames are written without their checksum and completed by WithCrc, so each
 * case states only the header and data bytes.
 */
#include "tarnbus/packet.h"

#include <gtest/gtest.h>

#include <string_view>

#include "tarnbus/test_bytes.h"

namespace tarn::tarnbus {
namespace {

// Appends the sender's CRC, so expected frames need no hand-computed checksum.
Bytes WithCrc(Bytes b) {
  b.push_back(Crc8(b));
  return b;
}

TEST(Crc8, CheckValueAndResidue) {
  constexpr std::string_view check = "123456789";
  const auto* p = reinterpret_cast<const uint8_t*>(check.data());
  EXPECT_EQ(Crc8({p, check.size()}), 0xDF);

  // Any data followed by its CRC runs the register to the residue.
  for (const Bytes& data :
       {B({}), B({0x00}), B({0x01, 0x41}), B({1, 2, 3, 4, 5, 250, 255}), Bytes(60, 0xAA)}) {
    // Holds for empty data too, where the register runs from the initial value over the CRC byte
    // alone.
    EXPECT_EQ(Crc8Register(WithCrc(data)), kCrc8Residue) << BytesText(data);
  }
}

TEST(TarnTxPkg, Pack) {
  struct Case {
    const char* name;
    TarnTxPkg pkg;
    Bytes wantWithoutCrc;
  };
  // The second bytes trace as follows: 9 | 0xC0 | 0x20 = 0xE9; Seq 4 gives (4 << 6) & 0xC0 = 0,
  // leaving 0x0C; 31 | 0x80 = 0x9F; and 4 | 0x20 = 0x24 with Seq 0.
  const Case cases[] = {
      {"no data", {.Addr = 1, .Cmd = kCmdDiscover, .Data = {}, .Seq = 1}, B({0x01, 0x41})},
      {"seq 3 and data",
       {.Addr = 1, .Cmd = kCmdReadCurrentData, .Data = B({1}), .Seq = 3},
       B({1, 0xE9, 1, 1})},
      {"seq bits beyond 2 dropped", {.Addr = 1, .Cmd = kCmdTrigger, .Data = {}, .Seq = 4}, B({1, 0x0C})},
      {"LastRsp", {.Addr = 1, .Cmd = kCmdLastRsp, .Data = {}, .Seq = 2}, B({1, 0x9F})},
      {"other address", {.Addr = 7, .Cmd = kCmdDescription, .Data = B({0, 0, 0})}, B({7, 0x24, 3, 0, 0, 0})},
  };
  // Copies each case because Pack is non-const and stores the CRC in the package.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes got = c.pkg.Pack();
    EXPECT_EQ(got, WithCrc(c.wantWithoutCrc));
    EXPECT_EQ(c.pkg.crc, got.back());
  }
}

TEST(RxPkgFromData, Decodes) {
  const Bytes okWithData = WithCrc(B({1, 0x60, 2, 0xAB, 0xCD}));  // seq 1, data flag, status 0
  Bytes padded = WithCrc(B({1, 0x80, 0}));                        // seq 2, no data, CRC at offset 3
  // After zero padding to 64 bytes, the input has more than three bytes, so the decoder reads the
  // zero length byte and then the CRC at offset 3.
  padded.resize(64, 0x00);
  Bytes paddedWithData = okWithData;
  // The 0xEE filler after the CRC must not affect the decode.
  paddedWithData.resize(64, 0xEE);

  struct Case {
    const char* name;
    Bytes in;
    uint8_t status, seq;
    Bytes data;
  };
  // 0xC5 splits into status 5 (the low five bits) and Seq 3 (the top two bits); 0x11 keeps bit 4
  // in the status value.
  const Case cases[] = {
      {"data", okWithData, 0, 1, B({0xAB, 0xCD})},
      {"64-byte report, empty data", padded, 0, 2, {}},
      {"64-byte report, trailing bytes ignored", paddedWithData, 0, 1, B({0xAB, 0xCD})},
      {"three bytes: crc at offset 2", WithCrc(B({1, 0xC5})), 5, 3, {}},
      {"status keeps bit 4", WithCrc(B({1, 0x11, 0})), 0x11, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = RxPkgFromData(c.in);
    ASSERT_TRUE(d.pkg.has_value());
    EXPECT_FALSE(d.err.has_value()) << d.err->Message();
    EXPECT_EQ(d.pkg->Addr, 1);
    EXPECT_EQ(d.pkg->Status.Value(), c.status);
    EXPECT_EQ(d.pkg->Seq, c.seq);
    EXPECT_EQ(d.pkg->Data, c.data);
  }
}

TEST(RxPkgFromData, Failures) {
  Bytes badCrc = WithCrc(B({1, 0x20, 1, 9}));
  // Flipping every bit of the CRC leaves a well-formed packet that fails only the checksum.
  badCrc.back() ^= 0xFF;

  struct Case {
    const char* name;
    Bytes in;
    const ErrorKind* want;
    bool packet;
  };
  // Truncated frames give no packet. Frames whose only fault is the checksum, including a missing
  // CRC byte read as 0, come with their packet.
  const Case cases[] = {
      {"empty", {}, &kPackageError, false},
      {"one byte", B({1}), &kPackageError, false},
      {"data flag, two bytes", B({1, 0x20}), &kPackageError, false},
      {"length past the end", B({1, 0x20, 10, 1, 2, 3}), &kPackageError, false},
      {"wrong crc", badCrc, &kCrcError, true},
      {"two bytes: missing crc counts as 0", B({1, 0}), &kCrcError, true},
      {"data without crc byte", B({1, 0x20, 2, 5, 6}), &kCrcError, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = RxPkgFromData(c.in);
    ASSERT_TRUE(d.err.has_value());
    EXPECT_TRUE(Is(*d.err, *c.want)) << d.err->Message();
    EXPECT_EQ(d.pkg.has_value(), c.packet);
  }
  auto d = RxPkgFromData(B({1, 0x20, 2, 5, 6}));
  EXPECT_EQ(d.pkg->Data, B({5, 6}));
  // The absent CRC byte is stored as 0.
  EXPECT_EQ(d.pkg->crc, 0);
  EXPECT_EQ(d.err->Message(), "CRC error");
}

TEST(TarnRxPkg, PackRoundTrip) {
  struct Case {
    TarnRxPkg pkg;
    Bytes want;
  };
  // Status 5 with Seq 2 gives 0x85 and a zero length byte; 0x11 | 0xC0 | 0x20 = 0xF1.
  const Case cases[] = {
      {{.Addr = 1, .Status = 5, .Data = {}, .Seq = 2}, WithCrc(B({1, 0x85, 0}))},
      {{.Addr = 1, .Status = 0x11, .Data = B({7, 8}), .Seq = 3}, WithCrc(B({1, 0xF1, 2, 7, 8}))},
  };
  for (auto c : cases) {
    Bytes got = c.pkg.Pack();
    EXPECT_EQ(got, c.want);
    got.resize(64, 0);  // as a report arrives at the host
    // The padded report must decode to the same status, Seq and data.
    auto d = RxPkgFromData(got);
    ASSERT_TRUE(d.pkg && !d.err);
    EXPECT_EQ(d.pkg->Status.Value(), c.pkg.Status.Value());
    EXPECT_EQ(d.pkg->Seq, c.pkg.Seq);
    EXPECT_EQ(d.pkg->Data, c.pkg.Data);
  }
}

TEST(TxPkgFromData, DeviceSideDecoding) {
  TarnTxPkg tx{.Addr = 1, .Cmd = kCmdCapabilities, .Data = B({2, 2, 0, 0}), .Seq = 3};
  Bytes report = tx.Pack();
  // Zero padding after the CRC, as a device receives a full report.
  report.resize(64, 0);
  auto d = TxPkgFromData(report);
  ASSERT_TRUE(d.pkg && !d.err);
  EXPECT_EQ(d.pkg->Cmd, kCmdCapabilities);
  EXPECT_EQ(d.pkg->Seq, 3);
  EXPECT_EQ(d.pkg->Data, tx.Data);

  TarnTxPkg empty{.Addr = 1, .Cmd = kCmdLastRsp, .Data = {}, .Seq = 1};
  Bytes e = empty.Pack();
  e.resize(64, 0);
  d = TxPkgFromData(e);
  ASSERT_TRUE(d.pkg && !d.err);
  EXPECT_EQ(d.pkg->Cmd, kCmdLastRsp);
  EXPECT_TRUE(d.pkg->Data.empty());

  e[2] ^= 1;  // corrupt the CRC
  d = TxPkgFromData(e);
  ASSERT_TRUE(d.pkg && d.err);
  EXPECT_TRUE(Is(*d.err, kCrcError));

  // Empty and two-byte inputs are under the three-byte minimum. The last input claims 5 data
  // bytes, needing 9 bytes in all, but has only 5.
  for (const Bytes& bad : {B({}), B({1, 1}), B({1, 0x21, 5, 1, 2})}) {
    d = TxPkgFromData(bad);
    EXPECT_FALSE(d.pkg);
    ASSERT_TRUE(d.err);
    EXPECT_TRUE(Is(*d.err, kPackageError));
  }
}

TEST(TarnBusStatus, TextsAndClassification) {
  struct Case {
    uint8_t v;
    std::string_view text;
    bool ok, notReady;
    const ErrorKind* err;
  };
  // 3 is not ok because 3 & 0x0E is 2 and its code is not 2. 0x10 to 0x12 classify like 0 to 2
  // because only the low four bits count.
  const Case cases[] = {
      {0, "Ok", true, false, nullptr},
      {1, "Ok (Por)", true, false, nullptr},
      {2, "Ok (We)", true, false, nullptr},
      {3, "", false, false, nullptr},
      {5, "Not ready", false, true, nullptr},
      {13, "Cmd error", false, false, &kCommandError},
      {14, "Pkg error", false, false, &kPackageError},
      {15, "CRC error", false, false, &kCrcError},
      {0x10, "Ok", true, false, nullptr},
      {0x11, "Ok (Por)", true, false, nullptr},
      {0x12, "Ok (We)", true, false, nullptr},
      {0x1D, "Cmd error", false, false, &kCommandError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    TarnBusStatus s(c.v);
    EXPECT_EQ(s.String(), c.text);
    EXPECT_EQ(s.IsOk(), c.ok);
    EXPECT_EQ(s.NotReady(), c.notReady);
    auto e = s.Error();
    EXPECT_EQ(e.has_value(), c.err != nullptr);
    if (e && c.err) {
      EXPECT_TRUE(Is(*e, *c.err));
    }
  }
  // Error messages come from the error kinds: code 13 reads "command error".
  EXPECT_EQ(TarnBusStatus(13).Error()->Message(), "command error");
}

TEST(Packets, TextForms) {
  TarnTxPkg tx{.Addr = 1, .Cmd = kCmdDiscover, .Data = {}, .Seq = 1};
  // crc prints 0 until Pack stores it.
  EXPECT_EQ(tx.String(), "cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: 0");
  tx.Pack();
  EXPECT_EQ(tx.String(), fmt::format("cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: {}", tx.crc));

  TarnTxPkg other{.Addr = 2, .Cmd = 20, .Data = B({1, 2, 3}), .Seq = 0};
  // Address 2 is printed, and command 20 has no name, so its parentheses are empty.
  EXPECT_EQ(other.String(), "addr: 2, cmd: 20 (), seq: 0, len: 3, data: [1 2 3], crc: 0");

  TarnRxPkg rx{.Addr = 1, .Status = 0x11, .Data = B({9}), .Seq = 2, .crc = 77};
  EXPECT_EQ(rx.String(), "status: 17 (Ok (Por)), seq: 2, len: 1, data: [9], crc: 77");
  rx.Addr = 3;
  rx.Status = 5;
  EXPECT_EQ(rx.String(), "addr: 3, status: 5 (Not ready), seq: 2, len: 1, data: [9], crc: 77");

  EXPECT_EQ(CmdName(kCmdAssignAddress), "Assign Address");
  EXPECT_EQ(CmdName(kCmdCalibConfig), "CalibConfig");
  EXPECT_EQ(CmdName(14), "");
}

}  // namespace
}  // namespace tarn::tarnbus
