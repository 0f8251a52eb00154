// tarnbus/packet: Tarnbus packets (request and response), their byte layout and CRC-8 checksum, the
// status byte, the command numbers, and the Bus interface through which a transport carries packets.
// Both directions are here: the host packs requests and decodes responses; the device side (the
// simulator) decodes requests and packs responses with the same rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarnbus/errors.h"

namespace tarn::tarnbus {

using Bytes = std::vector<uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

// Command numbers.
inline constexpr uint8_t kCmdDiscover = 1;
inline constexpr uint8_t kCmdAssignAddress = 2;
inline constexpr uint8_t kCmdStatus = 3;
inline constexpr uint8_t kCmdDescription = 4;
inline constexpr uint8_t kCmdCapabilities = 5;
inline constexpr uint8_t kCmdVersion = 6;
inline constexpr uint8_t kCmdReset = 7;
inline constexpr uint8_t kCmdSettings = 8;
inline constexpr uint8_t kCmdReadCurrentData = 9;
inline constexpr uint8_t kCmdReadNewData = 10;
inline constexpr uint8_t kCmdReadLastData = 11;
inline constexpr uint8_t kCmdTrigger = 12;
inline constexpr uint8_t kCmdBootloader = 13;
inline constexpr uint8_t kCmdUserConfig = 17;
inline constexpr uint8_t kCmdCalibConfig = 18;
// Asks the sensor to repeat its answer to the previous request.
inline constexpr uint8_t kCmdLastRsp = 31;

// The name of a command number ("Discover", ...); empty for numbers not in the table.
std::string_view CmdName(uint8_t cmd);

// Largest report a transport carries, and so the largest packet.
inline constexpr size_t kMaxPacketSize = 64;
// Request data that fits one report: 64 less address, command, length and CRC.
inline constexpr size_t kMaxRequestData = 60;

// CRC-8 with polynomial 0x2F, initial value 0xFF, final XOR 0xFF, MSB first, table driven.
inline constexpr uint8_t kCrc8Init = 0xFF;
// Register value after running it over a packet followed by its own (complemented) CRC byte.
inline constexpr uint8_t kCrc8Residue = 0x42;
// One register step: register = table[register XOR byte].
uint8_t Crc8Update(uint8_t reg, uint8_t byte);
// Runs the register from `reg` over the bytes and returns the register (not complemented).
uint8_t Crc8Register(std::span<const uint8_t> bytes, uint8_t reg = kCrc8Init);
// The checksum a sender appends: the complemented register over the bytes. "123456789" gives 0xDF.
uint8_t Crc8(std::span<const uint8_t> bytes);

// Prints bytes as decimal numbers inside brackets: [1 2 3].
std::string BytesText(std::span<const uint8_t> bytes);

// The status code of a response. Only the low four bits are interpreted; bit 4 is kept and printed.
class TarnBusStatus {
 public:
  constexpr TarnBusStatus() = default;
  constexpr TarnBusStatus(uint8_t v) : v_(v) {}  // NOLINT: a status is a byte
  constexpr uint8_t Value() const { return v_; }
  constexpr operator uint8_t() const { return v_; }

  constexpr uint8_t Code() const { return v_ & 0x0F; }
  // Codes 0 and 1 (bits 1 to 3 clear) and 2.
  constexpr bool IsOk() const { return (v_ & 0x0E) == 0 || Code() == 2; }
  constexpr bool NotReady() const { return Code() == 5; }
  // "Ok", "Ok (Por)", "Ok (We)", "Not ready", "Cmd error", "Pkg error", "CRC error", or empty.
  std::string_view String() const;
  // The command, package or CRC error for codes 13, 14, 15; none otherwise.
  std::optional<::tarn::Error> Error() const;

 private:
  uint8_t v_ = 0;
};

inline constexpr TarnBusStatus kStatusOk{0};
inline constexpr TarnBusStatus kStatusOkPor{1};
inline constexpr TarnBusStatus kStatusOkWe{2};
inline constexpr TarnBusStatus kStatusNotReady{5};
inline constexpr TarnBusStatus kStatusCmdError{13};
inline constexpr TarnBusStatus kStatusPkgError{14};
inline constexpr TarnBusStatus kStatusCrcError{15};

// A request, host to sensor.
struct TarnTxPkg {
  uint8_t Addr = 0;
  uint8_t Cmd = 0;
  Bytes Data;
  uint8_t Seq = 0;  // 0..3, filled in by Tarnbus::transfer
  uint8_t crc = 0;  // set by Pack
  TimePoint Ts{};   // when the request was written; set by the transport

  // Addr, command byte (Cmd | Seq << 6 | 0x20 with data), [length, data], CRC. Stores the CRC in crc.
  Bytes Pack();
  std::string String() const;
};

// A request with the given address, command and data (sequence number, CRC and time left unset).
inline TarnTxPkg NewTxPkg(uint8_t addr, uint8_t cmd, Bytes data = {}) {
  TarnTxPkg tx;
  tx.Addr = addr;
  tx.Cmd = cmd;
  tx.Data = std::move(data);
  return tx;
}

// A response, sensor to host.
struct TarnRxPkg {
  uint8_t Addr = 0;
  TarnBusStatus Status;  // low five bits of the second byte
  Bytes Data;
  uint8_t Seq = 0;  // 0..3, echoed by the sensor
  uint8_t crc = 0;  // as received; 0 when the packet carried none
  TimePoint Ts{};   // when the response was received; set by the transport

  bool IsOk() const { return Status.IsOk(); }
  bool NotReady() const { return Status.NotReady(); }
  std::optional<::tarn::Error> Error() const { return Status.Error(); }
  std::string String() const;

  // Device side: encodes this response as a sensor sends it: Addr, status byte (Status & 0x1F |
  // Seq << 6 | 0x20 with data), length byte (always present, 0 without data), data, CRC. Stores the
  // CRC in crc. A host reading a zero-padded 64-byte report finds the CRC right after the data.
  Bytes Pack();
};

// Result of decoding: a packet, an error, or both (a packet whose checksum does not match comes with
// the CRC error).
template <typename Pkg>
struct Decoded {
  std::optional<Pkg> pkg;
  std::optional<Error> err;
};
using RxDecoded = Decoded<TarnRxPkg>;
using TxDecoded = Decoded<TarnTxPkg>;

// Decodes a response from the bytes of one report; bytes after the CRC byte are ignored.
RxDecoded RxPkgFromData(std::span<const uint8_t> b);

// Device side: decodes a request as the sensor sees it (report ID already removed; trailing padding
// ignored). Too short or truncated: the package error and no packet; a wrong CRC: packet + CRC error.
TxDecoded TxPkgFromData(std::span<const uint8_t> b);

// The transport interface. One implementation per kind of transport (HID, simulator, tests).
class Bus {
 public:
  virtual ~Bus() = default;
  // Closes the transport; this ends with the close callback being called.
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  // Remembers the callback, called once when the transport closes (by Close or by an I/O failure).
  virtual void OnClose(std::function<void()> callback) = 0;
  // Makes the transport ready; called once by CreateTarnbus right after OnClose.
  virtual void Open() = 0;
  // The device path, for log lines and as the device's address text.
  virtual std::string Path() = 0;
  // Writes the packed request (setting its Ts and crc, nothing else), waits for the one response,
  // decodes it, stamps its Ts and returns it. Sequence numbers are not checked here.
  virtual Result<TarnRxPkg> Transfer(TarnTxPkg& tx) = 0;
};

}  // namespace tarn::tarnbus
