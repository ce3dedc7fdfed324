#include "server/kept_handover.h"

#include <cstdint>
#include <ctime>
#include <vector>

#include "db/kept_line_store.h"
#include "protocol/kept_message.h"
#include "requests/dispatch.h"

namespace {

// Lines per block: a few kilobytes, which a socket's buffer takes at once.
constexpr size_t kBatch = 64;

}  // namespace

bool HandKeptLines(Outbox& outbox, const char* member) {
  const int days = KeptLineDays();
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // A member has no more than offline_lines lines; lines kept meanwhile
  // past the last one read wait for the next time.
  size_t left = static_cast<size_t>(KeptLinesPerMember());
  uint64_t after = 0;
  std::vector<KeptLine> lines;
  while (left > 0 &&
         ReadKeptLines(member, days, now, after, left < kBatch ? left : kBatch, lines) &&
         !lines.empty()) {
    std::vector<Message> records;
    std::vector<uint64_t> handed;
    records.reserve(lines.size());
    handed.reserve(lines.size());
    for (const KeptLine& line : lines) {
      records.push_back(KeptMessage::Build(line.sender, line.senderByte, line.recipientByte,
                                           line.text, line.sentAt));
      handed.push_back(line.lineId);
    }
    bool whole = false;
    if (!outbox.WriteWaiting(records, &whole)) return false;
    if (!whole) return true;
    // A removal that fails leaves the lines to be handed again.
    RemoveKeptLines(handed);
    after = lines.back().lineId;
    left -= lines.size();
  }
  RemoveExpiredLines(member, days, now);
  return true;
}
