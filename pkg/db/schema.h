// pkg/db internal: the schema and the migration of older files, planned with reads only and applied
// in one transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pkg/db/sqlite.h"

namespace tarn::db::detail {

enum class TableStep { kKeep, kCreate, kRebuild };

// What bringing a file up to date takes. Empty for a current file.
struct SchemaPlan {
  bool createRecording = false;
  bool createRecordingNote = false;
  TableStep device = TableStep::kKeep;
  TableStep timeSeries = TableStep::kKeep;
  bool addIsDeactivated = false;
  bool addDeactivatedAt = false;
  bool deviceNullHashes = false;
  bool seriesNullHashes = false;
  int64_t deviceRowsDropped = 0;     // rows of a device table that is replaced
  int64_t seriesRowsDropped = 0;     // values of a time_series table that is replaced
  int64_t seriesValuesReplaced = 0;  // values without hash that collide with a later one
  std::vector<const char*> missingIndexes;

  bool Empty() const;
  // Whether the only thing missing is the notes table (and its index): a file written before notes,
  // still usable as it is where it cannot be written (it then has no notes).
  bool OnlyNotesMissing() const;
  // Whether applying the plan removes stored rows (a copy of the file is kept first).
  bool RemovesRows() const {
    return deviceRowsDropped > 0 || seriesRowsDropped > 0 || seriesValuesReplaced > 0;
  }
};

Result<bool> TableExists(Conn& c, std::string_view table);
Result<bool> ColumnExists(Conn& c, std::string_view table, std::string_view column);

// Reads what the file needs; writes nothing.
Result<SchemaPlan> PlanSchema(Conn& c);
// Applies a non-empty plan in one transaction; on failure nothing of it stays.
Status MigrateSchema(Conn& c, const SchemaPlan& plan);
// PlanSchema, then MigrateSchema when there is anything to do.
Status EnsureSchema(Conn& c);

}  // namespace tarn::db::detail
