// A certificate authority made at test time, and a server certificate it signed, for TLS tests
// against servers on the loopback interface.
//
//   auto certs = make_test_certificates();           // tl::expected<TestCertificates, std::string>
//   ASSERT_TRUE(certs) << certs.error();
//   auto ca_file = write_text_file(dir / "ca.pem", certs->ca_pem);
//   // server: certs->server_cert_pem / certs->server_key_pem; client: trust ca_file
//
// Keys are P-256 (fast to make); the CA is a self-signed root, valid from an hour ago for a day.
// The server certificate names "localhost", 127.0.0.1 and ::1 unless other names are given (in
// subjectAltName form, "DNS:other.example") and is good for TLS servers only.
// Every call makes new keys, so no two test runs share a CA.
//
// Thread safety: the functions share nothing; call them from any thread.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace olvarn::test_support {

struct TestCertificates {
  std::string ca_pem;           // the CA's certificate (PEM); what clients trust
  std::string ca_key_pem;       // the CA's private key (PEM), for tests that sign more certificates
  std::string server_cert_pem;  // the server's certificate (PEM), signed by the CA
  std::string server_key_pem;   // the server's private key (PEM)
};

inline constexpr std::string_view kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

// Fresh CA and a server certificate for `server_names`; a sentence when OpenSSL fails.
[[nodiscard]] tl::expected<TestCertificates, std::string> make_test_certificates(
    std::string_view server_names = kLoopbackNames);

// Writes `text` to `path` (replacing it); a sentence on failure.
[[nodiscard]] tl::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                              const std::string& text);

}  // namespace olvarn::test_support
