/*
 * Turns recorded channel values into CSV text with one column per label and one line per UTC
 * second, along two paths. writeRecordingCSV takes every row at once, numbers the columns by first
 * appearance and groups the rows by floored second. CSVLineWriter takes values already in time
 * order, keeps one line of cells and writes it out when a value from a later second arrives or
 * Finish is called; its columns come from OrderExportColumns. Both paths write through
 * BufferedOut, which gathers output into writes of about kWriteBuffer bytes and drops all output
 * after the first failed write.
 */
#include "internal/service/csv_export.h"

#include "common/floattext.h"
#include "common/text.h"
#include "common/timeutil.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

namespace tarn::service {

namespace {

// Writes to the sink are at most this many bytes, except that a single Put of at least this size
// is written on its own.
constexpr size_t kWriteBuffer = 4096;

// Decodes the first UTF-8 code point of s; returns 0xFFFD for malformed input.
char32_t FirstRune(std::string_view s) {
  // The caller must pass a non-empty s; NeedsQuotes checks for the empty field before calling.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int len = 0;
  char32_t cp = 0;
  // The lead byte sets the length (110xxxxx two bytes, 1110xxxx three, 11110xxx four) and the mask
  // keeps its payload bits, so 0xC2 gives len 2 and cp 0x02.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // A continuation byte or a byte from 0xF8 up cannot start a sequence.
    return 0xFFFD;
  }
  // A sequence cut short by the end of the field.
  if (s.size() < static_cast<size_t>(len)) return 0xFFFD;
  for (int i = 1; i < len; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0.
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// White space as Unicode defines it (the property White_Space).
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The spaces U+2000 to U+200A.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Only the first code point is checked for white space, so "trailing " stays bare while " leading"
// is quoted. The empty field is never quoted.
bool NeedsQuotes(std::string_view field, char separator) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == separator || c == '"' || c == '\r' || c == '\n') return true;
  }
  return IsUnicodeSpace(FirstRune(field));
}

}  // namespace

namespace csv_detail {

// Buffers output and remembers the first write error; later writes are skipped after an error. Outside
// the anonymous namespace because CSVLineWriter::State, part of a class the header declares, holds one.
class BufferedOut {
 public:
  explicit BufferedOut(ByteWriter& w) : w_(w) { buf_.reserve(kWriteBuffer); }

  void Put(std::string_view s) {
    if (!status_) return;
    // If the buffer holds 4000 bytes and 200 more arrive, the 4000 bytes go out first and the 200
    // start a new buffer. A piece of 4096 bytes or more is written directly after the flush, so
    // the byte order still holds.
    if (buf_.size() + s.size() > kWriteBuffer) {
      Flush();
      if (!status_) return;
      if (s.size() >= kWriteBuffer) {
        status_ = w_.Write(s);
        return;
      }
    }
    buf_.append(s);
  }
  void Put(char c) { Put(std::string_view(&c, 1)); }

  // The buffer is cleared even after a failure, so whatever it held is dropped. The first error
  // stays in status_ and every later call returns it.
  Status Flush() {
    if (status_ && !buf_.empty()) status_ = w_.Write(buf_);
    buf_.clear();
    return status_;
  }
  bool Good() const { return static_cast<bool>(status_); }

 private:
  ByteWriter& w_;
  std::string buf_;
  Status status_;
};

}  // namespace csv_detail

