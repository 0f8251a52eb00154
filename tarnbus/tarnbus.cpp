#include "tarnbus/tarnbus.h"

#include "tarnbus/log/log.h"

namespace tarn::tarnbus {

namespace {
// The answer of a segmented read is addressed by a 16-bit offset; it cannot grow past that.
constexpr size_t kMaxSegmentedAnswer = 0xFFFF;
}  // namespace

Tarnbus::Tarnbus(std::shared_ptr<tarnbus::Bus> bus)
    : bus_(std::move(bus)), disconnected_(std::make_shared<Signal>()) {}

std::shared_ptr<Tarnbus> CreateTarnbus(std::shared_ptr<Bus> bus) {
  std::shared_ptr<Tarnbus> tb(new Tarnbus(std::move(bus)));
  // The callback holds the signal, not the Tarnbus: the transport may close after the Tarnbus is gone.
  tb->bus_->OnClose([sig = tb->disconnected_] { sig->Fire(); });
  tb->bus_->Open();
  return tb;
}

uint8_t Tarnbus::getSeqNb() {
  uint8_t cur = seqNb_.load(std::memory_order_relaxed);
  uint8_t next;
  do {
    next = static_cast<uint8_t>((cur + 1) & 3);
  } while (!seqNb_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}

Result<TarnRxPkg> Tarnbus::transfer(TarnTxPkg& tx) {
  tx.Seq = getSeqNb();
  auto rx = bus_->Transfer(tx);
  if (!rx) return rx;
  if (rx->Seq != tx.Seq) return Fail(kSequenceError);
  return rx;
}

Result<TarnRxPkg> Tarnbus::command(uint8_t cmd, Bytes data) {
  TarnTxPkg tx = NewTxPkg(kAddr, cmd, std::move(data));
  TarnRxPkg rx = TRY(transfer(tx));
  if (auto e = rx.Error()) return Fail(*e);
  return rx;
}

Result<Bytes> Tarnbus::transferMultiple(uint8_t cmd, std::span<const uint8_t> prefix, uint16_t offset,
                                        std::span<const uint8_t> suffix) {
  Bytes answer;
  // Iterative rather than recursive: a sensor announcing more data than it sends must not be able to
  // grow the stack; an answer that makes no progress or outgrows the offset field is malformed.
  while (true) {
    TarnTxPkg tx = NewTxPkg(kAddr, cmd);
    tx.Data.assign(prefix.begin(), prefix.end());
    tx.Data.push_back(static_cast<uint8_t>(offset));
    tx.Data.push_back(static_cast<uint8_t>(offset >> 8));
    tx.Data.insert(tx.Data.end(), suffix.begin(), suffix.end());

    TarnRxPkg rx = TRY(bus_->Transfer(tx));
    if (!rx.IsOk()) {
      if (auto e = rx.Error()) return Fail(*e);
      return answer;  // e.g. "Not ready": what was read so far (empty for the first segment)
    }
    if (rx.Data.size() < 2) return Fail(kPackageError);
    const size_t remaining = rx.Data[0] | (rx.Data[1] << 8);
    const size_t carried = rx.Data.size() - 2;
    answer.insert(answer.end(), rx.Data.begin() + 2, rx.Data.end());
    if (remaining <= carried) return answer;
    if (carried == 0 || offset + carried > kMaxSegmentedAnswer) return Fail(kPackageError);
    offset = static_cast<uint16_t>(offset + carried);
  }
}

Result<TarnRxPkg> Tarnbus::transferWaitUntilReady(const Context& cancel, TarnTxPkg& tx) {
  auto rx = transfer(tx);
  while (true) {
    if (!rx) return rx;
    if (rx->NotReady()) {
      TRY(sleepDisconnect(cancel, *this, kNotReadyPollPeriod));
      TarnTxPkg last = NewTxPkg(kAddr, kCmdLastRsp);
      rx = transfer(last);
      continue;
    }
    if (auto e = rx->Error()) return Fail(*e);
    return rx;
  }
}

Status sleepDisconnect(const Context& cancel, const Tarnbus& tarnbus, std::chrono::nanoseconds period) {
  Waiter waiter;
  auto onDisconnect = waiter.Watch(tarnbus.Disconnected());
  auto onCancel = waiter.Watch(cancel.Done());
  const Deadline deadline = SteadyClock::now() + period;
  while (true) {
    if (tarnbus.Disconnected().Fired()) return Fail(kDisconnectedError);
    if (cancel.Done().Fired()) return Fail(cancel.Err().value_or(Error(kCanceled)));
    if (!waiter.WaitUntil(deadline)) return Ok();
  }
}

}  // namespace tarn::tarnbus
