// Cutting request records out of received blocks: back to back, split,
// padded, interrupted, garbage, and the hold on a record that stops coming.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "server/record_cutter.h"

namespace {

// A request's wire bytes, its text field numbered so records differ.
std::string Record(int number, const std::string& text = "hello") {
  // Gives the unpadded wire form, a 32-byte header followed by the field. Record(1) carries
  // "hello1" and is 38 bytes, Record(10) is 39, so the cutter has to take each length from the
  // header.
  Message m;
  m.SetCommand(REQ_CHAT);
  m.SetParam(number);
  const std::string field = text + std::to_string(number);
  m.AppendBytes(field.data(), static_cast<int>(field.size()));
  // The length is passed along because the header can hold zero bytes, where a plain C string
  // would end.
  return std::string(reinterpret_cast<const char*>(m.GetBytes()), m.GetWireLength());
}

// Fills the record with zeros up to the full 100 bytes, so Record(1) gets 62 of them. A record
// longer than that must not be passed, as the unsigned subtraction would wrap.
std::string Padded(const std::string& record) {
  return record + std::string(Message::kRecordSize - record.size(), '\0');
}

std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += p;
  return all;
}

std::vector<std::string> Records(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(Record(i));
  return out;
}

// One receive: the bytes that came together and the time given to the cutter with them. The tests
// supply the clock, so no case has to sleep.
struct Block {
  std::string bytes;
  int64_t atMs;
};

struct Case {
  std::string name;
  std::vector<Block> blocks;
  std::vector<std::string> expected;  // records handed on, the hold included
};

// Feeds the blocks, then lets the hold run out after the last one.
std::vector<std::string> Cut(const std::vector<Block>& blocks) {
  RecordCutter cutter;
  std::vector<std::string> records;
  int64_t last = 0;
  for (const Block& b : blocks) {
    cutter.Take(reinterpret_cast<const unsigned char*>(b.bytes.data()),
                static_cast<int>(b.bytes.size()), b.atMs, records);
    last = b.atMs;
  }
  // Each Take restarts the hold, so kHoldMs after the last block is the earliest time that
  // releases a piece still held. The result does not show which records came from Take and which
  // from here.
  cutter.Expire(last + RecordCutter::kHoldMs, records);
  EXPECT_FALSE(cutter.Pending());
  return records;
}

// The header alone still declares the field's length, so to the cutter this is a record whose
// field is yet to come.
std::string Header(const std::string& record) { return record.substr(0, Message::kHeaderSize); }

TEST(RecordCutter, CutsTheCases) {
  const std::string one = Record(1);
  std::string negative = Record(7);
  // Read as a signed byte, the first field's length is now -3, while the signature and the field
  // count stay valid.
  negative[Message::kLengthsOffset] = static_cast<char>(-3);
  std::string pastRecord = Record(8);
  // One more than the 68 bytes that a 100-byte record has left after its header.
  pastRecord[Message::kLengthsOffset] = 69;
  std::string countTooHigh = Record(9);
  countTooHigh[Message::kFieldCountOffset] = 14;
  const std::string garbage = "GET / HTTP/1.0\r\n\r\n";
  const std::string sig = std::string(Message::kSignature, Message::kSignatureSize);

  std::vector<std::string> paddedThree;
  for (const std::string& r : Records(1, 3)) paddedThree.push_back(Padded(r));

  // Garbage or an unusable header gives no length to find the next record by, so the whole rest of
  // the block becomes one request, even with a good record in it. A piece that is held ends when
  // the next block opens with a new signature: five signature bytes and then Record(2) give two
  // requests, not one joined one.
  const std::vector<Case> cases = {
      {"one record", {{one, 0}}, {one}},
      {"two in one block", {{Join(Records(1, 2)), 0}}, Records(1, 2)},
      {"three in one block", {{Join(Records(1, 3)), 0}}, Records(1, 3)},
      {"twenty in one block", {{Join(Records(1, 20)), 0}}, Records(1, 20)},
      {"padded records in one block", {{Join(paddedThree), 0}}, Records(1, 3)},
      {"padded records one per block",
       {{paddedThree[0], 0}, {paddedThree[1], 1}, {paddedThree[2], 2}},
       Records(1, 3)},
      {"garbage is one request", {{garbage, 0}}, {garbage}},
      {"garbage blocks stay apart", {{garbage, 0}, {garbage, 1}}, {garbage, garbage}},
      {"garbage after a record is ignored", {{one + garbage, 0}}, {one}},
      {"a record after garbage in one block is part of it", {{garbage + one, 0}}, {garbage + one}},
      {"header only, then a new record",
       {{Header(Record(1)), 0}, {Record(2), 5}},
       {Header(Record(1)), Record(2)}},
      {"a few signature bytes, then a new record",
       {{sig.substr(0, 5), 0}, {Record(2), 5}},
       {sig.substr(0, 5), Record(2)}},
      {"zero padding split off into the next block",
       {{Padded(one).substr(0, 70), 0}, {Padded(one).substr(70) + Record(2), 1}},
       {one, Record(2)}},
      {"a zero block with no record before it is a request",
       {{std::string(5, '\0'), 0}},
       {std::string(5, '\0')}},
      {"zeros past the record's 100 bytes are garbage",
       {{Padded(one), 0}, {std::string(5, '\0'), 1}},
       {one, std::string(5, '\0')}},
      {"partial record, then nothing", {{one.substr(0, 40), 0}}, {one.substr(0, 40)}},
      {"partial header, then nothing", {{one.substr(0, 20), 0}}, {one.substr(0, 20)}},
      {"negative length: the rest of the block", {{negative + one, 0}}, {negative + one}},
      {"lengths past the record: the rest of the block",
       {{pastRecord + one, 0}},
       {pastRecord + one}},
      {"a count above 13: the rest of the block", {{countTooHigh, 0}}, {countTooHigh}},
      {"a record, then the start of the next",
       {{one + Record(2).substr(0, 6), 0}, {Record(2).substr(6), 3}},
       {one, Record(2)}},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(c.blocks), c.expected) << c.name;
}