namespace {

using csv_detail::BufferedOut;

int64_t UnixSecond(std::chrono::system_clock::time_point t) {
  // floor rounds toward negative infinity, so -1500 ms gives -2 s, not -1 s, and times before 1970
  // fall into the earlier second.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string SecondText(int64_t secs) {
  return FormatUTCSeconds(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
}

}  // namespace

Status FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked; the loop removes what was written and sends the rest,
    // and it retries a call interrupted by a signal.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Format("write: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

char ExportSeparator(std::string_view delimiter) { return delimiter == ";" ? ';' : ','; }

std::string formatExportChannelLabel(uint32_t serial, std::string_view hash, std::string_view name,
                                     std::string_view unit) {
  // An empty hash still leaves the "::" pair, so serial 7 with hash "" and name "CO2" gives
  // "7::::CO2".
  std::string label = fmt::format("{}::{}", serial, TrimSpace(hash));
  name = TrimSpace(name);
  unit = TrimSpace(unit);
  if (!name.empty()) label += fmt::format("::{}", name);
  if (!unit.empty()) label += fmt::format("[{}]", unit);
  return label;
}

std::string ExportTimestampText(std::chrono::system_clock::time_point t) { return SecondText(UnixSecond(t)); }

std::string ExportValueText(float v) { return FormatFloatPlain(v); }

std::string QuoteCSVField(std::string_view field, char separator) {
  if (!NeedsQuotes(field, separator)) return std::string(field);
  std::string out;
  // Two is a lower bound for the growth: each inner quote is doubled, so `say "hi"` becomes `"say
  // ""hi"""`.
  out.reserve(field.size() + 2);
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void SortExportRows(std::vector<CSVExportRow>& rows) {
  // A stable sort keeps rows with equal time and label in input order. writeRecordingCSV writes
  // the last of these, so that order decides which value appears.
  std::stable_sort(rows.begin(), rows.end(), [](const CSVExportRow& a, const CSVExportRow& b) {
    if (a.Timestamp != b.Timestamp) return a.Timestamp < b.Timestamp;
    return a.Channel < b.Channel;
  });
}

Status writeRecordingCSV(ByteWriter& writer, char separator, const std::vector<CSVExportRow>& rows) {
  BufferedOut out(writer);

  // Columns in order of first appearance.
  std::vector<std::string_view> columns;
  // The keys are views into the rows' Channel strings, so rows must not change during the call.
  // Because rows are sorted by time and then label, first appearance means first time and then
  // label text.
  std::unordered_map<std::string_view, uint32_t> columnIndex;
  std::vector<uint32_t> rowColumn(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    auto [it, added] = columnIndex.try_emplace(rows[i].Channel, static_cast<uint32_t>(columns.size()));
    if (added) columns.push_back(rows[i].Channel);
    rowColumn[i] = it->second;
  }

  out.Put("timestamp");
  // With no rows there are no columns and the file is the single line "timestamp".
  if (columns.empty()) {
    out.Put('\n');
    return out.Flush();
  }
  for (auto label : columns) {
    out.Put(separator);
    out.Put(QuoteCSVField(label, separator));
  }
  out.Put('\n');

  // Lines: one per distinct UTC second. Group the rows by second; within a second, later rows
  // overwrite earlier ones of the same column. Sorting by second keeps the lines in time order even
  // when the caller's rows are not sorted.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::vector<int64_t> second(rows.size());
  for (size_t i = 0; i < rows.size(); i++) second[i] = UnixSecond(rows[i].Timestamp);
  // A stable sort by whole second keeps rows of one second in their input order, so the last row
  // of a column in that second is the one written.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return second[a] < second[b]; });

  // One cell per column for the current second. touched lists the cells set in that second, so
  // clearing them costs as much as the values, not the width of the table.
  std::vector<std::optional<float>> cells(columns.size());
  std::vector<uint32_t> touched;
  size_t i = 0;
  while (i < order.size()) {
    const int64_t sec = second[order[i]];
    for (; i < order.size() && second[order[i]] == sec; i++) {
      const uint32_t col = rowColumn[order[i]];
      // Only the first value of a column in this second is added to touched; later ones overwrite
      // the cell.
      if (!cells[col]) touched.push_back(col);
      cells[col] = rows[order[i]].Value;
    }
    out.Put(SecondText(sec));
    for (auto& cell : cells) {
      out.Put(separator);
      // An empty cell still gets its separator, so every line has the same number of fields.
      if (cell) out.Put(QuoteCSVField(ExportValueText(*cell), separator));
    }
    out.Put('\n');
    for (uint32_t col : touched) cells[col].reset();
    touched.clear();
  }
  return out.Flush();
}

CSVColumns OrderExportColumns(
    std::span<const std::string> labels,
    std::span<const std::optional<std::chrono::system_clock::time_point>> firstTimes) {
  // Each label's earliest first value.
  std::map<std::string_view, std::chrono::system_clock::time_point> first;
  // Both spans are read only up to the shorter length; a series without a first time is left out.
  // Series that share a label keep the earliest of their times.
  for (size_t i = 0; i < labels.size() && i < firstTimes.size(); i++) {
    if (!firstTimes[i]) continue;
    auto [it, added] = first.try_emplace(labels[i], *firstTimes[i]);
    if (!added && *firstTimes[i] < it->second) it->second = *firstTimes[i];
  }
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string_view>> order;
  order.reserve(first.size());
  for (const auto& [label, t] : first) order.emplace_back(t, label);
  // Sorting the (time, label) pairs breaks equal times by label text. For labels b, a, b with
  // times 5, 5, 3: b gets 3 and a gets 5, so the columns are b then a and columnOf is 0, 1, 0.
  std::sort(order.begin(), order.end());

  CSVColumns out;
  std::map<std::string_view, size_t> index;
  for (const auto& [t, label] : order) {
    index[label] = out.labels.size();
    out.labels.emplace_back(label);
  }
  // Entries for series without a time, and for series past the end of firstTimes, stay empty. at()
  // finds every other label because each one went into first.
  out.columnOf.resize(labels.size());
  for (size_t i = 0; i < labels.size() && i < firstTimes.size(); i++) {
    if (firstTimes[i]) out.columnOf[i] = index.at(labels[i]);
  }
  return out;
}

std::string ExportTimestampText(std::chrono::system_clock::time_point t, const CSVFormat& format) {
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  // Both branches floor to the whole second first. The local branch adds the zone offset in force
  // at that second.
  if (!format.localTime) return SecondText(second.time_since_epoch().count());
  return FormatRFC3339Nano(second, LocalUtcOffset(second));
}

// second is the UTC second of the open line and is meaningful only while lineOpen is set; notes
// collects the note text for that line.
struct CSVLineWriter::State {
  State(ByteWriter& w, const CSVFormat& f) : out(w), format(f), separator(f.separator) {}
  csv_detail::BufferedOut out;
  const CSVFormat format;
  const char separator;
  std::vector<std::optional<float>> cells;
  std::vector<size_t> touched;
  std::string notes;
  bool lineOpen = false;
  int64_t second = 0;

  void Open(std::chrono::system_clock::time_point t) {
    const int64_t sec = UnixSecond(t);
    // A value from a new second closes and writes the open line before opening one for the new
    // second. This relies on times never decreasing: an earlier second arriving later would
    // produce a line out of order.
    if (lineOpen && sec != second) WriteLine();
    if (!lineOpen) {
      lineOpen = true;
      second = sec;
    }
  }

  void WriteLine() {
    // Without an open line nothing is written, so Finish after Header alone adds no line.
    if (!lineOpen) return;
    if (format.localTime) {
      out.Put(
          ExportTimestampText(std::chrono::system_clock::time_point(std::chrono::seconds(second)), format));
    } else {
      out.Put(SecondText(second));
    }
    for (auto& cell : cells) {
      out.Put(separator);
      if (!cell) continue;
      std::string text = ExportValueText(*cell);
      // With the comma separator, a value like "1,5" then contains the separator and QuoteCSVField
      // wraps it in quotes.
      if (format.decimalComma) std::replace(text.begin(), text.end(), '.', ',');
      out.Put(QuoteCSVField(text, separator));
    }
    if (format.notesColumn) {
      out.Put(separator);
      out.Put(QuoteCSVField(notes, separator));
      notes.clear();
    }
    out.Put('\n');
    // Clearing the cells and the line flag resets the state for the next second.
    for (size_t col : touched) cells[col].reset();
    touched.clear();
    lineOpen = false;
  }
};

CSVLineWriter::CSVLineWriter(ByteWriter& writer, char separator)
    : s_(std::make_unique<State>(writer, CSVFormat{.separator = separator})) {}

CSVLineWriter::CSVLineWriter(ByteWriter& writer, const CSVFormat& format)
    : s_(std::make_unique<State>(writer, format)) {}

// The text goes straight into the buffer and opens no line.
void CSVLineWriter::Raw(std::string_view text) { s_->out.Put(text); }

void CSVLineWriter::AddNote(std::chrono::system_clock::time_point t, std::string_view text) {
  if (!s_->format.notesColumn) return;
  // A note opens the line for its second, so a second that has only notes still gets a line with
  // empty cells.
  s_->Open(t);
  if (!s_->notes.empty()) s_->notes += " | ";
  s_->notes += text;
}

CSVLineWriter::~CSVLineWriter() = default;

void CSVLineWriter::Header(std::span<const std::string> labels) {
  s_->out.Put("timestamp");
  for (const auto& label : labels) {
    s_->out.Put(s_->separator);
    s_->out.Put(QuoteCSVField(label, s_->separator));
  }
  if (s_->format.notesColumn) {
    s_->out.Put(s_->separator);
    s_->out.Put("notes");
  }
  s_->out.Put('\n');
  // Header sizes cells to the number of labels, and Add ignores any column outside that size.
  // Before Header, cells is empty, so every value is dropped.
  s_->cells.assign(labels.size(), std::nullopt);
}

void CSVLineWriter::Add(std::chrono::system_clock::time_point t, size_t column, float value) {
  // An out-of-range column is rejected before Open, so it neither opens a line nor ends the one
  // that is open.
  if (column >= s_->cells.size()) return;
  s_->Open(t);
  auto& cell = s_->cells[column];
  if (!cell) s_->touched.push_back(column);
  cell = value;
}

bool CSVLineWriter::Good() const { return s_->out.Good(); }

Status CSVLineWriter::Finish() {
  // The open line is written first so it reaches the buffer before the final flush.
  s_->WriteLine();
  return s_->out.Flush();
}

Status EnsureParentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A bare file name, or a path like "/x" whose directory part is empty, needs no directory.
  if (slash == std::string::npos) return Ok();
  std::string dir = path.substr(0, slash);
  if (dir.empty() || dir == ".") return Ok();
  // Create each missing component in turn, like mkdir -p.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    // Each prefix that ends before a '/' is created, then the whole directory, so "a/b/c.csv"
    // creates "a" and then "a/b". Starting at 1 skips the empty prefix of an absolute path.
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::Format("mkdir {}: {}", part, std::strerror(errno)));
    }
  }
  // EEXIST is also returned when the path is an existing file, so the final stat checks that a
  // directory is really there.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error::Format("mkdir {}: not a directory", dir));
  }
  return Ok();
}

}  // namespace tarn::service
