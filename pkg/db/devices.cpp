// Device records: the identities met so far, their descriptions and their deactivation.
#include <chrono>

#include "pkg/db/db.h"
#include "pkg/db/db_impl.h"

namespace tarn::db {

using detail::Conn;
using detail::NormalizeHash;

namespace {

// Serial and hash are bound as given, without NormalizeHash. When no row is found, the result is
// empty Bytes rather than an error.
Result<Bytes> ReadColumn(Db::Impl& impl, std::string_view sql, uint32_t serial, std::string_view hash) {
  auto lease = TRY(impl.Conn());
  auto st = TRY(lease->Prepare(sql));
  st.Bind(1, int64_t{serial}).BindText(2, hash);
  if (!TRY(st.Step())) return Bytes{};
  return st.Bytes(0);
}

}  // namespace

// Deactivated devices are left out, and rows with equal serials come back in id order.
Result<std::vector<DeviceIdentity>> Db::GetDevices() {
  auto lease = TRY(impl_->Conn());
  auto st =
      TRY(lease->Prepare("SELECT serial, hash FROM device WHERE is_deactivated = 0 ORDER BY serial, id"));
  std::vector<DeviceIdentity> out;
  while (TRY(st.Step())) out.push_back({static_cast<uint32_t>(st.Int(0)), st.Bytes(1)});
  return out;
}

// On a failed write, TRY returns before the observers are told. A delete that matches no row still
// notifies them.
Status Db::DeleteDevice(uint32_t serial, std::string_view hash) {
  std::string h = NormalizeHash(hash);
  TRY(impl_->Write([&](Conn& c) -> Status {
    auto st = TRY(c.Prepare("DELETE FROM device WHERE serial = ? AND hash = ?"));
    st.Bind(1, int64_t{serial}).BindText(2, h);
    return st.Exec();
  }));
  impl_->NotifyDevicesChanged();
  return Ok();
}

// Deactivating changes only rows that already exist, so an unknown device stays unknown.
// Reactivating upserts: a missing device is created with '{}' settings and properties.
Status Db::SetDeviceDeactivated(uint32_t serial, std::string_view hash, bool deactivated) {
  std::string h = NormalizeHash(hash);
  TRY(impl_->Write([&](Conn& c) -> Status {
    if (deactivated) {
      auto st = TRY(c.Prepare(
          "UPDATE device SET is_deactivated = 1, deactivated_at_ms = ? WHERE serial = ? AND hash = ?"));
      st.Bind(1, NowMillis()).Bind(2, int64_t{serial}).BindText(3, h);
      return st.Exec();
    }
    auto st = TRY(c.Prepare(
        "INSERT INTO device (serial, hash, settings, properties, is_deactivated, deactivated_at_ms) "
        "VALUES (?, ?, '{}', '{}', 0, NULL) "
        "ON CONFLICT(serial, hash) DO UPDATE SET is_deactivated = 0, deactivated_at_ms = NULL"));
    st.Bind(1, int64_t{serial}).BindText(2, h);
    return st.Exec();
  }));
  impl_->NotifyDevicesChanged();
  return Ok();
}

// The count runs on a plain lease, without the writer lock. Values stored outside any recording
// have a NULL recording_id and are not counted.
Result<int64_t> Db::CountRecordingReferences(uint32_t serial, std::string_view hash) {
  std::string h = NormalizeHash(hash);
  auto lease = TRY(impl_->Conn());
  auto st =
      TRY(lease->Prepare("SELECT COUNT(DISTINCT recording_id) FROM time_series "
                         "WHERE serial = ? AND hash = ? AND recording_id IS NOT NULL"));
  st.Bind(1, int64_t{serial}).BindText(2, h);
  if (!TRY(st.Step())) return 0;
  return st.Int(0);
}

// sqlite3_changes64 is read on the same connection, still under the writer lock, so no other write
// can change the count in between.
Result<int64_t> Db::PurgeDeactivatedUnreferencedDevices() {
  int64_t n = TRY(impl_->Write([&](Conn& c) -> Result<int64_t> {
    auto st = TRY(
        c.Prepare("DELETE FROM device WHERE is_deactivated = 1 AND NOT EXISTS ("
                  "SELECT 1 FROM time_series ts WHERE ts.serial = device.serial AND ts.hash = device.hash "
                  "AND ts.recording_id IS NOT NULL)"));
    TRY(st.Exec());
    // Rows removed by the cascade are not counted, only device rows.
    return static_cast<int64_t>(sqlite3_changes64(c.Raw()));
  }));
  // Observers are told only when at least one device row was removed.
  if (n > 0) impl_->NotifyDevicesChanged();
  return n;
}

// The hash is used unchanged, unlike in DeleteDevice. A new row gets '{}' properties, while an
// existing row keeps its properties and has only its settings replaced.
Status Db::UpdateDeviceSettings(uint32_t serial, std::string_view hash, std::string_view settings) {
  TRY(impl_->Write([&](Conn& c) -> Status {
    auto st =
        TRY(c.Prepare("INSERT INTO device (serial, hash, settings, properties) VALUES (?, ?, ?, '{}') "
                      "ON CONFLICT(serial, hash) DO UPDATE SET settings = excluded.settings"));
    st.Bind(1, int64_t{serial}).BindText(2, hash).BindBlob(3, settings);
    return st.Exec();
  }));
  impl_->NotifyDevicesChanged();
  return Ok();
}

Result<Bytes> Db::GetDeviceSettings(uint32_t serial, std::string_view hash) {
  return ReadColumn(*impl_, "SELECT settings FROM device WHERE serial = ? AND hash = ? LIMIT 1", serial,
                    hash);
}

// This mirrors UpdateDeviceSettings with the columns swapped: a new row gets '{}' settings, and an
// existing row keeps its settings.
Status Db::UpdateDeviceProperties(uint32_t serial, std::string_view hash, std::string_view properties) {
  TRY(impl_->Write([&](Conn& c) -> Status {
    auto st =
        TRY(c.Prepare("INSERT INTO device (serial, hash, properties, settings) VALUES (?, ?, ?, '{}') "
                      "ON CONFLICT(serial, hash) DO UPDATE SET properties = excluded.properties"));
    st.Bind(1, int64_t{serial}).BindText(2, hash).BindBlob(3, properties);
    return st.Exec();
  }));
  impl_->NotifyDevicesChanged();
  return Ok();
}

Result<Bytes> Db::GetDeviceProperties(uint32_t serial, std::string_view hash) {
  return ReadColumn(*impl_, "SELECT properties FROM device WHERE serial = ? AND hash = ? LIMIT 1", serial,
                    hash);
}

}  // namespace tarn::db
