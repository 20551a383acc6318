// jastmere: collects the mail of one POP3 account into mail files or a command.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collect/CollectorApp.h"
#include "collect/CollectorState.h"
#include "collect/POP3Client.h"
#include "collect/POP3KeepState.h"
#include "collect/StateAppender.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringList.h"

namespace {

const char kBanner[] = "Tolvane POP3 client 5.00.6003.1\n-----------------------------\n\n";
const char kUsage[] =
    "Usage: JASTMERE <server> <username> <password> [-noapop] [-noretr] [-p <n>]\n"
    "       [-c <format>] [-max <bytes>] [-r <command>] [-k] [-re] [-s] [-tls]\n"
    "       [-to <address>]\n"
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
    "  -tls:\n      use TLS/SSL-encyrption (changes default port to 995)\n"
    "  -to <address>:\n      deliver every mail to this local account or alias, whatever the mail names\n";

class CPOP3ClientApp : public CCollectorApp {
public:
    CPOP3ClientApp()
        : CCollectorApp({kBanner, kUsage, "Jastmere", 110, 995, kPOP3StateSuffix, ".pop3-left"}, "jastmere",
                        {{"-noapop"}}, {}) {}

protected:
    bool ReadOptions() override {
        m_bUseApop = !HasOption("-noapop");
        return true;
    }
    bool LoadMarked(const char* name, bool& marked) override {
        CPOP3KeepState read;
        if (!ReadState(name, read)) return false;
        marked = read.IsMarked();
        return true;
    }
    void FinishPendingMails() override {
        LoadState();
        FinishNaming(m_keep.PendingFiles());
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
    // The entries of a state file into state, read as they come; false when it is not
    // there (raises as LoadFirstState).
    static bool ReadState(const char* name, CPOP3KeepState& state);
    // The state file of -k, else its backups and older names, else (with -k) "uidl" and
    // "uidl.bak", into m_keep, once a run (it is this run's own from then on); m_strLoaded is the
    // name it was read from (empty for none).
    void LoadState();
    // Where the state is read from, first the one that loads.
    std::vector<std::string> StateNames() const;
    // The state as read, less the IDs the server no longer lists, rewritten where it is not
    // the file as it would be written whole, and opened to add to; false (reported, the
    // session ended) when it cannot be.
    bool BeginState(CPOP3Client& client);
    // DELE of mail i; false (reported, the session ended) when the server refuses it.
    static bool Delete(CPOP3Client& client, int i);
    // After QUIT in delete mode: the state without the IDs of deleted (every ID with all),
    // removed once it holds none.
    void DropDeleted(const std::unordered_set<std::string>& deleted, bool all);
    // Rewrites the state file whole; false when it cannot.
    bool WriteState();
    // The same, reported and the session ended when it cannot.
    bool SaveState(CPOP3Client& client);
    // Adds the line of a stored mail; false (reported) when it cannot.
    bool AddStateLine(const std::string& id, const std::string& fileName);
    // The mail numbers to collect: those LIST names, or all of the STAT count without a LIST
    // answer. Mails STAT counts but LIST leaves out are warned of and counted in left.
    static std::vector<int> MailNumbers(int waiting, bool listed, const std::map<int, long long>& sizes,
                                        CLeftMails& left);
    // Whether the mail as received (CR LF line ends) is the size LIST gave it. A server adds
    // the line end to a mail whose last line has none, and may not count it; one that keeps
    // its mails with LF line ends may count them so.
    static bool SizeMatches(const std::string& mail, long long listed);

    // What became of one mail: stored here (to be forgotten on the server), left on it
    // (in left), or the run ended (reported, the session closed).
    enum class Outcome { Collected, Left, Ended };
    Outcome TakeMail(CPOP3Client& client, int i, const std::map<int, long long>& sizes, const std::set<int>& sizedTwice,
                     CLeftMails& left, const CFetchedMailWriter::NameHook& beforeNamed);
    // UIDL into m_ids, each ID as a state entry, an ID given to two mails warned of; false
    // when the server does not answer it.
    bool AskIds(CPOP3Client& client);
    // Mail i as the record of mails left knows it: its unique ID and its LIST size, as a
    // server may give the ID of a mail that is gone to a new one; empty for no clear ID or
    // no size.
    std::string LeftKey(int i, const std::map<int, long long>& sizes) const;

    bool m_bUseApop = true;
    CPOP3KeepState m_keep;
    bool m_bStateLoaded = false;
    std::string m_strLoaded;
    CStateAppender m_appender;
    // The server's unique IDs in this session.
    struct {
        std::map<std::string, std::string> uids;   // mail number as sent -> ID
        std::set<std::string> twice;               // numbers given two IDs
        // ID -> the first number given it, each the text in uids (whose entries stay put)
        std::unordered_map<std::string_view, std::string_view> owner;
        std::set<std::string> shared;  // IDs given more than one mail
    } m_ids;
};

bool CPOP3ClientApp::AskIds(CPOP3Client& client) {
    m_ids = {};
    if (!client.GetUidList(m_ids.uids, &m_ids.twice)) return false;
    for (auto& entry : m_ids.uids) {
        // Compared in the form the state and the record hold them.
        entry.second = StateEntry(entry.second);
        if (entry.second.empty()) continue;
        auto taken = m_ids.owner.emplace(entry.second, entry.first);
        if (!taken.second && m_ids.shared.insert(entry.second).second)
            ReportWarning("the server gives mails %s and %s the same unique ID \"%s\"\n",
                          std::string(taken.first->second).c_str(), entry.first.c_str(), entry.second.c_str());
    }
    return true;
}

std::string CPOP3ClientApp::LeftKey(int i, const std::map<int, long long>& sizes) const {
    std::string key = std::to_string(i);
    auto uid = m_ids.uids.find(key);
    auto size = sizes.find(i);
    if (uid == m_ids.uids.end() || uid->second.empty() || m_ids.twice.count(key) != 0 ||
        m_ids.shared.count(uid->second) != 0 || size == sizes.end())
        return std::string();
    return uid->second + " " + std::to_string(size->second);
}

std::vector<std::string> CPOP3ClientApp::StateNames() const {
    std::vector<std::string> names = m_run->StateCandidates();
    // The plain name of earlier versions' -k names no account: in delete mode a state
    // counts mails to delete unstored, which only the account's own may.
    if (!m_run->NamesPort() && !m_bDelete) {
        names.push_back("uidl");
        names.push_back("uidl.bak");
    }
    return names;
}

void CPOP3ClientApp::LoadState() {
    if (m_bStateLoaded) return;
    std::vector<std::string> candidates = StateNames();
    m_strLoaded.clear();
    CCollectorRun::LoadFirstState(candidates, [&](const char* name) {
        if (!ReadState(name, m_keep)) return false;
        m_strLoaded = name;
        return true;
    });
    if (m_strLoaded.empty()) {
        m_keep.Clear();
        m_keep.EndTake();
    }
    m_bStateLoaded = true;
}

bool CPOP3ClientApp::ReadState(const char* name, CPOP3KeepState& state) {
    state.Clear();
    std::string line;
    if (!KVL::CStorableStringList::ForEachEntry(name, KVL::CFile::modeOneName, [&](const KVL::CString& entry) {
            line.assign(entry.GetBuffer(), entry.GetLength());
            state.TakeLine(line);
        }))
        return false;
    state.EndTake();
    return true;
}

bool CPOP3ClientApp::BeginState(CPOP3Client& client) {
    // Loaded at the start of the run, before the mails it had stored got their names.
    LoadState();
    m_keep.KeepListed([this](const std::string& id) { return m_ids.owner.count(id) != 0; });
    // Read from a backup or an earlier name, or not there: written whole under its name first.
    if ((m_strLoaded != m_run->StateName() || m_keep.NeedsRewrite()) && !SaveState(client)) return false;
    m_strLoaded = m_run->StateName();
    if (m_appender.Open(m_run->StateName())) return true;
    Quit(client);
    ReportError("could not save \"%s\"\n", m_run->StateName().c_str());
    client.Close();
    return false;
}

bool CPOP3ClientApp::AddStateLine(const std::string& id, const std::string& fileName) {
    m_keep.Add(id);
    // A line that names a mail file is not as the file is written whole: rewritten at the end.
    if (!fileName.empty()) m_keep.Untidy();
    if (m_appender.Append(CPOP3KeepState::Line(id, fileName))) return true;
    ReportError("could not save \"%s\"\n", m_run->StateName().c_str());
    return false;
}

bool CPOP3ClientApp::SizeMatches(const std::string& mail, long long listed) {
    long long size = static_cast<long long>(mail.size());
    long long lines = 0;
    for (std::size_t at = mail.find("\r\n"); at != std::string::npos; at = mail.find("\r\n", at + 2)) ++lines;
    long long withLf = size - lines;
    return listed == size || listed == size - 2 || listed == withLf || listed == withLf - 1;
}

std::vector<int> CPOP3ClientApp::MailNumbers(int waiting, bool listed, const std::map<int, long long>& sizes,
                                             CLeftMails& left) {
    std::vector<int> numbers;
    if (!listed) {
        for (int i = 1; i <= waiting; ++i) numbers.push_back(i);
        return numbers;
    }
    int counted = 0;
    for (const auto& entry : sizes) {
        if (entry.first < 1) continue;
        numbers.push_back(entry.first);
        if (entry.first <= waiting) ++counted;
    }
    // A server that counts mails it cannot list would be asked for each of them in vain;
    // one that lists more than it counts is asked for those as well.
    if (counted < waiting || static_cast<int>(numbers.size()) != waiting)
        ReportWarning("the server counts %d mails (STAT) but lists %zu (LIST); only those listed are collected\n",
                      waiting, numbers.size());
    if (waiting > counted) left.AddUnnamed(static_cast<unsigned long long>(waiting - counted));
    return numbers;
}

bool CPOP3ClientApp::Delete(CPOP3Client& client, int i) {
    if (client.Command("DELE " + std::to_string(i))) return true;
    // The mails marked before are stored: the server may commit them.
    Quit(client);
    ReportError("could not delete mail %d\n", i);
    client.Close();
    return false;
}

void CPOP3ClientApp::DropDeleted(const std::unordered_set<std::string>& deleted, bool all) {
    // No state file: nothing stored and left undeleted.
    if (m_strLoaded.empty()) return;
    m_keep.KeepListed([&](const std::string& id) { return !all && deleted.count(id) == 0; });
    if (m_keep.Empty()) {
        m_run->RemoveState(StateNames());
        m_strLoaded.clear();
        return;
    }
    // Not fatal: the next run drops the IDs of mails gone from the server.
    if (m_keep.NeedsRewrite() && !WriteState()) ReportWarning("could not save \"%s\"\n", m_run->StateName().c_str());
}

bool CPOP3ClientApp::WriteState() {
    m_appender.Close();
    KVL::CStorableStringList state;
    state.AddTail(KVL::CString(m_run->PortMark().c_str()));
    m_keep.ForEachId([&](const std::string& id) { state.AddTail(KVL::CString(id.c_str())); });
    if (!state.Save(m_run->StateName().c_str(), true)) return false;
    m_keep.Tidied();
    return true;
}

bool CPOP3ClientApp::SaveState(CPOP3Client& client) {
    if (WriteState()) return true;
    Quit(client);
    ReportError("could not save \"%s\"\n", m_run->StateName().c_str());
    client.Close();
    return false;
}

CPOP3ClientApp::Outcome CPOP3ClientApp::TakeMail(CPOP3Client& client, int i, const std::map<int, long long>& sizes,
                                                  const std::set<int>& sizedTwice, CLeftMails& left,
                                                  const CFetchedMailWriter::NameHook& beforeNamed) {
    auto size = sizes.find(i);
    if (sizedTwice.count(i) != 0) {
        ReportWarning("mail %d has two sizes in the server's LIST answer, left on the server\n", i);
        left.Add(static_cast<unsigned long long>(i), ELeft::Server);
        return Outcome::Left;
    }
    if (m_nMaxSize > 0 && size == sizes.end()) {
        left.Add(static_cast<unsigned long long>(i), ELeft::Server);
        return Outcome::Left;
    }
    // Larger than -max: passed over on purpose.
    if (m_nMaxSize > 0 && size->second > m_nMaxSize) {
        left.Add(static_cast<unsigned long long>(i), ELeft::Choice, OverMax(size->second, "LIST"));
        return Outcome::Left;
    }
    // Its download would end the session; the others can still be collected.
    if (size != sizes.end() && size->second > static_cast<long long>(CMailClientSocket::kMaxMailSize)) {
        left.Add(static_cast<unsigned long long>(i), ELeft::Limit, TooLarge());
        return Outcome::Left;
    }
    // Left for a limit by an earlier run, it would be left again.
    if (std::string code = left.SaidBefore(LeftKey(i, sizes), LimitCodes()); !code.empty()) {
        left.Add(static_cast<unsigned long long>(i), ELeft::Limit, CLeftReason{std::string(), code});
        return Outcome::Left;
    }
    std::string mail;
    CPOP3Client::ERetrieved got = client.Retrieve(i, mail, size == sizes.end() ? -1 : size->second);
    if (got == CPOP3Client::ERetrieved::Refused) {
        ReportWarning("the server refused RETR %d: \"%s\"\n", i, PrintableReply(client.m_strLastReply).c_str());
        left.Add(static_cast<unsigned long long>(i), ELeft::Server);
        return Outcome::Left;
    }
    if (got == CPOP3Client::ERetrieved::TooLarge) {
        left.Add(static_cast<unsigned long long>(i), ELeft::Limit, TooLarge());
        return Outcome::Left;
    }
    if (size != sizes.end() && !SizeMatches(mail, size->second)) {
        // Cut short or not the mail listed: left for a later run.
        ReportWarning("mail %d has %zu bytes, not the %lld of its LIST size; left on the server\n", i,
                      mail.size(), size->second);
        left.Add(static_cast<unsigned long long>(i), ELeft::Server);
        return Outcome::Left;
    }
    CFetchedMailWriter::ESaved saved =
        m_writer.SaveFetchedMail(std::move(mail), m_strServer.c_str(), client, "POP3", beforeNamed);
    if (saved == CFetchedMailWriter::ESaved::HeaderTooLarge) {
        left.Add(static_cast<unsigned long long>(i), ELeft::Limit,
                 HeaderTooLarge(m_writer.GetHeaderRefusal()));
        return Outcome::Left;
    }
    if (saved == CFetchedMailWriter::ESaved::NoLocalRecipient) {
        left.Add(static_cast<unsigned long long>(i), ELeft::Limit, NoLocalRecipient());
        return Outcome::Left;
    }
    if (saved != CFetchedMailWriter::ESaved::Saved) {
        Quit(client);
        ReportError("could not write mail %d\n", i);
        client.Close();
        return Outcome::Ended;
    }
    return Outcome::Collected;
}

int CPOP3ClientApp::Exchange(CMailClientSocket& socket) {
    CPOP3Client& client = static_cast<CPOP3Client&>(socket);
    const char* server = m_strServer.c_str();
    const char* user = m_strUser.c_str();
    bool greeted = false, outOfStep = false;
    try {
        greeted = client.ReadReply();
    } catch (const CProtocolError&) {
        // Garbage or silence instead of a greeting: no POP3 server there, and no farewell
        // that would wait for it once more.
        outOfStep = true;
    }
    if (!greeted) {
        if (!outOfStep) Quit(client);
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

    int fetched = 0, waiting = 0, result = exitOk;
    // In delete mode, what the state drops once QUIT commits: the IDs of the mails this run
    // deleted, or all of them when the server holds no mail.
    std::unordered_set<std::string> deleted;
    bool emptied = false;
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
        std::set<int> sizedTwice;
        bool listed = client.GetSizeList(sizes, &sizedTwice);
        // Mails the server listed but that were not collected: the run does not end with 0
        // then, unless they were passed over on purpose.
        CLeftMails left;
        m_run->LoadLeftRecord(left);
        std::vector<int> numbers = MailNumbers(waiting, listed, sizes, left);
        emptied = waiting == 0 && listed && numbers.empty();
        if (!listed && m_nMaxSize > 0)
            ReportWarning("the server did not answer LIST: without sizes -max leaves every mail on the server\n");
        m_ids = {};
        const std::map<std::string, std::string>& uids = m_ids.uids;
        // Whether the state knows mails by their unique IDs this run: always with -k; in
        // delete mode where the server answers UIDL, so a mail stored but not deleted (DELE
        // refused, the session cut before QUIT) is deleted by the next run, not stored again.
        bool recording = true;
        if (!m_bDelete) {
            // Without unique IDs nothing tells a collected mail from a new one: every run
            // would collect everything again.
            if (!AskIds(client)) {
                Quit(client);
                ReportError("the server does not list unique IDs (UIDL): -k cannot work with it\n");
                client.Close();
                return exitProtocol;
            }
            if (!BeginState(client)) return exitProtocol;
        } else {
            // Without them every mail is stored and deleted as it comes: one not deleted is
            // stored again by the next run, as nothing tells it apart. The IDs also tell
            // the mails an earlier run left for a limit, not fetched again.
            recording = !numbers.empty() && AskIds(client);
            if (recording) m_keep.KeepListed([this](const std::string& id) { return m_ids.owner.count(id) != 0; });
        }
        // IDs this run stored: a second mail with one of them is collected too.
        std::unordered_set<std::string> storedNow;
        for (int i : numbers) {
            std::string key = std::to_string(i);
            auto uid = uids.find(key);
            // One clear ID the state can keep the mail by.
            bool known = recording && uid != uids.end() && !uid->second.empty() && m_ids.twice.count(key) == 0;
            if (!m_bDelete && !known) {
                // Without one clear ID the mail would be collected again on every run.
                ReportWarning("mail %d has %s in the server's UIDL answer, left on the server\n", i,
                              uid == uids.end() ? "no unique ID" : uid->second.empty() ? "an empty unique ID"
                                                                                       : "two unique IDs");
                left.Add(static_cast<unsigned long long>(i), ELeft::Server);
                continue;
            }
            // In delete mode an ID two mails share tells neither apart: better stored twice than lost.
            if (m_bDelete && known && m_ids.shared.count(uid->second) != 0) known = false;
            if (known && m_keep.Contains(uid->second) && storedNow.count(uid->second) == 0) {
                if (m_bDelete) {
                    // Stored by an earlier run that could not delete it.
                    if (!Delete(client, i)) return exitProtocol;
                    deleted.insert(uid->second);
                } else if (m_ids.shared.count(uid->second) != 0) {
                    // Collected before, unless the server gave its ID to another mail too.
                    left.Add(static_cast<unsigned long long>(i), ELeft::Server);
                }
                continue;
            }
            if (known && m_bDelete && !m_appender.IsOpen() && !BeginState(client)) return exitProtocol;
            // The mail's line goes on disk before its file gets its name (see
            // CPOP3KeepState): killed before the line, the run leaves only a temporary
            // file, removed next time, and the mail is collected again; killed after it,
            // the next run names the file (and in delete mode deletes the mail). Either
            // way it is stored once.
            bool lined = false;
            CFetchedMailWriter::NameHook beforeNamed;
            if (known)
                beforeNamed = [&](const std::string& name) {
                    storedNow.insert(uid->second);
                    return lined = AddStateLine(uid->second, name);
                };
            Outcome outcome = TakeMail(client, i, sizes, sizedTwice, left, beforeNamed);
            if (outcome == Outcome::Ended) {
                // Lined but not named: the ID goes again, so the mail is collected later.
                if (lined) {
                    m_keep.Forget(uid->second);
                    if (!WriteState()) ReportError("could not save \"%s\"\n", m_run->StateName().c_str());
                }
                return exitProtocol;
            }
            if (outcome == Outcome::Left) continue;
            ++fetched;
            // A mail piped or dropped has no file to name: its line comes after it.
            if (known) {
                storedNow.insert(uid->second);
                if (!lined && !AddStateLine(uid->second, std::string())) {
                    Quit(client);
                    client.Close();
                    return exitProtocol;
                }
            }
            if (m_bDelete) {
                if (!Delete(client, i)) return exitProtocol;
                if (known) deleted.insert(uid->second);
            }
        }
        // Once a run, the file is written whole as it stands.
        if (!m_bDelete && m_keep.NeedsRewrite() && !SaveState(client)) return exitProtocol;
        m_appender.Close();
        // Mails left over a limit are told once, by their unique IDs; in delete mode those
        // are asked for now, mail numbers staying as they were within the session.
        if (m_bDelete && left.HasMailsToTellOnce() && m_ids.uids.empty()) AskIds(client);
        result = LeftExitCode(m_run->FinishLeft(
            left, "mail", "mail", [&](unsigned long long i) { return LeftKey(static_cast<int>(i), sizes); }));
    }
    if (!client.Command("QUIT")) {
        ReportError("could not quit session\n");
        client.Close();
        return exitProtocol;
    }
    if (m_bDelete && m_bRetrieve) DropDeleted(deleted, emptied);
    Finish(client, fetched, waiting);
    return result;
}

CPOP3ClientApp g_app;

}  // namespace
