/*
 * Carries out the bootloader steps over a Tarnbus. Every request is kCmdBootloader, with the
 * sub-command as its first data byte. WriteStream runs begin, data pieces and end for either
 * stream kind, and the two public writers only choose the kind. Each reply is checked in two
 * layers: the packet status first, then the two-byte bootloader status in the reply data. Errors
 * are wrapped with a phase prefix. BootloaderSimpleCmd serves the one-byte commands, apply and
 * leave.
 */
#include "tarnbus/bootloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace tarn::tarnbus {

// Any value not listed, 0 included, gets "Unknown status".
std::string_view BlStatus::String() const {
  switch (v_) {
    case 1:
      return "Ok";
    case 5:
      return "Ok_Received";
    case 6:
      return "Ok_Wait";
    case 10:
      return "Image_Received";
    case 50:
      return "Error";
    case 51:
      return "Error_Internal";
    case 52:
      return "Error_Cmd";
    case 70:
      return "Error_Selected_Desc";
    case 71:
      return "Error_Selected_Desc_Type";
    case 90:
      return "Error_In_Desc";
    case 91:
      return "Error_In_Desc_Cmd";
    case 110:
      return "Error_No_Space";
    case 111:
      return "Error_Sequence";
    case 112:
      return "Error_Size";
    case 113:
      return "Error_Length";
    case 130:
      return "Error_Signature";
    case 131:
      return "Error_Validation";
    case 132:
      return "Error_Plausibility";
    case 133:
      return "Error_Post_Validation";
    case 150:
      return "Error_SerialNumber";
    case 151:
      return "Error_SwNumber";
    case 152:
      return "Error_PrintNumber";
    case 153:
      return "Error_HwConfig";
    case 154:
      return "Error_No_Application";
    case 155:
      return "Error_Uid";
    case 156:
      return "Error_Version";
    default:
      return "Unknown status";
  }
}

