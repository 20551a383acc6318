// lintrove: collects the mail of one IMAP4 mailbox into mail files or a command.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "collect/CollectorApp.h"
#include "collect/CollectorState.h"
#include "collect/IMAP4Client.h"
#include "common/AccountMailbox.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringList.h"

namespace {

const char kBanner[] = "Tolvane IMAP4 client 5.00.6003.1\n-----------------------------\n\n";
const char kUsage[] =
    "Usage: LINTROVE <server> <username> <password> [-noretr] [-p <n>] [-c <format>]\n"
    "       [-mailbox <mailboxname>] [-max <bytes>] [-r <command>] [-k] [-s] [-re]\n"
    "       [-tls]\n"
    "  <server>:\n      source IMAP4 server to connect to and get mails from\n"
    "  <username>:\n      username for account to get mails from\n"
    "  <password>:\n      password for account to get mails from\n"
    "  -k:\n      don't delete mails from account\n"
    "    --delete-after <n>:\n        delete mails after n days\n"
    "  -killfile <path>:\n      path to file with list of sender adresses of whom mails shall be silently deleted\n"
    "  -mailbox <mailboxname>:\n      name of the mailbox to fetch mails from, defaults to \"INBOX\"\n"
    "  -max <bytes>:\n      maximum size of mails to retrieve, ignore rest\n"
    "  -noretr:\n      don't really retrieve mails, just check login data\n"
    "  -p <n>:\n      specify another than the standard TCP-port 143 for IMAP4\n"
    "  -r <command>:\n      for each mail, execute this command, and pipe mail to it\n"
    "  -re:\n      reconstruct envelope header, WARNING, risk of wrong deliverys\n"
    "  -s:\n      run silent, don't show product and version information\n"
    "  -tls:\n      use TLS/SSL-encyrption (changes default port to 993)\n";

class CIMAP4ClientApp : public CCollectorApp {
public:
    CIMAP4ClientApp() : CCollectorApp({kBanner, kUsage, "Lintrove", 143, 993, ".uid"}) {}

protected:
    bool ReadOptions() override;
    std::unique_ptr<CMailClientSocket> NewClient() override { return std::make_unique<CIMAP4Client>(); }
    int Exchange(CMailClientSocket& socket) override;

private:
    int Fail(CIMAP4Client& client, int result, bool logout);
    // The state file (else its backups and older names, else "uid") into config; the
    // NextUID it holds, or 1 when the server's UIDVALIDITY is not the one it was stored for
    // (said when report).
    unsigned LoadState(KVL::CConfigFile& config, unsigned uidValidity, bool report) const;
    // Stores the larger of next and the NextUID on file, with the UIDVALIDITY; false
    // (reported) when it cannot. The run saves after every mail it stored, so a run cut
    // short collects only the rest next time.
    bool SaveState(unsigned next, unsigned uidValidity) const;
    // Flags each UID \Deleted; false (reported) at the first refusal.
    bool DeleteAll(CIMAP4Client& client, const std::vector<unsigned>& uids);

