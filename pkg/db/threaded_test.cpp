// Storage used from several threads: Close racing operations, several writers, a long read during a
// recording, and observer notification.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/db/test_util.h"

namespace tarn::db {
namespace {

using namespace std::chrono_literals;
using testing::Ms;
using testing::MustOpen;
using testing::RawDb;
using testing::TempDir;

// Every insert that reported success is in the file; every failure is the clear "closed" error; nothing
// touches freed memory (run under ASan and TSan).
TEST(Threaded, CloseRacingWritersAndReaders) {
  TempDir dir;
  auto path = dir.File("race.db");
  auto db = MustOpen(path);
  int64_t rec = db->CreateRecording("r", "{}")->id;

  constexpr int kWriters = 4;
  std::atomic<int> started{0};
  std::atomic<int64_t> stored{0};
  std::atomic<bool> unexpected{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      ++started;
      for (int64_t i = 0;; ++i) {
        auto s = db->InsertValuesForRecording(rec, 100 + w, "AAAAAAA", 1, TimeValue{Ms(i), float(i)});
        if (s) {
          ++stored;
          continue;
        }
        if (!Is(s.error(), kClosed)) unexpected = true;
        return;
      }
    });
  }
  threads.emplace_back([&] {
    ++started;
    for (;;) {
      auto s = db->GetValues(100, "AAAAAAA", 1, {}, {}, false, false, [](const TimeValue&) { return true; });
      auto l = db->GetRecordings();
      if (!s || !l) {
        if (!(s ? l.error() : s.error()).Is(kClosed)) unexpected = true;
        return;
      }
    }
  });
  while (started < kWriters + 1 || stored < 200) std::this_thread::yield();
  ASSERT_TRUE(db->Close());
  for (auto& t : threads) t.join();
  EXPECT_FALSE(unexpected);

  RawDb raw(path);
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM time_series"), std::to_string(stored.load()));
  EXPECT_NE(raw.Scalar("SELECT end_time_ms FROM recording"), "NULL");
}

// Several measurement threads storing one value per call lose nothing, also when calls that fail (a
// NaN cannot be stored) share commits with them.
TEST(Threaded, ConcurrentWritersLoseNothing) {
  TempDir dir;
  auto db = MustOpen(dir.File("w.db"));
  int64_t rec = db->CreateRecording("r", "{}")->id;
  constexpr int kThreads = 4, kPerThread = 300;
  std::atomic<int> failures{0}, badFailures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      auto s = db->InsertValuesForRecording(rec, 99, "AAAAAAA", 1,
                                            TimeValue{Ms(i), std::numeric_limits<float>::quiet_NaN()});
      if (!s && Is(s.error(), kConstraint)) ++badFailures;
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        for (uint8_t ch = 1; ch <= 2; ++ch) {
          if (!db->InsertValuesForRecording(rec, 1 + t, "AAAAAAA", ch, TimeValue{Ms(i), float(i)}))
            ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badFailures, kPerThread);
  EXPECT_FALSE(*db->HasValues(99, "AAAAAAA"));
  auto stats = db->GetRecordingDeviceStats(rec);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), size_t{kThreads});
  for (auto& s : *stats) EXPECT_EQ(s.number_of_samples, kPerThread);
  ASSERT_TRUE(db->Close());
}

// A reader that keeps its result set open (a chart or an export in progress) must not stop a running
// recording from committing. The reader parks inside its visitor until the writer has committed, so the
// test does not depend on timing; with a journal that blocks writers during reads, the writer would fail
// after the busy time-out instead.
TEST(Threaded, WriterCommitsWhileAReaderStreams) {
  TempDir dir;
  auto db = MustOpen(dir.File("rw.db"));
  int64_t rec = db->CreateRecording("r", "{}")->id;
  std::vector<std::optional<TimeValue>> bulk;
  for (int i = 0; i < 5000; ++i) bulk.push_back(TimeValue{Ms(i), float(i)});
  ASSERT_TRUE(db->InsertValuesForRecording(rec, 1, "AAAAAAA", 1, bulk));

  std::mutex mu;
  std::condition_variable cv;
  bool readerInside = false, writerDone = false;
  Status writeResult = Ok();
  int64_t rows = 0;

  std::thread reader([&] {
    auto s = db->GetValues(1, "AAAAAAA", 1, {}, {}, false, false, [&](const TimeValue&) {
      if (rows++ == 0) {
        std::unique_lock lock(mu);
        readerInside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return writerDone; });
      }
      return true;
    });
    EXPECT_TRUE(s);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return readerInside; });
  }
  for (int i = 0; i < 50 && writeResult; ++i) {
    writeResult = db->InsertValuesForRecording(rec, 2, "AAAAAAA", 1, TimeValue{Ms(i), float(i)});
  }
  {
    std::lock_guard lock(mu);
    writerDone = true;
    cv.notify_all();
  }
  reader.join();
  EXPECT_TRUE(writeResult) << writeResult.error().Message();
  EXPECT_EQ(rows, 5000);  // the reader's snapshot: none of the later values of device 1's channel
  EXPECT_EQ(*db->GetNumberOfValues(2, "AAAAAAA", 1), 50u);
  ASSERT_TRUE(db->Close());
}

class CountingObserver : public DeviceObserver {
 public:
  void OnUpdateDevices() override {
    std::lock_guard lock(mu_);
    ++calls_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

TEST(Threaded, ObserversHearOfDeviceChanges) {
  TempDir dir;
  auto db = MustOpen(dir.File("o.db"));
  auto obs = std::make_shared<CountingObserver>();
  db->AddDeviceObserver(obs);

  ASSERT_TRUE(db->UpdateDeviceProperties(1, "AAAAAAA", "{}"));
  ASSERT_TRUE(db->UpdateDeviceSettings(1, "AAAAAAA", "{}"));
  ASSERT_TRUE(db->SetDeviceDeactivated(1, "AAAAAAA", true));
  ASSERT_TRUE(db->SetDeviceDeactivated(9, "AAAAAAA", true));  // changes no row, still told
  EXPECT_TRUE(obs->WaitFor(4));
  ASSERT_TRUE(db->PurgeDeactivatedUnreferencedDevices());  // removes device 1: told
  EXPECT_TRUE(obs->WaitFor(5));
  ASSERT_TRUE(db->DeleteDevice(2, "AAAAAAA"));
  EXPECT_TRUE(obs->WaitFor(6));

  // Operations that change no device, or a purge that removes nothing, tell nobody.
  ASSERT_EQ(*db->PurgeDeactivatedUnreferencedDevices(), 0);
  ASSERT_TRUE(db->InsertValues(3, "AAAAAAA", 1, std::vector<std::optional<TimeValue>>{TimeValue{Ms(1), 1}}));
  db->RemoveDeviceObserver(obs);
  ASSERT_TRUE(db->UpdateDeviceProperties(1, "AAAAAAA", "{}"));
  ASSERT_TRUE(db->Close());
  std::this_thread::sleep_for(50ms);  // a wrongly started notification would land here
  EXPECT_EQ(obs->Calls(), 6);
}

}  // namespace
}  // namespace tarn::db
