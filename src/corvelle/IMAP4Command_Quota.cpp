// GETQUOTA, GETQUOTAROOT and SETQUOTA: the read-only QUOTA extension (RFC 2087). The
// account has one quota root, the empty name, over all its mailboxes; the limit is the
// account's Quota (MiB), the use the sum of its mail files.
#include <cstdio>

#include "common/FileList.h"
#include "common/Users.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Session.h"
#include "corvelle/IMAP4Text.h"

namespace {

// "* QUOTA "" (STORAGE used limit)\r\n" in units of 1024 bytes; nothing without a quota.
std::string QuotaLine(CIMAP4Account& account) {
    CUserEntry entry;
    if (!GetUsers().GetEntry(account.GetUserName(), entry) || entry.nQuota == 0) return std::string();
    std::uint64_t limit = static_cast<std::uint64_t>(entry.nQuota) * 1024u;
    std::uint64_t used = GetFolderSize(account.GetFolder(), "*.eml") / 1024u;
    char text[120];
    std::snprintf(text, sizeof text, "* QUOTA \"\" (STORAGE %llu %llu)\r\n", static_cast<unsigned long long>(used),
                  static_cast<unsigned long long>(limit));
    return text;
}

}  // namespace

void CIMAP4Command_GetQuota::Execute() {
    std::string root;
    if (ArgCount() != 1 || !GetString(0, root)) {
        BadArguments();
        return;
    }
    if (!root.empty()) {
        Finish("NO GETQUOTA failed, no such quota root");
        return;
    }
    Finish("OK GETQUOTA completed", true, QuotaLine(*m_session.GetAccount()));
}

void CIMAP4Command_GetQuotaRoot::Execute() {
    std::string name;
    if (ArgCount() != 1 || !GetString(0, name)) {
        BadArguments();
        return;
    }
    // The mailbox need not exist: every name of the account lies below the one root. So
    // the name is as the client sent it, and one a quoted string cannot hold goes back as
    // a literal.
    std::string out = "* QUOTAROOT ";
    AppendIMAP4String(out, name);
    out += " \"\"\r\n";
    out += QuotaLine(*m_session.GetAccount());
    Finish("OK GETQUOTAROOT completed", true, out);
}

void CIMAP4Command_SetQuota::Execute() { Finish("NO SETQUOTA failed, permission denied"); }
