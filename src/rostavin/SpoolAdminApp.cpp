// rostavin: creates, changes, removes and shows the accounts of the spool folder.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "common/AccountMailbox.h"
#include "common/AccountRemoval.h"
#include "common/Aliases.h"
#include "common/CommonConsoleApp.h"
#include "common/Defaults.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CTextFile.h"

namespace {

const char kBanner[] = "Tolvane Spool-Administrator 5.00.6003.1\n-------------------------------------\n\n";
const char kUsage[] =
    "Usage: ROSTAVIN <-c|-m|-r> <username> [-p <password>] [-x y/n] [-q <size>] [-s]\n\n"
    "  -c <username>:\n      create the specified account\n"
    "  -m <username>:\n      modifiy the specified account\n"
    "  -p <password>:\n      password of the Spool-account\n"
    "  -r <username>:\n      remove the specified account\n"
    "  -x y/n:\n      save envelop-headers in mails: yes or no\n"
    "  -q <size>:\n      size of the quota in megabyte\n"
    "  -s:\n      run silent, don't show product and version information\n";

using KVL::COptionRule;
using KVL::EOptionValue;

// One action (-c, -m, -r or -v) on one account; the settings only where an account is
// made or changed.
const KVL::CCommandLineSpec kCommandLine{
    .program = "rostavin",
    .places = {},
    .options = {{"-c", EOptionValue::required},
                {"-m", EOptionValue::required},
                {"-r", EOptionValue::required},
                {"-v", EOptionValue::required},
                {"-p", EOptionValue::required, true},
                {"-x", EOptionValue::required},
                {"-q", EOptionValue::required},
                {"-s"}},
    .rules = {{COptionRule::notWith, "-c", {"-m", "-r", "-v"}, "one account at a time"},
              {COptionRule::notWith, "-m", {"-r", "-v"}, "one account at a time"},
              {COptionRule::notWith, "-r", {"-v"}, "one account at a time"},
              {COptionRule::onlyWith, "-p", {"-c", "-m"}},
              {COptionRule::onlyWith, "-x", {"-c", "-m"}},
              {COptionRule::onlyWith, "-q", {"-c", "-m"}}},
    .help = true,
};

// -q: whole megabytes, digits only, at most what the servers read from an account's config.
bool ParseQuota(const char* text, unsigned& megabytes) {
    long long value = 0;
    if (!KVL::ParseNumber(text, 0, INT_MAX, value)) return false;
    megabytes = static_cast<unsigned>(value);
    return true;
}

// -x: yes or no in the words the usage names.
bool ParseYesNo(const char* text, bool& yes) {
    for (const char* word : {"y", "yes", "1", "n", "no", "0"}) {
        if (strcasecmp(text, word) != 0) continue;
        yes = *word == 'y' || *word == '1';
        return true;
    }
    return false;
}

class CSpoolAdminApp : public CCommonConsoleApp {
public:
    int Run() override;

private:
    bool Create(const char* name);
    bool Modify(const char* name);
    bool Remove(const char* name);
    bool View(const char* name);
    // The account lock was held longer than Account.Lock.Wait: said on standard error.
    void ReportInUse(const char* action, const char* name);
    // Checks the values of -x and -q (said on standard error); false changes nothing.
    bool ReadValues();
    // Whether -p gives a password (an empty one is none).
    bool HasPassword() const { return m_bPassword && !m_strPassword.IsEmpty(); }
    // Applies -x and -q to an account configuration.
    void ApplyOptions(KVL::CConfigFile& config);
    // The vexcrypt form of -p for the account; false when it cannot be stored.
    bool EncodePassword(const char* name, KVL::CString& line);
    KVL::CString Folder(const char* name) const { return KVL::CFile::CombinePath(name, m_strSpool); }

