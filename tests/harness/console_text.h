// Helpers for checking the server's console output. Lines of different
// threads may interleave, so checks look at the order of one thread's lines
// (a subsequence), at counts, or at what remains once other threads' lines
// are taken out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The lines of text, without their '\n'; empty lines kept. A last line
// without '\n' (still being written) is left out.
std::vector<std::string> SplitLines(const std::string& text);

// Lines equal to one of drop taken out.
std::vector<std::string> WithoutLines(const std::vector<std::string>& lines,
                                      const std::vector<std::string>& drop);

// Lines starting with one of the prefixes, in order.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& prefixes);

// Index of the first line at or after from equal to line, or npos.
size_t FindLine(const std::vector<std::string>& lines, const std::string& line, size_t from = 0);

// Occurrences of the exact line.
size_t CountLines(const std::vector<std::string>& lines, const std::string& line);

// Whether expected occurs in lines in order (not necessarily adjacent).
bool ContainsInOrder(const std::vector<std::string>& lines,
                     const std::vector<std::string>& expected);

// Lines joined with '\n' and non-printable bytes as \xHH, for messages.
std::string Printable(const std::vector<std::string>& lines);
std::string Printable(const std::string& text);
