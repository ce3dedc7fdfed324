// The page in a real browser: the private database and the real server with
// its web port, and page_test.mjs driving Debian's Chromium through
// puppeteer-core (installed by install-kit.sh into the build). This program
// owns the database and the server; the driver owns the browser and the
// tav-client processes, and asks for the server to stop and start again
// with "@@ stop-server" and "@@ start-server" lines, answered with "ok".
// Skipped, with a message, where Chromium, node or the driver's kit is
// missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/private_database.h"
#include "tests/harness/server_process.h"
#include "tests/harness/spawn_child.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";
const std::string kPassword = "page-pw";
// Bound of the whole browser run.
constexpr std::chrono::seconds kRunBound{240};

// The JSON text of s (ASCII and UTF-8 pass; quotes, backslashes and controls
// escaped).
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

class BrowserTest : public ::testing::Test {
 protected:
  void StartServer() {
    ServerOptions options;
    options.port = port_;
    // Lines to away members are kept, so the page's kept marks and kept
    // lines are tried too.
    options.env = {"TAV_WEB_PORT=" + std::to_string(webPort_), "TAV_OFFLINE_LINES=100"};
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->WaitUntilListening());
  }

  int port_ = 0;
  int webPort_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(BrowserTest, MembersChatThroughThePage) {
  const std::optional<std::string> node = Which("node");
  if (access(kChromium, X_OK) != 0 || !node)
    GTEST_SKIP() << "no " << (node ? kChromium : "node")
                 << " here: the page is not tried in a browser (scripts/install-deps.sh test "
                    "installs Chromium)";
  const std::string kit = TAV_BROWSER_KIT;
  if (access((kit + "/installed-lock.json").c_str(), R_OK) != 0)
    GTEST_SKIP() << "puppeteer-core is not installed in " << kit
                 << " (tests/browser/install-kit.sh does it)";

  PrivateDatabase& db = PrivateDatabase::Instance();
  ASSERT_TRUE(db.Running());
  for (const char* id : {"ana", "ben", "dan", "eve"}) ASSERT_TRUE(db.AddMember(id, kPassword));
  // ana's friends: ben, dan, eve (a member who logs in only at the end, to
  // the line kept for her) and an away friend whose id is beyond ASCII, 조아
  // (C1 B6 BE C6 in code page 949), who is no member, so nothing is kept for
  // it.
  ASSERT_TRUE(
      db.Sql("INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES ('ana', 'ben', NULL), "
             "('ana', 'dan', NULL), ('ana', 'eve', NULL), ('ana', X'C1B6BEC6', NULL), "
             "('ben', 'ana', NULL), ('dan', 'ana', NULL), ('eve', 'ana', NULL);"));
  const std::string danPasswordFile = db.Dir() + "/dan.password";
  std::ofstream(danPasswordFile) << kPassword << "\n";

  port_ = ServerProcess::FreePort();
  webPort_ = ServerProcess::FreePort();
  while (webPort_ == port_) webPort_ = ServerProcess::FreePort();
  StartServer();
  ASSERT_TRUE(server_);

  const std::string member = ",\"password\":" + Json(kPassword);
  const std::string config =
      "{\"url\":" + Json("http://127.0.0.1:" + std::to_string(webPort_) + "/") +
      ",\"port\":" + std::to_string(port_) + ",\"client\":" + Json(TAV_BROWSER_CLIENT) +
      ",\"chromium\":" + Json(kChromium) + ",\"kit\":" + Json(kit) +
      ",\"artifacts\":" + Json(TAV_BROWSER_ARTIFACTS) +
      ",\"away\":" + Json("\xEC\xA1\xB0\xEC\x95\x84") +  // 조아 in UTF-8
      ",\"members\":{\"ana\":{\"id\":\"ana\"" + member + "},\"ben\":{\"id\":\"ben\"" + member +
      "},\"dan\":{\"id\":\"dan\"" + member + ",\"passwordFile\":" + Json(danPasswordFile) +
      "},\"eve\":{\"id\":\"eve\"" + member + "}}}";

  // A driver that has ended turns an answer into EPIPE, not a signal.
  signal(SIGPIPE, SIG_IGN);
  int toDriver[2], fromDriver[2];
  ASSERT_EQ(pipe2(toDriver, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromDriver, O_CLOEXEC), 0);
  ChildLaunch launch;
  launch.argv = {*node, TAV_BROWSER_DRIVER};
  launch.env = ChildEnvironment({"TAV_BROWSER_TEST"}, {"TAV_BROWSER_TEST=" + config});
  launch.stdin_fd = toDriver[0];
  launch.stdout_fd = fromDriver[1];
  launch.stderr_fd = fromDriver[1];
  const pid_t driver = SpawnChild(launch);
  close(toDriver[0]);
  close(fromDriver[1]);
  ASSERT_GT(driver, 0);

  // The driver's lines, its requests answered, until it ends or the bound.
  std::string log, pending;
  const auto deadline = std::chrono::steady_clock::now() + kRunBound;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fromDriver[0], POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fromDriver[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      log += line + "\n";
      std::string answer;
      if (line == "@@ stop-server") {
        answer = server_ && server_->Stop() ? "ok\n" : "failed\n";
        server_.reset();
      } else if (line == "@@ start-server") {
        StartServer();
        answer = server_ && server_->IsListening() ? "ok\n" : "failed\n";
      } else {
        continue;
      }
      if (write(toDriver[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
        ADD_FAILURE() << "could not answer the driver";
    }
  }
  log += pending;
  close(toDriver[1]);
  close(fromDriver[0]);
  if (!ended) kill(driver, SIGKILL);
  const std::optional<int> status = WaitForChildExit(driver, std::chrono::seconds(20));
  EXPECT_TRUE(ended) << "the browser run did not end within " << kRunBound.count() << " s";
  ASSERT_TRUE(status) << log;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
  std::cout << log;
}

}  // namespace
