// Storing the copies of one mail: write and sync each without a name (or under a staging
// name), then give them all their queue names, then sync the folder; the 250 comes after.
#include "dranmoor/QueueFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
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
std::mutex g_probeLock;
std::map<std::string, bool> g_unnamedFolders;

KVL::CString StagingPath(const KVL::CString& finalPath) { return finalPath + CQueueFiles::kStagingSuffix; }

KVL::CString FinalPath(const KVL::CString& stagingPath) {
    return stagingPath.Left(stagingPath.GetLength() - static_cast<unsigned>(std::strlen(CQueueFiles::kStagingSuffix)));
}

// errno stays as it was (an errno, never a number of the system form): the caller tells
// the client why.
void LogWriteError(int line, int error, const char* path) {
    KVL::GetLogger().Error("error in %s:%d, errno=%d (%s) file=\"%s\"\n", kSource, line, error, std::strerror(error), path);
    errno = error;
}

void LogWriteError(int line, const KVL::CFileException& e, const char* path) { LogWriteError(line, e.GetErrno(), path); }

// Whether files without a name can be made in folder and linked to a name: tried once
// per folder and process with a probe file. A folder that cannot be written at all is
// not judged: the named staging reports why.
bool TakesUnnamedFiles(const KVL::CString& folder) {
    std::lock_guard<std::mutex> lock(g_probeLock);
    auto known = g_unnamedFolders.find(std::string(folder.GetBuffer()));
    if (known != g_unnamedFolders.end()) return known->second;
    KVL::CFile file;
    try {
        file.Open(folder, KVL::CFile::typeBinary | KVL::CFile::modeUnnamed | KVL::CFile::modeWrite, 0600);
    } catch (const KVL::CFileException& e) {
        int error = e.GetLibError();
        if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return false;
        g_unnamedFolders[std::string(folder.GetBuffer())] = false;
        KVL::GetLogger().Notice("folder \"%s\" takes no files without a name, mails are staged as \"*%s\"",
                                folder.GetBuffer(), CQueueFiles::kStagingSuffix);
        return false;
    }
    bool linked = false;
    int error = 0;
    for (int attempt = 0; attempt < kNameTries && !linked; ++attempt) {
        KVL::CString probe = StagingPath(MakeQueueFileName(folder, false));
        if (file.LinkTo(probe)) {
            linked = true;
            ::unlink(probe);
        } else if ((error = errno) != EEXIST) {
            break;
        }
    }
    g_unnamedFolders[std::string(folder.GetBuffer())] = linked;
    if (!linked)
        KVL::GetLogger().Notice("folder \"%s\": a file without a name cannot be linked (errno=%d, %s), mails are "
                                "staged as \"*%s\"",
                                folder.GetBuffer(), error, std::strerror(error), CQueueFiles::kStagingSuffix);
    return linked;
}

}  // namespace

CQueueFiles::CQueueFiles(const char* folder, bool shortNames, EStaging staging)
    : m_strFolder(folder), m_bShortNames(shortNames), m_staging(staging), m_lstStaged(false), m_lstFinal(false) {}

CQueueFiles::~CQueueFiles() {
    for (KVL::CStringList::CIterator it(m_lstStaged); it.HasNext(); it.Advance()) ::unlink(it.Current());
    // Files without a name vanish as they are closed.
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
    if (!m_bChecked) {
        m_bUnnamed = m_staging == EStaging::Auto && TakesUnnamedFiles(m_strFolder);
        m_bChecked = true;
    }
    return m_bUnnamed ? StageUnnamed(mail) : StageNamed(mail);
}

bool CQueueFiles::StageUnnamed(const CMail& mail) {
    auto file = std::make_unique<KVL::CFile>();
    try {
        file->Open(m_strFolder, KVL::CFile::typeBinary | KVL::CFile::modeUnnamed | KVL::CFile::modeWrite, 0600);
        if (!mail.Write(*file, CMessage::modeEnvelope)) {
            LogWriteError(__LINE__, errno, m_strFolder);
            return false;
        }
        file->Sync();
    } catch (const KVL::CFileException& e) {
        LogWriteError(__LINE__, e, m_strFolder);
        return false;
    }
    m_unnamed.push_back(std::move(file));
    return true;
}

bool CQueueFiles::StageNamed(const CMail& mail) {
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
            LogWriteError(__LINE__, e, staging);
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
            LogWriteError(__LINE__, e, staging);
            return false;
        }
        return true;
    }
    LogWriteError(__LINE__, EEXIST, m_strFolder);
    return false;
}

bool CQueueFiles::Commit() {
    if (!(m_bUnnamed ? CommitUnnamed() : CommitNamed())) return false;
    // The new names must be on disk before the client hears that the mail is safe.
    if (!m_lstFinal.IsEmpty() && !KVL::CDirectory::Sync(m_strFolder)) {
        LogWriteError(__LINE__, errno, m_strFolder);
        Abort();
        return false;
    }
    return true;
}

bool CQueueFiles::CommitUnnamed() {
    for (std::unique_ptr<KVL::CFile>& file : m_unnamed) {
        // A hard link never replaces a file: a name taken meanwhile moves on to the next.
        KVL::CString target;
        bool linked = false;
        for (int attempt = 0; attempt < kNameTries && !linked; ++attempt) {
            target = MakeQueueFileName(m_strFolder, m_bShortNames);
            if (file->LinkTo(target)) linked = true;
            else if (errno != EEXIST) break;
        }
        if (!linked) {
            LogWriteError(__LINE__, errno, target);
            Abort();
            return false;
        }
        m_lstFinal.AddTail(target);
    }
    m_unnamed.clear();
    return true;
}

bool CQueueFiles::CommitNamed() {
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
    return true;
}

void CQueueFiles::Abort() {
    for (KVL::CStringList::CIterator it(m_lstStaged); it.HasNext(); it.Advance()) ::unlink(it.Current());
    m_lstStaged.RemoveAll();
    m_unnamed.clear();
    // Copies already under their final name were visible for a moment; naming inside one
    // folder fails only on a broken file system, and the client is told to send again.
    for (KVL::CStringList::CIterator it(m_lstFinal); it.HasNext(); it.Advance()) ::unlink(it.Current());
    m_lstFinal.RemoveAll();
}
