// The library's one line for a file exception caught at a boundary:
// "%s(SysError=%d, LibError=%d) at %s:%d caught at %s:%d".
#pragma once
#include "kvl/CException.h"
#include "kvl/CSimpleString.h"

KVL::CString FormatCaughtException(const KVL::CFileException& e, const char* file, int line);
// Logs that line at error severity through the global logger.
void LogCaughtException(const KVL::CFileException& e, const char* file, int line);
