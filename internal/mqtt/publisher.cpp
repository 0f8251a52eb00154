/*
 * Runs an MQTT publisher on its own thread that sends live readings, sensor descriptions and
 * availability to a broker through libmosquitto, and reads stored readings back from the database
 * after an outage. Callers on any thread feed it through OnMeasurement, OnDeviceEvent and
 * OnRecording, which only change state guarded by mu and wake cv; libmosquitto's network thread
 * reports connack, loss, acknowledgements and error lines into ev, tagged with a connection
 * generation so events of a destroyed client are ignored. Run waits on cv, takes those events,
 * moves between idle, connecting and connected with growing retry delays, and while connected
 * publishes changed metas and then either a catch-up round or the live queue. Per sensor it tracks
 * the last reading sent and the last acknowledged in order; a lost connection rewinds the first to
 * the second and forces a catch-up. Stop, also called by the destructor, ends the thread, which
 * publishes "offline" before disconnecting.
 */
#include "internal/mqtt/publisher.h"

#include <mosquitto.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/timeutil.h"
#include "internal/mqtt/payload.h"
#include "internal/tarn/records.h"
#include "pkg/db/db.h"

namespace tarn::mqtt {

// Lets nlohmann::json convert a PublisherStatus by argument-dependent lookup, with snake_case
// keys.
void to_json(nlohmann::json& j, const PublisherStatus& s) {
  j = nlohmann::json{{"enabled", s.enabled},     {"state", s.state},     {"broker", s.broker},
                     {"connected", s.connected}, {"backlog", s.backlog}, {"last_error", s.lastError},
                     {"published", s.published}, {"dropped", s.dropped}};
}

// With an empty error the status keeps its defaults; otherwise its state is "error" and the text
// is kept.
PublisherStatus DisabledStatus(std::string error) {
  PublisherStatus s;
  if (!error.empty()) {
    s.state = "error";
    s.lastError = std::move(error);
  }
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<uint32_t, std::string>;  // serial, hash

log::Logger& Log() { return log::App(); }

// libmosquitto must be initialised once per process; call_once makes this hold however many
// publishers or connections start.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

constexpr int kQos = 1;
// Readings read back from the database per sensor and round of a catch-up.
constexpr size_t kCatchupChunk = 256;
// A recording that ended this long before a finished catch-up needs no more looking at.
constexpr int64_t kEndedRecordingGraceMs = 10'000;
// Passed to mosquitto_max_inflight_messages_set; the publisher also limits its own unacknowledged
// readings with opt.maxUnacked.
constexpr int kLibraryInflight = 100;
// A reading carries the time of its trigger, which may lie before the start of the recording it was
// stored under (the trigger came first, the recording started during the conversion); read back from
// this long before a recording's start. Readings sent already are skipped by their time.
constexpr int64_t kStartMarginMs = 10 * 60'000;

int64_t NowMs() { return ToUnixMillis(std::chrono::system_clock::now()); }

}  // namespace

struct Publisher::Impl {
  // The broker text "host:port" is built once and reused in every log line and message.
  explicit Impl(Options o) : opt(std::move(o)) {
    broker = fmt::format("{}:{}", opt.config.host, opt.config.port);
    status.enabled = true;
    status.state = "connecting";
    status.broker = broker;
  }

  // --- shared with the manager's threads and libmosquitto's thread; guarded by mu ---------------
  struct RecWindow {
    // A recording's time range in Unix milliseconds; endMs stays empty while the recording runs.
    int64_t id = 0;
    int64_t startMs = 0;
    std::optional<int64_t> endMs;
  };
  // What libmosquitto's thread reports; events of an older connection are ignored.
  struct ConnEvents {
    // The CONNACK code from the broker, 0 for accepted.
    std::optional<int> connack;
    std::optional<std::string> lost;  // reason
    std::vector<int> acks;
    std::string libError;  // the library's last error line (TLS details)
  };
  struct ConnCtx {
    Impl* impl = nullptr;
    // The generation the client was created under; callbacks compare it to Impl::gen.
    uint64_t gen = 0;
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Live readings waiting for the publisher's thread, bounded by opt.queueCapacity.
  std::deque<Reading> queue;
  // Set when a reading could not be queued; it forces a catch-up so later readings cannot overtake
  // stored ones.
  bool overflow = false;
  std::map<uint32_t, SensorMeta> metas;
  // Serials whose meta must be published again; filled by device events and by every new
  // connection.
  std::set<uint32_t> dirtyMetas;
  std::vector<RecWindow> recordings;
  // Decides whether a reading that cannot be sent is counted as backlog, expected back from the
  // database, or as dropped.
  bool recordingActive = false;
  ConnEvents ev;
  // Raised by each Teardown, so events from a client that has been destroyed no longer match.
  uint64_t gen = 0;
  PublisherStatus status;

