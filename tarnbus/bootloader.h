// tarnbus/bootloader: the steps of a firmware update through a sensor's bootloader (command 13). An
// update writes two streams in turn — the descriptor, then the image — each as a begin step, a run of
// data pieces of at most 55 bytes and an end step; then the update is applied and the bootloader left.
// tarndevice::UpgradeFirmware runs the whole sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "tarnbus/codec.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus {

// The bootloader sub-command, the first data byte of command 13.
enum class BlCmd : uint8_t {
  Begin = 1,  // stream kind (1 byte), stream length (4 bytes)
  Data = 2,   // offset (4 bytes), then at most 55 bytes of the stream
  End = 3,
  Apply = 4,
  Leave = 10,
};

// The kinds of stream a begin step names.
inline constexpr uint8_t kBlStreamDescriptor = 1;
inline constexpr uint8_t kBlStreamImage = 2;
// Stream bytes per data piece: 60 request bytes less the sub-command and the offset.
inline constexpr size_t kBlPieceSize = 55;
// How long the host pauses after an image piece answered with "Ok_Wait".
inline constexpr std::chrono::milliseconds kBlWaitPeriod{500};

// The bootloader's answer, little-endian in the first two bytes of the reply data.
class BlStatus {
 public:
  constexpr BlStatus() = default;
  constexpr BlStatus(uint16_t v) : v_(v) {}  // NOLINT: a status is a number
  constexpr uint16_t Value() const { return v_; }
  constexpr operator uint16_t() const { return v_; }
  // The status's name ("Ok", "Ok_Wait", "Error_Validation", ...); "Unknown status" for other values.
  std::string_view String() const;

 private:
  uint16_t v_ = 0;
};

inline constexpr BlStatus kBlOk{1};
inline constexpr BlStatus kBlOkReceived{5};
inline constexpr BlStatus kBlOkWait{6};
inline constexpr BlStatus kBlImageReceived{10};
inline constexpr BlStatus kBlError{50};
inline constexpr BlStatus kBlErrorInternal{51};
inline constexpr BlStatus kBlErrorCmd{52};
inline constexpr BlStatus kBlErrorSelectedDesc{70};
inline constexpr BlStatus kBlErrorSelectedDescType{71};
inline constexpr BlStatus kBlErrorInDesc{90};
inline constexpr BlStatus kBlErrorInDescCmd{91};
inline constexpr BlStatus kBlErrorNoSpace{110};
inline constexpr BlStatus kBlErrorSequence{111};
inline constexpr BlStatus kBlErrorSize{112};
inline constexpr BlStatus kBlErrorLength{113};
inline constexpr BlStatus kBlErrorSignature{130};
inline constexpr BlStatus kBlErrorValidation{131};
inline constexpr BlStatus kBlErrorPlausibility{132};
inline constexpr BlStatus kBlErrorPostValidation{133};
inline constexpr BlStatus kBlErrorSerialNumber{150};
inline constexpr BlStatus kBlErrorSwNumber{151};
inline constexpr BlStatus kBlErrorPrintNumber{152};
inline constexpr BlStatus kBlErrorHwConfig{153};
inline constexpr BlStatus kBlErrorNoApplication{154};
inline constexpr BlStatus kBlErrorUid{155};
inline constexpr BlStatus kBlErrorVersion{156};

// A bootloader answer that the step does not accept; the text names the status twice:
// "unexpected status received: Error_Size (Error_Size)".
inline constexpr ErrorKind kBlUnexpectedStatus{"unexpected status received"};
// The sensor found the image's hash wrong ("Error_Validation" to an image piece).
inline constexpr ErrorKind kBlHashValidationFailed{"hash validation failed"};
// A begin or data reply whose packet status is neither a success nor one of the status errors.
inline constexpr ErrorKind kBlPacketStatus{"unexpected packet status"};

// Receives the stream position (bytes passed so far) after each accepted piece.
using BlProgress = std::function<void(uint32_t position)>;

// Sends command 13 with the single byte `cmd`, waiting out "Not ready" without limit (this step cannot be
// cancelled), and accepts status 1 and the `accepted` ones. Errors: "wait until ready: ...",
// "read status: ...", "unexpected status received: ...".
Status BootloaderSimpleCmd(Tarnbus& bus, BlCmd cmd, std::initializer_list<BlStatus> accepted);
// Applies the written update: BootloaderSimpleCmd(4, [1]).
Status BootloaderApplyUpdate(Tarnbus& bus);
// Leaves the bootloader: BootloaderSimpleCmd(10, [6]).
Status BootloaderLeave(Tarnbus& bus);

// Write one stream: begin, data pieces from the stream's position on, end. `length` is announced in the
// begin step and bounds what is read from `stream`. Cancelling `cancel` ends the write before the next
// piece (its reason returned unwrapped) or during a wait. Errors carry the phase: ".Begin: ",
// ".Data: ", ".End: ".
Status BootloaderWriteDesc(Tarnbus& bus, const Context& cancel, Reader& stream, uint32_t length,
                           const BlProgress& progress);
Status BootloaderWriteImage(Tarnbus& bus, const Context& cancel, Reader& stream, uint32_t length,
                            const BlProgress& progress);

}  // namespace tarn::tarnbus
