// The simulator's calibration authority: a key pair made once per process, with which virtual sensors sign
// their default calibration records. Its public half checks them (tarnctl --demo); the program's built-in
// key does not, as no virtual sensor holds the private half of that one.
#pragma once

#include "sim/device/sensor_model.h"
#include "tarnbus/config_signature.h"

namespace tarn::sim {

const tarnbus::PrivateKey& DemoCalibrationKey();
tarnbus::PublicKey DemoCalibrationPublicKey();

// The records a virtual sensor of this model starts with. The calibration record is signed by `signer`.
tarnbus::UserConfig DefaultUserConfig(const SensorModel& model);
Result<tarnbus::CalibrationConfig> DefaultCalibrationConfig(const SensorModel& model,
                                                            const tarnbus::ConfigSigner& signer);

// The longest configuration blob a virtual sensor accepts.
inline constexpr size_t kMaxConfigBlob = 4096;

}  // namespace tarn::sim