  // --- the publisher's thread only -----------------------------------------------------------------
  struct SensorState {
    // Times are reading times in milliseconds; sentUntil may run ahead of ackedUntil by what is
    // still in flight.
    std::optional<int64_t> sentUntil;   // last reading handed to the connection
    std::optional<int64_t> ackedUntil;  // last reading (in order) the broker acknowledged
    // Highest channel number, used as the number of channels to read back from the database.
    int channels = 0;                   // 0: not known yet
  };
  struct Inflight {
    int mid = 0;
    Key key;
    int64_t timeMs = 0;
    // Set when the broker acknowledged this message, even if older ones have not been acknowledged
    // yet.
    bool acked = false;
  };
  enum class State { kIdle, kConnecting, kConnected };

  Options opt;
  std::string broker;
  std::string password;
  std::thread thread;
  bool stopped = false;

  mosquitto* mosq = nullptr;
  std::unique_ptr<ConnCtx> ctx;
  State state = State::kIdle;
  Clock::time_point nextAttempt{};
  Clock::time_point connectDeadline{};
  std::chrono::milliseconds backoff{0};
  // Keyed by serial and hash, so the same serial with another hash has its own progress.
  std::map<Key, SensorState> sensors;
  // Reading messages in the order they were handed to the connection.
  std::deque<Inflight> inflight;
  bool needCatchup = true;
  std::deque<Reading> catchupBuf;
  // The starting time fixed for each recording and sensor when first seen in a catch-up, so the
  // backlog limit is counted only once per catch-up.
  std::map<std::pair<int64_t, Key>, int64_t> catchupFloor;  // per recording and sensor, this catch-up
  Clock::time_point catchupRetryAt{};
  std::string loggedError;
  PublisherStatus lastSent;
  Clock::time_point lastStatusAt{};

  // --- entry points (any thread) ---------------------------------------------------------------

  void Push(Reading r) {
    // Called from the measurement path through OnMeasurement; after stopping, readings are
    // ignored.
    std::lock_guard lock(mu);
    if (stopping) return;
    if (queue.size() >= opt.queueCapacity) {
      overflow = true;
      if (recordingActive) {
        // Counted as backlog because the reading is stored under the active recording and a
        // catch-up will send it.
        status.backlog++;
      } else {
        status.dropped++;
      }
      return;
    }
    queue.push_back(std::move(r));
    cv.notify_one();
  }

  // --- libmosquitto callbacks (its network thread) ----------------------------------------------

  static void OnConnect(mosquitto* m, void* obj, int rc) {
    // obj is the ConnCtx given to mosquitto_new, which stays alive until Teardown has destroyed
    // the client.
    auto* c = static_cast<ConnCtx*>(obj);
    {
      std::lock_guard lock(c->impl->mu);
      if (c->gen != c->impl->gen) return;
      c->impl->ev.connack = rc;
      c->impl->cv.notify_one();
    }
    // A refused connection is not retried by the library; the publisher's thread decides.
    if (rc != 0) mosquitto_disconnect(m);
  }

  static void OnDisconnect(mosquitto* m, void* obj, int rc) {
    auto* c = static_cast<ConnCtx*>(obj);
    // rc 0 means the client itself asked to disconnect; other codes are turned into text by the
    // library.
    const std::string reason = rc == MOSQ_ERR_SUCCESS ? "disconnected" : mosquitto_strerror(rc);
    {
      std::lock_guard lock(c->impl->mu);
      // Only the first loss of a connection is kept, so a later reason does not overwrite the
      // first.
      if (c->gen == c->impl->gen && !c->impl->ev.lost) {
        c->impl->ev.lost = reason;
        c->impl->cv.notify_one();
      }
    }
    // Ends the library's own reconnecting: every connection starts afresh from the publisher's
    // thread, so that nothing the library still holds is sent again behind the publisher's back.
    mosquitto_disconnect(m);
  }

  static void OnPublish(mosquitto*, void* obj, int mid) {
    auto* c = static_cast<ConnCtx*>(obj);
    std::lock_guard lock(c->impl->mu);
    // Acks of an older connection are dropped: their message ids would match nothing, or the wrong
    // entry, in the current inflight list.
    if (c->gen != c->impl->gen) return;
    c->impl->ev.acks.push_back(mid);
    c->impl->cv.notify_one();
  }

  static void OnLog(mosquitto*, void* obj, int level, const char* text) {
    // Only error lines are kept; they explain TLS failures in LossText.
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto* c = static_cast<ConnCtx*>(obj);
    std::lock_guard lock(c->impl->mu);
    if (c->gen != c->impl->gen) return;
    c->impl->ev.libError = text;
    // A failed TLS handshake is only logged: the library retries on its own and reports no
    // disconnection, so it counts as the end of this connection here.
    if (std::strstr(text, "OpenSSL Error") != nullptr && !c->impl->ev.lost) {
      c->impl->ev.lost = "TLS error";
      c->impl->cv.notify_one();
    }
  }

