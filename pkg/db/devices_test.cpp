// Device records: upserts, deactivation, purge, removal and hash normalisation.
#include <gtest/gtest.h>

#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/db/test_util.h"

namespace tarn::db {
namespace {

using testing::Ms;
using testing::MustOpen;
using testing::RawDb;
using testing::TempDir;
using Ids = std::vector<DeviceIdentity>;

// Each test gets a fresh database file d.db in its own temporary folder, opened in SetUp and
// closed in TearDown; Column reads that same file through a separate RawDb handle, to see columns
// that Db does not return.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("d.db");
    db_ = MustOpen(path_);
    ASSERT_TRUE(db_);
  }
  // Close is checked only when the open succeeded. A failing close still fails the test.
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }
  // Stores one value for the device, under a recording when id > 0.
  void StoreValue(uint32_t serial, const std::string& hash, int64_t recordingId, int64_t ms) {
    // InsertValues takes a span, here of a single optional value. The recording path takes the
    // plain value.
    std::optional<TimeValue> v = TimeValue{Ms(ms), 1.0f};
    // An id of 0 stores the value outside any recording. CountRecordingReferences and the purge
    // test rely on this to tell loose values from recorded ones.
    if (recordingId > 0) {
      ASSERT_TRUE(db_->InsertValuesForRecording(recordingId, serial, hash, 1, *v));
    } else {
      ASSERT_TRUE(db_->InsertValues(serial, hash, 1, std::span(&v, 1)));
    }
  }
  // Returns the first value of the query as text. An integer comes back as "1" or "0", and a null
  // as "NULL", as the deactivation test expects.
  std::string Column(const std::string& col, uint32_t serial, const std::string& hash) {
    RawDb raw(path_);
    return raw.Scalar("SELECT " + col + " FROM device WHERE serial = " + std::to_string(serial) +
                      " AND hash = '" + hash + "'");
  }

  // Declared first, so it is destroyed after db_ and path_.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<Db> db_;
};

// Only active devices are listed, ordered by serial and then by creation within a serial. Serial 5
// has BBBBBBB created before AAAAAAA, so the list is {5,B}, {5,A}, {9,Z}, and the deactivated 7 is
// left out.
TEST_F(Devices, ListsActiveDevicesBySerialThenCreation) {
  ASSERT_TRUE(db_->UpdateDeviceProperties(9, "ZZZZZZZ", "{}"));
  ASSERT_TRUE(db_->UpdateDeviceProperties(5, "BBBBBBB", "{}"));
  ASSERT_TRUE(db_->UpdateDeviceProperties(5, "AAAAAAA", "{}"));  // created later: listed after BBBBBBB
  ASSERT_TRUE(db_->UpdateDeviceProperties(7, "CCCCCCC", "{}"));
  ASSERT_TRUE(db_->SetDeviceDeactivated(7, "CCCCCCC", true));
  EXPECT_EQ(*db_->GetDevices(), (Ids{{5, "BBBBBBB"}, {5, "AAAAAAA"}, {9, "ZZZZZZZ"}}));

  auto devices = db_->GetDevices();
  ASSERT_TRUE(devices);
  // Deactivating every listed device yields an empty list, not an error.
  for (auto& d : *devices) ASSERT_TRUE(db_->SetDeviceDeactivated(d.serial, d.hash, true));
  EXPECT_EQ(*db_->GetDevices(), Ids{});
}

// Each upsert writes only its own column. A row created by one of them holds "{}" in the other
// column, as the checks of settings for serial 1 and properties for serial 2 show.
TEST_F(Devices, UpsertsReplaceOnlyTheirOwnColumn) {
  ASSERT_TRUE(db_->UpdateDeviceProperties(1, "AAAAAAA", R"({"name":"first"})"));
  EXPECT_EQ(*db_->GetDeviceSettings(1, "AAAAAAA"), "{}");
  ASSERT_TRUE(db_->UpdateDeviceSettings(1, "AAAAAAA", R"({"s":1})"));
  ASSERT_TRUE(db_->UpdateDeviceProperties(1, "AAAAAAA", R"({"name":"second"})"));
  EXPECT_EQ(*db_->GetDeviceProperties(1, "AAAAAAA"), R"({"name":"second"})");
  EXPECT_EQ(*db_->GetDeviceSettings(1, "AAAAAAA"), R"({"s":1})");

  ASSERT_TRUE(db_->UpdateDeviceSettings(2, "AAAAAAA", R"({"s":2})"));
  EXPECT_EQ(*db_->GetDeviceProperties(2, "AAAAAAA"), "{}");

  // Neither upsert touches the deactivation.
  ASSERT_TRUE(db_->SetDeviceDeactivated(1, "AAAAAAA", true));
  ASSERT_TRUE(db_->UpdateDeviceProperties(1, "AAAAAAA", "{}"));
  ASSERT_TRUE(db_->UpdateDeviceSettings(1, "AAAAAAA", "{}"));
  EXPECT_EQ(Column("is_deactivated", 1, "AAAAAAA"), "1");

  // Documents are written as blobs; a text written by someone else reads the same.
  EXPECT_EQ(Column("typeof(properties)", 1, "AAAAAAA"), "blob");
  {
    RawDb raw(path_);
    raw.Exec("INSERT INTO device (serial, hash, properties) VALUES (3, 'AAAAAAA', '{\"t\":3}')");
  }
  EXPECT_EQ(*db_->GetDeviceProperties(3, "AAAAAAA"), R"({"t":3})");
  // No row: empty bytes, no error.
  auto none = db_->GetDeviceProperties(4, "AAAAAAA");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(*db_->GetDeviceSettings(4, "AAAAAAA"), "");
}

