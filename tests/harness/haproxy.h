// Haproxy: the test's own load balancer, Debian's haproxy in TCP mode, on
// 127.0.0.1 and a free port, forwarding every connection to one backend
// port, with the PROXY protocol header of the version asked for (or none).
// The constructor writes its configuration into a folder of its own and
// starts it; the destructor stops it by its pid. Failures are gtest
// failures and a false Running(). Start and destroy it on the thread that
// made it (the child dies with that thread).
//
//   ServerOptions options;
//   options.env = {"TAV_TRUSTED_PROXIES=127.0.0.1"};
//   ServerProcess server(options);
//   Haproxy balancer({server.Port(), Haproxy::Header::kVersion2});
//   TestClient client;
//   client.Connect(balancer.Port(), true, 0, "127.0.0.2");  // the server sees 127.0.0.2
#pragma once

#include <sys/types.h>

#include <string>

class Haproxy {
 public:
  enum class Header {
    kNone,      // no header: the bytes as they come
    kVersion1,  // send-proxy: the text line
    kVersion2,  // send-proxy-v2: binary
  };

  struct Options {
    int backend_port = 0;  // on 127.0.0.1
    Header header = Header::kVersion2;
    // The address haproxy connects to the backend from.
    std::string source = "127.0.0.1";
  };

  explicit Haproxy(Options options);
  ~Haproxy();
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  // $TAV_TESTKIT_HAPROXY, else /usr/sbin/haproxy (Debian's), else haproxy on PATH.
  static std::string BinaryPath();

  bool Running() const { return pid_ > 0; }
  // The port clients connect to.
  int Port() const { return port_; }
  // What haproxy wrote on standard error, for a failure's message.
  std::string Log() const;

  // SIGTERM, then SIGKILL after a bound; true when it has ended.
  bool Stop();

 private:
  Options options_;
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};
