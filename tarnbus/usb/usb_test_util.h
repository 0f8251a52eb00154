// Test doubles shared by the transport and listener tests: a scripted HID peripheral and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "sim/hidbus/virtual_bus.h"
#include "tarnbus/log/log.h"
#include "tarnbus/packet.h"

namespace tarn::tarnbus::usb::testing {

// Answers each request with a response echoing the request's data and sequence number, after `delay`.
// Knobs change the next answer: none, late, one byte, bad CRC, another sequence number.
class EchoPeripheral : public sim::HidPeripheral {
 public:
  enum class Mode { kEcho, kNoAnswer, kOneByte, kBadCrc, kWrongSeq };

  EchoPeripheral(std::string serial, std::string product)
      : serial_(std::move(serial)), product_(std::move(product)) {}

  std::optional<sim::HidReply> HandleOutputReport(std::span<const uint8_t> report) override {
    std::lock_guard lock(mu_);
    reports_.emplace_back(report.begin(), report.end());
    // Skips the leading report ID byte, so the request is parsed from the packet bytes alone.
    auto req = TxPkgFromData(report.subspan(1));
    // A report that does not parse is still recorded, but gets no answer and leaves the knobs for
    // the next request.
    if (!req.pkg) return std::nullopt;
    // The mode and delay are read and reset to a plain echo after 1 ms under the same lock, so
    // each Next call shapes only the next answer.
    const Mode mode = mode_;
    const auto delay = delay_;
    mode_ = Mode::kEcho;
    delay_ = std::chrono::milliseconds(1);
    TarnRxPkg rx;
    rx.Addr = req.pkg->Addr;
    rx.Status = kStatusOk;
    rx.Data = req.pkg->Data;
    rx.Seq = req.pkg->Seq;
    switch (mode) {
      case Mode::kNoAnswer:
        return std::nullopt;
      case Mode::kOneByte:
        // Only the address byte goes back, unpadded, so the answer is too short to parse.
        return sim::HidReply{{rx.Addr}, delay};
      case Mode::kWrongSeq:
        // The sequence number is moved on by one within 0..3, e.g. 3 becomes 0, the same wrap the
        // tests use for their requests.
        rx.Seq = static_cast<uint8_t>((rx.Seq + 1) & 3);
        break;
      default:
        break;
    }
    Bytes b = rx.Pack();
    // The last byte of the packed answer is altered after packing, so it no longer matches what
    // Pack produced, while the data and sequence number stay intact.
    if (mode == Mode::kBadCrc) b.back() ^= 0x55;
    // Padded with zeros to a whole 64-byte input report.
    b.resize(64, 0);
    return sim::HidReply{b, delay};
  }
  std::string SerialString() const override { return serial_; }
  std::string ProductString() const override { return product_; }

  void Next(Mode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(1)) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    delay_ = delay;
  }
  std::vector<Bytes> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  const std::string serial_, product_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kEcho;
  std::chrono::milliseconds delay_{1};
  std::vector<Bytes> reports_;
};

// Collects the Tarnbus logger's lines while alive.
class LogCapture : public tarn::log::Sink {
 public:
  // Every level is recorded alike, so Has cannot tell a warning from an info line.
  void Write(tarn::log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares whole lines for equality, not substrings, on a copy taken under the lock.
  bool Has(std::string_view line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<LogCapture>()) { tarnbus::log::SetLogger(sink_); }
  // Sets the logger to null rather than back to what it was before, so two captures alive at once
  // do not stack.
  ~ScopedLogCapture() { tarnbus::log::SetLogger(nullptr); }
  LogCapture& operator*() { return *sink_; }
  LogCapture* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<LogCapture> sink_;
};

}  // namespace tarn::tarnbus::usb::testing