// Deactivation records a time of at least `before` and keeps properties and settings; reactivation
// resets the flag to 0 and the time to NULL.
TEST_F(Devices, DeactivateAndReactivate) {
  ASSERT_TRUE(db_->UpdateDeviceProperties(1, "AAAAAAA", R"({"name":"x"})"));
  ASSERT_TRUE(db_->UpdateDeviceSettings(1, "AAAAAAA", R"({"s":1})"));

  // Taken in milliseconds before the call, so the stored time must be at or after it. No upper
  // bound is checked.
  auto before = ToMillis(std::chrono::system_clock::now());
  ASSERT_TRUE(db_->SetDeviceDeactivated(1, "AAAAAAA", true));
  EXPECT_EQ(Column("is_deactivated", 1, "AAAAAAA"), "1");
  EXPECT_GE(std::stoll(Column("deactivated_at_ms", 1, "AAAAAAA")), before);

  ASSERT_TRUE(db_->SetDeviceDeactivated(1, "AAAAAAA", false));
  EXPECT_EQ(Column("is_deactivated", 1, "AAAAAAA"), "0");
  EXPECT_EQ(Column("deactivated_at_ms", 1, "AAAAAAA"), "NULL");
  EXPECT_EQ(*db_->GetDeviceProperties(1, "AAAAAAA"), R"({"name":"x"})");
  EXPECT_EQ(*db_->GetDeviceSettings(1, "AAAAAAA"), R"({"s":1})");

  // Deactivating an unknown pair creates nothing; reactivating one creates an active row.
  ASSERT_TRUE(db_->SetDeviceDeactivated(2, "AAAAAAA", true));
  // count(*) of a missing row is "0", so deactivating the unknown pair inserted nothing.
  EXPECT_EQ(Column("count(*)", 2, "AAAAAAA"), "0");
  ASSERT_TRUE(db_->SetDeviceDeactivated(3, "AAAAAAA", false));
  EXPECT_EQ(*db_->GetDevices(), (Ids{{1, "AAAAAAA"}, {3, "AAAAAAA"}}));
  EXPECT_EQ(*db_->GetDeviceProperties(3, "AAAAAAA"), "{}");
}

// The removal operations and CountRecordingReferences trim surrounding whitespace from the given
// hash and turn a blank one into "00000000". Inner spaces stay, as with "A B".
TEST_F(Devices, RemovalOperationsNormaliseTheHash) {
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"  ", "00000000"},
      {"", "00000000"},
      {"\t\n", "00000000"},
      {" ABCDEFG ", "ABCDEFG"},
      {"\xC2\xA0X\xE3\x80\x80", "X"},  // no-break space, ideographic space
      {"A B", "A B"},
  };
  // Incremented before use, so the cases run on serials 101 to 106, each a new device whose rows
  // cannot match another case's.
  uint32_t serial = 100;
  for (auto c : cases) {
    SCOPED_TRACE(c.given);
    ++serial;
    ASSERT_TRUE(db_->UpdateDeviceProperties(serial, c.stored, R"({"n":1})"));
    // Each case has its own recording, so exactly one recording references the stored pair when it
    // is asked for with the unnormalised hash.
    int64_t rec = db_->CreateRecording("r", "{}")->id;
    StoreValue(serial, c.stored, rec, 1);
    EXPECT_EQ(*db_->CountRecordingReferences(serial, c.given), 1);

    ASSERT_TRUE(db_->SetDeviceDeactivated(serial, c.given, true));
    EXPECT_EQ(Column("is_deactivated", serial, c.stored), "1");
    ASSERT_TRUE(db_->SetDeviceDeactivated(serial, c.given, false));
    EXPECT_EQ(Column("is_deactivated", serial, c.stored), "0");

    // The plain lookups use the hash as given.
    if (std::string(c.given) != c.stored) {
      EXPECT_EQ(*db_->GetDeviceProperties(serial, c.given), "");
    }

    ASSERT_TRUE(db_->DeleteDevice(serial, c.given));
    EXPECT_EQ(Column("count(*)", serial, c.stored), "0");
  }
  EXPECT_EQ(detail::NormalizeHash("\xE2\x80\x8A"
                                  "a"
                                  "\xC2\x85"),
            "a");
}

