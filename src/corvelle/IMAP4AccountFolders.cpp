// The account's folder tree: LIST, CREATE, DELETE and RENAME of mailboxes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/AccountMailbox.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailBytes.h"
#include "corvelle/IMAP4MailCache.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4MailboxState.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/ISyncObject.h"
#include "kvl/CLogger.h"

namespace {

// The entries of a folder by kind, sorted so that LIST answers in a stable order. The kind
// comes from the folder read itself; an entry is looked at only where the file system does
// not tell it (a mailbox folder may hold hundreds of thousands of mails). A folder that
// cannot be read raises KVL::CFileException with errno as its library error.
void ReadFolder(const char* folder, std::vector<std::string>* folders, std::vector<std::string>* files) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        int err = errno;
        KVL::ThrowFileException("IMAP4AccountFolders", __LINE__, err,
                                err == ENOENT || err == ENOTDIR ? 3u : static_cast<unsigned>(KVL::ErrnoToSystemError(err)));
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            // An entry removed since the folder was read is no longer there to report.
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            isFolder = S_ISDIR(st.st_mode);
        }
        if (isFolder) {
            if (folders) folders->push_back(name);
        } else if (files) {
            files->push_back(name);
        }
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) KVL::ThrowFileException("IMAP4AccountFolders", __LINE__, err, static_cast<unsigned>(KVL::ErrnoToSystemError(err)));
    if (folders) std::sort(folders->begin(), folders->end());
    if (files) std::sort(files->begin(), files->end());
}

// The files a mailbox folder may hold that belong to the store (and so go with DELETE).
bool IsStoreFile(const std::string& name) {
    static const char* const kStateFiles[] = {"config", "flags", "config.tmp", "flags.tmp", "config.bak", "flags.bak"};
    for (const char* state : kStateFiles) {
        if (name == state) return true;
    }
    unsigned uid = 0;
    if (CIMAP4Mailbox::ParseMailFileName(name.c_str(), uid)) return true;
    // Hidden files of an unfinished delivery or APPEND.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        std::string base = name.substr(0, name.size() - 4);
        if (CIMAP4Mailbox::ParseMailFileName(base.c_str(), uid)) return true;
        if (name.rfind(".append.", 0) == 0) return true;
    }
    return false;
}

bool MakeFolders(const KVL::CString& root, const std::string& relative) {
    std::string path = root.GetBuffer();
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        path += "/" + relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!KVL::CDirectory::Create(path.c_str()) && errno != EEXIST) {
            KVL::GetLogger().Error("KVL::CDirectory::Create failed: 0x%08X", static_cast<unsigned>(errno));
            return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

bool PathExists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

}  // namespace