  // --- the publisher's thread ------------------------------------------------------------------

  void SetState(State s) {
    // state is only touched on the publisher's thread; the status copy that other threads read is
    // updated under mu.
    state = s;
    std::lock_guard lock(mu);
    status.connected = s == State::kConnected;
    // kIdle is reported as "waiting" because an idle publisher is waiting for its next connection
    // attempt.
    status.state = s == State::kConnected ? "connected" : s == State::kConnecting ? "connecting" : "waiting";
  }

  void SetError(const std::string& text) {
    {
      std::lock_guard lock(mu);
      status.lastError = text;
    }
    // One line per distinct problem: a broker that keeps refusing is not reported at every retry.
    if (text != loggedError) {
      Log().Error("MQTT: {}", text);
      loggedError = text;
    }
  }

  // Calls onStatus only when the status changed, and at most once a second unless the state,
  // connected flag, error or whether a backlog exists changed, or force is set; a counter such as
  // published alone can therefore be reported late.
  void EmitStatus(bool force) {
    if (!opt.onStatus) return;
    PublisherStatus s;
    {
      std::lock_guard lock(mu);
      s = status;
    }
    if (s == lastSent) return;
    const auto now = Clock::now();
    const bool stateChanged = s.state != lastSent.state || s.connected != lastSent.connected ||
                              s.lastError != lastSent.lastError ||
                              (s.backlog == 0) != (lastSent.backlog == 0);
    if (!force && !stateChanged && now - lastStatusAt < std::chrono::seconds(1)) return;
    lastSent = s;
    lastStatusAt = now;
    opt.onStatus(s);
  }

  void Teardown() {
    if (mosq != nullptr) {
      // Disconnect comes first so that loop_stop without force can wait for the network thread to
      // end; then the client is destroyed and its context freed.
      mosquitto_disconnect(mosq);
      mosquitto_loop_stop(mosq, false);
      mosquitto_destroy(mosq);
      mosq = nullptr;
    }
    ctx.reset();
    std::lock_guard lock(mu);
    // From now on callbacks still carrying the old generation are ignored, and events already
    // collected are discarded.
    gen++;
    ev = ConnEvents{};
  }

  void ScheduleRetry() {
    // Doubles from retryMin up to retryMax: with 1 s and 30 s the waits are 1, 2, 4, 8, 16, 30, 30
    // s; OnConnected resets it to zero.
    backoff = backoff.count() == 0 ? opt.retryMin : std::min(backoff * 2, opt.retryMax);
    nextAttempt = Clock::now() + backoff;
  }

  // The connection is gone: what it had not acknowledged counts as not sent.
  void HandleLoss(const std::string& reason) {
    const bool wasConnected = state == State::kConnected;
    Teardown();
    // Readings handed over but not acknowledged will be read back from the database by the
    // catch-up.
    for (auto& [key, s] : sensors) s.sentUntil = s.ackedUntil;
    inflight.clear();
    catchupBuf.clear();
    needCatchup = true;
    SetState(State::kIdle);
    SetError(reason);
    if (wasConnected) Log().Warn("MQTT: connection to {} lost", broker);
    ScheduleRetry();
  }

