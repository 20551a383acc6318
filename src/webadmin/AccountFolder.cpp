// Account folders: created complete or not at all, removed without leaving their own tree.
#include "webadmin/AccountFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Encoding.h"
#include "common/Users.h"
#include "kvl/CException.h"
#include "kvl/CFolderLock.h"
#include "kvl/CLogger.h"
#include "webadmin/Cgi.h"
#include "webadmin/MapEx.h"

namespace {

bool IsSafeAccountName(const std::string& name) {
    return IsValidAccountName(name.c_str()) && name.find_first_of("/\\@:#") == std::string::npos && name != "." &&
           name != "..";
}

// Empties the folder open at fd, depth first; symbolic links are removed, not followed.
bool RemoveTreeAt(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = child >= 0 && RemoveTreeAt(child) && ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) == 0;
        } else {
            ok = ::unlinkat(::dirfd(dir), name, 0) == 0;
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

std::string MakeReplyTemplate(const std::string& subject, const std::string& message) {
    std::string body;
    for (char c : message) {
        if (c == '\r') continue;
        if (c == '\n') body += "\r\n";
        else body += c;
    }
    // The form's text as typed: its charset declared, the subject in encoded words.
    const char* charset = GuessTextCharset((subject + body).c_str());
    std::string text = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + std::string(charset) + "\r\n";
    if (std::strcmp(charset, "us-ascii") != 0) text += "Content-Transfer-Encoding: 8bit\r\n";
    return text + "Subject: " + EncodeHeaderText(subject.c_str(), charset, std::strlen("Subject")).GetBuffer() + "\r\n\r\n" + body + "\r\n";
}

bool CreateAccount(const std::string& spoolDir, const CNewAccount& account, std::string& error) {
    if (!IsSafeAccountName(account.name)) {
        error = "invalid account name";
        return false;
    }
    std::string folder = JoinPath(spoolDir, account.name);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        error = errno == EEXIST ? "account exists" : std::strerror(errno);
        return false;
    }
    KVL::CString passwordLine;
    bool ok = EncodeVexcrypt(account.name.c_str(), account.password.c_str(), passwordLine);
    std::string config = "NextUID: 1\nPassword: vexcrypt\n";
    if (account.bSpamFilter) config += "RunKelvoran: 1\n";
    if (account.bAutoReply) config += std::string("RunDuviz: 1\nRunDuvizTemplate: ") + kReplyTemplateName + "\n";
    if (ok && account.bAutoReply)
        ok = ReplaceFileContents(JoinPath(folder, kReplyTemplateName),
                                 MakeReplyTemplate(account.replySubject, account.replyMessage));
    ok = ok && ReplaceFileContents(JoinPath(folder, "config"), config);
    if (ok) {
        try {
            WritePasswordFile(folder.c_str(), passwordLine);
        } catch (const KVL::CException&) {
            ok = false;
        }
    }
    if (!ok) {
        error = "could not write the account files";
        DeleteAccountFolder(spoolDir, account.name);
        return false;
    }
    return true;
}

bool DeleteAccountFolder(const std::string& spoolDir, const std::string& name) {
    if (!IsSafeAccountName(name)) return false;
    std::string folder = JoinPath(spoolDir, name);
    // The delivery agent adds mail under this lock: no mail lands in a half-removed folder.
    KVL::CFolderLock lock(folder.c_str());
    bool locked = false;
    try {
        locked = lock.Lock();
    } catch (const KVL::CException&) {
        // A link at the name: the removal below refuses it as well.
    }
    bool ok = false;
    int spool = ::open(spoolDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (spool >= 0) {
        int fd = ::openat(spool, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = fd >= 0 && RemoveTreeAt(fd) && ::unlinkat(spool, name.c_str(), AT_REMOVEDIR) == 0;
        ::close(spool);
    }
    if (locked) lock.Unlock();
    if (!ok) KVL::GetLogger().Error("could not remove account folder \"%s\"", folder.c_str());
    return ok;
}