    KVL::CString m_strSpool;
    // -p, taken off the command line at the start.
    KVL::CString m_strPassword;
    bool m_bPassword = false;
    const char* m_pszEnvelope = nullptr;  // -x as given, checked
    bool m_bEnvelope = false;
    const char* m_pszQuota = nullptr;  // -q as given, checked
    unsigned m_nQuota = 0;
};

bool CSpoolAdminApp::ReadValues() {
    if ((m_pszEnvelope = GetOption("-x")) && !ParseYesNo(m_pszEnvelope, m_bEnvelope)) {
        std::fprintf(stderr, "error: -x needs y or n, not \"%s\"\n", m_pszEnvelope);
        return false;
    }
    if ((m_pszQuota = GetOption("-q")) && !ParseQuota(m_pszQuota, m_nQuota)) {
        std::fprintf(stderr, "error: -q needs the quota in megabytes, a whole number from 0 (no limit) to %d, "
                             "not \"%s\"\n",
                     INT_MAX, m_pszQuota);
        return false;
    }
    return true;
}

int CSpoolAdminApp::Run() {
    if (ShowBannerOrUsage(kBanner, kUsage)) return 0;
    if (!ReadCommandLine(kCommandLine)) return 1;
    m_bPassword = TakeSecretOption("-p", m_strPassword);
    SetLogDestination("Rostavin", false);
    bool missingFolder = false;
    if (!LoadProgramConfig("feltrane.cfg", &missingFolder)) {
        if (missingFolder)
            std::fprintf(stderr, "error: could not find MAILCONFIGDIR in environment\n");
        else
            std::fprintf(stderr, "error: could not load \"feltrane.cfg\"\n");
        return 1;
    }
    m_strSpool = KVL::GetConfig().GetPath("SpoolDir", Defaults::kSpoolFolder);

    const char* name = nullptr;
    bool (CSpoolAdminApp::*action)(const char*) = nullptr;
    if ((name = GetOption("-c")) && m_argc >= 3)
        action = &CSpoolAdminApp::Create;
    else if ((name = GetOption("-m")) && m_argc >= 3)
        action = &CSpoolAdminApp::Modify;
    else if ((name = GetOption("-r")) && m_argc >= 3)
        action = &CSpoolAdminApp::Remove;
    else if ((name = GetOption("-v")) && m_argc >= 3)
        action = &CSpoolAdminApp::View;
    if (action == nullptr) {
        std::fprintf(stderr, "error: not enough parameters, use -? for help\n");
        return 1;
    }
    // A new account's name is a local part an address carries unquoted (not "a\"b", "a@b",
    // "a..b") and a login reaches (not "a%b"). Accounts made earlier stay manageable.
    if (action == &CSpoolAdminApp::Create && !IsNewAccountName(name)) {
        std::fprintf(stderr,
                     "error: \"%s\" cannot be a new account's name, no address or login could reach it: use %s\n",
                     name, kNewAccountNameRule);
        return 1;
    }
    // The name becomes a folder of the spool: one plain lower-case name, nothing else.
    if (!IsValidAccountName(name)) {
        std::fprintf(stderr,
                     "error: \"%s\" is no account name: use lower-case letters, digits and punctuation, "
                     "no blanks, no \"/\", \"*\" or \"?\", not beginning with \".\"\n",
                     name);
        return 1;
    }
    // "-c -s", "-c -q 5": an option where the name was left out is no new account's name.
    // Accounts made earlier stay manageable.
    if (action == &CSpoolAdminApp::Create && name[0] == '-') {
        std::fprintf(stderr, "error: no account name after -c (\"%s\" is taken for an option; a new account's name "
                             "does not begin with \"-\"), use -? for help\n",
                     name);
        return 1;
    }
    // Recipient resolution cuts a local part at the delimiter: such a mailbox would never
    // get mail. Accounts made earlier stay manageable.
    if (action == &CSpoolAdminApp::Create && HasLocalPartDelimiter(name)) {
        std::fprintf(stderr,
                     "error: \"%s\" holds \"%c\", the delimiter of address extensions (LocalPart.Delimiter): "
                     "no mail could reach the account\n",
                     name, GetLocalPartDelimiter());
        return 1;
    }
    if (!ReadValues()) return 1;
    return (this->*action)(name) ? 0 : 1;
}

void CSpoolAdminApp::ApplyOptions(KVL::CConfigFile& config) {
    if (m_pszEnvelope) config.SetString("SaveEnvelope", m_bEnvelope ? "1" : "0");
    if (m_pszQuota) {
        KVL::CString text;
        text.Format("%u", m_nQuota);
        config.SetString("Quota", text);
    }
}

bool CSpoolAdminApp::EncodePassword(const char* name, KVL::CString& line) {
    if (!HasPassword()) {
        line.Empty();  // an account without a password receives mail but cannot log in
        return true;
    }
    if (!EncodeVexcrypt(name, m_strPassword, line)) {
        std::fprintf(stderr, "error: the password must be printable ASCII\n");
        return false;
    }
    return true;
}

bool CSpoolAdminApp::Create(const char* name) {
    KVL::CString folder = Folder(name);
    KVL::CString line;
    if (!EncodePassword(name, line)) return false;
    // Made only when nothing stands at the name, so that an account is never made twice.
    bool ok = CreateAccountFolder(m_strSpool, name);
    if (!ok && errno == EEXIST) {
        std::fprintf(stderr, "error: failed to create account \"%s\": it already exists\n", name);
        return false;
    }
    if (ok) {
        try {
            WritePasswordFile(folder, line);
            KVL::CConfigFile config;
            config.SetString("Password", "vexcrypt");
            ApplyOptions(config);
            ok = config.Save(KVL::CFile::CombinePath("config", folder));
            if (ok) chmod(KVL::CFile::CombinePath("config", folder), 0600);
        } catch (const KVL::CException&) {
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "error: failed to create account \"%s\"\n", name);
        return false;
    }
    if (HasPassword())
        std::printf("account \"%s\" created\n", name);
    else
        std::printf("account \"%s\" created without a password: it receives mail but cannot log in until "
                    "\"-m %s -p <password>\" sets one\n",
                    name, name);
    KVL::GetLogger().Notice("account \"%s\" created", name);
    return true;
}

bool CSpoolAdminApp::Modify(const char* name) {
    KVL::CString folder = Folder(name);
    // A linked folder is no account of the spool: its files lie elsewhere.
    struct stat st {};
    if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "error: failed to modify account \"%s\"\n", name);
        return false;
    }
    // Under the account lock: the delivery agent saves NextUID in the same file.
    CAccountMailbox mailbox(folder);
    bool ok = mailbox.Open(CAccountRemoval::GetLockWait());
    if (!ok && mailbox.GetError() == ETIMEDOUT) {
        ReportInUse("modify", name);
        return false;
    }
    if (!ok && mailbox.IsGone()) {
        std::fprintf(stderr, "error: failed to modify account \"%s\": it is gone (removed while this waited for its "
                             "lock), nothing was changed\n",
                     name);
        return false;
    }
    KVL::CString line;
    if (ok && m_bPassword) {
        ok = EncodePassword(name, line);
        if (ok) {
            try {
                WritePasswordFile(folder, line);
                mailbox.GetConfig().SetString("Password", "vexcrypt");
            } catch (const KVL::CException&) {
                ok = false;
            }
        }
    }
    if (ok) {
        ApplyOptions(mailbox.GetConfig());
        ok = mailbox.GetConfig().Save(mailbox.GetConfigPath());
    }
    mailbox.Close();
    if (!ok) {
        std::fprintf(stderr, "error: failed to modify account \"%s\"\n", name);
        return false;
    }
    if (m_bPassword && !HasPassword())
        std::printf("account \"%s\" modified, now without a password: it receives mail but cannot log in until "
                    "\"-m %s -p <password>\" sets one\n",
                    name, name);
    else
        std::printf("account \"%s\" modified\n", name);
    KVL::GetLogger().Notice("account \"%s\" modified", name);
    return true;
}