  void Connect() {
    InitLibrary();
    const Config& c = opt.config;
    // The generation is taken under mu so the context matches what the callbacks compare against.
    uint64_t g;
    {
      std::lock_guard lock(mu);
      g = gen;
    }
    ctx = std::make_unique<ConnCtx>(ConnCtx{this, g});
    // true asks for a clean session, and the context pointer comes back to every callback as obj.
    mosq = mosquitto_new(c.clientId.c_str(), true, ctx.get());
    if (mosq == nullptr) {
      SetError("cannot create the MQTT client");
      ScheduleRetry();
      return;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq, kLibraryInflight);
    mosquitto_connect_callback_set(mosq, &Impl::OnConnect);
    mosquitto_disconnect_callback_set(mosq, &Impl::OnDisconnect);
    mosquitto_publish_callback_set(mosq, &Impl::OnPublish);
    mosquitto_log_callback_set(mosq, &Impl::OnLog);
    const std::string statusTopic = StatusTopic(c.topicPrefix);
    // A retained "offline" will, 7 bytes long, is sent by the broker if the publisher goes away
    // without Finish.
    int rc = mosquitto_will_set(mosq, statusTopic.c_str(), 7, "offline", kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !c.username.empty()) {
      // The password comes from the secret file read at Start; an empty one is sent as none.
      rc = mosquitto_username_pw_set(mosq, c.username.c_str(), password.empty() ? nullptr : password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && c.tls) {
      // Peer verification is always on, host name included.
      const std::string ca = c.caFile.string();
      // Without a CA file the system certificate folder is used as the CA path instead.
      rc = mosquitto_tls_set(mosq, ca.empty() ? nullptr : ca.c_str(), ca.empty() ? "/etc/ssl/certs" : nullptr,
                             nullptr, nullptr, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq, 1, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      const std::string text = fmt::format("settings refused by the MQTT client: {}", mosquitto_strerror(rc));
      Teardown();
      SetError(text);
      ScheduleRetry();
      return;
    }
    rc = mosquitto_loop_start(mosq);
    if (rc == MOSQ_ERR_SUCCESS) {
      // Connecting asynchronously returns at once; the result arrives later as connack or loss, or
      // as the connect timeout in Run.
      rc = mosquitto_connect_async(mosq, c.host.c_str(), c.port, static_cast<int>(c.keepAlive.count()));
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      // MOSQ_ERR_ERRNO means the reason is in errno, which strerror turns into text.
      const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
      std::string libError;
      {
        std::lock_guard lock(mu);
        libError = ev.libError;
      }
      Teardown();
      SetError(LossText(why, libError));
      SetState(State::kIdle);
      ScheduleRetry();
      return;
    }
    SetState(State::kConnecting);
    connectDeadline = Clock::now() + opt.connectTimeout;
  }

  std::string LossText(const std::string& reason, const std::string& libError) {
    // A TLS error line from the library says more than the general reason, so it is preferred.
    if (libError.find("OpenSSL Error") != std::string::npos) {
      return fmt::format("broker {}: TLS error: {}", broker, libError);
    }
    return fmt::format("broker {}: {}", broker, reason);
  }

  void OnConnected() {
    // A successful connection resets the retry delay, and the next failure starts again at
    // retryMin.
    backoff = std::chrono::milliseconds(0);
    SetState(State::kConnected);
    Log().Info("MQTT: connected to {}", broker);
    // Clearing the last logged error lets the same problem be logged again if it comes back after
    // this connection.
    loggedError.clear();
    Publish(StatusTopic(opt.config.topicPrefix), "online", true);
    std::lock_guard lock(mu);
    // Retained metas may be missing at the broker after an outage, so every known sensor is
    // published again, and stored readings are read back before live ones.
    for (const auto& [serial, meta] : metas) dirtyMetas.insert(serial);
    needCatchup = true;
  }

  void OnRefused(int rc) {
    std::string text =
        fmt::format("broker {} refused the connection: {}", broker, mosquitto_connack_string(rc));
    // In MQTT 3.1.1 connack codes 4 and 5 mean a bad user name or password and not authorised.
    if (rc == 4 || rc == 5) text += "; check username and password_file";
    HandleLoss(text);
  }

  // Hands one message to the connection; the message id, or none when it could not be queued.
  std::optional<int> Publish(const std::string& topic, const std::string& payload, bool retain) {
    // QoS 1 for every message; retain is chosen per topic.
    int mid = 0;
    const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), kQos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      // No connection or a lost one is expected while the connection goes down and is reported by
      // the callbacks, so it is not logged.
      if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST) {
        Log().Error("MQTT: publishing to {} failed: {}", topic, mosquitto_strerror(rc));
      }
      return std::nullopt;
    }
    return mid;
  }

  // False when the connection refused the message (it is about to report its loss).
  bool PublishReading(const Reading& r, bool fromBacklog) {
    // Readings at or before the sensor's sentUntil are skipped, so a reading that comes both live
    // and from the database is sent once.
    auto& s = sensors[Key{r.serial, r.hash}];
    if (s.sentUntil && r.timeMs <= *s.sentUntil) return true;  // sent already
    auto mid = Publish(ReadingTopic(opt.config.topicPrefix, r.serial), ReadingPayload(r), false);
    if (!mid) return false;
    s.sentUntil = r.timeMs;
    inflight.push_back(Inflight{*mid, Key{r.serial, r.hash}, r.timeMs, false});
    // A reading from the database was counted in the backlog when it missed the live path; sending
    // it counts it down, never below zero.
    if (fromBacklog) {
      std::lock_guard lock(mu);
      if (status.backlog > 0) status.backlog--;
    }
    return true;
  }

