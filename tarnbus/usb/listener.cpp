/*
 * Watches for sensors by polling. After Start, a poll thread enumerates the configured
 * vendor/product pairs every kPollPeriod and filters the records by the product regex, the path
 * and serial sets and an optional filter function. It opens each new match as a TarnbusUsb
 * transport and runs the caller's handler for it on a thread of its own. Settings under cfgMu_ are
 * copied at the start of each cycle, while devMu_ guards open devices and handler threads. A
 * finished handler removes its device and queues its thread id for the poll loop to join. Devices
 * seen in one cycle and neither seen nor open in the next go to the unplug callback.
 */
#include "tarnbus/usb/listener.h"

#include <pthread.h>

#include "tarnbus/log/log.h"
#include "tarnbus/usb/constants.h"

namespace tarn::tarnbus::usb {

namespace tlog = tarn::tarnbus::log;

ListenerOption ListenerWithVidPid(uint16_t vid, uint16_t pid) {
  // Options are closures applied in list order by CreateListenerWithOpts.
  return [vid, pid](Listener& l) { l.AddVidPid(vid, pid); };
}

ListenerOption ListenerWithDefaultProducts() {
  return [](Listener& l) {
    // Add* already skip entries of the same kind and text.
    l.AddProduct(std::string(kDefaultProduct));
    l.AddProductRegex(std::string(kDefaultProductRegex));
  };
}

std::unique_ptr<Listener> CreateListenerWithOpts(std::shared_ptr<HidApi> hid,
                                                 const std::vector<ListenerOption>& options) {
  auto l = std::make_unique<Listener>(std::move(hid));
  for (const auto& opt : options) opt(*l);
  return l;
}

std::unique_ptr<Listener> CreateListener(std::shared_ptr<HidApi> hid, bool ownPairOnly) {
  auto l = CreateListenerWithOpts(
      std::move(hid), {ListenerWithVidPid(kTarnVendorId, kTarnProductId), ListenerWithDefaultProducts()});
  // This is added after the options, so the second pair is enumerated after the sensors' own pair.
  if (!ownPairOnly) l->AddVidPid(kTarnSecondVendorId, kTarnSecondProductId);
  return l;
}

Listener::Listener(std::shared_ptr<HidApi> hid) : hid_(std::move(hid)) {
  std::lock_guard lock(cfgMu_);
  // With no filters the pattern is empty, which compiles and partially matches every product.
  updateProductRegex();
}

Listener::~Listener() {
  // Polling stops first, so no cycle opens new devices during teardown.
  Stop();
  std::vector<std::shared_ptr<TarnbusUsb>> open;
  {
    std::lock_guard lock(devMu_);
    // Transports are copied out so Close runs without devMu_, which each handler thread takes in
    // remove and when it ends.
    for (auto& [key, t] : devices_) open.push_back(t);
  }
  // Closing makes the handlers' exchanges fail, so they return.
  for (auto& t : open) t->Close();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(devMu_);
    // The threads are moved out under the lock and joined without it, since each handler thread
    // locks devMu_ as its last step.
    threads = std::move(handlers_);
    handlers_.clear();
    finished_.clear();
  }
  for (auto& [id, th] : threads) th.join();
}

void Listener::AddVidPid(uint16_t vid, uint16_t pid) {
  std::lock_guard lock(cfgMu_);
  vidPid_.push_back({vid, pid});
}

void Listener::addProductFilter(const std::string& value, bool isRegex) {
  std::lock_guard lock(cfgMu_);
  bool present = false;
  // Only an entry of the same kind and the same text counts as a duplicate: a plain name and a
  // regex with identical text are both kept.
  for (const auto& f : pList_) present = present || (f.IsRegex == isRegex && f.Value == value);
  if (!present) pList_.push_back({isRegex, value});
  updateProductRegex();
}

void Listener::removeProductFilter(const std::string& value, bool isRegex) {
  std::lock_guard lock(cfgMu_);
  std::erase_if(pList_, [&](const ProductFilter& f) { return f.IsRegex == isRegex && f.Value == value; });
  updateProductRegex();
}

void Listener::AddProduct(const std::string& name) { addProductFilter(name, false); }
void Listener::RemoveProduct(const std::string& name) { removeProductFilter(name, false); }
void Listener::AddProductRegex(const std::string& expr) { addProductFilter(expr, true); }
void Listener::RemoveProductRegex(const std::string& expr) { removeProductFilter(expr, true); }

