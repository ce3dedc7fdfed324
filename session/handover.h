// Handover: what became of a talk record handed to a member.
#pragma once

enum class Handover {
  kReached,     // written to a connection of theirs, or queued for it
  kAway,        // logged in nowhere, as this node knows it: nobody took it
  kNotReached,  // logged in, but nobody took it: the sender is told so
};
