// Storage throughput: the recording path (one value per transaction, from several threads), a reading of
// 8 channels, streaming a 1M-row channel, and the recording path while such a stream runs.
// Every case runs with WAL (the shipped setting) and with SQLite's default rollback journal.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

}  // namespace
