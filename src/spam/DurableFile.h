// Whole-file replacement for the spam files: the new content goes to a unique temporary
// file in the same folder, is synced and renamed over the old name, so a reader always
// opens either the old file or the new one, never a half-written one.
#pragma once
#include <string>
#include <string_view>

// False (errno set) when the temporary file cannot be made, written, synced or renamed;
// the old file is then untouched and the temporary file removed.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, int permission = 0600);
// Reads the whole file into out; false (errno set) when it cannot be opened or read, and
// when it is no regular file (a folder: EISDIR; a FIFO, socket or device: EINVAL), before
// a byte of it is read.
bool ReadWholeFile(const std::string& path, std::string& out);
