// pkg/db: the application's SQLite storage — schema and migration, device records, recordings and
// their time series. One Db per process, usable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace tarn::db {

// Times are whole milliseconds in the file; in memory they are system-clock points.
using TimePoint = std::chrono::system_clock::time_point;

// JSON documents (device properties and settings, recording properties) travel as raw bytes; storage
// does not look inside them.
using Bytes = std::string;

// Fixed errors of this module. Errors of the database engine carry the engine's own message with one of
// the kinds kBusy, kConstraint, kFull, kReadOnly, kCorrupt, kIo or kSqlite (the
// remaining codes: SQL that does not fit the file).
inline constexpr ErrorKind kClosed{"database is closed"};
inline constexpr ErrorKind kNoSource{
    "could not create db, use either FromFile() or FromDb() as argument to NewDb()"};
inline constexpr ErrorKind kRecordingIdNotPositive{"recording id must be positive"};
inline constexpr ErrorKind kBusy{"database is locked"};       // SQLITE_BUSY / SQLITE_LOCKED
inline constexpr ErrorKind kConstraint{"constraint failed"};  // SQLITE_CONSTRAINT
inline constexpr ErrorKind kSqlite{"sqlite error"};           // any other engine error
inline constexpr ErrorKind kMaxPointsNotPositive{"max points must be positive"};
inline constexpr ErrorKind kFull{"database or disk is full"};                  // SQLITE_FULL
inline constexpr ErrorKind kReadOnly{"attempt to write a readonly database"};  // SQLITE_READONLY
inline constexpr ErrorKind kCorrupt{"database disk image is malformed"};       // SQLITE_CORRUPT / NOTADB
inline constexpr ErrorKind kIo{"disk I/O error"};  // SQLITE_IOERR, CANTOPEN, PERM, NOMEM, PROTOCOL, ...
// A file that exists but cannot be used as this program's database (not a database, damaged, another
// program's tables, or a schema that cannot be brought up to date). FromFile moves such a file aside.
inline constexpr ErrorKind kUnusableFile{"unusable database file"};

// Point budgets of GetValuesReduced: a smaller request counts as the first, a larger one as the second.
inline constexpr int64_t kMinReducedPoints = 2;
inline constexpr int64_t kMaxReducedPoints = 100'000;

// The hash text used where no capabilities hash is known.
inline constexpr std::string_view kNoHash = "00000000";

// Milliseconds since the Unix epoch, floored (so 1.9999 s is 1999 ms, and -0.5 ms is -1 ms).
int64_t ToMillis(TimePoint t);
TimePoint FromMillis(int64_t ms);
// The wall clock now, as ToMillis gives it.
int64_t NowMillis();

struct DeviceIdentity {
  uint32_t serial = 0;
  std::string hash;
  bool operator==(const DeviceIdentity&) const = default;
};

struct Recording {
  int64_t id = 0;
  std::string name;
  TimePoint start;               // full precision from CreateRecording, whole milliseconds when read
  std::optional<TimePoint> end;  // none while the recording is open
  Bytes properties = "{}";       // never empty
};

// A text attached to a moment of a recording. kind: "user" for notes people write, "disconnect" and
// "reconnect" for those the program adds when a recorded sensor drops out and comes back.
struct Note {
  int64_t id = 0;
  int64_t recordingId = 0;
  TimePoint time;  // whole milliseconds when read
  std::string text;
  std::string kind = "user";
  bool operator==(const Note&) const = default;
};

// The longest note text kept; a longer one is refused.
inline constexpr size_t kMaxNoteBytes = 4096;
inline constexpr ErrorKind kNoteTextEmpty{"note text is empty"};
inline constexpr ErrorKind kNoteTextTooLong{"note text is too long"};
inline constexpr ErrorKind kNoRecording{"no such recording"};

struct TimeValue {
  TimePoint time;
  float value = 0;
};

// One channel of one device: what a recording-scoped read of several series names per series.
struct SeriesKey {
  uint32_t serial = 0;
  std::string hash;
  uint8_t channel = 0;
};

struct RecordingDeviceStats {
  uint32_t serial = 0;
  std::string hash;
  int64_t number_of_samples = 0;
  bool operator==(const RecordingDeviceStats&) const = default;
};

// JSON forms of the records without times ("serial", "hash", "number_of_samples"). Records with times
// are converted by their users, which own the RFC 3339 rendering.
void to_json(nlohmann::json& j, const DeviceIdentity& d);
void to_json(nlohmann::json& j, const RecordingDeviceStats& s);

// Told after every change of the device table (from a background thread, in no fixed order).
class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  virtual void OnUpdateDevices() = 0;
};

// Journal settings of the file. kWal (the default) lets a long read (a chart, a CSV export) run while a
// recording keeps committing values; kRollback is SQLite's default mode, kept for comparison.
enum class Journal { kWal, kRollback };