// Recordings are counted distinctly, per exact pair. The loose value counts nothing, r1's two
// values count once, r2 counts once, and BBBBBBB's value in r2 does not count for AAAAAAA, giving
// 2.
TEST_F(Devices, CountsDistinctRecordingsHoldingValues) {
  int64_t r1 = db_->CreateRecording("1", "{}")->id;
  int64_t r2 = db_->CreateRecording("2", "{}")->id;
  EXPECT_EQ(*db_->CountRecordingReferences(1, "AAAAAAA"), 0);
  StoreValue(1, "AAAAAAA", 0, 1);
  EXPECT_EQ(*db_->CountRecordingReferences(1, "AAAAAAA"), 0);
  StoreValue(1, "AAAAAAA", r1, 2);
  StoreValue(1, "AAAAAAA", r1, 3);
  StoreValue(1, "AAAAAAA", r2, 4);
  StoreValue(1, "BBBBBBB", r2, 4);
  EXPECT_EQ(*db_->CountRecordingReferences(1, "AAAAAAA"), 2);
}

// The device's values in and outside recordings go with it, and serial 2's values stay.
TEST_F(Devices, DeleteTakesTheDevicesValuesAlong) {
  int64_t rec = db_->CreateRecording("r", "{}")->id;
  StoreValue(1, "AAAAAAA", rec, 1);
  StoreValue(1, "AAAAAAA", 0, 2);
  StoreValue(2, "AAAAAAA", rec, 1);
  ASSERT_TRUE(db_->DeleteDevice(1, "AAAAAAA"));
  EXPECT_FALSE(*db_->HasValues(1, "AAAAAAA"));
  EXPECT_TRUE(*db_->HasValues(2, "AAAAAAA"));
  // Deleting what is not there is no error.
  EXPECT_TRUE(db_->DeleteDevice(1, "AAAAAAA"));
}

// The purge returns how many devices it removed.
TEST_F(Devices, PurgeRemovesOnlyUnreferencedDeactivatedDevices) {
  int64_t rec = db_->CreateRecording("r", "{}")->id;
  EXPECT_EQ(*db_->PurgeDeactivatedUnreferencedDevices(), 0);

  // Serials 1 and 2 get their device rows only from storing values. Without those rows,
  // deactivating them would create nothing and they could not be purged.
  StoreValue(1, "AAAAAAA", rec, 1);  // deactivated, held by a recording: kept
  StoreValue(2, "AAAAAAA", 0, 1);    // deactivated, values outside recordings only: purged with them
  ASSERT_TRUE(db_->UpdateDeviceProperties(3, "AAAAAAA", "{}"));  // deactivated, no values: purged
  ASSERT_TRUE(db_->UpdateDeviceProperties(4, "AAAAAAA", "{}"));  // active: kept
  StoreValue(4, "AAAAAAA", 0, 1);
  for (uint32_t s : {1u, 2u, 3u}) ASSERT_TRUE(db_->SetDeviceDeactivated(s, "AAAAAAA", true));

  // Serials 2 and 3 are removed, giving 2. Serial 1 is still held by rec and serial 4 is active.
  EXPECT_EQ(*db_->PurgeDeactivatedUnreferencedDevices(), 2);
  EXPECT_EQ(Column("count(*)", 1, "AAAAAAA"), "1");
  EXPECT_EQ(Column("count(*)", 2, "AAAAAAA"), "0");
  EXPECT_EQ(Column("count(*)", 3, "AAAAAAA"), "0");
  EXPECT_EQ(Column("count(*)", 4, "AAAAAAA"), "1");
  EXPECT_FALSE(*db_->HasValues(2, "AAAAAAA"));
  EXPECT_TRUE(*db_->HasValues(4, "AAAAAAA"));

  // Once its recording is gone, the first one goes as well.
  ASSERT_TRUE(db_->DeleteRecording(rec));
  // Deleting rec leaves serial 1 with no referenced values, so it is the one device purged.
  EXPECT_EQ(*db_->PurgeDeactivatedUnreferencedDevices(), 1);
  EXPECT_EQ(Column("count(*)", 1, "AAAAAAA"), "0");
}

}  // namespace
}  // namespace tarn::db