bool CSpoolAdminApp::Remove(const char* name) {
    CAccountRemoval::EResult result = CAccountRemoval::Remove(m_strSpool, name, CAccountRemoval::GetLockWait());
    if (result == CAccountRemoval::EResult::busy) {
        ReportInUse("delete", name);
        return false;
    }
    if (result == CAccountRemoval::EResult::gone) {
        std::fprintf(stderr, "error: failed to delete account \"%s\": it is gone (removed while this waited for its "
                             "lock), nothing was changed\n",
                     name);
        return false;
    }
    if (result != CAccountRemoval::EResult::detached) {
        std::fprintf(stderr, "error: failed to delete account \"%s\"\n", name);
        return false;
    }
    std::printf("account \"%s\" deleted\n", name);
    KVL::GetLogger().Notice("account \"%s\" deleted", name);
    return true;
}

void CSpoolAdminApp::ReportInUse(const char* action, const char* name) {
    unsigned seconds = CAccountRemoval::GetLockWait() / 1000;
    std::fprintf(stderr,
                 "error: failed to %s account \"%s\": it is in use (its lock was held for %u s), nothing was "
                 "changed; try again later\n",
                 action, name, seconds);
    KVL::GetLogger().Warning("account \"%s\" not %s: its lock was held for %u s", name,
                             std::strcmp(action, "delete") == 0 ? "deleted" : "modified", seconds);
}

bool CSpoolAdminApp::View(const char* name) {
    KVL::CString folder = Folder(name);
    KVL::CConfigFile config;
    struct stat st {};
    bool ok = config.Load(KVL::CFile::CombinePath("config", folder)) &&
              stat(KVL::CFile::CombinePath("password", folder), &st) == 0;
    if (!ok) {
        std::fprintf(stderr, "error: failed to view account \"%s\"\n", name);
        return false;
    }
    // The password itself is never shown: only whether one is set and in which form.
    KVL::CString scheme = config.GetString("Password", "plain");
    std::printf("Details for account \"%s\":\n", name);
    std::printf("------------------------------------------------------------:\n");
    if (st.st_size > 1)
        std::printf("Password:      \"(set, %s)\":\n", scheme.GetBuffer());
    else
        std::printf("Password:      \"(none)\":\n");
    std::printf("Save envelope: %d:\n", config.GetInt("SaveEnvelope", 0));
    std::printf("Account quota: %d MB:\n", config.GetInt("Quota", 0));
    return true;
}

CSpoolAdminApp g_app;

}  // namespace
