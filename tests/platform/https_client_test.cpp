/*
 * Runs platform::HttpsClient against a web server in the same process, so requests and answers
 * travel over real sockets without leaving the machine. Where an answer is wanted, a handler is
 * registered through Http() first, then Start() runs, then Url() gives the address to send to.
 * What a handler saw comes back through variables it captures by reference, read once the client's
 * call has returned. Failures are told apart by exception type: an error status, a late answer, or
 * no HTTP answer.
 */
#include "platform/https_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/support/loopback_server.h"

namespace {

using test_support::LoopbackServer;

TEST(HttpsClient, PostSendsKeptHeadersAndBodyAndReturnsStatusReasonBody) {
  LoopbackServer server;
  httplib::Request seen;
  server.Http().Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 200;
    // The header names iso-8859-1 while the bytes are UTF-8 for one character. Converting from the
    // named charset would turn these three bytes into six, so the equal body below shows that the
    // client hands the bytes through.
    res.set_content("{\"ok\":\"\xE6\x97\xA5\"}", "application/json; charset=iso-8859-1");
  });
  server.Start();

  platform::HttpsClient client;
  client.SetUserAgent("Wrightdesk");
  client.SetContentType("application/json");
  client.SetAccept("application/json");
  client.AddCustomHeader("Authorization: Bearer k-1");
  const std::string body = "{\"t\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}";
  // The second round reuses the client with nothing set again: the headers have to survive a
  // request, and the Authorization count of 1 shows that they are not added twice.
  for (int round = 0; round < 2; ++round) {
    const platform::HttpResponse response = client.Post(server.Url("/v1/chat/completions"), body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.body, "{\"ok\":\"\xE6\x97\xA5\"}");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.get_header_value("User-Agent"), "Wrightdesk");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen.get_header_value("Accept"), "application/json");
    EXPECT_EQ(seen.get_header_value_count("Authorization"), 1u);
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer k-1");
    EXPECT_FALSE(seen.has_header("Expect"));
    EXPECT_EQ(seen.version, "HTTP/1.1");
  }
}

TEST(HttpsClient, ErrorStatusComesBackAndPostOrThrowCarriesTheStatusLine) {
  LoopbackServer server;
  server.Http().Post("/x", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("{\"error\":{}}", "application/json");
  });
  server.Start();

  platform::HttpsClient client;
  const platform::HttpResponse response = client.Post(server.Url("/x"), "{}");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.reason, "Unauthorized");
  EXPECT_EQ(response.body, "{\"error\":{}}");
  EXPECT_FALSE(response.IsSuccess());

  try {
    client.PostOrThrow(server.Url("/x"), "{}");
    FAIL() << "no exception";
  } catch (const platform::HttpStatusError& error) {
    EXPECT_STREQ(error.what(), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(error.Response().body, "{\"error\":{}}");
  }
}

TEST(HttpsClient, GetSendsNoContentTypeAndReturnsBinaryBody) {
  LoopbackServer server;
  httplib::Request seen;
  // The length is given because of the zero byte: built from the bare literal, the string would
  // end after four of the six bytes.
  const std::string zipLike("PK\x03\x04\x00\xFF", 6);
  server.Http().Get("/doc", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content(zipLike, "application/octet-stream");
  });
  server.Start();

  platform::HttpsClient client;
  // Set although the request is a GET, so that its absence below shows the client leaving it out.
  client.SetContentType("application/json");
  client.SetUserAgent("EDINET-DEMO/1.0");
  const platform::HttpResponse response = client.Get(server.Url("/doc?type=1"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, zipLike);
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_EQ(seen.get_header_value("User-Agent"), "EDINET-DEMO/1.0");
  EXPECT_EQ(seen.get_param_value("type"), "1");
}

TEST(HttpsClient, NoAnswerThrowsTransportError) {
  int freePort = 0;
  {
    LoopbackServer probe;
    // The number outlives the probe, which is destroyed at the end of this block; the Post below
    // counts on nobody listening there any more.
    freePort = probe.Start();
  }
  platform::HttpsClient client;
  EXPECT_THROW(client.Post("http://127.0.0.1:" + std::to_string(freePort) + "/", "{}"),
               platform::HttpTransportError);
}

TEST(HttpsClient, TimeOutEndsASlowAnswer) {
  LoopbackServer server;
  server.Http().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  server.Start();
  platform::HttpsClient client;
  client.SetTimeoutMs(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.Post(server.Url("/slow"), "{}"), platform::HttpTimeoutError);
  // 1200 ms lies between the 200 ms limit and the 1500 ms answer: a client that waited for the
  // handler fails here, while a slow machine still has a second to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

// Every client has limits of its own; the environment shortens them.
TEST(HttpsClient, LimitsComeFromTheEnvironmentOrTheDefaults) {
  LoopbackServer server;
  server.Http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  server.Start();
  ::setenv("QUORVANE_HTTP_TIMEOUT_MS", "200", 1);
  // The variable is cleared before the request goes out, so the 200 ms must have been picked up by
  // the constructor.
  platform::HttpsClient shortened;
  ::unsetenv("QUORVANE_HTTP_TIMEOUT_MS");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(shortened.Get(server.Url("/slow")), platform::HttpTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));

  platform::HttpsClient standard;  // 180 s is far away
  EXPECT_EQ(standard.Get(server.Url("/slow")).body, "late");
}

// A self-signed certificate for 127.0.0.1, written to a temporary folder.
struct SelfSignedCertificate {
  std::filesystem::path dir;
  std::filesystem::path cert;
  std::filesystem::path key;
  SelfSignedCertificate() {
    dir = std::filesystem::temp_directory_path() / ("quorvane-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> x509(X509_new(), X509_free);
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    // Valid from an hour ago to an hour ahead, in seconds, so the dates give no cause for a
    // refusal.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
    X509_set_pubkey(x509.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x509.get(), name);
    // The signature covers the fields set above, so signing comes last. Issuer and subject are
    // equal and the key is the certificate's own, which makes it self-signed.
    X509_sign(x509.get(), pkey.get(), EVP_sha256());
    FILE* certFile = std::fopen(cert.c_str(), "wb");
    PEM_write_X509(certFile, x509.get());
    std::fclose(certFile);
    FILE* keyFile = std::fopen(key.c_str(), "wb");
    PEM_write_PrivateKey(keyFile, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(keyFile);
  }
  ~SelfSignedCertificate() { std::filesystem::remove_all(dir); }
};

TEST(HttpsClient, RefusesAServerCertificateItCannotVerify) {
  // Declared before the server and hence destroyed after it, so the files stay in place for as
  // long as the server lives.
  const SelfSignedCertificate certificate;
  LoopbackServer server(std::make_unique<httplib::SSLServer>(certificate.cert.c_str(), certificate.key.c_str()));
  bool reached = false;
  server.Http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("{}", "application/json");
  });
  server.Start();

  platform::HttpsClient client;
  client.AddCustomHeader("Authorization: Bearer secret");
  try {
    client.Post(server.Url("/v1/chat/completions", "https"), "{}");
    FAIL() << "an unverifiable certificate was accepted";
  } catch (const platform::HttpTransportError& error) {
    // Looking for the word keeps another transport failure, such as a refused connection, from
    // passing for the expected one.
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
  // The TLS handshake comes before any HTTP, so an untouched flag means that the request with its
  // bearer header never reached the handler.
  EXPECT_FALSE(reached);
}

}  // namespace