  void ApplyAcks(const std::vector<int>& acks) {
    // Marks each acknowledged id once, then pops only from the front, so ackedUntil moves forward
    // in send order: with ids 5, 6, 7 in flight and only 6 acked, nothing is popped until 5 is
    // acked. Ids of metas and status messages are not in the list and match nothing.
    uint64_t done = 0;
    for (int mid : acks) {
      for (auto& f : inflight) {
        if (f.mid == mid && !f.acked) {
          f.acked = true;
          break;
        }
      }
    }
    while (!inflight.empty() && inflight.front().acked) {
      const auto& f = inflight.front();
      auto& s = sensors[f.key];
      if (!s.ackedUntil || *s.ackedUntil < f.timeMs) s.ackedUntil = f.timeMs;
      inflight.pop_front();
      done++;
    }
    if (done > 0) {
      std::lock_guard lock(mu);
      status.published += done;
    }
  }

  void PublishDirtyMetas() {
    std::vector<SensorMeta> list;
    {
      // The metas are copied under mu and published outside it, so callers of OnDeviceEvent are
      // not held up by the network.
      std::lock_guard lock(mu);
      for (uint32_t serial : dirtyMetas) {
        auto it = metas.find(serial);
        if (it != metas.end()) list.push_back(it->second);
      }
      dirtyMetas.clear();
    }
    const Config& c = opt.config;
    for (const auto& meta : list) {
      bool ok = Publish(MetaTopic(c.topicPrefix, meta.serial), MetaPayload(meta), true).has_value();
      ok = ok &&
           Publish(AvailabilityTopic(c.topicPrefix, meta.serial), meta.online ? "online" : "offline", true);
      // Discovery needs the channel list, so sensors without known channels get none.
      if (ok && c.homeAssistant && !meta.channels.empty()) {
        for (const auto& m : HomeAssistantDiscovery(meta, c.topicPrefix, c.discoveryPrefix)) {
          if (!Publish(m.topic, m.payload, true)) break;
        }
      }
      if (!ok) {
        // The connection is going; everything is published again on the next one.
        return;
      }
    }
  }

