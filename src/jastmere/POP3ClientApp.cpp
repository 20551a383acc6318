// jastmere: collects the mail of one POP3 account into mail files or a command.
#include <cstdio>
#include <map>
#include <string>

#include "collect/CollectorApp.h"
#include "collect/CollectorState.h"
#include "collect/POP3Client.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringList.h"

namespace {

const char kBanner[] = "Tolvane POP3 client 5.00.6003.1\n-----------------------------\n\n";
const char kUsage[] =
    "Usage: JASTMERE <server> <username> <password> [-noapop] [-noretr] [-p <n>]\n"
    "       [-c <format>] [-max <bytes>] [-r <command>] [-k] [-re] [-s] [-tls]\n"
    "  <server>:\n      source POP3 server to connect to and get mails from\n"
    "  <username>:\n      username for account to get mails from\n"
    "  <password>:\n      password for account to get mails from\n"
    "  -k:\n      don't delete mails from account\n"
    "  -killfile <path>:\n      path to file with list of sender adresses of whom mails shall be silently deleted\n"
    "  -max <bytes>:\n      maximum size of mails to retrieve, ignore rest\n"
    "  -noapop:\n      don't try APOP to login\n"
    "  -noretr:\n      don't really retrieve mails, just check login data\n"
    "  -p <n>:\n      specify another than the standard TCP-port 110 for POP3\n"
    "  -r <command>:\n      for each mail, execute this command, and pipe mail to it\n"
    "  -re:\n      reconstruct envelope header, WARNING, risk of wrong deliverys\n"
    "  -s:\n      run silent, don't show product and version information\n"
    "  -tls:\n      use TLS/SSL-encyrption (changes default port to 995)\n";

class CPOP3ClientApp : public CCollectorApp {
public:
    CPOP3ClientApp() : CCollectorApp({kBanner, kUsage, "Jastmere", 110, 995}) {}

protected:
    bool ReadOptions() override {
        m_bUseApop = !HasOption("-noapop");
        return true;
    }
    std::unique_ptr<CMailClientSocket> NewClient() override { return std::make_unique<CPOP3Client>(); }
    int Exchange(CMailClientSocket& socket) override;

private:
    // QUIT after a refusal: one reply read, whatever it says. Only mails already stored
    // were marked for deletion, so the server may commit them.
    static void Quit(CPOP3Client& client) {
        try {
            client.SendText("QUIT\r\n");
            client.ReadReply();
        } catch (const CProtocolError&) {
            // Nothing more to learn from this server.
        }
    }
    // "<user>@<server>.uidl" as a name in the working folder.
    std::string StateName() const { return StateFileName(m_strUser, m_strServer, ".uidl"); }
    // The state file of -k: "<user>@<server>.uidl", else its backup, else the older names.
    void LoadState(KVL::CStorableStringList& state) const;

