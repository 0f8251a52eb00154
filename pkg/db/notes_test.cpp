// Notes of recordings: storage, validation, the recording's deletion, and the table's arrival in files
// written before notes existed.
#include <gtest/gtest.h>

#include "pkg/db/db.h"
#include "pkg/db/test_util.h"
#include "pkg/db/testing/fault_vfs.h"

namespace tarn::db {
namespace {

using testing::MustOpen;
using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

TEST(Notes, AddListEditDeleteRoundTrip) {
  TempDir dir;
  auto db = MustOpen(dir.File("n.db"));
  auto rec = db->CreateRecording("r", "{}");
  ASSERT_TRUE(rec);
  auto other = db->CreateRecording("other", "{}");
  ASSERT_TRUE(other);

  auto late = db->AddNote(rec->id, FromMillis(3000), "  valve opened \n");
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->text, "valve opened");
  EXPECT_EQ(late->kind, "user");
  auto early = db->AddNote(rec->id, FromMillis(1000), "sensor 7 offline", "disconnect");
  ASSERT_TRUE(early);
  auto same = db->AddNote(rec->id, FromMillis(3000), "second at 3 s");
  ASSERT_TRUE(same);
  ASSERT_TRUE(db->AddNote(other->id, FromMillis(2000), "elsewhere"));

  // Time order, equal times in the order added; only this recording's notes.
  auto notes = db->GetNotes(rec->id);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 3u);
  EXPECT_EQ((*notes)[0], *early);
  EXPECT_EQ((*notes)[1], *late);
  EXPECT_EQ((*notes)[2], *same);
  EXPECT_EQ((*notes)[0].kind, "disconnect");

  auto edited = db->UpdateNote(late->id, "valve closed", FromMillis(500));
  ASSERT_TRUE(edited);
  ASSERT_TRUE(edited->has_value());
  EXPECT_EQ((*edited)->text, "valve closed");
  EXPECT_EQ(ToMillis((*edited)->time), 500);
  auto textOnly = db->UpdateNote(same->id, "renamed", std::nullopt);
  ASSERT_TRUE(textOnly && textOnly->has_value());
  EXPECT_EQ(ToMillis((*textOnly)->time), 3000);
  EXPECT_FALSE(db->UpdateNote(999, "x", std::nullopt)->has_value());

  auto deleted = db->DeleteNote(early->id);
  ASSERT_TRUE(deleted && deleted->has_value());
  EXPECT_EQ(**deleted, *early);
  EXPECT_FALSE(db->DeleteNote(early->id)->has_value());
  notes = db->GetNotes(rec->id);
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].text, "valve closed");

  // Deleting the recording takes its notes along, and only its own.
  ASSERT_TRUE(db->DeleteRecording(rec->id));
  EXPECT_TRUE(db->GetNotes(rec->id)->empty());
  EXPECT_EQ(db->GetNotes(other->id)->size(), 1u);
  ASSERT_TRUE(db->Close());
}

TEST(Notes, RefusesWhatCannotBeStored) {
  TempDir dir;
  auto db = MustOpen(dir.File("n.db"));
  auto rec = db->CreateRecording("r", "{}");
  ASSERT_TRUE(rec);
  const struct {
    const char* name;
    int64_t recording;
    std::string text;
    const ErrorKind& kind;
  } cases[] = {
      {"blank text", rec->id, " \t\n", kNoteTextEmpty},
      {"too long", rec->id, std::string(kMaxNoteBytes + 1, 'x'), kNoteTextTooLong},
      {"unknown recording", rec->id + 100, "x", kNoRecording},
      {"id not positive", 0, "x", kRecordingIdNotPositive},
  };
  for (const auto& tc : cases) {
    auto n = db->AddNote(tc.recording, FromMillis(1), tc.text);
    ASSERT_FALSE(n) << tc.name;
    EXPECT_TRUE(Is(n.error(), tc.kind)) << tc.name << ": " << n.error().Message();
  }
  auto ok = db->AddNote(rec->id, FromMillis(1), std::string(kMaxNoteBytes, 'y'));
  ASSERT_TRUE(ok);
  auto blank = db->UpdateNote(ok->id, "  ", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(Is(blank.error(), kNoteTextEmpty));
  EXPECT_EQ(db->GetNotes(rec->id)->at(0).text.size(), kMaxNoteBytes);
  ASSERT_TRUE(db->Close());
}

// A file of the generation before notes gains the notes table and nothing else changes: the older
// tables keep their definitions byte for byte, so the program that wrote the file still finds the
// schema it knows (its own plan has nothing to do) and still reads and writes it.
TEST(Notes, OlderFileGainsNotesTableWithoutChangingTheOthers) {
  TempDir dir;
  auto path = dir.File("old.db");
  Rows before;
  const std::string kMaster =
      "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE '%note%' ORDER BY name";
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Close());
    RawDb raw(path);
    // What the program before notes left behind.
    raw.Exec("DROP TABLE recording_note");
    raw.Exec("INSERT INTO recording (name, start_time_ms, end_time_ms) VALUES ('old', 1000, 5000)");
    raw.Exec("INSERT INTO device (serial, hash) VALUES (7, 'AAAAAAA')");
    raw.Exec("INSERT INTO time_series VALUES (7, 'AAAAAAA', 1, 2000, 1.5, 1)");
    before = raw.Query(kMaster);
  }
  auto db = MustOpen(path);
  EXPECT_TRUE(db->Opened().copies.empty());
  ASSERT_TRUE(db->AddNote(1, FromMillis(2500), "kept"));
  ASSERT_TRUE(db->Close());

  RawDb raw(path);
  EXPECT_EQ(raw.Query(kMaster), before);
  EXPECT_EQ(raw.Query("SELECT name, type, \"notnull\" FROM pragma_table_info('recording_note') ORDER BY cid"),
            (Rows{{"id", "INTEGER", "0"},
                  {"recording_id", "INTEGER", "1"},
                  {"time_ms", "INTEGER", "1"},
                  {"text", "TEXT", "1"},
                  {"kind", "TEXT", "1"}}));
  EXPECT_EQ(raw.Query("SELECT recording_id, time_ms, text, kind FROM recording_note"),
            (Rows{{"1", "2500", "kept", "user"}}));
  // The older program's own statements, with its foreign keys on, work on the file with notes: it
  // stores values, and deleting a recording takes the notes it does not know about along.
  raw.Exec("PRAGMA foreign_keys = ON");
  raw.Exec("INSERT INTO time_series VALUES (7, 'AAAAAAA', 1, 3000, 2.5, 1)");
  raw.Exec("DELETE FROM recording WHERE id = 1");
  EXPECT_EQ(raw.Scalar("SELECT count(*) FROM recording_note"), "0");
  EXPECT_EQ(raw.Scalar("PRAGMA integrity_check"), "ok");
}

// Such a file that cannot be written still opens, for reading, without notes.
TEST(Notes, ReadOnlyOlderFileOpensWithoutNotes) {
  TempDir dir;
  auto path = dir.File("old.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->CreateRecording("old", "{}"));
    ASSERT_TRUE(db->Close());
    RawDb raw(path);
    raw.Exec("DROP TABLE recording_note");
  }
  testing::FaultVfs vfs;
  vfs.SetReadOnly(path, false);
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->ReadOnly());
  auto recs = db->GetRecordings();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  auto notes = db->GetNotes(recs->front().id);
  ASSERT_TRUE(notes) << notes.error().Message();
  EXPECT_TRUE(notes->empty());
  EXPECT_FALSE(db->AddNote(recs->front().id, FromMillis(1), "x"));
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace tarn::db