  // Live readings, in the order the loops delivered them.
  void PublishLive() {
    std::vector<Reading> batch;
    {
      std::lock_guard lock(mu);
      if (overflow) {
        // A reading was dropped for lack of room: later ones must wait until the stored ones in
        // between have been read back, or they would overtake them.
        overflow = false;
        needCatchup = true;
        return;
      }
      // Space left below maxUnacked; the min keeps the subtraction from wrapping when more
      // messages are in flight than the limit.
      const size_t room = opt.maxUnacked - std::min(opt.maxUnacked, inflight.size());
      while (!queue.empty() && batch.size() < room) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    for (size_t i = 0; i < batch.size(); i++) {
      if (!PublishReading(batch[i], false)) {
        // The connection is going; stored readings come back from the database after it.
        std::lock_guard lock(mu);
        // The readings not sent are counted as backlog or dropped, like readings that could not be
        // queued.
        const auto left = static_cast<int64_t>(batch.size() - i);
        if (recordingActive) {
          status.backlog += left;
        } else {
          status.dropped += static_cast<uint64_t>(left);
        }
        return;
      }
    }
  }

  // No connection: readings are dropped. Stored ones come back from the database later.
  void DrainOffline() {
    std::lock_guard lock(mu);
    // An overflow with an empty queue still forces a catch-up, since a reading was lost on the
    // way.
    if (queue.empty() && !overflow) return;
    const auto n = static_cast<int64_t>(queue.size());
    if (recordingActive) {
      status.backlog += n;
    } else {
      status.dropped += static_cast<uint64_t>(n);
    }
    queue.clear();
    overflow = false;
    needCatchup = true;
  }

  int ChannelCount(const Key& key) {
    // The count is cached in the sensor's state once known.
    auto& s = sensors[key];
    if (s.channels > 0) return s.channels;
    {
      std::lock_guard lock(mu);
      auto it = metas.find(key.first);
      // A meta only counts if its hash matches, since metas are stored by serial alone.
      if (it != metas.end() && it->second.hash == key.second && !it->second.channels.empty()) {
        // The highest channel number, not the number of entries: channels 1 and 3 give 3.
        s.channels = it->second.channels.rbegin()->first;
        return s.channels;
      }
    }
    if (opt.db) {
      if (auto doc = opt.db->GetDeviceProperties(key.first, key.second); doc && !doc->empty()) {
        if (auto props = tarn::ParseDeviceProperties(*doc); props && !props->Channels.empty()) {
          s.channels = props->Channels.rbegin()->first;
          return s.channels;
        }
      }
    }
    // With nothing known, only channel 1 is read back.
    return 1;
  }

  // The first time a sensor of a recording is looked at in a catch-up: where to start, keeping at
  // most backlogLimit readings.
  Result<int64_t> CatchupFloor(const RecWindow& rec, const Key& key, int64_t lo, std::optional<int64_t> hi) {
    auto it = catchupFloor.find({rec.id, key});
    // A later round for the same recording and sensor keeps the floor found first, unless lo has
    // already moved past it.
    if (it != catchupFloor.end()) return std::max(lo, it->second);
    int64_t floor = lo;
    const int64_t limit = opt.config.backlogLimit;
    if (limit == 0) {
      // A limit of 0 sends no stored readings: the maximum floor makes CatchupRound skip the
      // sensor.
      floor = std::numeric_limits<int64_t>::max();
    } else {
      int64_t n = 0;
      int64_t limitTime = lo;
      TRY(opt.db->GetValues(key.first, key.second, 1, FromUnixMillis(lo),
                            hi ? std::optional<TimePoint>(FromUnixMillis(*hi)) : std::nullopt, false, true,
                            [&](const db::TimeValue& v) {
                              n++;
                              // limitTime becomes the time of the limit-th reading returned, and
                              // the callback asks for no more after the one past the limit; with
                              // limit 3 the walk ends at the fourth reading and the floor is the
                              // third one's time.
                              if (n == limit) limitTime = ToUnixMillis(v.time);
                              return n <= limit;
                            }));
      if (n > limit) {
        floor = limitTime;
        Log().Warn("MQTT: sensor {} has more than {} readings waiting; readings before {} are not sent",
                   key.first, limit, UtcMillisText(limitTime));
      }
    }
    catchupFloor[{rec.id, key}] = floor;
    return floor;
  }

  // One round of reading back: up to kCatchupChunk readings per sensor, cut so that every reading
  // older than the newest one returned is part of the answer (oldest first across sensors).
  Result<std::vector<Reading>> CatchupRound() {
    std::vector<RecWindow> recs;
    {
      std::lock_guard lock(mu);
      recs = recordings;
    }
    std::vector<Reading> all;
    std::optional<int64_t> cut;
    if (!opt.db) return all;
    for (const auto& rec : recs) {
      const auto devices = TRY(opt.db->GetRecordingDevices(rec.id));
      for (const auto& dev : devices) {
        const Key key{dev.serial, dev.hash};
        const auto& st = sensors[key];
        // The start is pushed back by kStartMarginMs for readings triggered before the recording
        // began, and forward past what was already sent for this sensor.
        int64_t lo = rec.startMs - kStartMarginMs;
        if (st.sentUntil) lo = std::max(lo, *st.sentUntil + 1);
        lo = TRY(CatchupFloor(rec, key, lo, rec.endMs));
        // A sensor is skipped when its backlog limit is 0 or everything up to the recording's end
        // has been sent.
        if (lo == std::numeric_limits<int64_t>::max() || (rec.endMs && lo > *rec.endMs)) continue;
        const std::optional<TimePoint> to =
            rec.endMs ? std::optional<TimePoint>(FromUnixMillis(*rec.endMs)) : std::nullopt;
        // Values of all channels are merged by time, so readings stored per channel become one
        // Reading per time.
        std::map<int64_t, std::vector<std::pair<uint8_t, float>>> byTime;
        std::optional<int64_t> sensorCut;
        const int channels = ChannelCount(key);
        for (int ch = 1; ch <= channels; ch++) {
          size_t n = 0;
          int64_t last = 0;
          TRY(opt.db->GetValues(dev.serial, dev.hash, static_cast<uint8_t>(ch), FromUnixMillis(lo), to, false,
                                false, [&](const db::TimeValue& v) {
                                  last = ToUnixMillis(v.time);
                                  byTime[last].emplace_back(static_cast<uint8_t>(ch), v.value);
                                  return ++n < kCatchupChunk;
                                }));
          // A channel that filled its chunk may have more readings after its last one; sensorCut
          // is the earliest such last time over the channels.
          if (n >= kCatchupChunk) sensorCut = sensorCut ? std::min(*sensorCut, last) : last;
        }
        for (auto& [t, values] : byTime) {
          // Times after the cut may lack values from a channel that stopped at the cut, so they
          // wait for the next round.
          if (sensorCut && t > *sensorCut) break;
          all.push_back(Reading{dev.serial, dev.hash, t, std::move(values)});
        }
        if (sensorCut) cut = cut ? std::min(*cut, *sensorCut) : *sensorCut;
      }
    }
    if (cut) {
      // The cut is also applied across sensors: if sensor A stops at 500 and sensor B filled its
      // chunk at 300, A's readings after 300 wait, so no reading is sent ahead of an older one
      // from B.
      std::erase_if(all, [&](const Reading& r) { return r.timeMs > *cut; });
    }
    // Oldest first; equal times are ordered by serial, and stable_sort keeps the order of
    // recordings and channels otherwise.
    std::stable_sort(all.begin(), all.end(), [](const Reading& a, const Reading& b) {
      return a.timeMs != b.timeMs ? a.timeMs < b.timeMs : a.serial < b.serial;
    });
    return all;
  }

  void CatchupStep() {
    if (catchupBuf.empty()) {
      // After a database error, rounds are retried no sooner than a second later.
      if (Clock::now() < catchupRetryAt) return;
      auto round = CatchupRound();
      if (!round) {
        Log().Error("MQTT: reading stored readings back failed: {}", round.error().Message());
        catchupRetryAt = Clock::now() + std::chrono::seconds(1);
        return;
      }
      if (round->empty()) {
        // An empty round means everything stored has been sent: live readings may flow again and
        // per-catch-up floors are forgotten.
        needCatchup = false;
        catchupFloor.clear();
        const int64_t now = NowMs();
        std::lock_guard lock(mu);
        // Windows of recordings that ended more than kEndedRecordingGraceMs ago are dropped, as
        // nothing more will be stored in them.
        std::erase_if(recordings,
                      [&](const RecWindow& r) { return r.endMs && *r.endMs + kEndedRecordingGraceMs < now; });
        status.backlog = 0;
        return;
      }
      for (auto& r : *round) catchupBuf.push_back(std::move(r));
    }
    while (!catchupBuf.empty() && inflight.size() < opt.maxUnacked) {
      // A refused reading stays at the front; the loss that follows clears the buffer in
      // HandleLoss.
      if (!PublishReading(catchupBuf.front(), true)) return;
      catchupBuf.pop_front();
    }
  }

  void Run() {
    for (;;) {
      std::optional<int> connack;
      std::optional<std::string> lost;
      std::vector<int> acks;
      std::string libError;
      bool stop = false;
      {
        std::unique_lock lock(mu);
        const bool connected = state == State::kConnected;
        const bool room = inflight.size() < opt.maxUnacked;
        // The wait conditions are computed before waiting and not recomputed inside it; the
        // one-second deadline bounds how long a stale answer can last.
        const bool catchupReady =
            connected && needCatchup && room && (!catchupBuf.empty() || Clock::now() >= catchupRetryAt);
        auto ready = [&] {
          if (stopping || ev.connack || ev.lost || !ev.acks.empty()) return true;
          // While not connected, queued readings still wake the loop so DrainOffline can count and
          // discard them.
          if (!connected) return !queue.empty() || overflow;
          if (!dirtyMetas.empty() || catchupReady) return true;
          // Live readings are sent only when no catch-up is pending and there is room in flight.
          return !needCatchup && room && (!queue.empty() || overflow);
        };
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
        if (state == State::kIdle) deadline = std::min(deadline, nextAttempt);
        if (state == State::kConnecting) deadline = std::min(deadline, connectDeadline);
        // While waiting to retry a failed catch-up round, the loop wakes at the retry time.
        if (connected && needCatchup && catchupBuf.empty()) deadline = std::min(deadline, catchupRetryAt);
        cv.wait_until(lock, deadline, ready);
        stop = stopping;
        // All events are taken in one go under mu; the library's error line is copied, not
        // cleared.
        connack = std::exchange(ev.connack, std::nullopt);
        lost = std::exchange(ev.lost, std::nullopt);
        acks.swap(ev.acks);
        libError = ev.libError;
      }
      if (stop) break;

      // Acks are applied first, as they belong to the connection that a loss below may end.
      ApplyAcks(acks);
      if (connack) {
        if (*connack == 0) {
          OnConnected();
        } else {
          OnRefused(*connack);
          lost.reset();  // the refusal says more than the closed connection that follows it
        }
      }
      // A loss while idle was already handled, e.g. by OnRefused, and is not handled twice.
      if (lost && state != State::kIdle) HandleLoss(LossText(*lost, libError));
      if (state == State::kConnecting && Clock::now() >= connectDeadline) {
        HandleLoss(
            LossText(fmt::format("no answer within {} s", opt.connectTimeout.count() / 1000), libError));
      }
      // Connect is reached right after a loss only if the retry time has already passed.
      if (state == State::kIdle && Clock::now() >= nextAttempt) Connect();

      if (state == State::kConnected) {
        PublishDirtyMetas();
        if (needCatchup) {
          CatchupStep();
        } else {
          PublishLive();
        }
      } else {
        // While not connected, queued readings are discarded and counted rather than kept.
        DrainOffline();
      }
      EmitStatus(false);
    }
    Finish();
  }

  // Tells subscribers that the publisher goes away (the will covers a crash), then disconnects.
  void Finish() {
    if (state == State::kConnected) {
      // The retained "offline" replaces the "online" status; the wait of at most 2 s ends at its
      // ack or a loss.
      if (auto mid = Publish(StatusTopic(opt.config.topicPrefix), "offline", true)) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(2), [&] {
          return ev.lost || std::find(ev.acks.begin(), ev.acks.end(), *mid) != ev.acks.end();
        });
      }
    }
    // state is reset after Teardown so Status and later code see the publisher as off.
    Teardown();
    state = State::kIdle;
    {
      std::lock_guard lock(mu);
      status.connected = false;
      status.state = "off";
    }
    // force makes the final "off" status reach onStatus even within a second of the last one.
    EmitStatus(true);
  }
};

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Publisher>> Publisher::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->opt.config.passwordFile.empty()) {
    // The password is read once before the thread starts; an unreadable secret file makes Start
    // fail.
    impl->password = TRY(ReadSecretFile(impl->opt.config.passwordFile));
  }
  // Capacities of 0 become 1, so the queue can take a reading and at least one message may be in
  // flight.
  if (impl->opt.queueCapacity == 0) impl->opt.queueCapacity = 1;
  if (impl->opt.maxUnacked == 0) impl->opt.maxUnacked = 1;
  InitLibrary();
  Log().Info("MQTT: publishing to {} under \"{}\"", impl->broker, impl->opt.config.topicPrefix);
  std::unique_ptr<Publisher> p(new Publisher(std::move(impl)));
  Impl* raw = p->impl_.get();
  // The thread works on the raw Impl pointer, which stays valid because Stop joins the thread
  // before impl_ is destroyed.
  raw->thread = std::thread([raw] { raw->Run(); });
  // Named for tools (top -H, the benchmark); libmosquitto names its network thread "mosquitto loop".
  pthread_setname_np(raw->thread.native_handle(), "tarn-mqtt");
  return p;
}

