// Notes attached to recordings.
#include <fmt/format.h>
#include <sqlite3.h>

#include "common/text.h"
#include "pkg/db/db.h"
#include "pkg/db/db_impl.h"
#include "pkg/db/schema.h"

namespace tarn::db {

using detail::Conn;
using detail::Stmt;

namespace {

// Stored when the caller passes an empty kind.
constexpr std::string_view kDefaultKind = "user";

// Trimming happens before both checks, so the limit applies to the trimmed bytes. Text of exactly
// kMaxNoteBytes is accepted, and text that is only whitespace reports kNoteTextEmpty.
Result<std::string_view> CheckText(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(Error(kNoteTextEmpty));
  if (text.size() > kMaxNoteBytes) {
    return Fail(Error(kNoteTextTooLong, fmt::format("{} ({} bytes, at most {})", kNoteTextTooLong.text,
                                                    text.size(), kMaxNoteBytes)));
  }
  return text;
}

// Columns: id, recording_id, time_ms, text, kind.
Note NoteFromRow(const Stmt& st) {
  // The column order must match the SELECT lists in ReadNote and GetNotes.
  Note n;
  n.id = st.Int(0);
  n.recordingId = st.Int(1);
  n.time = FromMillis(st.Int(2));
  n.text = st.Bytes(3);
  n.kind = st.Bytes(4);
  return n;
}

// A missing row gives an empty optional, not an error.
Result<std::optional<Note>> ReadNote(Conn& c, int64_t id) {
  auto st = TRY(c.Prepare("SELECT id, recording_id, time_ms, text, kind FROM recording_note WHERE id = ?"));
  st.Bind(1, id);
  if (!TRY(st.Step())) return std::optional<Note>();
  return std::optional<Note>(NoteFromRow(st));
}

}  // namespace

// Text is checked before the recording id, so blank text with id 0 reports kNoteTextEmpty. The
// recording's existence is checked inside the same write as the insert.
Result<Note> Db::AddNote(int64_t recordingId, TimePoint time, std::string_view text, std::string_view kind) {
  const std::string_view body = TRY(CheckText(text));
  if (recordingId <= 0) return Fail(Error(kRecordingIdNotPositive));
  if (kind.empty()) kind = kDefaultKind;
  return impl_->Write([&](Conn& c) -> Result<Note> {
    {
      auto exists = TRY(c.Prepare("SELECT 1 FROM recording WHERE id = ?"));
      exists.Bind(1, recordingId);
      if (!TRY(exists.Step()))
        return Fail(Error(kNoRecording, fmt::format("{} (id {})", kNoRecording.text, recordingId)));
    }
    auto st =
        TRY(c.Prepare("INSERT INTO recording_note (recording_id, time_ms, text, kind) VALUES (?, ?, ?, ?)"));
    st.Bind(1, recordingId).Bind(2, ToMillis(time)).BindText(3, body).BindText(4, kind);
    TRY(st.Exec());
    // The last inserted rowid belongs to connection c, so it is this insert's id. Reading the row
    // back returns the trimmed text and the defaulted kind exactly as stored.
    auto note = TRY(ReadNote(c, sqlite3_last_insert_rowid(c.Raw())));
    if (!note) return Fail(Error(kSqlite, "the note just stored cannot be read"));
    return *note;
  });
}

// A non-positive id gives an empty list, not an error. Equal times come back in id order, which is
// the order they were added.
Result<std::vector<Note>> Db::GetNotes(int64_t recordingId) {
  std::vector<Note> out;
  if (recordingId <= 0) return out;
  auto lease = TRY(impl_->Conn());
  // A read-only file written before notes existed has no notes table.
  if (impl_->mode.readOnly && !TRY(detail::TableExists(*lease, "recording_note"))) return out;
  auto st = TRY(lease->Prepare(
      "SELECT id, recording_id, time_ms, text, kind FROM recording_note WHERE recording_id = ? "
      "ORDER BY time_ms, id"));
  st.Bind(1, recordingId);
  while (TRY(st.Step())) out.push_back(NoteFromRow(st));
  return out;
}

// Text is validated before the id. A non-positive or unknown id gives an empty optional, and
// without `time` the stored time is kept.
Result<std::optional<Note>> Db::UpdateNote(int64_t noteId, std::string_view text,
                                           std::optional<TimePoint> time) {
  const std::string_view body = TRY(CheckText(text));
  if (noteId <= 0) return std::optional<Note>();
  return impl_->Write([&](Conn& c) -> Result<std::optional<Note>> {
    if (time) {
      auto st = TRY(c.Prepare("UPDATE recording_note SET text = ?, time_ms = ? WHERE id = ?"));
      st.BindText(1, body).Bind(2, ToMillis(*time)).Bind(3, noteId);
      TRY(st.Exec());
    } else {
      auto st = TRY(c.Prepare("UPDATE recording_note SET text = ? WHERE id = ?"));
      st.BindText(1, body).Bind(2, noteId);
      TRY(st.Exec());
    }
    return ReadNote(c, noteId);
  });
}

// The note is read before the delete so that the removed note can be returned. A missing note
// returns the empty optional without running the delete.
Result<std::optional<Note>> Db::DeleteNote(int64_t noteId) {
  if (noteId <= 0) return std::optional<Note>();
  return impl_->Write([&](Conn& c) -> Result<std::optional<Note>> {
    auto note = TRY(ReadNote(c, noteId));
    if (!note) return note;
    auto st = TRY(c.Prepare("DELETE FROM recording_note WHERE id = ?"));
    st.Bind(1, noteId);
    TRY(st.Exec());
    return note;
  });
}

}  // namespace tarn::db