// What opening the file found and did (each item is also logged).
struct OpenReport {
  // An existing file that could not be used: why, and where it was moved (it is never deleted); the
  // Db then works on a new file at the original path.
  std::string problem;
  std::string movedAside;
  // Copies of the file kept before bringing it up to date removed stored rows.
  std::vector<std::string> copies;
  // Recordings that an earlier run left open, now ended at their last stored value (or their start).
  std::vector<int64_t> closedRecordings;
  // The journal mode the file uses ("wal", "delete", ...).
  std::string journalMode;
  // The file or its folder cannot be written: values and recordings cannot be stored.
  bool readOnly = false;
};

class Db;
// An option of NewDb: applied in order to the new Db; the first failure ends NewDb.
using Option = std::function<Status(Db&)>;

// Opens (creating if needed) the database file at `path` and brings its schema up to date; `vacuum`
// compacts the file right after opening. `path` is a plain file path, never a URI.
//
// Opening never leaves the program without storage because of the file's contents: a file that is not a
// database, is damaged or truncated, holds another program's tables, or cannot be brought up to date is
// moved aside (renamed next to itself, with its journal files) and a new one is started. An upgrade that
// removes stored rows first keeps a copy of the file next to it. Recordings left open by an earlier run
// are ended at their last stored value. A file or folder that cannot be written is opened read-only.
// Errors of the surroundings (a locked file, a full disk, a folder that cannot be created) are returned.
Option FromFile(std::string path, bool vacuum, Journal journal = Journal::kWal);

// Creates a Db. Fails with kNoSource when no option opened a file.
Result<std::shared_ptr<Db>> NewDb(std::vector<Option> options);

