// Lines kept for members who are away, in tavu_kept. Each operation takes a
// database connection itself (RunOnDatabase) and turns every database error
// into its false result. A line counts as expired once it is days days old
// (measured against now, seconds since 1970 UTC): it is never read again,
// and goes when a line is kept for its member or RemoveExpiredLines (or
// RemoveExpiredLinesOfAll) runs.
// Reading takes no lock on the rows, so a line being removed elsewhere may
// be read once more (handed twice, never lost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/kept_line.h"

// Keeps line for member when member is a member (tavu_member has the id),
// then removes member's expired lines and, past limit lines, the oldest
// ones: their count into *dropped. False when member is no member or a
// statement failed (the line may then be kept or not).
bool KeepLine(const char* member, const KeptLine& line, int limit, int days, int64_t now,
              int* dropped);
// At most limit of member's lines that have not expired, oldest first, whose
// lineId is past afterId: into lines (replaced). False on a database error.
bool ReadKeptLines(const char* member, int days, int64_t now, uint64_t afterId, size_t limit,
                   std::vector<KeptLine>& lines);
// Removes the lines with these ids (a line handed over). False on a
// database error.
bool RemoveKeptLines(const std::vector<uint64_t>& lineIds);
// Removes member's expired lines. False on a database error.
bool RemoveExpiredLines(const char* member, int days, int64_t now);
// Removes up to limit expired lines of any member (of members who never
// came back for them). False on a database error.
bool RemoveExpiredLinesOfAll(int days, int64_t now, int limit);
