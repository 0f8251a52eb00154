// tarnbus: the protocol object of one sensor. It owns the sensor's transport (a Bus), numbers the
// requests, runs the three exchange procedures (single, segmented, wait-until-ready) and offers the
// device commands built on them: discovery, description, capabilities, measurement and status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "tarnbus/capabilities.h"
#include "tarnbus/codec.h"
#include "tarnbus/discovery.h"
#include "tarnbus/measurement.h"
#include "tarnbus/packet.h"

namespace tarn::tarnbus {

// How long transferWaitUntilReady waits before asking a busy sensor again.
inline constexpr std::chrono::milliseconds kNotReadyPollPeriod{200};

class Tarnbus {
 public:
  // The bus address of every sensor.
  static constexpr uint8_t kAddr = 1;

  ~Tarnbus() = default;
  Tarnbus(const Tarnbus&) = delete;
  Tarnbus& operator=(const Tarnbus&) = delete;

  // The transport (owned by this object from creation on).
  const std::shared_ptr<tarnbus::Bus>& Bus() const { return bus_; }
  std::string Path() const { return bus_->Path(); }
  // Closes the transport, which fires Disconnected().
  void Disconnect() const { bus_->Close(); }
  bool IsConnected() const { return bus_->IsOpen(); }
  uint8_t Addr() const { return kAddr; }

  void SetProtoVersion(uint8_t v) { pVers_.store(v, std::memory_order_relaxed); }
  uint8_t ProtoVersion() const { return pVers_.load(std::memory_order_relaxed); }

  // Fires (and stays fired) when the transport closes.
  const Signal& Disconnected() const { return *disconnected_; }

  // The next sequence number: 1, 2, 3, 0, 1, ...
  uint8_t getSeqNb();
  // The transport's close callback.
  void onBusClose() { disconnected_->Fire(); }

  // One exchange with a fresh sequence number; a reply echoing another number is the sequence error.
  // The status is not examined.
  Result<TarnRxPkg> transfer(TarnTxPkg& tx);
  // Reads a long answer in segments from `offset` on (requests carry sequence number 0). A reply with a
  // non-success status ends the read: codes 13-15 as their errors, others with the data read so far.
  Result<Bytes> transferMultiple(uint8_t cmd, std::span<const uint8_t> prefix, uint16_t offset,
                                 std::span<const uint8_t> suffix);
  // One exchange that waits out "Not ready" answers by asking for the last response every 200 ms,
  // until another answer, an exchange error, cancellation or disconnection.
  Result<TarnRxPkg> transferWaitUntilReady(const Context& cancel, TarnTxPkg& tx);

  // Commands.
  Result<tarnbus::Discover> Discover(const std::vector<DiscoverSubCmd>& subCmds = {});
  // Names the sensor from the catalogue in force (tarnsensors::Current()).
  Result<tarnbus::Description> Description();
  Result<tarnbus::Description> Description(const tarnsensors::Models& catalogue);
  Result<tarnbus::CapabilitiesClass> CapabilitiesClass(uint8_t cls);
  // Nothing (and no error) for extension classes other than 1, after the exchange.
  Result<std::optional<tarnbus::CapabilitiesClassExtension>> CapabilitiesClassExtension(uint8_t extClass);
  Status Trigger(const std::vector<TriggerSubCmd>& subCmds = {});
  Result<tarnbus::ReadCurrentData> ReadCurrentData(bool flag);
  // The record and whether more samples wait.
  Result<std::pair<tarnbus::ReadNewData, bool>> ReadNewData(uint8_t channels);
  // The events and, when a later batch failed, the error (the events of earlier batches stay).
  std::pair<std::vector<StatusEvent>, std::optional<Error>> ReadStatusEvents();
  Status Reset(uint32_t value, uint8_t mode);

 private:
  friend std::shared_ptr<Tarnbus> CreateTarnbus(std::shared_ptr<tarnbus::Bus> bus);
  explicit Tarnbus(std::shared_ptr<tarnbus::Bus> bus);

  // One exchange with the usual status check: codes 13, 14, 15 become their errors.
  Result<TarnRxPkg> command(uint8_t cmd, Bytes data);
  Result<bool> statusBatch(uint32_t from, TimePoint now, std::vector<StatusEvent>& events);

  std::shared_ptr<tarnbus::Bus> bus_;
  // Shared with the transport's close callback, which may outlive this object.
  std::shared_ptr<Signal> disconnected_;
  // Commands of one Tarnbus come from one thread at a time, but the object is handed between threads
  // (setup, then the measurement loop), so the counters are atomic.
  std::atomic<uint8_t> seqNb_{0};
  std::atomic<uint8_t> pVers_{0};
};

// Wraps the transport: registers the close callback, then opens the transport. Never fails.
std::shared_ptr<Tarnbus> CreateTarnbus(std::shared_ptr<Bus> bus);

// Waits one period, ending early with the disconnect error when the transport closes or with the
// token's reason when it is cancelled.
Status sleepDisconnect(const Context& cancel, const Tarnbus& tarnbus, std::chrono::nanoseconds period);

}  // namespace tarn::tarnbus
