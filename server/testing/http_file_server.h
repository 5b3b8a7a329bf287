// A small HTTP/1.1 file server on 127.0.0.1 (port 0) for the download tests and
// benchmarks, optionally over TLS with a self-signed certificate made at run
// time (when VESSOR_TEST_TLS is defined and OpenSSL is linked). Test code only.
//
// Each connection runs on a thread of its own and gets one answer, then the
// server closes it. Routes answer with a status, extra header lines and a body;
// a route may cut its body short or hold it until Release() or Stop().
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef VESSOR_TEST_TLS
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl.hpp>
#endif

namespace vessor::testing_http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TRoute {
  int Status = 200;
  std::string Reason = "OK";
  std::string Headers;  // extra header lines, each ending in "\r\n"
  std::string Body;
  // Content-Length as sent; -1: the body's size; -2: none (the body ends when
  // the connection closes).
  std::int64_t ContentLength = -1;
  // Bytes of the body sent; -1: all. Fewer than Content-Length, then the
  // connection closes: a truncated body.
  std::int64_t SendBytes = -1;
  // After SendBytes, hold the connection open until Release() (the rest of the
  // body follows) or Stop().
  bool Hang = false;
};

#ifdef VESSOR_TEST_TLS
// A self-signed certificate for 127.0.0.1 (subject alternative name IP) and its key,
// both as PEM text.
struct TTestCertificate {
  std::string CertificatePem;
  std::string KeyPem;
};

inline TTestCertificate MakeTestCertificate(long Serial = 1) {
  TTestCertificate out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), Serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_subject_alt_name, "IP:127.0.0.1"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto toText = [](BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  out.CertificatePem = toText(certBio);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyPem = toText(keyBio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}
#endif

class TTestHttpFileServer {
 public:
  TTestHttpFileServer() : Acceptor(Io) {}
  ~TTestHttpFileServer() { Stop(); }
  TTestHttpFileServer(const TTestHttpFileServer&) = delete;
  TTestHttpFileServer& operator=(const TTestHttpFileServer&) = delete;

#ifdef VESSOR_TEST_TLS
  // Serves TLS with this certificate; call before Start.
  void UseTls(const TTestCertificate& Certificate) {
    Tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    Tls->use_certificate_chain(asio::buffer(Certificate.CertificatePem));
    Tls->use_private_key(asio::buffer(Certificate.KeyPem), asio::ssl::context::pem);
  }
#endif

  void SetRoute(const std::string& Path, TRoute Route) {
    std::lock_guard<std::mutex> lock(Mutex);
    Routes[Path] = std::move(Route);
  }

  void Start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    Acceptor.open(ep.protocol());
    Acceptor.bind(ep);
    Acceptor.listen();
    Port = Acceptor.local_endpoint().port();
    AcceptThread = std::thread([this] { AcceptLoop(); });
  }

  void Release() {
    std::lock_guard<std::mutex> lock(Mutex);
    Released = true;
    Cond.notify_all();
  }

  void Stop() {
    if (!AcceptThread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Stopping = true;
      Cond.notify_all();
    }
    // Wakes the blocking accept.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port));
    } catch (const std::exception&) {
    }
    AcceptThread.join();
    boost::system::error_code ec;
    Acceptor.close(ec);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      threads.swap(Connections);
    }
    for (auto& t : threads) t.join();
  }

  std::string Url(const std::string& Path) const {
    return std::string(IsTls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port) + Path;
  }
  std::uint16_t GetPort() const {
    return Port;
  }
  int RequestCount() const {
    return Requests.load();
  }
  // Whether a request has begun its answer and is held.
  // How many answers have begun and are held.
  int HoldingCount() const {
    return Holding.load();
  }
  bool IsHolding() const {
    return Holding.load() > 0;
  }
  std::string LastRequestHead() {
    std::lock_guard<std::mutex> lock(Mutex);
    return LastHead;
  }

 private:
  bool IsTls() const {
#ifdef VESSOR_TEST_TLS
    return Tls != nullptr;
#else
    return false;
#endif
  }

  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(Io);
      boost::system::error_code ec;
      Acceptor.accept(*socket, ec);
      std::lock_guard<std::mutex> lock(Mutex);
      if (Stopping) return;
      if (ec) continue;
      Connections.emplace_back([this, socket] { Serve(socket); });
    }
  }

  template <typename Stream>
  void Answer(Stream& S) {
    asio::streambuf in;
    boost::system::error_code ec;
    asio::read_until(S, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    ++Requests;
    std::string path = "/";
    const std::size_t a = head.find(' ');
    if (a != std::string::npos) path = head.substr(a + 1, head.find(' ', a + 1) - a - 1);
    TRoute route;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      LastHead = head;
      auto it = Routes.find(path);
      if (it == Routes.end())
        route = TRoute{404, "Not Found", "", "no such file"};
      else
        route = it->second;
    }
    const std::int64_t length = route.ContentLength >= 0
                                    ? route.ContentLength
                                    : static_cast<std::int64_t>(route.Body.size());
    std::string header = "HTTP/1.1 " + std::to_string(route.Status) + " " + route.Reason + "\r\n";
    if (route.ContentLength != -2) header += "Content-Length: " + std::to_string(length) + "\r\n";
    header += "Connection: close\r\n" + route.Headers + "\r\n";
    asio::write(S, asio::buffer(header), ec);
    if (ec) return;
    const std::size_t send =
        route.SendBytes >= 0 ? static_cast<std::size_t>(route.SendBytes) : route.Body.size();
    asio::write(S, asio::buffer(route.Body.data(), std::min(send, route.Body.size())), ec);
    if (route.Hang) {
      bool released = false;
      {
        ++Holding;
        std::unique_lock<std::mutex> lock(Mutex);
        Cond.wait(lock, [this] { return Stopping || Released; });
        released = !Stopping;
        --Holding;
      }
      // Released: the rest of the body follows.
      if (released && send < route.Body.size())
        asio::write(S, asio::buffer(route.Body.data() + send, route.Body.size() - send), ec);
    }
  }

  void Serve(const std::shared_ptr<tcp::socket>& Socket) {
    try {
#ifdef VESSOR_TEST_TLS
      if (Tls) {
        asio::ssl::stream<tcp::socket&> tls(*Socket, *Tls);
        boost::system::error_code ec;
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          Answer(tls);
          tls.shutdown(ec);
        }
        Socket->close(ec);
        return;
      }
#endif
      Answer(*Socket);
      boost::system::error_code ec;
      Socket->shutdown(tcp::socket::shutdown_both, ec);
      Socket->close(ec);
    } catch (const std::exception&) {
    }
  }

  asio::io_context Io;
  tcp::acceptor Acceptor;
#ifdef VESSOR_TEST_TLS
  std::unique_ptr<asio::ssl::context> Tls;
#endif
  std::uint16_t Port = 0;
  std::thread AcceptThread;
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Stopping = false;
  bool Released = false;
  std::map<std::string, TRoute> Routes;
  std::vector<std::thread> Connections;
  std::atomic<int> Requests{0};
  std::atomic<int> Holding{0};
  std::string LastHead;
};

}  // namespace vessor::testing_http
