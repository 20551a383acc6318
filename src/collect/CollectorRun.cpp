// The lock and the files of one collector run.
#include "collect/CollectorRun.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collect/CollectorReport.h"
#include "collect/CollectorState.h"
#include "collect/FetchedMailWriter.h"
#include "collect/MailClientSocket.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"
#include "kvl/CStorableStringList.h"
#include "kvl/ShortFileName.h"

namespace {

// A save that was cut short between making the backup (a second name for the old file)
// and renaming the new file into place leaves the state file with its own ".bak" as a
// second name: that name goes, the file keeps its one name and the run goes on.
bool DropOwnBackupName(const std::string& name) {
    struct stat state {}, backup {};
    std::string backupName = name + ".bak";
    if (::lstat(name.c_str(), &state) != 0 || ::lstat(backupName.c_str(), &backup) != 0) return false;
    if (!S_ISREG(state.st_mode) || state.st_nlink != 2 || state.st_ino != backup.st_ino ||
        state.st_dev != backup.st_dev)
        return false;
    return ::unlink(backupName.c_str()) == 0;
}

// Mutex names are at most 260 bytes; a longer one keeps a prefix and a hash of the whole.
constexpr std::size_t kMaxLockName = 200;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "[<address>]:<port>" of a peer; an IPv4 address mapped into IPv6 is the IPv4 one, as it
// reaches the same server.
std::string PeerKey(const sockaddr* peer) {
    char text[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (peer->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    } else if (peer->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    }
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace

CCollectorRun::CCollectorRun(Names names) : m_names(std::move(names)) {}

CCollectorRun::~CCollectorRun() = default;

std::string CCollectorRun::LockUser() const {
    // Most servers take a user name in any case; two accounts told apart only by it are
    // rare, and at worst run one after the other.
    return Lower(m_names.user);
}

std::string CCollectorRun::LockScope() const {
    // The mailbox comes as the server compares it (INBOX in any case, see RunScope).
    return m_names.mailbox.empty() ? std::string() : "/" + m_names.mailbox;
}

std::string CCollectorRun::LockName() const {
    // Host names are one in any case. The port as the state files name it: runs on the
    // plain and the TLS port share one state, so they must not run at once.
    std::string name = "collector-" + LockUser() + "@" + Lower(m_names.server) + ":" +
                       std::to_string(m_names.statePort) + LockScope();
    return KVL::ShortFileName(name, name, kMaxLockName);
}

bool CCollectorRun::TakeLock(const std::string& name, std::unique_ptr<KVL::CMutex>& held) {
    auto lock = std::make_unique<KVL::CMutex>(name.c_str());
    if (!lock->Lock(0)) return false;
    // Held until the process ends (or the next address of the server is reached): the
    // kernel lets it go with the process, however it ends.
    if (held) held->Unlock();
    held = std::move(lock);
    return true;
}

bool CCollectorRun::Begin() { return TakeLock(LockName(), m_lock); }

bool CCollectorRun::Reach(const sockaddr* peer) {
    // Its own prefix: a server named by its address would otherwise give the name lock's name.
    std::string name = "collector-peer-" + LockUser() + "@" + PeerKey(peer) + LockScope();
    name = KVL::ShortFileName(name, name, kMaxLockName);
    // The address reached before is let go only when this one is taken.
    if (m_peerLock && m_peerLock->GetName() == name.c_str()) return true;
    return TakeLock(name, m_peerLock);
}

std::string CCollectorRun::Describe() const {
    std::string text = m_names.user + "@" + m_names.server + " port " + std::to_string(m_names.port);
    if (!m_names.mailbox.empty()) text += " mailbox \"" + m_names.mailbox + "\"";
    return text;
}

std::string CCollectorRun::StateName() const { return StateNameOf(m_names.stateScope); }

std::string CCollectorRun::StateNameOf(const std::string& scope) const {
    return StateFileName(m_names.user, m_names.server, m_names.stateSuffix, scope, m_names.statePort);
}

std::string CCollectorRun::LeftName() const {
    return StateFileName(m_names.user, m_names.server, m_names.leftSuffix, std::string(), m_names.statePort);
}

std::vector<std::string> CCollectorRun::StateCandidates() const {
    std::string name = StateName();
    std::vector<std::string> names{name, name + ".bak"};
    // Earlier versions named no port: their file may be another port's state of today.
    if (!m_names.stateScope.empty() || m_names.statePort != 0) return names;
    std::string old = OldStateFileName(m_names.user, m_names.server, m_names.stateSuffix);
    if (!old.empty()) {
        names.push_back(old);
        names.push_back(old + ".bak");
    }
    return names;
}

void CCollectorRun::AdoptEarlierState(const std::function<bool(const char* name, bool& marked)>& load) const {
    if (!NamesPort()) return;
    std::string own = StateNameOf(std::string());
    struct stat there {};
    if (::lstat(own.c_str(), &there) == 0 || errno != ENOENT) return;
    Names portless = m_names;
    portless.statePort = 0;
    portless.stateScope.clear();
    for (const std::string& name : CCollectorRun(portless).StateCandidates()) {
        if (::lstat(name.c_str(), &there) != 0) continue;
        // Read as any state (a link or FIFO stops the run) before it is taken.
        bool marked = true;
        if (!LoadFirstState({name}, [&](const char* path) { return load(path, marked); }) || marked ||
            !KVL::CFile::RenameNoReplace(name.c_str(), own.c_str()))
            return;
        std::printf("moved \"%s\" to \"%s\": the state of earlier versions, which named no port\n", name.c_str(),
                    own.c_str());
        KVL::GetLogger().Notice("moved \"%s\" to \"%s\": the state of earlier versions, which named no port",
                                name.c_str(), own.c_str());
        return;
    }
}

void CCollectorRun::RemoveState(const std::vector<std::string>& names) const {
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        if (::unlink(name->c_str()) != 0 && errno != ENOENT) ReportWarning("could not remove \"%s\"\n", name->c_str());
}

std::vector<std::string> CCollectorRun::AccountStateCandidates() const {
    if (m_names.stateScope.empty()) return {};
    Names account = m_names;
    account.stateScope.clear();
    return CCollectorRun(account).StateCandidates();
}

bool CCollectorRun::LoadFirstState(const std::vector<std::string>& names,
                                   const std::function<bool(const char*)>& load) {
    for (const std::string& name : names) {
        errno = 0;
        if (load(name.c_str())) return true;
        int error = errno;
        if (error == EMLINK && DropOwnBackupName(name)) {
            errno = 0;
            if (load(name.c_str())) return true;
            error = errno;
        }
        if (error != ENOENT && error != 0)
            throw CProtocolError("state file \"" + name + "\" cannot be used: " + KVL::CFile::RefusalReason(error));
    }
    return false;
}

void CCollectorRun::RemoveStaleTempFiles() const {
    std::vector<std::string> states{LeftName() + ".tmp"};
    for (const std::string& state : StateCandidates())
        if (state.size() < 4 || state.compare(state.size() - 4, 4, ".bak") != 0) states.push_back(state + ".tmp");
    DIR* folder = opendir(".");
    if (folder == nullptr) return;
    std::vector<std::string> found;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        bool own = CFetchedMailWriter::IsTempFileName(name);
        for (const std::string& state : states) own = own || name.compare(0, state.size(), state) == 0;
        if (own) found.push_back(name);
    }
    closedir(folder);
    // A mail file another account's state counts is that account's next run's to name.
    std::vector<std::string> mails;
    for (const std::string& name : found)
        if (CFetchedMailWriter::IsTempFileName(name)) mails.push_back(name.substr(0, name.size() - 4));
    std::vector<std::string> counted = MailFilesInStates(mails);
    // Only a file of ours alone goes; a link or FIFO is left for the writer, which removes
    // it with a warning before it makes its file.
    for (const std::string& name : found) {
        if (std::find(counted.begin(), counted.end(), name.substr(0, name.size() - 4)) != counted.end()) continue;
        if (!KVL::CFile::RemoveLeftOver(name.c_str())) continue;
        std::printf("removed \"%s\", left by an earlier run\n", name.c_str());
        KVL::GetLogger().Notice("removed \"%s\", left by an earlier run", name.c_str());
    }
}

void CCollectorRun::LoadLeftRecord(CLeftMails& left) {
    KVL::CStorableStringList record;
    record.SetLoadFlags(KVL::CFile::modeOneName);
    // Only the file itself: a record lost tells a mail once more, nothing worse.
    std::string name = LeftName();
    m_bRecordThere = LoadFirstState({name}, [&](const char* path) { return record.Load(path); });
    std::vector<std::string> lines;
    for (KVL::CStorableStringList::CIterator it(&record); it.HasNext(); it.Advance())
        lines.emplace_back(it.Current().GetBuffer(), it.Current().GetLength());
    left.TakeRecord(lines);
}

CLeftOutcome CCollectorRun::FinishLeft(CLeftMails& left, const char* kind, const char* subject,
                                       const std::function<std::string(unsigned long long)>& key,
                                       const std::string& scope) {
    CLeftOutcome outcome = left.Finish(kind, subject, key, scope);
    if (!outcome.changed) return outcome;
    std::string name = LeftName();
    if (outcome.record.empty()) {
        if (m_bRecordThere && ::unlink(name.c_str()) != 0) ReportWarning("could not remove \"%s\"\n", name.c_str());
        m_bRecordThere = false;
        return outcome;
    }
    KVL::CStorableStringList list;
    for (const std::string& entry : outcome.record) list.AddTail(KVL::CString(entry.c_str()));
    // Not fatal: the mails would be said once more.
    if (list.Save(name.c_str())) m_bRecordThere = true;
    else ReportWarning("could not save \"%s\"\n", name.c_str());
    return outcome;
}
