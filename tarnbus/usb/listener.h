// tarnbus/usb/listener: finds the family's sensors among the HID devices and keeps finding them as they
// are plugged in and out. Every 500 ms it enumerates the configured vendor/product pairs, filters by
// product string, path or serial and a filter callback, opens each new device as a TarnbusUsb and runs
// the handler for it on a thread of its own. A device is known by its path and serial text together.
// Devices seen in the previous poll and gone now are reported, unless their handler is still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "common/sync.h"
#include "tarnbus/usb/hidapi.h"
#include "tarnbus/usb/tarnbus_usb.h"

namespace tarn::tarnbus::usb {

class Listener;

using ListenerOption = std::function<void(Listener&)>;
using DeviceHandler = std::function<void(std::shared_ptr<TarnbusUsb>)>;
using OnRemoveFunc = std::function<void(std::shared_ptr<TarnbusUsb>, const std::string& path)>;
using OnUnplugFunc = std::function<void(const std::vector<DeviceInfo>&)>;
using FilterFunc = std::function<bool(const DeviceInfo&)>;

// Appends a vendor/product pair to enumerate.
ListenerOption ListenerWithVidPid(uint16_t vid, uint16_t pid);
// Adds the exact product "Kv2" and the expression for "Kv2-QZ<capital>..." unless already present.
ListenerOption ListenerWithDefaultProducts();

// A listener on `hid` with the given options and nothing else.
std::unique_ptr<Listener> CreateListenerWithOpts(std::shared_ptr<HidApi> hid,
                                                 const std::vector<ListenerOption>& options = {});
// The family's listener: its own vendor/product pair, the default products, and (unless
// `ownPairOnly`) the second pair after the first.
std::unique_ptr<Listener> CreateListener(std::shared_ptr<HidApi> hid, bool ownPairOnly = false);

// All operations are thread-safe. The filters and callbacks may be changed while the listener runs;
// they take effect from the next polling cycle.
class Listener {
 public:
  struct VidPid {
    uint16_t Vid;
    uint16_t Pid;
  };

  explicit Listener(std::shared_ptr<HidApi> hid);
  // Stops the polling, closes the transports whose handlers still run, and waits for every handler
  // thread: nothing the listener started outlives it.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void AddVidPid(uint16_t vid, uint16_t pid);

  void AddProduct(const std::string& name);
  void RemoveProduct(const std::string& name);
  void AddProductRegex(const std::string& expr);
  void RemoveProductRegex(const std::string& expr);
  void AddPathToFilter(const std::string& path);
  void RemovePathFromFilter(const std::string& path);
  void AddSerialToFilter(const std::string& serial);
  void RemoveSerialFromFilter(const std::string& serial);
  void SetFilterFunc(FilterFunc f);
  void OnRemove(OnRemoveFunc f);
  void OnUnplug(OnUnplugFunc f);

  // Starts the polling thread; a second Start waits until the first run has been stopped.
  void Start(DeviceHandler handler);
  // Stops the polling thread and waits for it. Open transports and running handlers stay.
  void Stop();

  // The product expression in force ("" matches every product).
  std::string ProductPattern() const;
  // Paths of the devices whose handler is running.
  std::vector<std::string> OpenPaths() const;

 private:
  struct ProductFilter {
    bool IsRegex;
    std::string Value;
  };
  // How the listener tells devices apart: the path together with the serial text. The system hands a
  // freed device node (/dev/hidrawN) to the next device plugged in, so a path alone would take a
  // sensor swapped for another within one poll for the same device.
  struct DeviceKey {
    std::string Path;
    std::string Serial;
    auto operator<=>(const DeviceKey&) const = default;
  };

  void updateProductRegex();  // with cfgMu_ held
  void removeProductFilter(const std::string& value, bool isRegex);
  void addProductFilter(const std::string& value, bool isRegex);
  void remove(const std::shared_ptr<TarnbusUsb>& transport, const DeviceKey& key);
  void poll(std::shared_ptr<Signal> stop, DeviceHandler handler, uint64_t run);
  void cycle(std::map<DeviceKey, DeviceInfo>& seen, const DeviceHandler& handler);
  void reapHandlers();

  const std::shared_ptr<HidApi> hid_;

  // Configuration: filters, pairs and callbacks.
  mutable std::mutex cfgMu_;
  std::vector<VidPid> vidPid_;
  std::vector<ProductFilter> pList_;
  std::shared_ptr<const RE2> pRegex_;
  std::set<std::string> fpMap_;
  std::set<std::string> fsMap_;
  FilterFunc fFunc_;
  OnRemoveFunc onRm_;
  OnUnplugFunc onPlug_;

  // Run guard: held from Start until the polling thread ends.
  std::mutex runMu_;
  std::condition_variable runCv_;
  bool running_ = false;
  uint64_t runId_ = 0;     // the latest Start
  uint64_t endedRun_ = 0;  // the latest run whose polling thread has ended
  std::shared_ptr<Signal> stop_;
  std::thread pollThread_;

  // Open devices and the handler threads.
  mutable std::mutex devMu_;
  std::map<DeviceKey, std::shared_ptr<TarnbusUsb>> devices_;  // the devices whose handler runs
  std::map<uint64_t, std::thread> handlers_;
  std::vector<uint64_t> finished_;
  uint64_t nextHandler_ = 1;
};

}  // namespace tarn::tarnbus::usb
