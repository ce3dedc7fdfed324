// TestCertificates: a private certificate authority and certificates it
// signs, made with the openssl tool in a temporary folder that goes with the
// fixture. For the TLS port's tests: a server certificate for localhost, one
// for another name, one from another authority.
//
//   TestCertificates certs;
//   ASSERT_TRUE(certs.Ready());
//   const auto server = certs.Issue("server", "localhost");
//   // tls_certificate = server.certificate, tls_key = server.key,
//   // the client trusts certs.AuthorityFile()
#pragma once

#include <string>

class TestCertificates {
 public:
  struct Pair {
    std::string certificate;  // PEM file
    std::string key;          // PEM file, mode 0600
  };

  // Makes the folder and the authority "tav test CA"; failures are test
  // failures and leave Ready() false.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool Ready() const { return ready_; }
  std::string Folder() const { return folder_; }
  // The authority's certificate, for a client to trust.
  std::string AuthorityFile() const { return authority_.certificate; }

  // A server certificate for dnsName (no address), signed by this
  // authority; files named after name. Empty paths (and a test failure)
  // when openssl fails.
  Pair Issue(const std::string& name, const std::string& dnsName);
  // A new self-signed authority of its own, and a localhost certificate it
  // signs: what a server with a certificate from elsewhere presents.
  Pair IssueFromAnotherAuthority(const std::string& name);

 private:
  Pair MakeAuthority(const std::string& name, const std::string& commonName);
  Pair IssueWith(const Pair& authority, const std::string& name, const std::string& dnsName);

  std::string folder_;
  Pair authority_;
  bool ready_ = false;
};
