// internal/service CSV export: the file format of exported recordings (one column per channel, one
// line per UTC second) and the byte sinks it writes to. ExportRecordingCSV itself lives on the
// service (service.h); everything here is pure and testable without storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn::service {

// One value to be written: its stored time (millisecond precision), its column label and value.
struct CSVExportRow {
  std::chrono::system_clock::time_point Timestamp;
  std::string Channel;
  float Value = 0;
};

// Any byte sink. Write either takes all bytes or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Collects the bytes in memory.
class StringWriter : public ByteWriter {
 public:
  Status Write(std::string_view bytes) override {
    out_.append(bytes);
    return Ok();
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Writes to an open POSIX file descriptor (which it does not own).
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

// The separator for the delimiter argument: "," or ";" exactly, anything else gives ",".
char ExportSeparator(std::string_view delimiter);

// The column label: "<serial>::<hash>", then "::<name>" when the name is set, then "[<unit>]" when
// the unit is set; hash, name and unit are trimmed of surrounding white space.
std::string formatExportChannelLabel(uint32_t serial, std::string_view hash, std::string_view name,
                                     std::string_view unit);

// The timestamp text of a line: UTC, whole seconds, "YYYY-MM-DDThh:mm:ssZ".
std::string ExportTimestampText(std::chrono::system_clock::time_point t);

// The value text: shortest plain decimal that reads back as the same float; NaN, +Inf, -Inf.
std::string ExportValueText(float v);

// Quotes a field when it needs it (see the file format) and doubles inner quotes.
std::string QuoteCSVField(std::string_view field, char separator);

// Sorts rows by time, equal times by label (the order writeRecordingCSV expects).
void SortExportRows(std::vector<CSVExportRow>& rows);

// Writes header and lines for the (sorted) rows through a 4096-byte buffer; returns the first write
// error. Columns are ordered by each label's first row; several values of one column within one
// UTC second leave the latest in the cell.
Status writeRecordingCSV(ByteWriter& writer, char separator, const std::vector<CSVExportRow>& rows);

// The columns of an export whose values are streamed: `labels[i]` is the label of the i-th chosen
// series and `firstTimes[i]` the time of its first value (none: it has no value). Columns are the
// labels with values, ordered by their first value's time, equal times by label (text order), which
// is the order writeRecordingCSV gives the same values; series with equal labels share a column.
struct CSVColumns {
  std::vector<std::string> labels;              // in column order
  std::vector<std::optional<size_t>> columnOf;  // per series: its column, none without values
};
CSVColumns OrderExportColumns(
    std::span<const std::string> labels,
    std::span<const std::optional<std::chrono::system_clock::time_point>> firstTimes);

// Writes the file format from values that arrive in time order, each line as soon as its UTC second
// is complete: it holds one line of cells and a 4096-byte buffer however long the recording, and
// writes the same bytes as writeRecordingCSV for the same values.
// How the lines are written. The default is the format above; the options serve spreadsheets.
struct CSVFormat {
  char separator = ',';
  // "," as decimal mark in values (with ";" as separator for locales that read numbers so).
  bool decimalComma = false;
  // The time of a line in the local zone with its offset (RFC 3339, "2026-10-25T02:30:00+01:00"),
  // unambiguous across daylight-saving changes; otherwise UTC "…Z".
  bool localTime = false;
  // A last column "notes" with the notes of each line's second (several joined by " | ").
  bool notesColumn = false;
};

// The text of a line's time in the given format.
std::string ExportTimestampText(std::chrono::system_clock::time_point t, const CSVFormat& format);

class CSVLineWriter {
 public:
  CSVLineWriter(ByteWriter& writer, char separator);
  CSVLineWriter(ByteWriter& writer, const CSVFormat& format);
  ~CSVLineWriter();
  CSVLineWriter(const CSVLineWriter&) = delete;
  CSVLineWriter& operator=(const CSVLineWriter&) = delete;

  // The header line: "timestamp" and the labels in column order. Called once, before any value.
  void Header(std::span<const std::string> labels);
  // A value of a column; times never decrease from one call to the next. A later value of a column
  // within the same second replaces the earlier one.
  void Add(std::chrono::system_clock::time_point t, size_t column, float value);
  // A note at time t (times never decrease across Add and AddNote); ignored without notes column.
  void AddNote(std::chrono::system_clock::time_point t, std::string_view text);
  // Writes text as it is (comment lines before the header); call before Header.
  void Raw(std::string_view text);
  // False once a write has failed (later output is skipped; Finish reports the error).
  bool Good() const;
  // Writes the last line, flushes, and returns the first write error, if any.
  Status Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Creates the directory part of path (with missing parents, rwxr-xr-x) unless it is empty or ".".
Status EnsureParentDirectory(const std::string& path);

}  // namespace tarn::service
