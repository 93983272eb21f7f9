/*
 * Builds a throwaway certificate chain in memory with OpenSSL: a self-signed root, then a server
 * certificate signed with the root's key, both written out as PEM text through memory BIOs.
 * make_test_certificates fixes that order, because the second certificate takes its issuer name,
 * key identifier and signature from the first. OpenSSL objects stay in owning pointers throughout,
 * so an early return frees them and only strings leave. The first failing step ends the work and
 * becomes one sentence taken from OpenSSL's error queue.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace olvarn::test_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Call this straight after the failing step, before another OpenSSL call can add to the queue. It
// reports the oldest queued error, then drops the rest so that a later failure on this thread
// doesn't report a stale one.
std::string openssl_failure(const char* step) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string("Could not make the test certificates (") + step + ": " + text + ").";
}

// Extension values are OpenSSL configuration strings. The context supplies what some of them refer
// to: "hash" is computed from the key in `cert`, and "keyid" is read from `issuer`. No
// configuration database is attached, so a value can't point to a named section.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
  // Position -1 appends.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself when null).
tl::expected<Cert, std::string> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                          bool is_ca, const std::string& alt_names = {}) {
  Cert cert(X509_new());
  if (!cert) return tl::unexpected(openssl_failure("X509_new"));
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return tl::unexpected(openssl_failure("RAND_bytes"));
  // A first byte of 0x80 or more would need an extra zero byte in DER; 0xff becomes 0x7f, so the
  // serial fits in 16 bytes.
  serial_bytes[0] &= 0x7f;  // a positive serial number
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // The number is written straight into the certificate's own serial field. BN_free accepts null,
  // so one cleanup serves both failures.
  if (serial == nullptr || BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(serial);
    return tl::unexpected(openssl_failure("serial"));
  }
  BN_free(serial);
  // Both offsets are seconds from now. Starting in the past tolerates a peer whose clock runs a
  // little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  // This pointer belongs to the certificate, so the entries are added in place and must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Olvarn tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed root the signer is the certificate itself, so its subject must be complete
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  bool ok = true;
  if (is_ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    ok = ok && add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // "keyid:always" fails unless the issuer has a subject key identifier, which is why the CA
    // branch adds one.
    ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return tl::unexpected(openssl_failure("extensions"));
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, so 0 means failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return tl::unexpected(openssl_failure("X509_sign"));
  }
  return cert;
}

// The BIO keeps ownership of the buffer, so the text is copied out by length before the BIO is
// freed.
std::string bio_text(BIO* bio) {
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  return memory != nullptr ? std::string(memory->data, memory->length) : std::string();
}

tl::expected<std::string, std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return tl::unexpected(openssl_failure("PEM_write_bio_X509"));
  return bio_text(bio.get());
}

tl::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments leave the private key unencrypted, so a server can
  // load it without a prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return tl::unexpected(openssl_failure("PEM_write_bio_PrivateKey"));
  }
  return bio_text(bio.get());
}

}  // namespace

tl::expected<TestCertificates, std::string> make_test_certificates(std::string_view server_names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return tl::unexpected(openssl_failure("EVP_EC_gen"));
  auto ca = make_cert(ca_key.get(), "Olvarn test CA", nullptr, nullptr, true);
  if (!ca) return tl::unexpected(ca.error());
  auto server = make_cert(server_key.get(), "localhost", ca->get(), ca_key.get(), false, std::string(server_names));
  if (!server) return tl::unexpected(server.error());

  TestCertificates out;
  auto ca_text = cert_pem(ca->get());
  auto ca_key_text = key_pem(ca_key.get());
  auto server_text = cert_pem(server->get());
  auto server_key_text = key_pem(server_key.get());
  if (!ca_text) return tl::unexpected(ca_text.error());
  if (!ca_key_text) return tl::unexpected(ca_key_text.error());
  if (!server_text) return tl::unexpected(server_text.error());
  if (!server_key_text) return tl::unexpected(server_key_text.error());
  out.ca_pem = std::move(*ca_text);
  out.ca_key_pem = std::move(*ca_key_text);
  out.server_cert_pem = std::move(*server_text);
  out.server_key_pem = std::move(*server_key_text);
  return out;
}

tl::expected<void, std::string> write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  // One check covers opening, writing and closing, since the stream keeps its failure state.
  // Closing first flushes buffered text, so a late write error is seen too.
  if (!file) return tl::unexpected("Could not write " + path.string() + ".");
  return {};
}

}  // namespace olvarn::test_support
