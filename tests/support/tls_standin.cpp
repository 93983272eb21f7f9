#include "support/tls_standin.hpp"

#include "support/ws_standin.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sstream>
#include <stdexcept>

namespace olvarn::asr::testing {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& alt_names) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const unsigned char cn[] = "localhost";
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, alt_names},
                                   std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");
  TestCertificate out{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  BIO* cert_out = BIO_new_file(out.cert_file.c_str(), "w");
  check(cert_out != nullptr && PEM_write_bio_X509(cert_out, cert) == 1, "write certificate");
  BIO_free(cert_out);
  BIO* key_out = BIO_new_file(out.key_file.c_str(), "w");
  check(key_out != nullptr && PEM_write_bio_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  BIO_free(key_out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct TlsStandIn::Core {
  Core(asio::any_io_executor executor) : acceptor(executor), context(ssl::context::tls_server) {}
  tcp::acceptor acceptor;
  ssl::context context;
  State state;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<TlsStandIn::Core> core, tcp::socket socket) {
  ssl::stream<tcp::socket> tls(std::move(socket), core->context);
  auto [shake_ec] = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (shake_ec) {
    core->state.handshake_failed = true;
    co_return;
  }
  core->state.handshake_done = true;
  core->state.server_name.reset();
  if (const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
    core->state.server_name = sni;
  }
  std::string buffer;
  auto [read_ec, head_len] =
      co_await asio::async_read_until(tls, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return;
  std::istringstream head(buffer.substr(0, head_len));
  std::string method;
  head >> method >> core->state.target;
  std::string key;
  std::string line;
  while (std::getline(head, line)) {
    if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19, line.find('\r') - 19);
  }
  const std::string text = "hello-tls";
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + websocket_accept_key(key) + "\r\n\r\n";
  reply.push_back(static_cast<char>(0x81));
  reply.push_back(static_cast<char>(text.size()));
  reply += text;
  auto [write_ec, written] = co_await asio::async_write(tls, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return;
  std::array<char, 512> sink{};
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<TlsStandIn::Core> core) {
  for (;;) {
    auto [ec, socket] = co_await core->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(core->acceptor.get_executor(), serve(core, std::move(socket)), asio::detached);
  }
}

}  // namespace

TlsStandIn::TlsStandIn(asio::any_io_executor executor, const TestCertificate& certificate)
    : core_(std::make_shared<Core>(executor)) {
  core_->context.use_certificate_chain_file(certificate.cert_file);
  core_->context.use_private_key_file(certificate.key_file, ssl::context::pem);
  port_ = listen_on_loopback(core_->acceptor);
  asio::co_spawn(executor, accept_loop(core_), asio::detached);
}

TlsStandIn::~TlsStandIn() {
  boost::system::error_code ignored;
  core_->acceptor.close(ignored);
}

const TlsStandIn::State& TlsStandIn::state() const { return core_->state; }

}  // namespace olvarn::asr::testing