bool CIMAP4Account::IsFolder(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

KVL::CString CIMAP4Account::QuoteMailboxName(const char* name) {
    std::string out;
    for (const char* p = name ? name : ""; *p != 0; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out.c_str();
}

bool CIMAP4Account::List(const char* pattern, KVL::CString& output) {
    KVL::CString lines;
    try {
        bool hasChildren = false;
        ListFolder("", pattern ? pattern : "", lines, hasChildren);
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("failed to list mailbox \"%s\", system error %s, library error %d", pattern ? pattern : "",
                               e.DescribeError().c_str(), e.GetLibError());
        errno = SystemErrorOf(e);
        return false;
    }
    output += lines;
    return true;
}

void CIMAP4Account::ListFolder(const KVL::CString& relative, const KVL::CString& pattern, KVL::CString& output,
                               bool& hasChildren) {
    KVL::CString folder = relative.IsEmpty() ? GetFolder() : KVL::CFile::CombinePath(relative, GetFolder());
    std::vector<std::string> folders;
    ReadFolder(folder, &folders, nullptr);
    hasChildren = false;
    for (const std::string& entry : folders) {
        KVL::CString name = relative.IsEmpty() ? KVL::CString(entry.c_str()) : relative + "/" + entry.c_str();
        // Folders no client could have made under the name rules are not mailboxes.
        if (CheckMailboxName(name) != resultOk) continue;
        if (relative.IsEmpty() && IsInbox(name) && entry != "INBOX") continue;  // INBOX is listed once
        hasChildren = true;
        KVL::CString below;
        bool subHasChildren = false;
        ListFolder(name, pattern, below, subHasChildren);
        if (MatchMailboxPattern(name, pattern)) {
            KVL::CString line;
            line.Format("* LIST (%s) \"/\" \"%s\"\r\n", subHasChildren ? "\\HasChildren" : "\\HasNoChildren",
                        QuoteMailboxName(name).GetBuffer());
            output += line;
        }
        output += below;
    }
}

CIMAP4Account::EResult CIMAP4Account::CreateMailbox(const char* name) {
    std::string text = name ? name : "";
    if (!text.empty() && text.back() == '/') text.pop_back();  // "a/" only says a will have children
    if (IsInbox(text.c_str())) return resultExists;
    KVL::CAutoLock held(GetLock());
    if (!held.IsLocked()) return resultFailed;
    KVL::CString folder;
    if (!GetMailboxFolder(text.c_str(), folder)) return resultInvalidName;
    if (PathExists(folder)) return resultExists;
    return MakeFolders(GetFolder(), text) ? resultOk : resultFailed;
}

CIMAP4Account::EResult CIMAP4Account::DeleteMailbox(const char* name) {
    if (IsInbox(name)) return resultInvalidName;
    // Judged and done on the folder as it is under the lock: no writer of the store is
    // between making a file and naming it, so what is listed is all there is until the end.
    KVL::CAutoLock held(GetLock());
    if (!held.IsLocked()) return resultFailed;
    KVL::CString folder;
    if (!GetMailboxFolder(name, folder)) return resultInvalidName;
    if (!IsFolder(folder)) return IsMissingError(errno) ? resultNotFound : resultFailed;
    std::vector<std::string> folders, files;
    try {
        ReadFolder(folder, &folders, &files);
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("failed to delete mailbox \"%s\", system error %s, library error %d", name,
                               e.DescribeError().c_str(), e.GetLibError());
        errno = SystemErrorOf(e);
        return resultFailed;
    }
    if (!folders.empty()) return resultHasChildren;
    for (const std::string& file : files) {
        if (!IsStoreFile(file)) {
            KVL::GetLogger().Error("failed to delete mailbox \"%s\": \"%s\" is no file of the mailbox", name, file.c_str());
            errno = ENOTEMPTY;
            return resultFailed;
        }
    }
    if (!CIMAP4Mailbox::EvictFolder(folder, false)) return resultInUse;
    CIMAP4MailCache::InvalidateFolder(folder);
    // The mail files first, the state files last: a removal cut short by an error leaves
    // a mailbox that still opens and answers for what it holds.
    std::stable_partition(files.begin(), files.end(), [](const std::string& file) {
        unsigned uid = 0;
        return CIMAP4Mailbox::ParseMailFileName(file.c_str(), uid);
    });
    for (const std::string& file : files) {
        if (::unlink(KVL::CFile::CombinePath(file.c_str(), folder)) != 0 && errno != ENOENT) {
            KVL::GetLogger().Error("failed to delete mailbox \"%s\", system error %s, library error %d", name,
                                   KVL::DescribeErrno(errno).c_str(), 0);
            return resultFailed;
        }
    }
    if (::rmdir(folder) != 0) {
        KVL::GetLogger().Error("failed to delete mailbox \"%s\", system error %s, library error %d", name,
                               KVL::DescribeErrno(errno).c_str(), 0);
        return resultFailed;
    }
    KVL::CDirectory::Sync(GetFolder());
    return resultOk;
}

void CIMAP4Account::RenewUIDValidity(const KVL::CString& folder) {
    // Under the account lock RenameMailbox holds.
    KVL::CString configPath = KVL::CFile::CombinePath("config", folder);
    KVL::CConfigFile config;
    if (LoadStateFile(config, configPath) && config.GetCount() > 0) {
        unsigned value = TakeUIDValidity();
        if (value != 0) {
            KVL::CString text;
            text.Format("%u", value);
            config.SetString("UIDValidity", text);
            SaveStateFile(config, configPath);
        }
    }
    std::vector<std::string> folders;
    try {
        ReadFolder(folder, &folders, nullptr);
    } catch (const KVL::CFileException&) {
        return;
    }
    for (const std::string& sub : folders) RenewUIDValidity(KVL::CFile::CombinePath(sub.c_str(), folder));
}

CIMAP4Account::EResult CIMAP4Account::RenameMailbox(const char* oldName, const char* newName) {
    if (IsInbox(oldName)) {
        KVL::CString newFolder;
        if (!GetMailboxFolder(newName, newFolder)) return resultInvalidName;
        return IsInbox(newName) ? resultExists : RenameInbox(newName);
    }
    KVL::CAutoLock held(GetLock());
    if (!held.IsLocked()) return resultFailed;
    KVL::CString oldFolder, newFolder;
    if (!GetMailboxFolder(oldName, oldFolder) || !GetMailboxFolder(newName, newFolder)) return resultInvalidName;
    if (IsInbox(newName)) return resultExists;
    if (PathExists(newFolder)) return resultExists;
    if (!IsFolder(oldFolder)) return IsMissingError(errno) ? resultNotFound : resultFailed;
    if (std::strncmp(newFolder, oldFolder, oldFolder.GetLength()) == 0 && newFolder[oldFolder.GetLength()] == '/')
        return resultInvalidName;  // into itself
    if (!CIMAP4Mailbox::EvictFolder(oldFolder, false)) return resultInUse;
    std::string parent = newName;
    std::size_t slash = parent.rfind('/');
    if (slash != std::string::npos && !MakeFolders(GetFolder(), parent.substr(0, slash))) return resultFailed;
    CIMAP4MailCache::InvalidateFolder(oldFolder);
    if (!KVL::CFile::RenameNoReplace(oldFolder, newFolder)) {
        KVL::GetLogger().Error("MoveFileEx in %s:%d failed with error %d", "IMAP4Account", __LINE__, errno);
        return errno == EEXIST ? resultExists : resultFailed;
    }
    // The names below the new one may have been used before: their mailboxes start a new
    // UIDVALIDITY so that no client takes an old UID for a new mail.
    RenewUIDValidity(newFolder);
    return resultOk;
}

CIMAP4Account::EResult CIMAP4Account::RenameInbox(const char* newName) {
    // INBOX stays; its mails move to the new mailbox, each copied before it is removed.
    EResult created = CreateMailbox(newName);
    if (created != resultOk) return created;
    CIMAP4Mailbox* inbox = CIMAP4Mailbox::Open(this, "INBOX", false);
    int err = inbox ? 0 : errno;
    CIMAP4Mailbox* target = CIMAP4Mailbox::Open(this, newName, false);
    if (err == 0 && target == nullptr) err = errno;
    EResult result = inbox && target ? resultOk : resultFailed;
    if (result == resultOk) {
        std::vector<unsigned> uids;
        inbox->GetUIDs(uids);
        std::vector<CIMAP4Mailbox::CopySource> files;
        files.reserve(uids.size());
        for (unsigned uid : uids)
            files.push_back({CAccountMailbox::MailFileName(uid), inbox->GetFlags(uid) & ~kFlagRecent});
        std::vector<unsigned> copies;
        std::size_t failed = 0;
        CMailFolder mails(inbox);
        if (mails.Get() < 0 || !target->Copy(mails.Get(), files, copies, failed)) {
            result = resultFailed;
            err = errno;
        }
        // The mails whose copies are in place leave INBOX, all with one expunge.
        if (!copies.empty()) {
            for (std::size_t i = 0; i < copies.size(); ++i) inbox->ChangeFlags(uids[i], kFlagDeleted, 0);
            std::vector<unsigned> expunged;
            inbox->Expunge(uids.front(), uids[copies.size() - 1], expunged);
        }
    }
    if (target) target->Release();
    if (inbox) inbox->Release();
    errno = err;
    return result;
}
