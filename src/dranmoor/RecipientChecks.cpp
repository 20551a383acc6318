// Size, quota and domain checks of recipients and senders.
#include "dranmoor/RecipientChecks.h"

#include "common/Address.h"
#include "common/Aliases.h"
#include "common/Domains.h"
#include "common/FileList.h"
#include "common/Users.h"
#include "smtpclient/MXResolve.h"

namespace {

// The account an address leads to: false for an address that leads nowhere; true with an
// empty name for a forwarding target, which no limit of ours applies to.
bool FindAccount(const char* address, KVL::CString& account, CUserEntry& entry) {
    KVL::CString target = ResolveRecipient(address);
    if (target.IsEmpty()) return false;
    if (target.Find('@') >= 0) {
        account.Empty();
        return true;
    }
    account = target;
    return GetUsers().GetEntry(target, entry);
}

}  // namespace

bool CheckMaxSize(const char* address, std::uint64_t size) {
    KVL::CString account;
    CUserEntry entry;
    if (!FindAccount(address, account, entry)) return false;
    if (account.IsEmpty() || entry.GetMaxSizeBytes() == 0) return true;
    return size <= entry.GetMaxSizeBytes();
}

bool CheckQuota(const char* address, std::uint64_t size) {
    KVL::CString account;
    CUserEntry entry;
    if (!FindAccount(address, account, entry)) return false;
    if (account.IsEmpty() || entry.GetQuotaBytes() == 0) return true;
    std::uint64_t used = GetFolderSize(GetUsers().GetAccountFolder(account), "*.eml");
    return used + size < entry.GetQuotaBytes();
}

bool CheckAddressDomain(const char* address, CDomainCheck& result) {
    result = CDomainCheck();
    if (address == nullptr || *address == 0) return false;
    KVL::CString text(address);
    if (text.Find('@') < 0) return false;
    KVL::CString domain = GetDomainPart(address);
    if (domain.IsEmpty()) return false;
    // A backup domain is asked only for its best host: that is where its mail goes.
    bool bestOnly = IsBackupDomain(address);
    CSmartHostList hosts;
    int resolved = ResolveDestination(hosts, bestOnly, domain);
    if (resolved == kResolveNullMX) {
        result.bNoMail = true;
        return false;
    }
    // A domain in brackets that is no address literal never resolves, nor does a literal
    // of a family this machine cannot reach.
    if (resolved == kResolveBadLiteral || resolved == kResolveNoFamily) return false;
    if (resolved != kResolveDone || hosts.IsEmpty()) {
        result.bTemporary = true;
        return false;
    }
    return true;
}
