// CMailList and the list programs' queue writer.
#include "common/MailList.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_set>

#include "common/Address.h"
#include "common/AddressLine.h"
#include "common/Aliases.h"
#include "common/Defaults.h"
#include "common/Domains.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

bool SameAddress(const char* a, const char* b, bool ignoreCase) {
    return ignoreCase ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
}

bool SameMember(const KVL::CString& line, const char* address, bool ignoreCase) {
    KVL::CString member;
    return CMailList::ReadMember(line, member) && SameAddress(member, address, ignoreCase);
}

// The address without the dot of the root zone after its domain ("a@example.test." is
// "a@example.test"): both spell one mailbox.
KVL::CString WithoutRootDot(const char* address) {
    KVL::CString text(address != nullptr ? address : "");
    unsigned n = text.GetLength();
    if (n > 1 && text[n - 1] == '.' && text[n - 2] != '@' && text.Find('@') >= 0) text = text.Left(n - 1);
    return text;
}

// Longest wait for another run that changes the same list.
constexpr KVL::DWORD kChangeLockTimeout = 30000;

}  // namespace

CMailList::CMailList(KVL::CConfigFile* global) : m_pGlobal(global) {
    m_strQueueFolder = m_pGlobal != nullptr ? m_pGlobal->GetPath("QueueDir", Defaults::kQueueFolder)
                                            : KVL::CString(Defaults::kQueueFolder);
}

CMailList::~CMailList() {
    if (m_bChangeLocked && m_pChangeLock) m_pChangeLock->Unlock();
}

