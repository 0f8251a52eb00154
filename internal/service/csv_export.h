// internal/service CSV export: the file format of exported recordings (one column per channel, one
// line per UTC second) and the byte sinks it writes to. ExportRecordingCSV itself lives on the
// service (service.h); everything here is pure and testable without storage.
#pragma once

#include <chrono>
#include <cstdint>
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

// Creates the directory part of path (with missing parents, rwxr-xr-x) unless it is empty or ".".
Status EnsureParentDirectory(const std::string& path);

}  // namespace tarn::service
