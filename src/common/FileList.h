// Mailbox size (the quota measure) and wildcard file lists for the tools.
#pragma once
#include <cstdint>

#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

// Total size in bytes of the files matching pattern in folder and all its sub-folders.
// Symbolic links are never followed. A folder that cannot be read is logged and counts
// with what was summed before the error.
std::uint64_t GetFolderSize(KVL::CString folder, KVL::CString pattern);

// Appends the path of every entry matching the path pattern ("folder/*.eml") to list;
// true when the list then holds at least one element. A search failure is logged (and
// printed to standard error) and gives false.
bool GetFileList(const char* pathPattern, KVL::CList<KVL::CString>& list);
