// Notes of recordings on the service: the running recording stands in for id 0, and every change is
// told to the pages.
#include <fmt/format.h>

#include "internal/service/service.h"
#include "internal/tarn/records.h"

namespace tarn::service {

// The note shape the pages receive. The time goes through TimeJson, which keeps fractional seconds
// such as ".5Z".
Json NoteJson(const db::Note& n) {
  return Json{{"id", n.id},
              {"recordingId", n.recordingId},
              {"time", tarn::TimeJson(n.time)},
              {"text", n.text},
              {"kind", n.kind}};
}

Result<db::Note> TarnSensorService::AddNote(int64_t recordingId, std::string_view text,
                                            std::optional<TimePoint> time, std::string_view kind) {
  if (!config_.Db) return Fail(kDbNotReady);
  if (recordingId < 0) return Fail(kRecordingIdNotPositive);
  // Id 0 resolves to the running recording. Without a manager, an active state or its record, the
  // call fails before the database is touched.
  if (recordingId == 0) {
    auto manager = GetTarn();
    if (!manager) return Fail(kTarnNotReady);
    const auto state = manager->GetRecordingState();
    if (!state.Active || !state.Rec) return Fail(kNoActiveRecording);
    recordingId = state.Rec->ID;
  }
  // With no time given, the note is stamped with the system clock now. A database error is
  // returned through TRY.
  auto note =
      TRY(config_.Db->AddNote(recordingId, time.value_or(std::chrono::system_clock::now()), text, kind));
  // Emitted only after the insert succeeds, and with the resolved id, never 0. Nothing is emitted
  // when no event sink is set.
  if (config_.Events) config_.Events->Emit(kNotesChanged, Json::array({Json{{"recordingId", recordingId}}}));
  return note;
}

Result<std::vector<db::Note>> TarnSensorService::GetNotes(int64_t recordingId) {
  if (!config_.Db) return Fail(kDbNotReady);
  // Unlike AddNote, 0 is rejected here; listing does not stand in the running recording.
  if (recordingId <= 0) return Fail(kRecordingIdNotPositive);
  return config_.Db->GetNotes(recordingId);
}

Result<db::Note> TarnSensorService::UpdateNote(int64_t noteId, std::string_view text,
                                               std::optional<TimePoint> time) {
  if (!config_.Db) return Fail(kDbNotReady);
  auto note = TRY(config_.Db->UpdateNote(noteId, text, time));
  // An empty optional means no note has that id, e.g. "note 999 not found". No event is sent then.
  if (!note) return Fail(Error::Format("note {} not found", noteId));
  if (config_.Events)
    config_.Events->Emit(kNotesChanged, Json::array({Json{{"recordingId", note->recordingId}}}));
  return *note;
}

Status TarnSensorService::DeleteNote(int64_t noteId) {
  if (!config_.Db) return Fail(kDbNotReady);
  const auto note = TRY(config_.Db->DeleteNote(noteId));
  // The deleted note is returned so that the event can name its recording.
  if (!note) return Fail(Error::Format("note {} not found", noteId));
  if (config_.Events)
    config_.Events->Emit(kNotesChanged, Json::array({Json{{"recordingId", note->recordingId}}}));
  return Ok();
}

}  // namespace tarn::service
