// The notes that keep an answer waiting over a stop or a crash: a few lines, written aside,
// made lasting and renamed in beside what the answer is about, and read back bounded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kvl/CSimpleString.h"

// Writes the lines to path whole; false with errno when it could not be (nothing is left of
// it then). A line with a line end would make another line: EINVAL.
bool WriteAnswerNote(const char* path, const std::vector<std::string>& lines);
// The count lines of the note at path and its modification time (seconds since 1970);
// false when it is no such note (not a regular file, too long, cut short, another count of
// lines, an empty line or a NUL in one).
bool ReadAnswerNote(const char* path, std::size_t count, std::vector<std::string>& lines, std::int64_t& time);
// The paths of the notes "*<suffix>" in folder; none, with an error naming what they keep,
// when the folder cannot be listed.
std::vector<KVL::CString> ListAnswerNotes(const char* folder, const char* suffix, const char* what);
