// tarnbus/scripted_bus: a Bus for tests and fuzzing that answers each request from a script of canned
// replies, records the requests, and closes like a transport (firing the close callback once).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnbus/packet.h"

namespace tarn::tarnbus {

// What the scripted bus answers when its script is used up.
inline constexpr ErrorKind kScriptEnded{"rx timeout"};
inline constexpr ErrorKind kScriptedBusClosed{"hid device closed"};

class ScriptedBus : public Bus {
 public:
  using Responder = std::function<Result<TarnRxPkg>(const TarnTxPkg&)>;

  // Any answer computed from the request.
  void Push(Responder r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  // A reply with the request's sequence number.
  void PushReply(TarnBusStatus status, Bytes data = {}) {
    Push([status, data = std::move(data)](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
      return Reply(tx, status, data);
    });
  }
  // A reply with a fixed sequence number.
  void PushReplyWithSeq(TarnBusStatus status, Bytes data, uint8_t seq) {
    Push([status, data = std::move(data), seq](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
      auto rx = Reply(tx, status, data);
      rx.Seq = seq;
      return rx;
    });
  }
  void PushError(Error err) {
    Push([err = std::move(err)](const TarnTxPkg&) -> Result<TarnRxPkg> { return Fail(err); });
  }
  // Raw report bytes decoded as a transport does (a CRC mismatch passes, other decode errors fail).
  // With echoSeq the reply's sequence number is replaced by the request's.
  void PushRaw(Bytes report, bool echoSeq) {
    Push([report = std::move(report), echoSeq](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
      auto d = RxPkgFromData(report);
      if (!d.pkg) return Fail(Wrap(d.err.value_or(Error(kPackageError)), "rx error: "));
      if (echoSeq) d.pkg->Seq = tx.Seq;
      return std::move(*d.pkg);
    });
  }

  static TarnRxPkg Reply(const TarnTxPkg& tx, TarnBusStatus status, Bytes data) {
    TarnRxPkg rx;
    rx.Addr = tx.Addr;
    rx.Status = status;
    rx.Data = std::move(data);
    rx.Seq = tx.Seq;
    rx.Ts = std::chrono::system_clock::now();
    return rx;
  }

  std::vector<TarnTxPkg> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return script_.size();
  }
  int OpenCalls() const {
    std::lock_guard lock(mu_);
    return openCalls_;
  }

  // Bus.
  void Close() override {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      open_ = false;
      cb = std::move(onClose_);
    }
    if (cb) cb();
  }
  bool IsOpen() override {
    std::lock_guard lock(mu_);
    return open_;
  }
  void OnClose(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onClose_ = std::move(callback);
  }
  void Open() override {
    std::lock_guard lock(mu_);
    ++openCalls_;
  }
  std::string Path() override { return "scripted"; }
  Result<TarnRxPkg> Transfer(TarnTxPkg& tx) override {
    Responder r;
    {
      std::lock_guard lock(mu_);
      if (!open_) return Fail(kScriptedBusClosed);
      tx.Pack();
      tx.Ts = std::chrono::system_clock::now();
      requests_.push_back(tx);
      if (script_.empty()) return Fail(kScriptEnded);
      r = std::move(script_.front());
      script_.pop_front();
    }
    return r(tx);
  }

 private:
  mutable std::mutex mu_;
  std::deque<Responder> script_;
  std::vector<TarnTxPkg> requests_;
  std::function<void()> onClose_;
  bool open_ = true;
  int openCalls_ = 0;
};

// Serves a long answer in segments the way a sensor does: each request names an offset (the two bytes
// after `prefixLen` bytes of prefix); the reply carries the count of bytes left from there, then up to
// `segment` bytes.
inline ScriptedBus::Responder SegmentedAnswer(Bytes answer, size_t prefixLen, size_t segment = 58) {
  return [answer = std::move(answer), prefixLen, segment](const TarnTxPkg& tx) -> Result<TarnRxPkg> {
    size_t offset = 0;
    if (tx.Data.size() >= prefixLen + 2) offset = tx.Data[prefixLen] | (tx.Data[prefixLen + 1] << 8);
    const size_t left = offset < answer.size() ? answer.size() - offset : 0;
    const size_t n = std::min(left, segment);
    Bytes data{static_cast<uint8_t>(left), static_cast<uint8_t>(left >> 8)};
    const auto from = answer.begin() + static_cast<std::ptrdiff_t>(std::min(offset, answer.size()));
    data.insert(data.end(), from, from + static_cast<std::ptrdiff_t>(n));
    return ScriptedBus::Reply(tx, 0, std::move(data));
  };
}

}  // namespace tarn::tarnbus
