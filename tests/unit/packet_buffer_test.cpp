// The connection's packet queue and the cursor primitives under it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/packet_buffer.h"
#include "server/raw_packet.h"

namespace {

RawPacket Packet(const std::string& text) {
  return RawPacket(static_cast<int32_t>(text.size()),
                   reinterpret_cast<const unsigned char*>(text.data()));
}

std::string Text(const RawPacket& p) {
  return std::string(reinterpret_cast<const char*>(p.data), p.length);
}

bool EmptyState(const PacketBuffer& b) {
  return b.headSentinel->next == b.tailSentinel && b.tailSentinel->prev == b.headSentinel &&
         b.headSentinel->prev == b.headSentinel && b.tailSentinel->next == b.tailSentinel &&
         b.cursor == nullptr && b.count == 0;
}

// A script of pushes ("+x") and pops ("-x" expects x, "-" expects empty).
struct Script {
  const char* name;
  std::vector<std::string> steps;
};

TEST(PacketBuffer, FirstInFirstOut) {
  const Script scripts[] = {
      {"pop on new buffer", {"-"}},
      {"three in, three out", {"+A", "+B", "+C", "-A", "-B", "-C", "-"}},
      {"interleaved", {"+A", "+B", "-A", "+C", "-B", "-C", "-"}},
      {"refill after empty", {"+A", "-A", "+B", "-B", "-"}},
  };
  for (const Script& s : scripts) {
    PacketBuffer buffer;
    int expected = 0;
    for (const std::string& step : s.steps) {
      if (step[0] == '+') {
        buffer.Push(Packet(step.substr(1)));
        ++expected;
      } else {
        RawPacket out;
        const bool taken = buffer.Pop(out);
        if (step.size() == 1) {
          EXPECT_FALSE(taken) << s.name;
          EXPECT_EQ(out.data, nullptr) << s.name;
          EXPECT_EQ(out.length, 0) << s.name;
        } else {
          ASSERT_TRUE(taken) << s.name;
          EXPECT_EQ(Text(out), step.substr(1)) << s.name;
          --expected;
        }
      }
      EXPECT_EQ(buffer.Size(), expected) << s.name << " after " << step;
    }
    EXPECT_TRUE(EmptyState(buffer)) << s.name;
  }
}

TEST(PacketBuffer, PacketsOwnTheirBytes) {
  RawPacket taken;
  {
    PacketBuffer buffer;
    {
      RawPacket mine = Packet("hello");
      buffer.Push(mine);
    }  // the caller's packet is gone; the queued copy is not
    ASSERT_TRUE(buffer.Pop(taken));
    buffer.Push(Packet("left behind"));
  }
  EXPECT_EQ(Text(taken), "hello");  // outlives the buffer
}

TEST(PacketBuffer, DestroyingFreesEveryQueuedPacket) {
  for (int n : {0, 1, 2, 7}) {
    auto* buffer = new PacketBuffer;
    for (int i = 0; i < n; ++i) buffer->Push(Packet(std::string(100, 'x')));
    EXPECT_EQ(buffer->Size(), n);
    delete buffer;  // the leak checker sees what is not freed
  }
}

TEST(PacketBuffer, CursorPrimitives) {
  PacketBuffer b;
  EXPECT_FALSE(b.MoveFirst());
  EXPECT_FALSE(b.MoveLast());
  RawPacket out;
  EXPECT_FALSE(b.ReadAtCursor(out));
  b.RemoveAtCursor();  // nothing to remove
  EXPECT_TRUE(EmptyState(b));

  b.cursor = b.headSentinel;
  EXPECT_FALSE(b.InsertAtCursor(Packet("x")));  // never at a sentinel
  b.cursor = nullptr;

  ASSERT_TRUE(b.InsertAtCursor(Packet("A")));
  EXPECT_EQ(Text(b.cursor->value), "A");
  ASSERT_TRUE(b.InsertAtCursor(Packet("B")));  // before the cursor node
  EXPECT_EQ(b.headSentinel->next, b.cursor);
  EXPECT_EQ(Text(b.tailSentinel->prev->value), "A");

  // Removing a middle-or-first node moves the cursor to its next.
  ASSERT_TRUE(b.MoveFirst());
  b.RemoveAtCursor();
  EXPECT_EQ(Text(b.cursor->value), "A");
  EXPECT_EQ(b.count, 1);
  b.RemoveAtCursor();
  EXPECT_TRUE(EmptyState(b));

  // Removing the last node moves the cursor to its prev.
  b.Push(Packet("1"));
  b.Push(Packet("2"));
  ASSERT_TRUE(b.MoveLast());
  b.RemoveAtCursor();
  EXPECT_EQ(Text(b.cursor->value), "2");
}

}  // namespace
