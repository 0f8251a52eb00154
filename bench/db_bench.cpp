// Storage throughput: the recording path (one value per transaction, from several threads), a reading of
// 8 channels, streaming a 1M-row channel, and the recording path while such a stream runs.
// Every case runs with WAL (the shipped setting) and with SQLite's default rollback journal.
// Long recordings: a week at 1 Hz read whole, read reduced for a chart (streaming and as an SQL
// aggregate), and the cost of the JSON the bridge sends for it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/floattext.h"
#include "common/timeutil.h"
#include "pkg/db/db.h"

namespace {

using tarn::db::Db;
using tarn::db::FromMillis;
using tarn::db::Journal;
using tarn::db::TimeValue;

constexpr int64_t kBigRows = 1'000'000;
constexpr const char* kHash = "AAAAAAA";

// A temporary folder for all benchmark files, removed at exit.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-db-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

const char* JournalName(Journal j) { return j == Journal::kWal ? "wal" : "rollback"; }

std::shared_ptr<Db> Open(const std::string& path, Journal j) {
  auto db = tarn::db::NewDb({tarn::db::FromFile(path, false, j)});
  if (!db) {
    fprintf(stderr, "open %s: %s\n", path.c_str(), db.error().Message().c_str());
    std::abort();
  }
  return *db;
}

std::shared_ptr<Db> OpenFresh(const std::string& name, Journal j) {
  auto path = Dir().File(std::string(name) + "-" + JournalName(j) + ".db");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
  return Open(path, j);
}

// A file whose device 1, channel 1 holds kBigRows values; built once per journal mode and kept open.
std::shared_ptr<Db> BigDb(Journal j) {
  static std::mutex mu;
  static std::map<Journal, std::shared_ptr<Db>> dbs;
  std::lock_guard lock(mu);
  auto& db = dbs[j];
  if (db) return db;
  db = OpenFresh("big", j);
  std::vector<std::optional<TimeValue>> chunk;
  for (int64_t start = 0; start < kBigRows; start += 100'000) {
    chunk.clear();
    for (int64_t i = start; i < start + 100'000; ++i)
      chunk.push_back(TimeValue{FromMillis(i * 1000), float(i)});
    if (!db->InsertValues(1, kHash, 1, chunk)) std::abort();
  }
  return db;
}

// One value per call and transaction, as the measurement loop stores them; state.threads() loops at once.
void BM_RecordingPath(benchmark::State& state) {
  static std::shared_ptr<Db> db;
  static int64_t rec;
  Journal j = static_cast<Journal>(state.range(0));
  if (state.thread_index() == 0) {
    db = OpenFresh("recording", j);
    rec = db->CreateRecording("bench", "{}")->id;
  }
  uint32_t serial = 10 + state.thread_index();
  int64_t i = 0, lost = 0;
  for (auto _ : state) {
    if (!db->InsertValuesForRecording(rec, serial, kHash, 1, TimeValue{FromMillis(++i), 1.5f})) ++lost;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kDefaults);
  state.SetLabel(JournalName(j));
  if (state.thread_index() == 0) {
    (void)db->Close();
    db.reset();
  }
}
BENCHMARK(BM_RecordingPath)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// One reading of 8 channels: either one call per channel (what the loop does) or all 8 values in one
// transaction.
void BM_Reading8Channels(benchmark::State& state) {
  Journal j = static_cast<Journal>(state.range(0));
  bool oneTransaction = state.range(1) != 0;
  auto db = OpenFresh("reading", j);
  int64_t rec = db->CreateRecording("bench", "{}")->id;
  int64_t t = 0;
  std::vector<std::optional<TimeValue>> eight(8);
  for (auto _ : state) {
    ++t;
    if (oneTransaction) {
      for (int c = 0; c < 8; ++c) eight[c] = TimeValue{FromMillis(t * 8 + c), float(c)};
      if (!db->InsertValuesForRecording(rec, 1, kHash, 1, eight)) state.SkipWithError("insert failed");
    } else {
      for (uint8_t c = 1; c <= 8; ++c) {
        if (!db->InsertValuesForRecording(rec, 1, kHash, c, TimeValue{FromMillis(t), float(c)})) {
          state.SkipWithError("insert failed");
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 8);
  state.SetLabel(std::string(JournalName(j)) + (oneTransaction ? " one transaction" : " one per channel"));
  (void)db->Close();
}
BENCHMARK(BM_Reading8Channels)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseRealTime();

// Streams the whole 1M-row channel to a visitor.
void BM_GetValues1M(benchmark::State& state) {
  Journal j = static_cast<Journal>(state.range(0));
  auto db = BigDb(j);
  int64_t rows = 0;
  for (auto _ : state) {
    double sum = 0;
    auto s = db->GetValues(1, kHash, 1, {}, {}, false, false, [&](const TimeValue& tv) {
      sum += tv.value;
      ++rows;
      return true;
    });
    if (!s) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(rows);
  state.SetLabel(JournalName(j));
}
BENCHMARK(BM_GetValues1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recording path from state.threads() writers while another thread keeps streaming the 1M-row
// channel of the same file (a chart or an export during a recording). "lost" counts values that could
// not be stored.
void BM_RecordingPathWhileStreaming(benchmark::State& state) {
  static std::shared_ptr<Db> db;
  static int64_t rec;
  static std::atomic<bool> stop;
  static std::atomic<int64_t> streamed;
  static std::thread reader;
  Journal j = static_cast<Journal>(state.range(0));
  if (state.thread_index() == 0) {
    db = BigDb(j);
    rec = db->CreateRecording("bench", "{}")->id;
    stop = false;
    streamed = 0;
    reader = std::thread([] {
      while (!stop) {
        (void)db->GetValues(1, kHash, 1, {}, {}, false, false, [](const TimeValue&) {
          streamed.fetch_add(1, std::memory_order_relaxed);
          return !stop.load(std::memory_order_relaxed);
        });
      }
    });
  }
  uint32_t serial = 100 + state.thread_index();
  int64_t i = 0, lost = 0;
  for (auto _ : state) {
    if (!db->InsertValuesForRecording(rec, serial, kHash, 1, TimeValue{FromMillis(++i), 1.5f})) ++lost;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kDefaults);
  if (state.thread_index() == 0) {
    stop = true;
    reader.join();
    state.counters["streamed_rows_per_s"] = benchmark::Counter(double(streamed), benchmark::Counter::kIsRate);
    // Leave the big channel as it was for the next run.
    (void)db->DeleteRecording(rec);
  }
  state.SetLabel(JournalName(j));
}
BENCHMARK(BM_RecordingPathWhileStreaming)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->MinTime(3.0)
    ->UseRealTime();

// --- long recordings -------------------------------------------------------------------------------

constexpr int64_t kWeekRows = 600'000;  // a week at 1 Hz
constexpr int64_t kWeekStartMs = 1'767'225'600'000;

struct LongDb {
  std::shared_ptr<Db> db;
  std::string path;
};

// A file whose device 1, channel 1 holds a week of 1 Hz values: a daily wave with noise and a few
// spikes. Built once, WAL.
const LongDb& WeekDb() {
  static LongDb l = [] {
    LongDb out;
    out.path = Dir().File("week.db");
    out.db = Open(out.path, Journal::kWal);
    uint32_t noise = 12345;
    std::vector<std::optional<TimeValue>> chunk;
    for (int64_t start = 0; start < kWeekRows; start += 100'000) {
      chunk.clear();
      for (int64_t i = start; i < std::min(start + 100'000, kWeekRows); ++i) {
        noise = noise * 1664525u + 1013904223u;
        float v = 21.0f + 3.0f * float(std::sin(double(i) * 2 * M_PI / 86400)) + float(noise >> 24) / 512.0f;
        if (i % 50'000 == 777) v += 15.0f;
        chunk.push_back(TimeValue{FromMillis(kWeekStartMs + i * 1000), v});
      }
      if (!out.db->InsertValues(1, kHash, 1, chunk)) std::abort();
    }
    return out;
  }();
  return l;
}

// The window of state.range(0) seconds at the middle of the week (0: no bounds, the whole channel).
std::pair<std::optional<tarn::db::TimePoint>, std::optional<tarn::db::TimePoint>> Window(int64_t seconds) {
  if (seconds == 0) return {};
  int64_t mid = kWeekStartMs + kWeekRows / 2 * 1000;
  return {FromMillis(mid - seconds * 500), FromMillis(mid + seconds * 500 - 1)};
}

// GetValues of the whole week into two lists, as the service builds its answer.
void BM_WeekGetValues(benchmark::State& state) {
  const auto& l = WeekDb();
  int64_t rows = 0;
  for (auto _ : state) {
    std::vector<tarn::db::TimePoint> times;
    std::vector<float> values;
    times.reserve(1000);
    values.reserve(1000);
    auto s = l.db->GetValues(1, kHash, 1, {}, {}, false, false, [&](const TimeValue& tv) {
      times.push_back(tv.time);
      values.push_back(tv.value);
      return true;
    });
    if (!s) state.SkipWithError("read failed");
    rows += int64_t(values.size());
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_WeekGetValues)->Unit(benchmark::kMillisecond)->UseRealTime();

// GetValuesReduced to state.range(1) points over a window of state.range(0) seconds (0: whole week).
void BM_WeekGetValuesReduced(benchmark::State& state) {
  const auto& l = WeekDb();
  auto [from, to] = Window(state.range(0));
  size_t points = 0;
  for (auto _ : state) {
    auto r = l.db->GetValuesReduced(1, kHash, 1, from, to, state.range(1));
    if (!r) state.SkipWithError("read failed");
    points = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["points"] = double(points);
}
BENCHMARK(BM_WeekGetValuesReduced)
    ->Args({0, 2000})
    ->Args({86'400, 2000})
    ->Args({3600, 2000})
    ->Args({1800, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same reduction as an SQL aggregate: the window's first and last time, then per bucket the row of
// the smallest and of the largest value (SQLite fills bare columns from the MIN/MAX row), merged in
// time order. Whole week, state.range(0) points.
void BM_WeekReducedSqlAggregate(benchmark::State& state) {
  const auto& l = WeekDb();
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(l.path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* ends = nullptr;
  sqlite3_stmt* agg = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT MIN(time_ms), MAX(time_ms) FROM time_series WHERE serial = ?1 AND hash = ?2 AND "
                     "channel = ?3 AND time_ms BETWEEN ?4 AND ?5",
                     -1, &ends, nullptr);
  const char* window =
      "(SELECT (time_ms - ?6) * ?7 / ?8 AS b, time_ms, value FROM time_series WHERE serial = ?1 AND hash = "
      "?2 "
      "AND channel = ?3 AND time_ms BETWEEN ?4 AND ?5)";
  std::string sql = std::string("SELECT time_ms, MIN(value) FROM ") + window + " GROUP BY b UNION ALL " +
                    "SELECT time_ms, MAX(value) FROM " + window + " GROUP BY b";
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &agg, nullptr) != SQLITE_OK) std::abort();
  int64_t buckets = state.range(0) / 2;
  size_t points = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(ends, 1, 1);
    sqlite3_bind_text(ends, 2, kHash, -1, SQLITE_STATIC);
    sqlite3_bind_int64(ends, 3, 1);
    sqlite3_bind_int64(ends, 4, 0);
    sqlite3_bind_int64(ends, 5, std::numeric_limits<int64_t>::max());
    if (sqlite3_step(ends) != SQLITE_ROW) state.SkipWithError("ends failed");
    int64_t first = sqlite3_column_int64(ends, 0), last = sqlite3_column_int64(ends, 1);
    sqlite3_reset(ends);
    sqlite3_bind_int64(agg, 1, 1);
    sqlite3_bind_text(agg, 2, kHash, -1, SQLITE_STATIC);
    sqlite3_bind_int64(agg, 3, 1);
    sqlite3_bind_int64(agg, 4, 0);
    sqlite3_bind_int64(agg, 5, std::numeric_limits<int64_t>::max());
    sqlite3_bind_int64(agg, 6, first);
    sqlite3_bind_int64(agg, 7, buckets);
    sqlite3_bind_int64(agg, 8, last - first + 1);
    std::vector<std::pair<int64_t, float>> out;
    while (sqlite3_step(agg) == SQLITE_ROW)
      out.emplace_back(sqlite3_column_int64(agg, 0), float(sqlite3_column_double(agg, 1)));
    sqlite3_reset(agg);
    // The window's ends, then time order without repeats. (The ends' values would need two more
    // lookups; the times are enough for the cost.)
    out.emplace_back(first, 0.0f);
    out.emplace_back(last, 0.0f);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out.erase(std::unique(out.begin(), out.end(), [](auto& a, auto& b) { return a.first == b.first; }),
              out.end());
    points = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  sqlite3_finalize(ends);
  sqlite3_finalize(agg);
  sqlite3_close(raw);
  state.counters["points"] = double(points);
}
BENCHMARK(BM_WeekReducedSqlAggregate)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bridge's answer for state.range(0) values: {"time": [RFC 3339 texts], "value": [floats]} built as
// a JSON document and written out. The values are read before timing; this is the JSON cost alone.
void BM_WeekValuesToJson(benchmark::State& state) {
  const auto& l = WeekDb();
  std::vector<TimeValue> values;
  auto s = l.db->GetValues(1, kHash, 1, {}, {}, false, false, [&](const TimeValue& tv) {
    values.push_back(tv);
    return int64_t(values.size()) < state.range(0);
  });
  if (!s) state.SkipWithError("read failed");
  size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json times = nlohmann::json::array();
    nlohmann::json vals = nlohmann::json::array();
    for (const auto& tv : values) {
      times.push_back(tarn::FormatRFC3339Nano(tv.time));
      auto d = tarn::FloatAsJSONDouble(tv.value);
      vals.push_back(d ? nlohmann::json(*d) : nlohmann::json(nullptr));
    }
    nlohmann::json doc{{"time", std::move(times)}, {"value", std::move(vals)}};
    std::string text = doc.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_WeekValuesToJson)->Arg(kWeekRows)->Arg(2002)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