void Listener::updateProductRegex() {
  std::string pattern;
  for (size_t i = 0; i < pList_.size(); ++i) {
    if (i > 0) pattern += '|';
    const auto& f = pList_[i];
    // Plain names are quoted and anchored so they must equal the whole product string, and regexes
    // are used as given. The defaults give "(?:^Kv2$)|(?:^Kv2-QZ[A-Z].*)".
    pattern += f.IsRegex ? f.Value : "(?:^" + RE2::QuoteMeta(f.Value) + "$)";
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  // If the combined pattern does not compile, the previous regex stays in force, though pList_
  // already holds the change.
  if (!re->ok()) {
    tlog::Get().Error("error updating product regex: {}", re->error());
    return;
  }
  pRegex_ = std::move(re);
}

std::string Listener::ProductPattern() const {
  std::lock_guard lock(cfgMu_);
  // Returns an empty string when no pattern has compiled yet.
  return pRegex_ ? pRegex_->pattern() : std::string();
}

void Listener::AddPathToFilter(const std::string& path) {
  std::lock_guard lock(cfgMu_);
  fpMap_.insert(path);
}
void Listener::RemovePathFromFilter(const std::string& path) {
  std::lock_guard lock(cfgMu_);
  fpMap_.erase(path);
}
void Listener::AddSerialToFilter(const std::string& serial) {
  std::lock_guard lock(cfgMu_);
  fsMap_.insert(serial);
}
void Listener::RemoveSerialFromFilter(const std::string& serial) {
  std::lock_guard lock(cfgMu_);
  fsMap_.erase(serial);
}
void Listener::SetFilterFunc(FilterFunc f) {
  std::lock_guard lock(cfgMu_);
  fFunc_ = std::move(f);
}
void Listener::OnRemove(OnRemoveFunc f) {
  std::lock_guard lock(cfgMu_);
  onRm_ = std::move(f);
}
void Listener::OnUnplug(OnUnplugFunc f) {
  std::lock_guard lock(cfgMu_);
  onPlug_ = std::move(f);
}

std::vector<std::string> Listener::OpenPaths() const {
  std::lock_guard lock(devMu_);
  std::vector<std::string> out;
  for (const auto& [key, t] : devices_) out.push_back(key.Path);
  return out;
}

void Listener::Start(DeviceHandler handler) {
  std::unique_lock lock(runMu_);
  // Waits until any earlier run's poll loop has ended before a new run begins.
  runCv_.wait(lock, [&] { return !running_; });
  running_ = true;
  // The earlier run's thread has left its loop, so this join returns promptly.
  if (pollThread_.joinable()) pollThread_.join();
  const uint64_t run = ++runId_;
  // Each run gets its own signal, and the thread keeps its own reference, so replacing stop_ later
  // does not touch an older run.
  stop_ = std::make_shared<Signal>();
  tlog::Get().Info("start usb listener");
  pollThread_ = std::thread([this, stop = stop_, handler = std::move(handler), run] {
    // Named for tools (top -H, perf, the manager benchmark's CPU split).
    pthread_setname_np(pthread_self(), "tarn-listen");
    poll(stop, handler, run);
  });
}

void Listener::Stop() {
  std::unique_lock lock(runMu_);
  if (!running_) return;
  tlog::Get().Debug("stop usb listener");
  const uint64_t run = runId_;
  stop_->Fire();
  // Waits until this run, or a later one, has marked its end.
  runCv_.wait(lock, [&] { return endedRun_ >= run; });
  // If a Start got in during the wait, it has already joined this run's thread, and pollThread_
  // now holds the new run, which must not be joined here.
  if (pollThread_.joinable() && !running_) pollThread_.join();
  tlog::Get().Info("usb listener stopped");
}

void Listener::poll(std::shared_ptr<Signal> stop, DeviceHandler handler, uint64_t run) {
  std::map<DeviceKey, DeviceInfo> seen;
  // The first cycle comes one period after Start.
  auto next = SteadyClock::now() + kPollPeriod;
  // Each pass waits on the run's signal until the next deadline, and a true result ends the loop.
  while (!stop->WaitUntil(next)) {
    // Threads of finished handlers are joined once per period, before the cycle.
    reapHandlers();
    cycle(seen, handler);
    // The deadline advances from the previous deadline, not from now, so a 100 ms cycle does not
    // shift the 500 ms cadence.
    next += kPollPeriod;
    // A cycle that overran the period does not cause a burst of catch-up cycles: the next one is a
    // whole period away.
    const auto now = SteadyClock::now();
    if (next <= now) next = now + kPollPeriod;
  }
  std::lock_guard lock(runMu_);
  running_ = false;
  // endedRun_ lets Stop tell that its own run has ended.
  endedRun_ = run;
  runCv_.notify_all();
}

void Listener::cycle(std::map<DeviceKey, DeviceInfo>& seen, const DeviceHandler& handler) {
  std::vector<VidPid> pairs;
  std::shared_ptr<const RE2> regex;
  std::set<std::string> fp, fs;
  FilterFunc filter;
  OnUnplugFunc onPlug;
  {
    // Copies are taken so that enumeration, matching and callbacks run without cfgMu_. Changes
    // made during a cycle apply from the next one.
    std::lock_guard lock(cfgMu_);
    pairs = vidPid_;
    regex = pRegex_;
    fp = fpMap_;
    fs = fsMap_;
    filter = fFunc_;
    onPlug = onPlug_;
  }

  std::vector<DeviceInfo> records;
  for (const auto& p : pairs) {
    auto part = hid_->Enumerate(p.Vid, p.Pid);
    records.insert(records.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }

  std::map<DeviceKey, DeviceInfo> current;
  for (const auto& rec : records) {
    // Only records whose product matches are considered at all.
    if (regex && !RE2::PartialMatch(rec.Product, *regex)) continue;
    DeviceKey key{rec.Path, rec.Serial};
    {
      std::lock_guard lock(devMu_);
      // A device already open is skipped and left out of current. The devices_ check below keeps
      // it from counting as vanished.
      if (devices_.count(key) > 0) continue;
    }
    // When either set is non-empty, a device must match a listed path or a listed serial.
    if ((!fp.empty() || !fs.empty()) && fp.count(rec.Path) == 0 && fs.count(rec.Serial) == 0) continue;
    // Opened or not, the device counts as seen in this cycle: one whose handler has ended by the next
    // cycle and that is gone by then is reported like any other.
    current[key] = rec;
    if (filter && !filter(rec)) continue;

    // A failed open is only logged, and the device is not in devices_, so the next cycle tries
    // again.
    auto dev = hid_->OpenPath(rec.Path);
    if (!dev) {
      tlog::Get().Debug("error opening device: {}", dev.error().Message());
      continue;
    }
    auto transport = std::make_shared<TarnbusUsb>(std::move(*dev), rec);
    // The I/O worker runs before the handler gets the transport.
    transport->RunIoWorker();
    std::lock_guard lock(devMu_);
    // The device is registered while devMu_ is held across thread creation, so the handler's
    // remove cannot erase the key before it is inserted.
    devices_[key] = transport;
    tlog::Get().Debug("opened: {}", rec.String());
    const uint64_t id = nextHandler_++;
    handlers_[id] = std::thread([this, transport, key, handler, id] {
      // The handler runs the sensor's whole connection (its measurement loop) on this thread.
      pthread_setname_np(pthread_self(), "tarn-conn");
      handler(transport);
      // After remove erases the key, a later cycle can open the same device again.
      remove(transport, key);
      std::lock_guard l(devMu_);
      finished_.push_back(id);
    });
  }

  std::vector<DeviceInfo> vanished;
  {
    std::lock_guard lock(devMu_);
    for (const auto& [key, info] : seen) {
      // A device vanishes when it was in the previous cycle, is missing from this one and is not
      // open.
      if (current.count(key) == 0 && devices_.count(key) == 0) vanished.push_back(info);
    }
  }
  // Called on the poll thread with no lock held.
  if (onPlug && !vanished.empty()) onPlug(vanished);
  seen = std::move(current);
}

void Listener::remove(const std::shared_ptr<TarnbusUsb>& transport, const DeviceKey& key) {
  // Copied under cfgMu_ and called without it, so the callback may use the configuration methods.
  OnRemoveFunc onRm;
  {
    std::lock_guard lock(cfgMu_);
    onRm = onRm_;
  }
  // The callback runs before the erase, so during it the device is still in devices_ and no cycle
  // reopens it.
  if (onRm) onRm(transport, key.Path);
  std::lock_guard lock(devMu_);
  devices_.erase(key);
}

void Listener::reapHandlers() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(devMu_);
    // Only ids that handlers have pushed are taken. Each thread pushes its id as its last step, so
    // joining outside the lock returns promptly.
    for (uint64_t id : finished_) {
      auto it = handlers_.find(id);
      if (it != handlers_.end()) {
        done.push_back(std::move(it->second));
        handlers_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

}  // namespace tarn::tarnbus::usb
