// tav-bench-kept: a member away while another sends them N lines (1,000 by
// default, with offline_lines at N) logs in and asks for kept lines; the
// time from that request to the N-th MSG_KEPT (p50 and the worst over the
// rounds), against the goal of one second. Beside it, in the same run, the
// floor: N live lines from the same sender to the member logged in, from
// the first send to the N-th MSG_TALK. Also the time the sender's N lines
// took to be kept (each answered by its echo).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mysql++/mysql++.h>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/loopback_client.h"
#include "bench/kit/member_seed.h"
#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/feature_mask.h"
#include "protocol/kept_message.h"
#include "protocol/talk_message.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-kept --db-dir DIR [options]\n"
    "\n"
    "  --server BIN      the tav-server to start (default: this build's)\n"
    "  --db-dir DIR      a private database (scripts/private-db.sh): its tav.conf\n"
    "                    and admin.conf; its members and kept lines are replaced\n"
    "  --lines N         lines kept for the member who comes back (default 1000)\n"
    "  --rounds N        times the member comes back (default 3)\n";

const std::string kPassword = "bench-kept-pw";  // at most 16 bytes
const std::string kSender = "k0000";
const std::string kMember = "k0001";
constexpr auto kPhaseBound = std::chrono::seconds(60);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tav-bench-kept: %s\n", why.c_str());
  std::exit(1);
}

// The text of line i: its number, so that order and completeness show.
std::string LineText(int i) { return "kept line " + std::to_string(i); }

// Sends n lines to the member, each answered by its echo before the next;
// with kept, each echo must say the line was kept.
void SendLines(bench::LoopbackClient& sender, int n, bool kept) {
  const auto bound = Clock::now() + kPhaseBound;
  for (int i = 0; i < n; ++i) {
    Message echo;
    if (!sender.Send(bench::BenchRequest(REQ_CHAT, 1, {kMember, "\x01", LineText(i)})) ||
        !sender.Read(echo, bound))
      Die("a line's echo did not come");
    ChatEcho parsed;
    if (!ChatEcho::Parse(echo, &parsed)) Die("an echo did not read");
    if (kept && (parsed.Kept().size() != 1 || !parsed.Kept()[0])) Die("a line was not kept");
    if (!kept && !parsed.Unreached().empty()) Die("a live line was not reached");
  }
}

