// The TLS side without a network: the failure log's limit per address, and
// the context's refusal of files it cannot use (the end-to-end tests cover
// the files the server is started with).
#include <gtest/gtest.h>

#include <string>

#include "tls/handshake_failure_log.h"
#include "tls/tls_context.h"

namespace {

in_addr Address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

TEST(HandshakeFailureLogTest, OneLineASecondForEachAddress) {
  HandshakeFailureLog log;
  const struct {
    const char* address;
    bool written;
  } steps[] = {
      {"192.0.2.1", true},   // the first from an address
      {"192.0.2.1", false},  // again within the second
      {"192.0.2.2", true},   // another address is its own
      {"192.0.2.1", false}, {"198.51.100.7", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.address);
    EXPECT_EQ(log.Report(Address(step.address), "test"), step.written);
  }
}

TEST(TlsContextTest, NoSessionBeforeALoadAndAFailedLoadSaysWhichFile) {
  TlsContext context;
  EXPECT_EQ(context.NewSession(), nullptr);
  std::string error;
  EXPECT_FALSE(context.Load("/nonexistent/cert.pem", "/nonexistent/key.pem", &error));
  EXPECT_EQ(error, "/nonexistent/cert.pem: cannot read: No such file or directory");
  EXPECT_FALSE(context.Load("/dev/null", "/dev/null", &error));
  EXPECT_EQ(error.rfind("/dev/null: not a usable PEM certificate: ", 0), 0u) << error;
  EXPECT_FALSE(context.Reload(&error));  // nothing was ever loaded
  EXPECT_EQ(context.NewSession(), nullptr);
}

}  // namespace
