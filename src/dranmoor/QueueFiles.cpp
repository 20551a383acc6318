// Storing the copies of one mail: write and sync each under a staging name, then rename
// them all to their queue names, then sync the folder; the 250 comes after that.
#include "dranmoor/QueueFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"

namespace {

constexpr const char* kSource = "SMTPCommand_Data";
// Names tried before a copy is given up: each try takes the next counter value.
constexpr int kNameTries = 1000;

std::mutex g_staleLock;
std::set<std::string> g_cleanedFolders;

KVL::CString StagingPath(const KVL::CString& finalPath) { return finalPath + CQueueFiles::kStagingSuffix; }

KVL::CString FinalPath(const KVL::CString& stagingPath) {
    return stagingPath.Left(stagingPath.GetLength() - static_cast<unsigned>(std::strlen(CQueueFiles::kStagingSuffix)));
}

void LogWriteError(int line, int error, const char* path) {
    KVL::GetLogger().Error("error in %s:%d, errno=%d (%s) file=\"%s\"\n", kSource, line, error, std::strerror(error), path);
}

}  // namespace

CQueueFiles::CQueueFiles(const char* folder, bool shortNames)
    : m_strFolder(folder), m_bShortNames(shortNames), m_lstStaged(false), m_lstFinal(false) {}

CQueueFiles::~CQueueFiles() {
    for (KVL::CStringList::CIterator it(m_lstStaged); it.HasNext(); it.Advance()) ::unlink(it.Current());
}

void CQueueFiles::RemoveStale(const char* folder) {
    std::lock_guard<std::mutex> lock(g_staleLock);
    if (!g_cleanedFolders.insert(folder).second) return;
    try {
        KVL::CFileFind find(KVL::CFile::CombinePath(KVL::CString("*.eml") + kStagingSuffix, folder));
        while (find.FindNext()) {
            if (find.IsDirectory()) continue;
            KVL::CString path = KVL::CFile::CombinePath(find.GetFileName(), folder);
            if (::unlink(path) == 0) KVL::GetLogger().Notice("removed incomplete mail file \"%s\"", path.GetBuffer());
        }
    } catch (const KVL::CFileException&) {
        // A missing folder is reported when a copy is written into it.
    }
}

bool CQueueFiles::Stage(const CMail& mail) {
    RemoveStale(m_strFolder);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        KVL::CString staging = StagingPath(MakeQueueFileName(m_strFolder, m_bShortNames));
        KVL::CFile file;
        try {
            // Exclusive creation: two sessions (or two servers) never share a name.
            file.Open(staging, KVL::CFile::typeBinary | KVL::CFile::modeCreate | KVL::CFile::modeExclusive |
                                   KVL::CFile::modeWrite | KVL::CFile::shareExclusive,
                      0600);
        } catch (const KVL::CFileException& e) {
            if (e.GetSysError() == 183) continue;  // the name is taken: next counter
            LogWriteError(__LINE__, static_cast<int>(e.GetSysError()), staging);
            return false;
        }
        m_lstStaged.AddTail(staging);
        try {
            if (!mail.Write(file, CMessage::modeEnvelope)) {
                LogWriteError(__LINE__, errno, staging);
                return false;
            }
            file.Sync();
            file.Close();
        } catch (const KVL::CFileException& e) {
            LogWriteError(__LINE__, static_cast<int>(e.GetSysError()), staging);
            return false;
        }
        return true;
    }
    LogWriteError(__LINE__, EEXIST, m_strFolder);
    return false;
}

bool CQueueFiles::Commit() {
    while (!m_lstStaged.IsEmpty()) {
        KVL::CString staging = m_lstStaged.GetHead();
        KVL::CString target = FinalPath(staging);
        bool moved = false;
        for (int attempt = 0; attempt < kNameTries && !moved; ++attempt) {
            if (KVL::CFile::RenameNoReplace(staging, target)) {
                moved = true;
            } else if (errno == EEXIST) {
                target = MakeQueueFileName(m_strFolder, m_bShortNames);
            } else {
                break;
            }
        }
        if (!moved) {
            LogWriteError(__LINE__, errno, staging);
            Abort();
            return false;
        }
        m_lstStaged.RemoveAt(0);
        m_lstFinal.AddTail(target);
    }
    // The new names must be on disk before the client hears that the mail is safe.
    if (!m_lstFinal.IsEmpty() && !KVL::CDirectory::Sync(m_strFolder)) {
        LogWriteError(__LINE__, errno, m_strFolder);
        Abort();
        return false;
    }
    return true;
}

void CQueueFiles::Abort() {
    for (KVL::CStringList::CIterator it(m_lstStaged); it.HasNext(); it.Advance()) ::unlink(it.Current());
    m_lstStaged.RemoveAll();
    // Copies already under their final name were visible for a moment; renames inside one
    // folder fail only on a broken file system, and the client is told to send again.
    for (KVL::CStringList::CIterator it(m_lstFinal); it.HasNext(); it.Advance()) ::unlink(it.Current());
    m_lstFinal.RemoveAll();
}
