// tarnbus/errors: the fixed error values of the protocol package. Callers compare them by identity
// with Is(err, kind), never by text.
#pragma once

#include "common/error.h"

namespace tarn::tarnbus {

// Status codes 13, 14 and 15 of a response.
inline constexpr ErrorKind kCommandError{"command error"};
inline constexpr ErrorKind kPackageError{"package error"};
inline constexpr ErrorKind kCrcError{"CRC error"};
// Status code 5 where a caller needs to tell it apart from a reply without data: a sensor whose
// conversion still runs answers ReadCurrentData so, and the reading is late rather than failed.
inline constexpr ErrorKind kNotReadyError{"not ready"};

// A response that echoes another sequence number than its request.
inline constexpr ErrorKind kSequenceError{"sequence number error"};
// A configuration write refused for a wrong password.
inline constexpr ErrorKind kPasswordError{"wrong password"};

// The transport closed while sleepDisconnect waited.
inline constexpr ErrorKind kDisconnectedError{"disconnected"};
// The measurement readers' view of the same event: the Disconnected signal fired. Both read the
// same, but they are distinct values so a caller can tell where the disconnect was noticed.
inline constexpr ErrorKind kReaderDisconnectedError{"disconnected"};

// Reading past the end of a payload.
inline constexpr ErrorKind kEOF{"EOF"};
// WritePString with a text of 256 bytes or more.
inline constexpr ErrorKind kStringTooLong{"string too long"};

// A capabilities class other than 2.
inline constexpr ErrorKind kUnknownCapabilityClass{"unknown capability class"};
// A status events reply shorter than its fixed header.
inline constexpr ErrorKind kResponseSizeError{"error in response size"};

}  // namespace tarn::tarnbus
