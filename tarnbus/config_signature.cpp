/*
 * Signs and verifies calibration records with ECDSA on P-256 over SHA-256 through OpenSSL,
 * converting between OpenSSL's DER signature encoding and the fixed 64-byte (r, s) form in both
 * directions. Both key classes hold an EVP_PKEY through a shared_ptr whose deleter is
 * EVP_PKEY_free, so copies share one key object. Both PEM parsers refuse keys not on P-256, and
 * PrivateKey::Public derives its copy through DER. EcdsaVerifier and EcdsaSigner wrap keys as the
 * ConfigVerifier and ConfigSigner seams. BuiltinCalibrationKey parses the embedded PEM once, on
 * its first call.
 */
#include "tarnbus/config_signature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::tarnbus {

namespace detail {
// The PEM text of the built-in key, generated at build time from tarnbus/keys/calibration-public.pem.
std::string_view CalibrationKeyPemText();
}  // namespace detail

namespace {

constexpr size_t kCoordinate = 32;  // bytes of r and of s on P-256

// Adapts an OpenSSL free function to unique_ptr, so each handle is released on every return path.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// The reason of the most recent OpenSSL error on this thread, and clears the queue.
std::string opensslMessage() {
  // Peeks at the newest error without removing it; the whole queue is then cleared so a later call
  // cannot report this stale error.
  const unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    out = reason ? reason : fmt::format("error {:#x}", code);
  } else {
    out = "unknown error";
  }
  ERR_clear_error();
  return out;
}

bool isP256(EVP_PKEY* k) {
  if (EVP_PKEY_is_a(k, "EC") != 1) return false;
  char group[64] = {};
  size_t len = 0;
  // Both the OpenSSL name and the NIST name of the curve are accepted.
  if (EVP_PKEY_get_group_name(k, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

BioPtr memBio(std::string_view text) {
  // The memory BIO reads the text in place, so the text must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The buffer is not NUL-terminated, so the returned length bounds the copy.
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// --- public key -----------------------------------------------------------------------------------------

Result<PublicKey> PublicKey::FromPem(std::string_view pem) {
  // Clears the queue first so that opensslMessage reports only errors from this parse.
  ERR_clear_error();
  auto bio = memBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &derLen) != 1) {
    ERR_clear_error();
    return Fail(kPublicKeyPem);
  }
  // Only the "PUBLIC KEY" label is accepted; a block with any other label, such as a certificate,
  // fails with kPublicKeyPem.
  const bool isPublicKey = std::strcmp(name, "PUBLIC KEY") == 0;
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!isPublicKey) {
    OPENSSL_free(der);
    return Fail(kPublicKeyPem);
  }
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, derLen);
  // d2i_PUBKEY advances p past the bytes it parsed; if p stops short of the end, bytes follow the
  // key and the text is refused.
  const bool trailing = key != nullptr && p != der + derLen;
  OPENSSL_free(der);
  if (!key) return Fail(Error(kPublicKeyDer, std::string(kPublicKeyDer.text) + opensslMessage()));
  // Wrapped before the remaining checks, so the key is freed when they fail.
  auto shared = share(key);
  if (trailing) {
    return Fail(Error(kPublicKeyDer, std::string(kPublicKeyDer.text) + "trailing data after the key"));
  }
  if (!isP256(key)) return Fail(kPublicKeyType);
  return PublicKey(std::move(shared));
}

std::string PublicKey::Pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  return bioText(bio.get());
}

bool PublicKey::Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const {
  // Only exactly 64 bytes are accepted; a DER signature of about 70 to 72 bytes returns false.
  if (!key_ || signature.size() != 2 * kCoordinate) return false;
  // EVP verifies the DER form: rebuild it from (r, s).
  SigPtr sig(ECDSA_SIG_new());
  // BN_bin2bn reads big-endian numbers: the first 32 bytes are r and the last 32 are s.
  BnPtr r(BN_bin2bn(signature.data(), kCoordinate, nullptr));
  BnPtr s(BN_bin2bn(signature.data() + kCoordinate, kCoordinate, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  (void)r.release();  // owned by sig now
  (void)s.release();
  unsigned char* der = nullptr;
  // i2d_ECDSA_SIG allocates der; it is freed after verification, whatever the outcome.
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) {
    ERR_clear_error();
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLen), data.data(), data.size()) == 1;
  OPENSSL_free(der);
  // Drops errors left by a failed verify so they do not reach the next caller's message.
  ERR_clear_error();
  return ok;
}

