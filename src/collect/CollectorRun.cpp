// The lock and the files of one collector run.
#include "collect/CollectorRun.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <dirent.h>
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

}  // namespace

CCollectorRun::CCollectorRun(Names names) : m_names(std::move(names)) {}

CCollectorRun::~CCollectorRun() = default;

std::string CCollectorRun::LockName() const {
    // Host names are one in any case; user and mailbox names are the server's to judge.
    std::string server = m_names.server;
    for (char& c : server) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string name = "collector-" + m_names.user + "@" + server + ":" + std::to_string(m_names.port);
    if (!m_names.mailbox.empty()) name += "/" + m_names.mailbox;
    return KVL::ShortFileName(name, name, kMaxLockName);
}

bool CCollectorRun::Begin() {
    auto lock = std::make_unique<KVL::CMutex>(LockName().c_str());
    if (!lock->Lock(0)) return false;
    // Held until the process ends: the kernel lets it go with the process, however it ends.
    m_lock = std::move(lock);
    return true;
}

std::string CCollectorRun::Describe() const {
    std::string text = m_names.user + "@" + m_names.server + " port " + std::to_string(m_names.port);
    if (!m_names.mailbox.empty()) text += " mailbox \"" + m_names.mailbox + "\"";
    return text;
}

std::string CCollectorRun::StateName() const {
    return StateFileName(m_names.user, m_names.server, m_names.stateSuffix);
}

std::string CCollectorRun::LeftName() const {
    return StateFileName(m_names.user, m_names.server, m_names.leftSuffix);
}

std::vector<std::string> CCollectorRun::StateCandidates() const {
    std::string name = StateName();
    std::vector<std::string> names{name, name + ".bak"};
    std::string old = OldStateFileName(m_names.user, m_names.server, m_names.stateSuffix);
    if (!old.empty()) {
        names.push_back(old);
        names.push_back(old + ".bak");
    }
    return names;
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
    // Only a file of ours alone goes; a link or FIFO is left for the writer, which removes
    // it with a warning before it makes its file.
    for (const std::string& name : found) {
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