bool CMailList::IsValidListName(const char* name) {
    if (name == nullptr || *name == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    // The settings file and the files a save writes aside sit beside the member files:
    // read or changed as a list they would give away or break the list they belong to.
    std::size_t length = std::strlen(name);
    for (const char* suffix : {".cfg", ".tmp", kAnswerRecordSuffix, kPostRecordSuffix}) {
        std::size_t n = std::strlen(suffix);
        if (length >= n && strcasecmp(name + length - n, suffix) == 0) return false;
    }
    return true;
}

bool CMailList::Load(const char* name, bool fullPathAllowed) {
    if (name == nullptr) return false;
    bool fullPath = fullPathAllowed && name[0] == '/';
    const char* slash = std::strrchr(name, '/');
    if (!IsValidListName(fullPath ? slash + 1 : name)) return false;
    KVL::CString folder = m_pGlobal != nullptr ? m_pGlobal->GetPath("ListDir", Defaults::kListsFolder)
                                               : KVL::CString(Defaults::kListsFolder);
    m_strMemberPath = fullPath ? KVL::CString(name) : KVL::CFile::CombinePath(name, folder);
    m_strSettingsPath = m_strMemberPath + ".cfg";
    struct stat status {};
    if (::lstat(m_strMemberPath, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (!KVL::CStorableStringList::Load(m_strMemberPath)) return false;
    if (!m_settings.Load(m_strSettingsPath))
        std::fprintf(stderr, "no config file found at '%s', assuming default values\n", m_strSettingsPath.GetBuffer());
    else if (!m_settings.GetString("ApprovalPassword", "").IsEmpty())
        KVL::CFile::WarnIfReadableByOthers(m_strSettingsPath);
    KVL::CString owner = m_settings.GetString("Owner", "");
    if (!owner.IsEmpty() && GetOwner().IsEmpty())
        KVL::GetLogger().Warning("\"%s\": Owner \"%s\" names no single address, the list has no owner",
                                 m_strSettingsPath.GetBuffer(), owner.GetBuffer());
    return true;
}

KVL::CString CMailList::GetOwner() const {
    KVL::CString owner;
    ReadMember(m_settings.GetString("Owner", ""), owner);
    return owner;
}

bool CMailList::LockForChange() {
    if (m_bChangeLocked) return true;
    // The lock of the list's folder, which its records share: a run with another
    // configuration folder changes the same files and so must wait for the same lock. The
    // folder is a configured one (ListDir, or the one a list named by its path lies in): a
    // link at its path, to a folder kept elsewhere, is followed.
    KVL::CString folder = KVL::CFile::FolderOf(m_strMemberPath);
    if (char* real = ::realpath(folder, nullptr)) {
        folder = real;
        std::free(real);
    }
    m_pChangeLock = std::make_unique<KVL::CFolderLock>(folder);
    try {
        m_bChangeLocked = m_pChangeLock->Lock(kChangeLockTimeout);
    } catch (const KVL::CFileException&) {
        m_bChangeLocked = false;  // a link in the folder's place, logged by the lock
    }
    return m_bChangeLocked;
}

KVL::CString CMailList::GetName() const {
    const char* slash = std::strrchr(m_strMemberPath, '/');
    return KVL::CString(slash != nullptr ? slash + 1 : m_strMemberPath.GetBuffer());
}

bool CMailList::IsOwnAddress(const char* given) const {
    KVL::CString address = WithoutRootDot(given);
    if (address.Find('@') < 0) return false;
    if (GetMailboxName(address).CompareNoCase(GetName()) != 0) return false;
    return GetLocalDomains().IsEmpty() || IsLocalAddress(address);
}

bool CMailList::ReadMember(const KVL::CString& line, KVL::CString& address) {
    if (ReadAddressLine(std::string_view(line.GetBuffer(), line.GetLength()), address) && IsValidAddress(address))
        return true;
    address.Empty();
    return false;
}

void CMailList::GetMemberAddresses(KVL::CStringList& addresses, KVL::CStringList& notAddresses) const {
    std::unordered_set<std::string> named;
    for (KVL::CStringList::CIterator it(*this); it.HasNext(); it.Advance()) {
        KVL::CString address;
        if (!ReadMember(it.Current(), address)) notAddresses.AddTail(it.Current());
        else if (named.insert(std::string(address.GetBuffer(), address.GetLength())).second) addresses.AddTail(address);
    }
}

bool CMailList::IsMember(const char* address, bool ignoreCase) const {
    for (KVL::CStringList::CIterator it(*this); it.HasNext(); it.Advance())
        if (SameMember(it.Current(), address, ignoreCase)) return true;
    return false;
}

int CMailList::RemoveMember(const char* address, bool ignoreCase) {
    return RemoveIf([&](const KVL::CString& entry) { return SameMember(entry, address, ignoreCase); });
}

bool CMailList::SaveMembers() { return Save(m_strMemberPath); }

bool CMailList::SaveSettings() { return m_settings.Save(m_strSettingsPath); }

int CMailList::GetPositiveInt(const char* key, int defaultValue) const {
    int value = m_settings.GetInt(key, defaultValue);
    return value > 0 ? value : defaultValue;
}

void CMailList::GetAddressList(const char* key, KVL::CStringList& list) const {
    KVL::CString value = m_settings.GetString(key, "");
    KVL::SplitString(value, ",", list, false);
}

KVL::CString GetMailboxName(const char* address) {
    KVL::CString local = GetLocalPart(address);
    int detail = local.Find(GetLocalPartDelimiter());
    return detail > 0 ? local.Left(static_cast<unsigned>(detail)) : local;
}

bool IsSameMailbox(const char* givenA, const char* givenB) {
    KVL::CString a = WithoutRootDot(givenA), b = WithoutRootDot(givenB);
    if (a.IsEmpty() || b.IsEmpty()) return false;
    if (GetMailboxName(a).CompareNoCase(GetMailboxName(b)) != 0) return false;
    KVL::CString domainA = GetDomainPart(a), domainB = GetDomainPart(b);
    return domainA.CompareNoCase(domainB) == 0 || (IsLocalAddress(a) && IsLocalAddress(b));
}

bool IsValidMemberAddress(const char* address) {
    if (address == nullptr || std::strchr(address, '#') != nullptr || !IsSingleMailbox(address)) return false;
    // RFC 5321 holds a local part to 64 octets; a longer one no server takes.
    return static_cast<std::size_t>(std::strchr(address, '@') - address) <= kMaxLocalPartLength;
}

CListCommand ParseListCommand(const void* data, std::size_t size) {
    const char* body = static_cast<const char*>(data);
    std::size_t length = 0;
    while (body != nullptr && length < size && body[length] != 0) ++length;
    KVL::CString text(body != nullptr ? body : "", body != nullptr ? static_cast<unsigned>(length) : 0);
    text.Trim();
    CListCommand command;
    int end = text.Find("\r\n");
    int lf = text.Find('\n');
    if (end < 0 || (lf >= 0 && lf < end)) end = lf;
    command.m_strLine = end < 0 ? text : text.Left(static_cast<unsigned>(end));
    KVL::CString rest = command.m_strLine;
    for (int i = 0; i < 3; ++i) {
        command.m_strRest[i] = rest;
        command.m_strRest[i].Trim();
        // A blank inside a quoted local part ("john doe"@x) is the word's own.
        std::string_view text(rest.GetBuffer(), rest.GetLength());
        std::size_t found = FindUnquotedOf(text, " ", 0, QuotesCount(text));
        int space = found == std::string_view::npos ? -1 : static_cast<int>(found);
        // The third word takes what is left when no further space follows.
        if (space < 0) {
            command.m_strWord[i] = rest;
            break;
        }
        command.m_strWord[i] = rest.Left(static_cast<unsigned>(space));
        rest = rest.Mid(static_cast<unsigned>(space + 1));
    }
    return command;
}

CListQueueWriter::CListQueueWriter(const char* queueFolder, unsigned firstCounter)
    : m_strFolder(queueFolder), m_nCounter(firstCounter) {
    TakeTime();
}

void CListQueueWriter::TakeTime() {
    timeval now{};
    gettimeofday(&now, nullptr);
    m_nSeconds = now.tv_sec;
    m_nMilliseconds = static_cast<int>(now.tv_usec / 1000);
}

bool CListQueueWriter::Write(const CMail& mail) {
    std::time_t seconds = static_cast<std::time_t>(m_nSeconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    KVL::CString name;
    name.Format("%04d%02d%02d%02d%02d%02d%03d%04d%04u.eml", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, m_nMilliseconds, static_cast<int>(::getpid()),
                m_nCounter++);
    // The file is named where it is written: in a batch, the batch's folder.
    KVL::CString path = KVL::CFile::CombinePath(name, m_pBatch ? m_pBatch->GetFolder() : m_strFolder);
    std::printf("saving file as \"%s\"...\n", path.GetBuffer());
    std::fflush(stdout);
    KVL::CString first = mail.m_lstRecipients.IsEmpty() ? KVL::CString() : mail.m_lstRecipients.GetHead();
    // Written aside and renamed in under the mail's lock: the delivery agent never takes a
    // part of it, and a name that is taken is never overwritten. A batch's folder is read by
    // nobody before the batch syncs its files and moves them in.
    bool saved = m_pBatch ? mail.SaveAside(path, CMessage::modeEnvelope) : mail.SaveNew(path, CMessage::modeEnvelope);
    if (!saved) {
        const char* why = errno == EFBIG ? " (its header block would be too large)" : "";
        std::fprintf(stderr, "error: couldn't write <%s> from <%s> to <%s>%s\n", mail.m_strMessageID.GetBuffer(),
                     mail.m_strEnvelopeFrom.GetBuffer(), first.GetBuffer(), why);
        KVL::GetLogger().Error("couldn't write <%s> from <%s> to <%s>", mail.m_strMessageID.GetBuffer(),
                               mail.m_strEnvelopeFrom.GetBuffer(), first.GetBuffer());
        return false;
    }
    KVL::CString accepted;
    accepted.Format("mail <%s> from <%s> to <%s> accepted\n", mail.m_strMessageID.GetBuffer(),
                    mail.m_strEnvelopeFrom.GetBuffer(), first.GetBuffer());
    if (m_pBatch) {
        m_pBatch->Add(name);
        m_accepted.push_back(accepted);
        return true;
    }
    std::fputs(accepted, stdout);
    std::fflush(stdout);
    return true;
}

bool CListQueueWriter::BeginBatch(const CQueueBatch::SJob& job) {
    m_pBatch = std::make_unique<CQueueBatch>(m_strFolder);
    if (m_pBatch->Open(job)) return true;
    int err = errno;
    std::fprintf(stderr, "error: could not make a batch in \"%s/%s\": %s\n", m_strFolder.GetBuffer(),
                 CQueueBatch::kFolderName, std::strerror(err));
    m_pBatch.reset();
    return false;
}

CQueueBatch::ECommit CListQueueWriter::CommitBatch() {
    CQueueBatch::ECommit result = m_pBatch ? m_pBatch->Commit() : CQueueBatch::ECommit::notQueued;
    if (result == CQueueBatch::ECommit::queued)
        for (const KVL::CString& line : m_accepted) std::fputs(line, stdout);
    std::fflush(stdout);
    m_accepted.clear();
    return result;
}
