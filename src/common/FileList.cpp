// Mailbox size (the quota measure) and wildcard file lists for the tools.
#include "common/FileList.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ExceptionLog.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"

namespace {
const char* const kSource = "Common/FileList";
}

std::uint64_t GetFolderSize(KVL::CString folder, KVL::CString pattern) {
    std::uint64_t sum = 0;
    try {
        KVL::CFileFind matches(KVL::CFile::CombinePath(pattern, folder));
        while (matches.FindNext())
            if (!matches.IsDirectory()) sum += matches.GetFileSize();
        // Sub-folders: the search reports symbolic links as plain entries, so a link to a
        // folder is never entered.
        KVL::CFileFind folders(KVL::CFile::CombinePath("*", folder));
        while (folders.FindNext()) {
            if (!folders.IsDirectory()) continue;
            KVL::CString name = folders.GetFileName();
            if (name == "." || name == "..") continue;
            sum += GetFolderSize(KVL::CFile::CombinePath(name, folder), pattern);
        }
    } catch (const KVL::CFileException& e) {
        LogCaughtException(e, kSource, 31);
    }
    return sum;
}

bool GetFileList(const char* pathPattern, KVL::CList<KVL::CString>& list) {
    KVL::CString pattern = pathPattern ? pathPattern : "";
    const char* slash = std::strrchr(pattern, '/');
    KVL::CString folder = slash ? pattern.Left(static_cast<unsigned>(slash - pattern.GetBuffer() + 1)) : KVL::CString();
    try {
        KVL::CFileFind find(pattern);
        while (find.FindNext()) list.AddTail(folder + find.GetFileName());
    } catch (const KVL::CFileException& e) {
        int error = errno;
        LogCaughtException(e, kSource, 49);
        // A missing folder holds no match: the caller says so. Any other failure is told in
        // words, not as the exception's fields.
        if (error != ENOENT && error != ENOTDIR)
            std::fprintf(stderr, "error: could not search \"%s\": %s\n", pattern.GetBuffer(), std::strerror(error));
        return false;
    }
    return list.GetCount() > 0;
}
