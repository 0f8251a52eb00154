/*
 * Encodes and decodes the bytes of Tarnbus requests and responses, checks them with a table-driven
 * CRC-8, and gives their text forms for logs. Both Pack methods share one frame builder, which
 * differs only in whether a length byte appears without data. The two decoders reverse that
 * builder and run the CRC register over the received bytes, CRC included, comparing the result
 * with kCrc8Residue. Request texts hide configuration passwords.
 */
#include "tarnbus/packet.h"

#include <array>

#include <fmt/format.h>

namespace tarn::tarnbus {

namespace {

constexpr uint8_t kCrc8Poly = 0x2F;

// Each entry is the register after one byte has shifted through eight MSB-first steps, with the
// polynomial XORed in whenever the top bit leaves. The table is computed at compile time.
constexpr std::array<uint8_t, 256> MakeCrc8Table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t reg = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x80) ? static_cast<uint8_t>((reg << 1) ^ kCrc8Poly) : static_cast<uint8_t>(reg << 1);
    }
    table[i] = reg;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();

constexpr uint8_t kDataFlag = 0x20;

}  // namespace

uint8_t Crc8Update(uint8_t reg, uint8_t byte) { return kCrc8Table[reg ^ byte]; }

uint8_t Crc8Register(std::span<const uint8_t> bytes, uint8_t reg) {
  for (uint8_t b : bytes) reg = kCrc8Table[reg ^ b];
  return reg;
}

// Because the register is complemented, a receiver running it over the data plus this byte ends at
// kCrc8Residue rather than zero.
uint8_t Crc8(std::span<const uint8_t> bytes) { return static_cast<uint8_t>(~Crc8Register(bytes)); }

std::string_view CmdName(uint8_t cmd) {
  switch (cmd) {
    case kCmdDiscover:
      return "Discover";
    case kCmdAssignAddress:
      return "Assign Address";
    case kCmdStatus:
      return "Status";
    case kCmdDescription:
      return "Description";
    case kCmdCapabilities:
      return "Capabilities";
    case kCmdVersion:
      return "Version";
    case kCmdReset:
      return "Reset";
    case kCmdSettings:
      return "Settings";
    case kCmdReadCurrentData:
      return "ReadCurrentData";
    case kCmdReadNewData:
      return "ReadNewData";
    case kCmdReadLastData:
      return "ReadLastData";
    case kCmdTrigger:
      return "Trigger";
    case kCmdBootloader:
      return "Bootloader";
    case kCmdUserConfig:
      return "UserConfig";
    case kCmdCalibConfig:
      return "CalibConfig";
    case kCmdLastRsp:
      return "LastRsp";
    default:
      return "";
  }
}

std::string BytesText(std::span<const uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, " ")); }

// Switches on the low four bits, so bit 4 never changes the text: 0x11 reads "Ok (Por)".
std::string_view TarnBusStatus::String() const {
  switch (Code()) {
    case 0:
      return "Ok";
    case 1:
      return "Ok (Por)";
    case 2:
      return "Ok (We)";
    case 5:
      return "Not ready";
    case 13:
      return "Cmd error";
    case 14:
      return "Pkg error";
    case 15:
      return "CRC error";
    default:
      return "";
  }
}

std::optional<tarn::Error> TarnBusStatus::Error() const {
  switch (Code()) {
    case 13:
      return tarn::Error(kCommandError);
    case 14:
      return tarn::Error(kPackageError);
    case 15:
      return tarn::Error(kCrcError);
    default:
      return std::nullopt;
  }
}

namespace {

// Shared by both directions: address, command/status byte, optional length and data, CRC.
Bytes PackFrame(uint8_t addr, uint8_t second, const Bytes& data, bool alwaysLength, uint8_t& crcOut) {
  Bytes out;
  out.reserve(4 + data.size());
  out.push_back(addr);
  // The data flag comes from the data itself, so callers never set it. Cmd 9 with Seq 3 and one
  // data byte gives 9 | 0xC0 | 0x20 = 0xE9.
  if (!data.empty()) second |= kDataFlag;
  out.push_back(second);
  if (!data.empty() || alwaysLength) {
    // Only the low eight bits of the size fit in the length byte.
    out.push_back(static_cast<uint8_t>(data.size() & 0xFF));
    out.insert(out.end(), data.begin(), data.end());
  }
  // The CRC covers every byte before it, the address included.
  crcOut = Crc8(out);
  out.push_back(crcOut);
  return out;
}

}  // namespace

Bytes TarnTxPkg::Pack() {
  // Seq is cut to two bits, so Seq 4 shifts entirely out of the mask and is sent as 0.
  const auto second = static_cast<uint8_t>(Cmd | ((Seq << 6) & 0xC0));
  return PackFrame(Addr, second, Data, false, crc);
}