TEST(RecordCutter, RecordsSplitAtEveryOffset) {
  const std::vector<std::string> records = Records(1, 3);
  const std::string stream = Join(records);
  // The stream is 3 times 38, or 114 bytes, so the splits fall inside signatures, headers and
  // fields and, at 38 and 76, between two records. The second block comes 10 ms later, well within
  // the hold.
  for (size_t at = 1; at < stream.size(); ++at) {
    const std::vector<Block> blocks = {{stream.substr(0, at), 0}, {stream.substr(at), 10}};
    EXPECT_EQ(Cut(blocks), records) << "split at " << at;
  }
  // A padded record split anywhere: the padding after it is dropped.
  const std::string padded = Padded(Record(4)) + Padded(Record(5));
  // A split at 50 leaves 12 zeros behind the first record and puts the other 50 at the start of
  // the next block, where they must still count as padding and not as a request.
  for (size_t at = 1; at < padded.size(); ++at) {
    const std::vector<Block> blocks = {{padded.substr(0, at), 0}, {padded.substr(at), 10}};
    const std::vector<std::string> expected = {Record(4), Record(5)};
    EXPECT_EQ(Cut(blocks), expected) << "padded, split at " << at;
  }
}

TEST(RecordCutter, HoldsAPartialRecordForTheHoldOnly) {
  const std::string one = Record(1);
  RecordCutter cutter;
  std::vector<std::string> records;
  // With nothing held there is no time to wait for, which is reported as -1.
  EXPECT_EQ(cutter.WaitMs(0), -1);
  cutter.Take(reinterpret_cast<const unsigned char*>(one.data()), 10, 1000, records);
  EXPECT_TRUE(cutter.Pending());
  EXPECT_EQ(cutter.WaitMs(1000), RecordCutter::kHoldMs);
  // More bytes restart the hold.
  cutter.Take(reinterpret_cast<const unsigned char*>(one.data()) + 10, 10, 1150, records);
  // The second piece came at 1150, so the 200 ms hold ends at 1350. Counted from the first piece
  // at 1000 it would have ended at 1200, and this call would have handed the bytes on.
  cutter.Expire(1349, records);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(cutter.WaitMs(1349), 1);
  cutter.Expire(1350, records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], one.substr(0, 20));
  EXPECT_FALSE(cutter.Pending());
  EXPECT_EQ(cutter.WaitMs(2000), -1);

  // After the hold, the rest of that record is a block of its own: garbage.
  records.clear();
  // The 18 bytes left do not begin with the signature, so Take hands them on at once and no hold
  // is needed.
  cutter.Take(reinterpret_cast<const unsigned char*>(one.data()) + 20,
              static_cast<int>(one.size()) - 20, 2000, records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], one.substr(20));
}

}  // namespace
