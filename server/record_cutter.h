// RecordCutter: cuts request records out of the bytes one connection
// receives, so that requests sent back to back, or split by the network,
// reach the processing thread one record each.
//
// At a record start, bytes that begin with the signature (or with its first
// bytes, when fewer than 12 have come) start a record; once its 32-byte
// header is in, the record is 32 bytes plus the lengths of the fields it
// announces. A header whose lengths cannot be read (a count outside 0..13, a
// negative length, a sum past the record) makes the record the rest of that
// block. After a whole record, the rest of the block starts the next record
// when it begins with the signature and is ignored otherwise (clients that pad
// every request to 100 bytes; zero bytes up to the end of the last record's
// 100 bytes are skipped also where the next block begins with them). A block that begins without
// the signature while nothing is pending is one request of its own, so garbage is still answered.
//
// A record that is not yet whole waits for the next block; it goes on as it
// stands (shorter: the check zero-fills it) when that block begins with the
// signature, or when nothing has come for kHoldMs.
//
// A plain value owned by the connection's receive thread; the caller passes
// the time (milliseconds of a monotonic clock), so the type keeps no clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class RecordCutter {
 public:
  static constexpr int64_t kHoldMs = 200;

  // Cuts a received block of n bytes, which arrived at nowMs; every record
  // it completes is appended to records, oldest first.
  void Take(const unsigned char* block, int n, int64_t nowMs, std::vector<std::string>& records);
  // Hands on the pending record when its hold has run out at nowMs.
  void Expire(int64_t nowMs, std::vector<std::string>& records);

  bool Pending() const { return pending_; }
  // Milliseconds until the pending record's hold runs out (0 when it has),
  // or -1 when nothing is pending.
  int64_t WaitMs(int64_t nowMs) const;

 private:
  // Moves bytes of block from *pos into the pending record; true when the
  // record is complete (or must go on as it stands).
  bool Fill(const unsigned char* block, int n, int* pos);
  void Finish(std::vector<std::string>& records);
  // Skips zero bytes of block from *pos that pad the last record to 100.
  void SkipPadding(const unsigned char* block, int n, int* pos);

  std::string record_;  // the bytes of the record being cut
  int wanted_ = 0;      // its length once its header is in, else 0
  bool pending_ = false;
  int padding_ = 0;  // zero bytes that may still pad the last record
  int64_t lastArrivalMs_ = 0;
};
