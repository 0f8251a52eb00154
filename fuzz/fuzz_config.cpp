// Configuration records: the two blob unpackers and the two body unpackers on any bytes, the packed form
// and the JSON form of whatever they accept read back, the signature check on any value, and the read
// procedures over a bus replaying the input.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/replay_bus.h"
#include "tarnbus/config.h"
#include "tarnbus/config_signature.h"

using namespace tarn::tarnbus;

namespace {

// Whatever a body unpacker accepts packs again, unpacks to the same record, and packs to the same bytes;
// its JSON form reads back.
template <typename Record, typename Config>
void roundTrip(Record rec) {
  auto packed = rec.Pack();
  if (!packed) std::abort();
  Record again;
  auto used = again.Unpack(*packed);
  if (!used || *used != packed->size()) std::abort();
  if (nlohmann::json(again) != nlohmann::json(rec)) std::abort();
  auto repacked = again.Pack();
  if (!repacked || *repacked != *packed) std::abort();

  Config c;
  c.Config = again;
  auto back = Config::UnmarshalJSON(c.MarshalJSON());
  if (!back) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  UserConfig user;
  if (user.Unpack(in)) {
    auto blob = user.Pack();
    if (!blob || Crc16Arc(*blob) != 0) std::abort();
  }
  CalibrationConfig cal;
  if (cal.Unpack(in)) {
    // The signed data is what the body held through its description, behind the identifier.
    if (cal.Config->Signature.SignedData.size() < 2 || cal.Config->Signature.SignedData.size() > size)
      std::abort();
    (void)cal.Config->Verify(EcdsaVerifier(BuiltinCalibrationKey()));
  }

  UserConfig2 u2;
  if (u2.Unpack(in)) roundTrip<UserConfig2, UserConfig>(u2);
  CalibrationConfig1 c1;
  if (c1.Unpack(in)) {
    (void)c1.Verify(EcdsaVerifier(BuiltinCalibrationKey()));
    roundTrip<CalibrationConfig1, CalibrationConfig>(c1);
  }

  auto tb = CreateTarnbus(fuzz::ReplayBus(data, size));
  if (auto r = ReadUserConfig(*tb)) (void)r->MarshalJSON().dump();
  auto tb2 = CreateTarnbus(fuzz::ReplayBus(data, size));
  if (auto r = ReadCalibrationConfig(*tb2)) (void)r->MarshalJSON().dump();
  return 0;
}