    bool m_bUseApop = true;
};

void CPOP3ClientApp::LoadState(KVL::CStorableStringList& state) const {
    std::string name = StateName();
    for (const std::string& candidate : {name, name + ".bak", std::string("uidl"), std::string("uidl.bak")})
        if (state.Load(candidate.c_str())) return;
}

int CPOP3ClientApp::Exchange(CMailClientSocket& socket) {
    CPOP3Client& client = static_cast<CPOP3Client&>(socket);
    const char* server = m_strServer.c_str();
    const char* user = m_strUser.c_str();
    bool greeted = false;
    try {
        greeted = client.ReadReply();
    } catch (const CProtocolError&) {
        // Garbage or silence instead of a greeting: no POP3 server there.
    }
    if (!greeted) {
        Quit(client);
        ReportError("no response from %s\n", server);
        client.Close();
        return exitConnection;
    }
    client.m_strTimeStamp = FindApopTimeStamp(client.m_strLastReply);
    client.GetCapabilities();

    bool loggedIn;
    if (client.HasSasl("CRAM-SHA1"))
        loggedIn = client.AuthCramSha1(user, m_strPassword.c_str());
    else if (client.HasSasl("CRAM-MD5"))
        loggedIn = client.AuthCramMd5(user, m_strPassword.c_str());
    else
        loggedIn = client.Login(user, m_strPassword.c_str(), m_bUseApop);
    if (!loggedIn) {
        Quit(client);
        ReportError("authentication for %s@%s failed\n", user, server);
        client.Close();
        return exitLogin;
    }
    std::printf("successfully logged in %s@%s\n", user, server);
    KVL::GetLogger().Notice("successfully logged in %s@%s", user, server);

    int fetched = 0, waiting = 0;
    if (m_bRetrieve) {
        if (!client.Command("STAT")) {
            Quit(client);
            ReportError("could not retrive number of waiting mails\n");
            client.Close();
            m_bTryNextAddress = true;
            return exitProtocol;
        }
        waiting = client.m_strLastReply.size() >= 4 ? std::atoi(client.m_strLastReply.c_str() + 4) : 0;
        client.m_nWaiting = waiting;
        std::map<int, long long> sizes;
        client.GetSizeList(sizes);
        std::map<std::string, std::string> uids;
        KVL::CStorableStringList state;
        if (!m_bDelete) {
            // Without unique IDs nothing tells a collected mail from a new one: every run
            // would collect everything again.
            if (!client.GetUidList(uids)) {
                Quit(client);
                ReportError("the server does not list unique IDs (UIDL): -k cannot work with it\n");
                client.Close();
                return exitProtocol;
            }
            LoadState(state);
            // The list holds the IDs as state entries: compare them in that form.
            for (auto& entry : uids) entry.second = StateEntry(entry.second);
            for (int i = state.GetCount() - 1; i >= 0; --i) {
                std::string id = state.GetAt(i).GetBuffer();
                bool listed = false;
                for (const auto& entry : uids)
                    if (entry.second == id) listed = true;
                if (!listed) state.RemoveAt(i);
            }
        }
        for (int i = 1; i <= waiting; ++i) {
            auto uid = uids.find(std::to_string(i));
            if (!m_bDelete && (uid == uids.end() || state.Contains(KVL::CString(uid->second.c_str())))) continue;
            auto size = sizes.find(i);
            if (m_nMaxSize > 0 && (size == sizes.end() || size->second > m_nMaxSize)) continue;
            if (size != sizes.end() && size->second > static_cast<long long>(CMailClientSocket::kMaxMailSize)) {
                // Its download would end the session; the others can still be collected.
                std::fprintf(stderr, "warning: mail %d is larger than %zu bytes, left on the server\n", i,
                             CMailClientSocket::kMaxMailSize);
                KVL::GetLogger().Warning("mail %d is larger than %zu bytes, left on the server", i,
                                         CMailClientSocket::kMaxMailSize);
                continue;
            }
            std::string mail;
            if (!client.Retrieve(i, mail)) continue;
            if (!m_writer.SaveFetchedMail(mail, server, client, "POP3")) {
                Quit(client);
                ReportError("could not write mail %d\n", i);
                client.Close();
                return exitProtocol;
            }
            ++fetched;
            if (m_bDelete) {
                if (!client.Command("DELE " + std::to_string(i))) {
                    Quit(client);
                    ReportError("could not delete mail %d\n", i);
                    client.Close();
                    return exitProtocol;
                }
            } else {
                state.AddTail(KVL::CString(uid->second.c_str()));
            }
        }
        if (!m_bDelete && !state.Save(StateName().c_str(), true)) {
            Quit(client);
            ReportError("could not save \"%s\"\n", StateName().c_str());
            client.Close();
            return exitProtocol;
        }
    }
    if (!client.Command("QUIT")) {
        ReportError("could not quit session\n");
        client.Close();
        return exitProtocol;
    }
    Finish(client, fetched, waiting);
    return exitOk;
}

CPOP3ClientApp g_app;

}  // namespace