// Reads n records of code from the member, checking they are lines 0..n-1
// in order; false at the bound.
bool ReadLines(bench::LoopbackClient& member, int n, uint32_t code) {
  const auto bound = Clock::now() + kPhaseBound;
  for (int i = 0; i < n; ++i) {
    Message m;
    if (!member.Read(m, bound) || m.GetCommand() != code) return false;
    std::string text;
    if (code == MSG_KEPT) {
      KeptMessage kept;
      if (!KeptMessage::Parse(m, &kept)) return false;
      text = kept.Text();
    } else {
      TalkMessage talk;
      if (!TalkMessage::Parse(m, &talk)) return false;
      text = talk.Text();
    }
    if (text != LineText(i)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string dbDir = flags.Text("db-dir", "");
  if (dbDir.empty()) flags.Fail("--db-dir is needed");
  const int lines = std::max(1, std::min(100000, flags.Int("lines", 1000)));
  const int rounds = std::max(1, flags.Int("rounds", 3));
  signal(SIGPIPE, SIG_IGN);

  const std::string hash = bench::SeedHash(kPassword);
  bench::WithAdminConnection(dbDir, [&](mysqlpp::Connection& admin) {
    admin.query("delete from tavu_kept").execute();
    admin.query("delete from tavu_flist").execute();
    admin.query("delete from tavu_member").execute();
    mysqlpp::Query query = admin.query();
    query << "insert into tavu_member (id, pass) values (" << mysqlpp::quote << kSender << ", "
          << mysqlpp::quote << hash << "), (" << mysqlpp::quote << kMember << ", " << mysqlpp::quote
          << hash << ")";
    query.execute();
  });

  ServerOptions options;
  options.binary = flags.Text("server", ServerProcess::BinaryPath());
  options.config = dbDir + "/tav.conf";
  options.env = {"TAV_OFFLINE_LINES=" + std::to_string(lines)};
  const std::unique_ptr<ServerProcess> server = bench::StartServer(options);
  const int port = server->Port();
  std::printf("kept-lines benchmark: %d cores, %d lines kept for a member, %d rounds\n",
              bench::UsableCores(), lines, rounds);

  bench::LoopbackClient sender;
  {
    const auto bound = Clock::now() + std::chrono::seconds(30);
    Message reply;
    if (!bench::ConnectAndLogin(sender, port, kSender, kPassword, bound) ||
        !sender.Send(FeatureMask::BuildRequest(FEATURE_KEPT_ECHO)) || !sender.Read(reply, bound) ||
        FeatureMask::Read(reply) != FEATURE_KEPT_ECHO)
      Die("the sender could not log in or turn kept lines on");
  }

  std::vector<double> keeping, handing, live;
  for (int round = 0; round < rounds; ++round) {
    // Away: every line is kept.
    const auto keepStart = Clock::now();
    SendLines(sender, lines, true);
    keeping.push_back(bench::Seconds(Clock::now() - keepStart));

    // Back: from asking to the last kept line.
    bench::LoopbackClient member;
    Message reply;
    if (!bench::ConnectAndLogin(member, port, kMember, kPassword, Clock::now() + kPhaseBound))
      Die("the member could not log in");
    const auto askStart = Clock::now();
    if (!member.Send(FeatureMask::BuildRequest(FEATURE_KEPT_LINES)) ||
        !member.Read(reply, askStart + kPhaseBound) || reply.GetCommand() != RES_FEATURES ||
        FeatureMask::Read(reply) != FEATURE_KEPT_LINES)
      Die("the member could not turn kept lines on");
    if (!ReadLines(member, lines, MSG_KEPT)) Die("the kept lines did not all come, in order");
    handing.push_back(bench::Seconds(Clock::now() - askStart));

    // The floor: as many live lines, the member reading as they come.
    std::atomic<bool> read{false};
    const auto liveStart = Clock::now();
    std::thread reader([&] { read = ReadLines(member, lines, MSG_TALK); });
    SendLines(sender, lines, false);
    reader.join();
    if (!read) Die("the live lines did not all come, in order");
    live.push_back(bench::Seconds(Clock::now() - liveStart));
    member.Close();
    bench::CheckRunning(*server);
    // The member's session is gone before the next round keeps lines.
    const auto bound = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      Message echo;
      if (!sender.Send(bench::BenchRequest(REQ_CHAT, 2, {kMember, "\x01", "probe"})) ||
          !sender.Read(echo, bound))
        Die("a probe's echo did not come");
      ChatEcho parsed;
      if (ChatEcho::Parse(echo, &parsed) && !parsed.Kept().empty() && parsed.Kept()[0]) break;
      if (Clock::now() > bound) Die("the member's session did not go");
    }
    // The probe was kept: take it out again, so that every round starts
    // from nothing.
    bench::WithAdminConnection(
        dbDir, [](mysqlpp::Connection& admin) { admin.query("delete from tavu_kept").execute(); });
  }

  const double floor = bench::Median(live);
  const double handed = bench::Median(handing);
  const double worst = *std::max_element(handing.begin(), handing.end());
  const std::string floorText = bench::Format(floor * 1000, "ms", 1);
  const std::string count = std::to_string(lines);
  const auto goal = [](double seconds) {
    return std::string("< 1 s") + (seconds < 1.0 ? " (met)" : " (NOT met)");
  };
  const std::vector<bench::Row> rows = {
      {count + " live lines, sender to member (p50)", floorText, "-", "-", "(the floor)"},
      {count + " kept lines, asking to the last (p50)", bench::Format(handed * 1000, "ms", 1),
       floorText, bench::Ratio(handed, floor), goal(handed)},
      {"  the same, the slowest round", bench::Format(worst * 1000, "ms", 1), floorText,
       bench::Ratio(worst, floor), goal(worst)},
      {count + " lines kept, each echoed (p50)",
       bench::Format(bench::Median(keeping) * 1000, "ms", 1), floorText,
       bench::Ratio(bench::Median(keeping), floor), ""},
  };
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("kept lines", rows);
  return 0;
}