namespace {

// The error keeps the kBlUnexpectedStatus kind, so Is() still matches it under the phase prefix
// that callers add.
Error Unexpected(BlStatus s) {
  return Error(kBlUnexpectedStatus,
               fmt::format("unexpected status received: {} ({})", s.String(), s.String()));
}

// The bootloader status in the first two bytes of the reply data; one byte gives a partial value.
Result<BlStatus> ReadBlStatus(const TarnRxPkg& rx) {
  Reader r(rx.Data);
  // TRY passes on the read error, which is "EOF" when the reply carries no data.
  return BlStatus(TRY(r.ReadUint16()));
}

// The error of a begin or data reply whose packet status is not a success.
Error PacketStatusError(const TarnRxPkg& rx) {
  // Uses the error that the reply itself reports, such as a command or CRC error. Any other status
  // becomes kBlPacketStatus with its number and name, for example "5 (Not ready)".
  if (auto e = rx.Error()) return *e;
  return Error(kBlPacketStatus,
               fmt::format("unexpected packet status: {} ({})", rx.Status.Value(), rx.Status.String()));
}

TarnTxPkg BlRequest(BlCmd cmd, Bytes rest = {}) {
  // The sub-command comes first and the arguments follow; a begin step for a 110-byte image is {1,
  // 2, 110, 0, 0, 0}.
  Bytes data{static_cast<uint8_t>(cmd)};
  data.insert(data.end(), rest.begin(), rest.end());
  return NewTxPkg(Tarnbus::kAddr, kCmdBootloader, std::move(data));
}

void PutUint32(Bytes& b, uint32_t v) {
  // Writes the least significant byte first.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Status WriteStream(Tarnbus& bus, const Context& cancel, Reader& stream, uint32_t length,
                   const BlProgress& progress, uint8_t kind) {
  // Only image streams accept Ok_Wait, Image_Received and Error_Validation in the data phase.
  const bool image = kind == kBlStreamImage;

  // Begin.
  {
    Bytes rest{kind};
    PutUint32(rest, length);
    TarnTxPkg tx = BlRequest(BlCmd::Begin, std::move(rest));
    auto rx = bus.transfer(tx);
    if (!rx) return Fail(Wrap(rx.error(), ".Begin: "));
    if (!rx->IsOk()) return Fail(Wrap(PacketStatusError(*rx), ".Begin: rx: "));
    auto st = ReadBlStatus(*rx);
    if (!st) return Fail(Wrap(st.error(), ".Begin: read status: "));
    // The begin step needs exactly Ok; even Ok_Received fails here.
    if (*st != kBlOk) return Fail(Wrap(Unexpected(*st), ".Begin: "));
  }

  // Data.
  for (;;) {
    // Cancellation is checked before each piece, and its own reason is returned without a prefix,
    // or kCanceled if it gives none.
    if (cancel.Cancelled()) return Fail(cancel.Err().value_or(Error(kCanceled)));
    // The offset is the stream's current position, so a stream that was already advanced starts
    // from where it stands.
    const auto pos = static_cast<uint32_t>(*stream.Pos());
    Writer w(kMaxRequestData);
    w.WriteUint8(static_cast<uint8_t>(BlCmd::Data));
    w.WriteUint32(pos);
    // Never more than announced in the begin step, whatever the stream holds beyond it.
    const size_t want = std::min<size_t>(kBlPieceSize, pos < length ? length - pos : 0);
    const ReadResult got = want == 0
                               ? ReadResult{}
                               : w.WriteFrom([&](std::span<uint8_t> buf) { return stream.Read(buf); }, want);
    // Only a full piece lets the data phase go on, so a stream whose length is a multiple of 55
    // ends with an empty piece: 110 bytes go out as 55, 55 and 0.
    const bool full = got.n == kBlPieceSize;
    TarnTxPkg tx = NewTxPkg(Tarnbus::kAddr, kCmdBootloader, w.Take());
    auto rx = bus.transfer(tx);
    if (!rx) return Fail(Wrap(rx.error(), ".Data: "));
    if (!rx->IsOk()) return Fail(Wrap(PacketStatusError(*rx), ".Data: rx: "));
    auto st = ReadBlStatus(*rx);
    if (!st) return Fail(Wrap(st.error(), ".Data: read status: "));
    // The position after this piece's read; it is what progress reports.
    const auto now = static_cast<uint32_t>(*stream.Pos());
    if (*st == kBlOkReceived) {
      if (progress) progress(now);
      if (full) continue;
      break;
    }
    if (image && *st == kBlOkWait) {
      // The sensor took the piece and asks for a pause (while it erases or writes flash). A disconnect
      // or a cancellation ends the pause early; the next step reports it.
      (void)sleepDisconnect(cancel, bus, kBlWaitPeriod);
      // The piece counts as taken: the next one starts at the new offset with no resend and no
      // progress report.
      if (full) continue;
      break;
    }
    // Image_Received ends the data phase even when announced bytes remain, for example after two
    // pieces of a 200-byte image.
    if (image && *st == kBlImageReceived) {
      if (progress) progress(now);
      break;
    }
    // A rejected hash gets its own kind instead of the generic unexpected status.
    if (image && *st == kBlErrorValidation) return Fail(Wrap(Error(kBlHashValidationFailed), ".Data: "));
    return Fail(Wrap(Unexpected(*st), ".Data: "));
  }

  // End.
  TarnTxPkg tx = BlRequest(BlCmd::End);
  // Unlike begin and data, the end step keeps polling while the sensor answers "Not ready", stops
  // on cancel or disconnect, and turns other failing packet statuses into errors such as "package
  // error".
  auto rx = bus.transferWaitUntilReady(cancel, tx);
  if (!rx) return Fail(Wrap(rx.error(), ".End: wait until ready: "));
  auto st = ReadBlStatus(*rx);
  if (!st) {
    // An image end without status bytes reads as status 0.
    if (image) return Fail(Wrap(Unexpected(BlStatus(0)), ".End: "));
    return Fail(Wrap(st.error(), ".End: read status: "));
  }
  if (*st != kBlOk) return Fail(Wrap(Unexpected(*st), ".End: "));
  return Ok();
}

}  // namespace

// Takes no cancel token, so it waits out "Not ready" for as long as the sensor sends it.
Status BootloaderSimpleCmd(Tarnbus& bus, BlCmd cmd, std::initializer_list<BlStatus> accepted) {
  // Applying and leaving are not cancellable: the token is never cancelled.
  static const std::shared_ptr<Context> never = Context::New();
  TarnTxPkg tx = BlRequest(cmd);
  auto rx = bus.transferWaitUntilReady(*never, tx);
  if (!rx) return Fail(Wrap(rx.error(), "wait until ready: "));
  auto st = ReadBlStatus(*rx);
  if (!st) return Fail(Wrap(st.error(), "read status: "));
  // Ok always passes, whatever `accepted` holds.
  if (*st == kBlOk || std::find(accepted.begin(), accepted.end(), *st) != accepted.end()) return Ok();
  return Fail(Unexpected(*st));
}

Status BootloaderApplyUpdate(Tarnbus& bus) { return BootloaderSimpleCmd(bus, BlCmd::Apply, {kBlOk}); }

Status BootloaderLeave(Tarnbus& bus) { return BootloaderSimpleCmd(bus, BlCmd::Leave, {kBlOkWait}); }

Status BootloaderWriteDesc(Tarnbus& bus, const Context& cancel, Reader& stream, uint32_t length,
                           const BlProgress& progress) {
  return WriteStream(bus, cancel, stream, length, progress, kBlStreamDescriptor);
}

Status BootloaderWriteImage(Tarnbus& bus, const Context& cancel, Reader& stream, uint32_t length,
                            const BlProgress& progress) {
  return WriteStream(bus, cancel, stream, length, progress, kBlStreamImage);
}

}  // namespace tarn::tarnbus
