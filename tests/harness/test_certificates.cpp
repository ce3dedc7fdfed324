/*
 * Builds a throwaway certificate authority and server certificates by running the openssl tool on
 * files in one temporary folder. The constructor makes the folder and then the authority, whose
 * file paths the later signing steps reuse. Each step hands back a pair of paths, and an empty
 * pair stands for failure, so a failed authority also stops what would be signed with it.
 */
#include "tests/harness/test_certificates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/harness/run_command.h"

namespace {

const char kOpenSsl[] = "/usr/bin/openssl";

bool Run(const std::vector<std::string>& argv) {
  const CommandResult result = RunCommand(argv, "", {}, std::chrono::seconds(30));
  if (result.Succeeded()) return true;
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  ADD_FAILURE() << line << ": " << result.Describe();
  return false;
}

// A P-256 key: quick to make, and what most real certificates use now.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCertificates::TestCertificates() {
  if (access(kOpenSsl, X_OK) != 0) {
    ADD_FAILURE() << kOpenSsl << " is missing (Debian: openssl)";
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "tav-certs.XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place. folder_ is set only after it
  // succeeds, so the destructor removes nothing but a folder made here.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  folder_ = pattern;
  authority_ = MakeAuthority("ca", "tav test CA");
  ready_ = !authority_.certificate.empty();
}

TestCertificates::~TestCertificates() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

TestCertificates::Pair TestCertificates::MakeAuthority(const std::string& name,
                                                       const std::string& commonName) {
  Pair made{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
  std::vector<std::string> argv = {kOpenSsl, "req", "-x509"};
  argv.insert(argv.end(), kNewKey.begin(), kNewKey.end());
  // Verifiers accept a certificate as an issuer only with CA:TRUE, and with keyCertSign when key
  // usage is given.
  argv.insert(argv.end(), {"-keyout", made.key, "-out", made.certificate, "-days", "30", "-subj",
                           "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (!Run(argv)) return Pair{};
  return made;
}

TestCertificates::Pair TestCertificates::IssueWith(const Pair& authority, const std::string& name,
                                                   const std::string& dnsName) {
  // The step that failed to make the authority has already reported it, so this adds no second
  // test failure.
  if (authority.certificate.empty()) return Pair{};
  const std::string base = folder_ + "/" + name;
  Pair made{base + ".pem", base + ".key"};
  std::vector<std::string> request = {kOpenSsl, "req", "-new"};
  request.insert(request.end(), kNewKey.begin(), kNewKey.end());
  request.insert(request.end(),
                 {"-keyout", made.key, "-out", base + ".csr", "-subj", "/CN=" + dnsName});
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // openssl reads it below. The name goes into subjectAltName because host name checks use that in
  // preference to the common name.
  std::ofstream(base + ".ext") << "subjectAltName=DNS:" << dnsName << "\n"
                               << "basicConstraints=CA:FALSE\n"
                               << "keyUsage=critical,digitalSignature\n"
                               << "extendedKeyUsage=serverAuth\n";
  if (!Run(request)) return Pair{};
  // A new authority has no serial number file yet; -CAcreateserial makes one when it is absent.
  if (!Run({kOpenSsl, "x509", "-req", "-in", base + ".csr", "-CA", authority.certificate, "-CAkey",
            authority.key, "-CAcreateserial", "-days", "30", "-extfile", base + ".ext", "-out",
            made.certificate}))
    return Pair{};
  return made;
}

TestCertificates::Pair TestCertificates::Issue(const std::string& name,
                                               const std::string& dnsName) {
  return IssueWith(authority_, name, dnsName);
}

TestCertificates::Pair TestCertificates::IssueFromAnotherAuthority(const std::string& name) {
  // The suffix keeps the two pairs apart: for the name other, the authority is other-ca.pem and
  // the certificate it signs other.pem.
  const Pair other = MakeAuthority(name + "-ca", "another CA");
  return IssueWith(other, name, "localhost");
}
