// tarnbus/config_signature: real signatures for calibration records — ECDSA on the curve P-256 over
// SHA-256 with OpenSSL — and the built-in public key that checks them. A signature of type 1 is the pair
// (r, s) as two 32-byte big-endian numbers, 64 bytes in all, the fixed-size form small devices keep.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarnbus/config.h"

struct evp_pkey_st;

namespace tarn::tarnbus {

// ECDSA P-256 with SHA-256, (r, s) as 64 bytes.
inline constexpr uint8_t kSignatureEcdsaP256Sha256 = 1;

// Why a public key text was refused. The DER error's message continues with the parser's own text.
inline constexpr ErrorKind kPublicKeyPem{"failed to parse PEM block containing the public key"};
inline constexpr ErrorKind kPublicKeyDer{"failed to parse DER encoded public key: "};
inline constexpr ErrorKind kPublicKeyType{"public key is of wrong type"};
inline constexpr ErrorKind kPrivateKey{"failed to parse private key"};
inline constexpr ErrorKind kCrypto{"crypto error"};

// An ECDSA P-256 public key. Cheap to copy; safe to use from several threads at once.
class PublicKey {
 public:
  // A SubjectPublicKeyInfo in PEM ("-----BEGIN PUBLIC KEY-----"). Anything but an ECDSA key on P-256 is
  // refused.
  static Result<PublicKey> FromPem(std::string_view pem);
  std::string Pem() const;
  // Whether `signature` (type 1 form) is a valid signature of `data`.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const;

 private:
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  friend class PrivateKey;
  std::shared_ptr<evp_pkey_st> key_;
};

// An ECDSA P-256 private key, for the simulator and for tests; the program never holds the private half
// of its built-in key.
class PrivateKey {
 public:
  static Result<PrivateKey> Generate();
  // A private key in PEM (PKCS#8 or the EC form).
  static Result<PrivateKey> FromPem(std::string_view pem);
  PublicKey Public() const;
  // The signature of `data` in the type 1 form.
  Result<Bytes> Sign(std::span<const uint8_t> data) const;

 private:
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// A verifier for CalibrationConfig1::Verify: accepts type 1 signatures valid under `key`.
ConfigVerifier EcdsaVerifier(PublicKey key);
// A signer for CalibrationConfig1::Sign: type 1 signatures made with `key`.
ConfigSigner EcdsaSigner(PrivateKey key);

// The built-in key that checks calibration signatures, as text and parsed. It is parsed once when the
// program starts; a key that fails to parse stops the program with the parser's message.
std::string_view BuiltinCalibrationKeyPem();
const PublicKey& BuiltinCalibrationKey();

}  // namespace tarn::tarnbus