Publisher::~Publisher() { Stop(); }

void Publisher::Stop() {
  // stopped makes Stop idempotent, so an explicit Stop and the destructor's Stop join the thread
  // once.
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard lock(impl_->mu);
    // stopping is set under mu so the waiting thread sees it, and later Push calls return at once.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Publisher::OnMeasurement(const tarn::SensorMeasurement& m) {
  Reading r;
  r.serial = m.Serial;
  r.hash = m.Hash;
  bool haveTime = false;
  r.values.reserve(m.Values.size());
  // The reading's time is the first value's time of the first non-empty channel, and only the
  // first value of each channel is kept.
  for (const auto& [nb, list] : m.Values) {
    if (list.empty()) continue;
    if (!haveTime) {
      r.timeMs = ToUnixMillis(list.front().Time);
      haveTime = true;
    }
    r.values.emplace_back(nb, list.front().Value);
  }
  // A measurement without any value is not queued.
  if (!haveTime) return;
  impl_->Push(std::move(r));
}

void Publisher::OnDeviceEvent(const tarn::DeviceLifecycleEvent& e) {
  std::lock_guard lock(impl_->mu);
  // An "added" event with properties replaces the whole meta for that serial, hash and channels
  // included.
  if (e.Type == "added" && e.Properties) {
    SensorMeta meta;
    meta.serial = e.Serial;
    meta.hash = e.Hash;
    meta.name = e.Properties->Name;
    meta.firmware = e.Properties->SwVers;
    meta.address = e.Address;
    meta.online = e.Online;
    for (const auto& [nb, ch] : e.Properties->Channels) meta.channels[nb] = ChannelMeta{ch.Name, ch.Unit};
    impl_->metas[e.Serial] = std::move(meta);
  } else if (e.Type == "removed") {
    auto it = impl_->metas.find(e.Serial);
    if (it == impl_->metas.end()) return;
    it->second.online = false;
    it->second.address.clear();
  } else {
    return;
  }
  // Only changed sensors are published again, on the publisher's thread.
  impl_->dirtyMetas.insert(e.Serial);
  impl_->cv.notify_one();
}

void Publisher::OnRecording(const tarn::Recording& r, bool active) {
  std::lock_guard lock(impl_->mu);
  // A single flag for any recording: the latest call decides whether missed readings count as
  // backlog or as dropped.
  impl_->recordingActive = active;
  auto it = std::find_if(impl_->recordings.begin(), impl_->recordings.end(),
                         [&](const Impl::RecWindow& w) { return w.id == r.ID; });
  if (active) {
    // A repeated start for a known recording keeps its first window.
    if (it == impl_->recordings.end())
      impl_->recordings.push_back(Impl::RecWindow{r.ID, ToUnixMillis(r.Start), {}});
  } else if (it != impl_->recordings.end()) {
    // An end time of zero is taken to mean the recording ended now.
    it->endMs = r.End.time_since_epoch().count() == 0 ? NowMs() : ToUnixMillis(r.End);
  }
}

PublisherStatus Publisher::Status() const {
  // Returns a copy taken under mu, so the caller sees a consistent status.
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

}  // namespace tarn::mqtt