Bytes TarnRxPkg::Pack() {
  // The status keeps five bits; bit 5 of this byte is then the data flag.
  const auto second = static_cast<uint8_t>((Status.Value() & 0x1F) | ((Seq << 6) & 0xC0));
  return PackFrame(Addr, second, Data, true, crc);
}

namespace {
// The data of a request as printed. Configuration requests that carry a password (write start, write
// end, read start) show "***" in its place, so that a packet trace never reveals it.
std::string requestDataText(uint8_t cmd, const Bytes& data) {
  if ((cmd == kCmdUserConfig || cmd == kCmdCalibConfig) && !data.empty()) {
    size_t head = data.size();
    // UserConfig data {1,a,b,c,d,p,q} prints "[1 a b c d ***]". Other sub-commands keep head at
    // the full size and print every byte.
    if (data[0] == 1) head = 5;                  // write start: sub-command, identifier, size
    if (data[0] == 3 || data[0] == 4) head = 1;  // write end, read start: sub-command
    if (data.size() > head) {
      std::string text = BytesText(std::span<const uint8_t>(data).first(head));
      // Inserted before the closing bracket.
      text.insert(text.size() - 1, " ***");
      return text;
    }
  }
  return BytesText(data);
}
}  // namespace

std::string TarnTxPkg::String() const {
  const std::string data = requestDataText(Cmd, Data);
  // Address 1 is left out of the text; any other address is printed first.
  if (Addr == 1) {
    return fmt::format("cmd: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Cmd, CmdName(Cmd), Seq,
                       Data.size(), data, crc);
  }
  return fmt::format("addr: {}, cmd: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Addr, Cmd, CmdName(Cmd),
                     Seq, Data.size(), data, crc);
}

std::string TarnRxPkg::String() const {
  if (Addr == 1) {
    return fmt::format("status: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Status.Value(),
                       Status.String(), Seq, Data.size(), BytesText(Data), crc);
  }
  return fmt::format("addr: {}, status: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Addr, Status.Value(),
                     Status.String(), Seq, Data.size(), BytesText(Data), crc);
}

RxDecoded RxPkgFromData(std::span<const uint8_t> b) {
  const size_t L = b.size();
  if (L < 2) return {std::nullopt, Error(kPackageError)};

  TarnRxPkg pkg;
  pkg.Addr = b[0];
  pkg.Status = TarnBusStatus(b[1] & 0x1F);
  pkg.Seq = static_cast<uint8_t>(b[1] >> 6);
  uint8_t reg = Crc8Register(b.first(2));

  uint8_t crcByte = 0;
  // A length byte is read when the data flag is set or more than three bytes arrived, as in a
  // padded 64-byte report. Exactly three bytes without the flag are address, status and CRC.
  if ((b[1] & kDataFlag) != 0 || L > 3) {
    if (L < 3) return {std::nullopt, Error(kPackageError)};
    const size_t n = b[2];
    reg = Crc8Update(reg, b[2]);
    // Length 10 in a 6-byte input needs 13 bytes, so it fails as a package error.
    if (L < n + 3) return {std::nullopt, Error(kPackageError)};
    const auto data = b.subspan(3, n);
    pkg.Data.assign(data.begin(), data.end());
    reg = Crc8Register(data, reg);
    // A missing CRC byte is taken as 0 and checked like any other.
    crcByte = L >= n + 4 ? b[3 + n] : 0;
  } else {
    crcByte = L == 3 ? b[2] : 0;
  }
  pkg.crc = crcByte;
  reg = Crc8Update(reg, crcByte);
  // Running the register over the received CRC byte reaches kCrc8Residue only when that byte
  // matches the data.
  if (reg == kCrc8Residue) return {std::move(pkg), std::nullopt};
  return {std::move(pkg), Error(kCrcError)};
}

TxDecoded TxPkgFromData(std::span<const uint8_t> b) {
  const size_t L = b.size();
  // A request has at least an address, a command and a CRC. Without the data flag there is no
  // length byte, and the CRC sits at offset 2.
  if (L < 3) return {std::nullopt, Error(kPackageError)};

  TarnTxPkg pkg;
  pkg.Addr = b[0];
  pkg.Cmd = b[1] & 0x1F;
  pkg.Seq = static_cast<uint8_t>(b[1] >> 6);
  size_t crcAt = 2;
  if ((b[1] & kDataFlag) != 0) {
    const size_t n = b[2];
    // Length 5 needs 9 bytes; anything after the CRC is padding and is ignored.
    if (L < n + 4) return {std::nullopt, Error(kPackageError)};
    const auto data = b.subspan(3, n);
    pkg.Data.assign(data.begin(), data.end());
    crcAt = 3 + n;
  }
  pkg.crc = b[crcAt];
  if (Crc8Register(b.first(crcAt + 1)) == kCrc8Residue) return {std::move(pkg), std::nullopt};
  return {std::move(pkg), Error(kCrcError)};
}

}  // namespace tarn::tarnbus