    std::string m_strMailbox = "INBOX";
    int m_nDeleteAfterDays = 0;
    KVL::CStorableStringList m_deletefile;
};

bool CIMAP4ClientApp::ReadOptions() {
    if (const char* mailbox = GetOption("-mailbox")) m_strMailbox = mailbox;
    if (const char* days = GetOption("--delete-after")) {
        char* end = nullptr;
        long value = std::strtol(days, &end, 10);
        // Beyond a century the cut-off would lie before any mail could exist.
        if (end == days || *end != 0 || value < 0 || value > 36500) {
            std::fprintf(stderr, "error: --delete-after needs a number of days from 0 to 36500, not \"%s\"\n", days);
            return false;
        }
        m_nDeleteAfterDays = static_cast<int>(value);
    }
    if (const char* path = GetOption("-deletefile")) {
        if (!m_deletefile.Load(path)) std::fprintf(stderr, "warning: could not load deletefile \"%s\"\n", path);
    }
    return true;
}

int CIMAP4ClientApp::Fail(CIMAP4Client& client, int result, bool logout) {
    try {
        if (logout) client.Simple("LOGOUT");
    } catch (const CProtocolError&) {
        // The failure is reported already; LOGOUT deletes nothing.
    }
    client.Close();
    return result;
}

unsigned CIMAP4ClientApp::LoadState(KVL::CConfigFile& config, unsigned uidValidity, bool report) const {
    std::vector<std::string> candidates = StateCandidates();
    candidates.push_back("uid");
    for (const std::string& candidate : candidates)
        if (config.Load(candidate.c_str())) break;
    // UIDs count afresh when the mailbox was rebuilt: a mail collected twice is better
    // than one never collected. A state file of older versions holds no UIDVALIDITY.
    std::string stored = config.GetString("UIDValidity", "").GetBuffer();
    if (uidValidity != 0 && !stored.empty() && stored != std::to_string(uidValidity)) {
        if (!report) return 1;
        std::printf("UIDVALIDITY of \"%s\" changed from %s to %u, collecting from UID 1 again\n",
                    m_strMailbox.c_str(), stored.c_str(), uidValidity);
        KVL::GetLogger().Warning("UIDVALIDITY of \"%s\" changed from %s to %u, collecting from UID 1 again",
                                 m_strMailbox.c_str(), stored.c_str(), uidValidity);
        return 1;
    }
    return static_cast<unsigned>(std::max(0, config.GetInt("NextUID", 1)));
}

bool CIMAP4ClientApp::SaveState(unsigned next, unsigned uidValidity) const {
    KVL::CConfigFile again;
    unsigned stored = LoadState(again, uidValidity, false);
    SetNextUID(again, std::to_string(std::max(next, stored)).c_str());
    if (uidValidity != 0) again.SetString("UIDValidity", std::to_string(uidValidity).c_str());
    if (again.Save(StateName().c_str(), true)) return true;
    ReportError("could not save \"%s\"\n", StateName().c_str());
    return false;
}

bool CIMAP4ClientApp::DeleteAll(CIMAP4Client& client, const std::vector<unsigned>& uids) {
    for (unsigned uid : uids) {
        if (!client.AddFlag(uid, "\\Deleted")) {
            ReportError("could not delete mail %u\n", uid);
            return false;
        }
    }
    return true;
}

int CIMAP4ClientApp::Exchange(CMailClientSocket& socket) {
    CIMAP4Client& client = static_cast<CIMAP4Client&>(socket);
    const char* server = m_strServer.c_str();
    const char* user = m_strUser.c_str();
    bool greeted = false;
    try {
        greeted = client.WaitForTagged("*");
    } catch (const CProtocolError&) {
        // Garbage or silence instead of a greeting: no IMAP4 server there.
    }
    if (!greeted) {
        ReportError("no response from %s\n", server);
        return Fail(client, exitConnection, true);
    }
    if (!client.Login(user, m_strPassword.c_str())) {
        ReportError("authentication for %s@%s failed\n", user, server);
        return Fail(client, exitLogin, true);
    }
    std::printf("successfully logged in %s@%s\n", user, server);
    KVL::GetLogger().Notice("successfully logged in %s@%s", user, server);

    int fetched = 0, count = 0, result = exitOk;
    if (m_bRetrieve) {
        int nextUid = 0;
        if (!client.Select(m_strMailbox.c_str(), count, nextUid)) {
            ReportError("could not select mailbox \"%s\"\n", m_strMailbox.c_str());
            m_bTryNextAddress = true;
            return Fail(client, exitProtocol, true);
        }
        KVL::CConfigFile state;
        unsigned validity = client.m_nUidValidity;
        unsigned first = m_bDelete ? 1 : LoadState(state, validity, true);
        if (first == 0) first = 1;
        std::vector<unsigned> uids, tooLarge;
        if (!client.GetNewUids(first, uids, m_nMaxSize, &tooLarge)) {
            ReportError("could not retrive list of waiting mails\n");
            m_bTryNextAddress = true;
            return Fail(client, exitProtocol, true);
        }
        // Mails actually saved in this run; NextUID never moves past one that failed, so
        // a mail that could not be fetched is tried again next time.
        std::set<unsigned> saved;
        unsigned running = first;
        bool gap = false;
        int notSent = 0;
        for (unsigned uid : uids) {
            std::string mail;
            bool refused = false;
            if (!client.FetchMail(uid, mail, &refused)) {
                // A refusal may pass (the mail went meanwhile); an OK without the mail is
                // the server's fault and fails the run, after the others were collected.
                if (!refused) {
                    ReportWarning("the server answered the FETCH of UID %u without the mail\n", uid);
                    ++notSent;
                }
                gap = true;
                continue;
            }
            if (!m_writer.SaveFetchedMail(mail, server, client, "IMAP4")) {
                ReportError("could not write mail %u\n", uid);
                return Fail(client, exitProtocol, true);
            }
            ++fetched;
            saved.insert(uid);
            if (!gap && uid + 1 > running) running = uid + 1;
            // The state first: a mail stored but not flagged is collected all the same.
            if (!m_bDelete && !SaveState(running, validity)) return Fail(client, exitProtocol, true);
            if (!client.AddFlag(uid, m_bDelete ? "\\Deleted" : "\\Seen")) {
                ReportError(m_bDelete ? "could not delete mail %u\n" : "could not flag mail %u as seen\n", uid);
                return Fail(client, exitProtocol, true);
            }
        }
        if (notSent > 0) result = exitProtocol;
        if (!m_bDelete) {
            if (!SaveState(running, validity)) return Fail(client, exitProtocol, true);
            KVL::CConfigFile again;
            unsigned stored = LoadState(again, validity, false);
            if (m_nDeleteAfterDays > 0) {
                std::vector<unsigned> old;
                if (!client.SearchBefore(std::time(nullptr) - static_cast<std::time_t>(m_nDeleteAfterDays) * 86400, old)) {
                    ReportError("could not retrive list of mails to be deleted\n");
                    return Fail(client, exitProtocol, false);
                }
                // Only mails that were collected: below NextUID and neither skipped for their
                // size nor failed in this run.
                unsigned collectedBelow = std::max(running, stored);
                std::vector<unsigned> remove;
                for (unsigned uid : old) {
                    bool skipped = std::find(tooLarge.begin(), tooLarge.end(), uid) != tooLarge.end() ||
                                   (uid >= first && saved.count(uid) == 0);
                    if (uid < collectedBelow && !skipped) remove.push_back(uid);
                }
                if (!DeleteAll(client, remove)) result = exitProtocol;
            }
            for (int i = 0; i < m_deletefile.GetCount(); ++i) {
                std::vector<unsigned> found;
                if (!client.SearchFrom(m_deletefile.GetAt(i).GetBuffer(), found)) {
                    ReportError("could not retrive list of mails to be deleted\n");
                    result = exitProtocol;
                    break;
                }
                if (!DeleteAll(client, found)) result = exitProtocol;
            }
        }
        if (!client.Simple("EXPUNGE")) {
            ReportError("could not expunge mailbox\n");
            return Fail(client, exitProtocol, false);
        }
    }
    if (!client.Simple("LOGOUT")) {
        ReportError("could not quit session\n");
        client.Close();
        return exitProtocol;
    }
    Finish(client, fetched, count);
    return result;
}

CIMAP4ClientApp g_app;

}  // namespace