// --- private key ----------------------------------------------------------------------------------------

Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Fail(Error(kCrypto, "key generation: " + opensslMessage()));
  return PrivateKey(share(key));
}

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  ERR_clear_error();
  auto bio = memBio(pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) {
    ERR_clear_error();
    return Fail(kPrivateKey);
  }
  auto shared = share(key);
  if (!isP256(key)) return Fail(kPublicKeyType);
  return PrivateKey(std::move(shared));
}

PublicKey PrivateKey::Public() const {
  // The public half through its DER form, so the copy holds no private material.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    // Returns a key with no EVP_PKEY; its Verify then always returns false.
    return PublicKey(nullptr);
  }
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  ERR_clear_error();
  return PublicKey(pub ? share(pub) : nullptr);
}

Result<Bytes> PrivateKey::Sign(std::span<const uint8_t> data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The first EVP_DigestSign call, with no buffer, gives the maximum DER length; the second writes
  // the signature and shrinks derLen to its actual length, which varies between signatures.
  size_t derLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLen, data.data(), data.size()) != 1) {
    return Fail(Error(kCrypto, "sign: " + opensslMessage()));
  }
  Bytes der(derLen);
  if (EVP_DigestSign(ctx.get(), der.data(), &derLen, data.data(), data.size()) != 1) {
    return Fail(Error(kCrypto, "sign: " + opensslMessage()));
  }
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return Fail(Error(kCrypto, "sign: " + opensslMessage()));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes out(2 * kCoordinate);
  // BN_bn2binpad left-pads with zeros, so an r of 31 bytes still fills exactly its 32-byte half
  // and the output is always 64 bytes.
  if (BN_bn2binpad(r, out.data(), kCoordinate) != static_cast<int>(kCoordinate) ||
      BN_bn2binpad(s, out.data() + kCoordinate, kCoordinate) != static_cast<int>(kCoordinate)) {
    return Fail(Error(kCrypto, "sign: " + opensslMessage()));
  }
  return out;
}

// --- seams ----------------------------------------------------------------------------------------------

ConfigVerifier EcdsaVerifier(PublicKey key) {
  return [key = std::move(key)](uint8_t type, std::span<const uint8_t> value, std::span<const uint8_t> data) {
    // Any other type is rejected without running the cryptographic check.
    return type == kSignatureEcdsaP256Sha256 && key.Verify(data, value);
  };
}

ConfigSigner EcdsaSigner(PrivateKey key) {
  return [key = std::move(key)](std::span<const uint8_t> data) -> Result<ConfigSignature> {
    // TRY returns the signing error from the lambda unchanged.
    return ConfigSignature{kSignatureEcdsaP256Sha256, TRY(key.Sign(data))};
  };
}

std::string_view BuiltinCalibrationKeyPem() { return detail::CalibrationKeyPemText(); }

// Parsed on first use, not when a program starts: parsing a key loads a good part of the crypto
// library (about 3.7 MB of memory in the desktop app, which never checks a calibration). The unit
// tests parse it, so a broken key fails the build's tests.
const PublicKey& BuiltinCalibrationKey() {
  // A function-local static is initialised once, on the first call, and C++ makes that
  // initialisation thread-safe.
  static const PublicKey key = [] {
    auto k = PublicKey::FromPem(BuiltinCalibrationKeyPem());
    if (!k) {
      // A program built with a broken key must not run as if calibrations could be checked.
      std::fprintf(stderr, "%s\n", k.error().Message().c_str());
      // Exit status 2 with the parser's message on stderr.
      std::exit(2);
    }
    return *k;
  }();
  return key;
}

}  // namespace tarn::tarnbus