class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const OpenReport& Opened() const;
  bool ReadOnly() const;

  // Ends every open recording with the current time (a recording whose StopRecording failed ends at its
  // last stored value instead), compacts the file when more than a quarter of its
  // pages are free, and closes every connection. Waits for operations running on other threads; every
  // later operation fails with kClosed. A second Close does nothing.
  Status Close();

  // --- device records -------------------------------------------------------------------------------
  // Active devices ordered by serial, then creation.
  Result<std::vector<DeviceIdentity>> GetDevices();
  // DeleteDevice, SetDeviceDeactivated and CountRecordingReferences trim the hash and use kNoHash for a
  // blank one; every other operation uses the hash unchanged.
  Status DeleteDevice(uint32_t serial, std::string_view hash);
  Status SetDeviceDeactivated(uint32_t serial, std::string_view hash, bool deactivated);
  Result<int64_t> CountRecordingReferences(uint32_t serial, std::string_view hash);
  Result<int64_t> PurgeDeactivatedUnreferencedDevices();
  Status UpdateDeviceSettings(uint32_t serial, std::string_view hash, std::string_view settings);
  Result<Bytes> GetDeviceSettings(uint32_t serial, std::string_view hash);  // no row: empty
  Status UpdateDeviceProperties(uint32_t serial, std::string_view hash, std::string_view properties);
  Result<Bytes> GetDeviceProperties(uint32_t serial, std::string_view hash);  // no row: empty

  void AddDeviceObserver(std::shared_ptr<DeviceObserver> observer);
  void RemoveDeviceObserver(const std::shared_ptr<DeviceObserver>& observer);

  // --- recordings -----------------------------------------------------------------------------------
  // Empty name → "Recording"; empty or invalid JSON properties → "{}".
  Result<Recording> CreateRecording(std::string_view name, std::string_view properties);
  // Sets the end to now (also when already ended) and returns the row; no row → none.
  Result<std::optional<Recording>> StopRecording(int64_t id);
  Status DeleteRecording(int64_t id);  // values go with it; unknown id is no error
  Result<std::optional<Recording>> GetRecording(int64_t id);
  Result<std::vector<Recording>> GetRecordings();  // newest start first, then highest id
  Result<std::vector<DeviceIdentity>> GetRecordingDevices(int64_t id);
  // Readings per device of a recording, counted on channel 1.
  Result<std::vector<RecordingDeviceStats>> GetRecordingDeviceStats(int64_t id);

  // --- notes of recordings ---------------------------------------------------------------------------
  // Text is trimmed of surrounding white space; empty → kNoteTextEmpty, over kMaxNoteBytes →
  // kNoteTextTooLong, an unknown recording → kNoRecording. Empty kind → "user".
  Result<Note> AddNote(int64_t recordingId, TimePoint time, std::string_view text,
                       std::string_view kind = {});
  // Oldest first, equal times in the order they were added.
  Result<std::vector<Note>> GetNotes(int64_t recordingId);
  // Replaces the text, and the time when given; answers the note, none when there is no such note.
  Result<std::optional<Note>> UpdateNote(int64_t noteId, std::string_view text,
                                         std::optional<TimePoint> time);
  // Answers the deleted note, none when there was no such note.
  Result<std::optional<Note>> DeleteNote(int64_t noteId);

  // --- time series ----------------------------------------------------------------------------------
  // Stores one channel's values in one transaction; absent entries are skipped. A value at a millisecond
  // that already holds one replaces it (recording id included).
  Status InsertValuesForRecording(int64_t id, uint32_t serial, std::string_view hash, uint8_t channel,
                                  std::span<const std::optional<TimeValue>> values);
  Status InsertValuesForRecording(int64_t id, uint32_t serial, std::string_view hash, uint8_t channel,
                                  const TimeValue& value);
  Status InsertValues(uint32_t serial, std::string_view hash, uint8_t channel,
                      std::span<const std::optional<TimeValue>> values);
  // One channel's values for InsertChannelValues.
  struct ChannelValues {
    int64_t recordingId = 0;  // 0: outside any recording
    uint8_t channel = 0;
    std::span<const std::optional<TimeValue>> values;
  };
  // Stores several channels of one device (all channels of a reading, say) in one commit, shared with
  // concurrent calls as every insert is. Each channel's values are stored or fail together, apart from
  // the other channels; the result of each channel comes back in the order given. A negative recording
  // id fails its channel with kRecordingIdNotPositive.
  std::vector<Status> InsertChannelValues(uint32_t serial, std::string_view hash,
                                          std::span<const ChannelValues> channels);

  // Answers whether to go on.
  using Visitor = std::function<bool(const TimeValue&)>;
  // Streams the channel's values with from <= time <= to (absent from: 0 ms, absent to: no limit),
  // oldest first or newest first. With shiftEnd and a given `to`, the upper bound moves by one
  // millisecond: down when descending, up when ascending. The visitor runs on the calling thread.
  Status GetValues(uint32_t serial, std::string_view hash, uint8_t channel, std::optional<TimePoint> from,
                   std::optional<TimePoint> to, bool shiftEnd, bool descending, const Visitor& visitor);
  // The channel's values with from <= time <= to (bounds as in GetValues without shiftEnd), oldest
  // first, thinned for a chart about `maxPoints` wide. A window of at most maxPoints values comes back
  // whole. A longer one is cut, from its first to its last value, into maxPoints / 2 buckets of equal
  // time, and each bucket gives its smallest and its largest value (in time order; one point when one
  // row is both), so spikes survive; the window's first and last values are always kept. At most
  // maxPoints + 2 points come back, every one a stored row. maxPoints < 1 fails with
  // kMaxPointsNotPositive; it is clamped to [kMinReducedPoints, kMaxReducedPoints]. One pass over the
  // rows; memory grows with maxPoints, not with the window.
  Result<std::vector<TimeValue>> GetValuesReduced(uint32_t serial, std::string_view hash, uint8_t channel,
                                                  std::optional<TimePoint> from, std::optional<TimePoint> to,
                                                  int64_t maxPoints);
  // --- values of one recording -----------------------------------------------------------------------
  // A value belongs to a recording exactly when it is stored with that recording's id; these reads
  // return those values and nothing else, through the recording_id index, whatever their times are
  // (a wall-clock step during a recording stamps values outside its start and end). The window bounds
  // are optional as in GetValues; an id <= 0 yields nothing.
  Status GetRecordingValues(int64_t id, uint32_t serial, std::string_view hash, uint8_t channel,
                            std::optional<TimePoint> from, std::optional<TimePoint> to,
                            const Visitor& visitor);
  // The same values thinned for a chart exactly as GetValuesReduced thins a window.
  Result<std::vector<TimeValue>> GetRecordingValuesReduced(int64_t id, uint32_t serial, std::string_view hash,
                                                           uint8_t channel, std::optional<TimePoint> from,
                                                           std::optional<TimePoint> to, int64_t maxPoints);

  // Before the first value: the time of each series' first value, or none for a series without values.
  // A failure ends the read with that error.
  using SeriesStart = std::function<Status(std::span<const std::optional<TimePoint>> firstTimes)>;
  // One value of the series at position `series` of the list; answers whether to go on.
  using SeriesVisitor = std::function<bool(size_t series, const TimeValue& value)>;
  // Streams every value stored under recording `id` of the listed series, merged into one time order
  // (equal times in list order), all from one snapshot of the file: one cursor per series on one
  // connection, so memory stays the same however long the recording is. `start` runs once, before the
  // first value (also when there is none).
  Status GetRecordingSeries(int64_t id, std::span<const SeriesKey> series, const SeriesStart& start,
                            const SeriesVisitor& visitor);

  // No value: a TimeValue with the epoch as time and 0.
  Result<TimeValue> GetLatestValue(uint32_t serial, std::string_view hash, uint8_t channel);
  Result<TimeValue> GetOldestValue(uint32_t serial, std::string_view hash, uint8_t channel);
  Result<uint32_t> GetNumberOfValues(uint32_t serial, std::string_view hash, uint8_t channel);
  Result<bool> HasValues(uint32_t serial, std::string_view hash);
  Status DeleteAllValues(uint32_t serial, std::string_view hash);

  struct Impl;

 private:
  friend Result<std::shared_ptr<Db>> NewDb(std::vector<Option> options);
  friend Option FromFile(std::string path, bool vacuum, Journal journal);
  Db();

  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::db
