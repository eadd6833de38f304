/*
 * Checks the two rules for where unencrypted traffic may go: a URL must use https or point to this
 * machine, and an emulator address must be a loopback host with its port. Each test is a table of
 * inputs with the expected verdict.
 */
#include "platform/transport_security.h"

#include <gtest/gtest.h>

namespace {

TEST(TransportSecurityTest, PlainHttpOnlyToLoopbackHosts) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://blob.example.com/c/b?sig=x", true},
      {"HTTPS://blob.example.com/c/b", true},
      {"http://127.0.0.1:10000/devstoreaccount1/c/b?sig=x", true},
      {"http://127.8.9.10/b", true},
      {"http://[::1]:10000/b", true},
      {"http://localhost:10000/b", true},
      {"http://blob.example.com/c/b?sig=x", false},
      {"http://10.0.0.5/b", false},
      {"http://127.0.0.1.example.com/b", false},
      {"http://localhost.example.com/b", false},
      {"http://[::ffff:8.8.8.8]/b", false},
      {"ftp://127.0.0.1/b", false},
      {"file:///etc/passwd", false},
      {"//blob.example.com/b", false},
      {"/relative/b", false},
      {"https:///no-host", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    // Strict mode keeps QUrl from repairing bad input; "not a url" arrives as an invalid URL and
    // must be refused.
    EXPECT_EQ(isSecureOrLoopbackUrl(QUrl::fromEncoded(c.url, QUrl::StrictMode)), c.allowed) << c.url;
  }
}

TEST(TransportSecurityTest, EmulatorHostMustBeLoopback) {
  const struct {
    const char* hostAndPort;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9099", true},   {"localhost:9099", true},       {"[::1]:9099", true},
      {" 127.0.0.1:9099 ", true}, {"emulator.example.com:9099", false}, {"10.1.2.3:9099", false},
      {"127.0.0.1.nip.io:9099", false}, {"127.0.0.1:9099/x", false}, {"user@127.0.0.1:9099", false},
      {"evil.example.com#@127.0.0.1:9099", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHostAndPort(QString::fromUtf8(c.hostAndPort)), c.loopback) << c.hostAndPort;
}

}  // namespace
