// The library's one line for a file exception caught at a boundary.
#include "common/ExceptionLog.h"

#include "kvl/CLogger.h"

KVL::CString FormatCaughtException(const KVL::CFileException& e, const char* file, int line) {
    KVL::CString text;
    text.Format("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d", e.GetName(),
                e.DescribeError().c_str(), e.GetLibError(), e.GetFile(), e.GetLine(), file,
                line);
    return text;
}

void LogCaughtException(const KVL::CFileException& e, const char* file, int line) {
    KVL::GetLogger().Write(3, FormatCaughtException(e, file, line));
}
