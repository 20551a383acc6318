// lintrove: collects the mail of one IMAP4 mailbox into mail files or a command.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string>

#include "collect/CollectorApp.h"
#include "collect/CollectorState.h"
#include "collect/IMAP4Client.h"
#include "collect/IMAP4KeepState.h"
#include "common/AccountMailbox.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringList.h"

namespace {

const char kBanner[] = "Tolvane IMAP4 client 5.00.6003.1\n-----------------------------\n\n";
const char kUsage[] =
    "Usage: LINTROVE <server> <username> <password> [-noretr] [-p <n>] [-c <format>]\n"
    "       [-mailbox <mailboxname>] [-max <bytes>] [-r <command>] [-k] [-s] [-re]\n"
    "       [-tls] [-to <address>]\n"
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
    "  -tls:\n      use TLS/SSL-encyrption (changes default port to 993)\n"
    "  -to <address>:\n      deliver every mail to this local account or alias, whatever the mail names\n";

class CIMAP4ClientApp : public CCollectorApp {
public:
    // --delete-after and -deletefile clean up behind a run that keeps the mails.
    CIMAP4ClientApp()
        : CCollectorApp({kBanner, kUsage, "Lintrove", 143, 993, kIMAP4StateSuffix, ".imap4-left"}, "lintrove",
                        {{"-mailbox", KVL::EOptionValue::required},
                         {"--delete-after", KVL::EOptionValue::required},
                         {"-deletefile", KVL::EOptionValue::required}},
                        {{KVL::COptionRule::onlyWith, "--delete-after", {"-k"}},
                         {KVL::COptionRule::onlyWith, "-deletefile", {"-k"}}}) {}

protected:
    bool ReadOptions() override;
    // Two mailboxes of one account are collected apart.
    std::string RunScope() const override { return MailboxEntry(); }
    // INBOX keeps the account's state file; each other mailbox has its own, named as given.
    std::string StateScope() const override { return MailboxEntry() == "INBOX" ? std::string() : m_strMailbox; }
    void FinishPendingMails() override;
    bool LoadMarked(const char* name, bool& marked) override {
        KVL::CConfigFile config;
        config.SetLoadFlags(KVL::CFile::modeOneName);
        if (!config.Load(name)) return false;
        marked = !config.GetString("Port", "").IsEmpty();
        return true;
    }
    std::unique_ptr<CMailClientSocket> NewClient() override { return std::make_unique<CIMAP4Client>(); }
    int Exchange(CMailClientSocket& socket) override;

private:
    int Fail(CIMAP4Client& client, int result, bool logout);
    struct StoredState {
        unsigned next = 1;
        std::string collected;
        std::string lastMail;  // "<uid> <size> <date>" of the last mail stored; may be empty
        unsigned highest = 0;  // the highest UID the state names as collected
    };
    // The UID the server gives its next mail, against which the state is checked.
    struct ServerNextUid {
        unsigned value = 0;  // 0: nothing to check against
        bool told = true;    // false: value is only the least it can be
    };
    // UIDNEXT from SELECT (selected, -1 when not sent), else from STATUS; where neither
    // tells, one past the UID of the mailbox's last mail (1 for none, or when the server
    // does not tell that UID either) as the least UIDNEXT can be.
    ServerNextUid AskNextUid(CIMAP4Client& client, int selected, int count) const;
    // The state file (else its backups and older names, else with -k "uid") into config; NextUID
    // and Collected as it holds them, or UID 1 and nothing when the state was stored for
    // another mailbox or UIDVALIDITY, or names a UID at or above the server's next UID
    // (or the least it can be), said when report.
    StoredState LoadState(KVL::CConfigFile& config, unsigned uidValidity, ServerNextUid uidNext, bool report) const;
    // The mailbox as the state names it.
    std::string MailboxEntry() const;
    // A mail as the record of mails left knows it: mailbox, UIDVALIDITY, UID and size (a
    // mailbox restored under its old UIDVALIDITY holds other mails under the UIDs); none
    // where the server does not tell UIDVALIDITY or the size, as a UID alone may name
    // another mail later.
    std::string LeftKey(unsigned uid, unsigned validity, const CIMAP4Listing& listing) const;
    // False (said) when the last mail the state stored is no longer the one under its UID:
    // another mail took it, as in a mailbox restored with more mails than before under its
    // old UIDVALIDITY, where UIDNEXT tells nothing. Where the server told its next UID, a
    // mail that is gone tells nothing either; where it did not (told false), that mail is
    // all that shows the UIDs did not go back, so false too when it is not there or is not
    // the newest the state names.
    bool SameLastMail(CIMAP4Client& client, const StoredState& state, bool told) const;
    // "<uid> <size> <date>" of the mail of uid, as the server tells it now; empty for none.
    static std::string LastMailOf(CIMAP4Client& client, unsigned uid);
    // Stores NextUID and Collected with the UIDVALIDITY and the mailbox; false (reported)
    // when it cannot. The run saves after every mail it stored, so a run cut short
    // collects only the rest next time; a mail with a file is saved before the file gets
    // its name, the name kept as "Pending" (see FinishPendingMails).
    bool SaveState(const CIMAP4KeepState& keep, unsigned uidValidity, const std::string& pending = std::string()) const;
    // Loads the first of names that is there and this mailbox's: a file earlier versions
    // kept for the account that names another mailbox is that mailbox's, and goes to it
    // where it has no file of its own yet (said), so no run here takes or overwrites it.
    bool LoadOwnState(KVL::CConfigFile& config, const std::vector<std::string>& names) const;
    // Whether the plain name "uid" of earlier versions is read: only with -k.
    bool ReadsPlainStateName() const;
    // Where the mailbox's own state is read from, first the one that loads.
    std::vector<std::string> OwnStateNames() const;
    // Where the account's one state of earlier versions is read from, for a mailbox with
    // a state of its own (none for INBOX, whose own state it is).
    std::vector<std::string> EarlierAccountStateNames() const;
    // What a run in delete mode that left no mail it stored removes: the mailbox's own
    // state, and the account's state of earlier versions where the file of it read first
    // names the mailbox, which would be read again.
    std::vector<std::string> StateNamesToRemove() const;
    // Flags a listed mail \Deleted where it is not yet, adding it to flagged; false
    // (reported) when the server refuses.
    static bool Forget(CIMAP4Client& client, const CIMAP4ListedMail& listed, std::vector<unsigned>& flagged);
    // Flags each UID \Deleted, adding it to flagged; false (reported) at the first refusal.
    bool DeleteAll(CIMAP4Client& client, const std::vector<unsigned>& uids, std::vector<unsigned>& flagged);
    // Downloads, stores and flags the listed mails; exitOk, or the result of a run that
    // must end at once (the session is closed then). Mails not collected go to left.
    int Collect(CIMAP4Client& client, const CIMAP4Listing& listing, CIMAP4KeepState& keep, unsigned validity,
                std::vector<unsigned>& flagged, CLeftMails& left, int& fetched);
    // With -k: --delete-after and -deletefile; false when a step failed (reported).
    bool CleanUp(CIMAP4Client& client, const CIMAP4KeepState& keep, std::vector<unsigned>& flagged, bool& searched);

    std::string m_strMailbox = "INBOX";
    std::string m_strLastMail;  // what SaveState stores as "LastMail"
    int m_nDeleteAfterDays = 0;
    KVL::CStorableStringList m_deletefile;
};

bool CIMAP4ClientApp::ReadOptions() {
    if (const char* mailbox = GetOption("-mailbox")) m_strMailbox = mailbox;
    // Beyond a century the cut-off would lie before any mail could exist.
    if (!GetNumberOption("--delete-after", 0, 36500, 0, m_nDeleteAfterDays)) return false;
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

CIMAP4ClientApp::ServerNextUid CIMAP4ClientApp::AskNextUid(CIMAP4Client& client, int selected, int count) const {
    if (selected > 0) return ServerNextUid{static_cast<unsigned>(selected), true};
    // RFC 3501 lets SELECT leave UIDNEXT out; STATUS must tell it.
    if (unsigned next = client.StatusUidNext(m_strMailbox.c_str()); next != 0) return ServerNextUid{next, true};
    unsigned last = count > 0 ? client.UidOfMessage(static_cast<unsigned>(count)) : 0;
    // The last UID there is: no state can name one above it.
    if (last == 0xffffffffu) return ServerNextUid{};
    return ServerNextUid{last == 0 ? 1u : last + 1, false};
}

CIMAP4ClientApp::StoredState CIMAP4ClientApp::LoadState(KVL::CConfigFile& config, unsigned uidValidity,
                                                        ServerNextUid uidNext, bool report) const {
    std::vector<std::string> earlier = EarlierAccountStateNames();
    bool loaded = LoadOwnState(config, OwnStateNames());
    if (!loaded && !earlier.empty()) {
        // Earlier versions kept one state for all mailboxes of the account: it is this
        // mailbox's only where it names it.
        KVL::CConfigFile account;
        account.SetLoadFlags(KVL::CFile::modeOneName);
        if (CCollectorRun::LoadFirstState(earlier, [&](const char* name) { return account.Load(name); }) &&
            account.GetString("Mailbox", "").GetBuffer() == MailboxEntry())
            config.Exchange(account);
    }
    // why ends in its punctuation.
    auto again = [&](const std::string& why) {
        if (report) {
            std::printf("%s collecting from UID 1 again\n", why.c_str());
            KVL::GetLogger().Warning("%s collecting from UID 1 again", why.c_str());
        }
        return StoredState{};
    };
    // UIDs count afresh when the mailbox was rebuilt: a mail collected twice is better
    // than one never collected. A state file of older versions holds no UIDVALIDITY.
    std::string stored = config.GetString("UIDValidity", "").GetBuffer();
    if (uidValidity != 0 && !stored.empty() && stored != std::to_string(uidValidity))
        return again("UIDVALIDITY of \"" + m_strMailbox + "\" changed from " + stored + " to " +
                     std::to_string(uidValidity) + ",");
    // Each mailbox has a state of its own; the account's file of earlier versions may
    // hold another mailbox's, whose UIDs are not this one's, whatever its UIDVALIDITY.
    std::string mailbox = config.GetString("Mailbox", "").GetBuffer();
    if (!mailbox.empty() && mailbox != MailboxEntry())
        return again("the state is of another mailbox than \"" + m_strMailbox + "\":");
    StoredState state;
    std::string next = config.GetString("NextUID", "1").GetBuffer();
    unsigned long long value = std::strtoull(next.c_str(), nullptr, 10);
    state.next = next.find('-') != std::string::npos ? 0u : static_cast<unsigned>(std::min(value, 0xffffffffull));
    state.collected = config.GetString("Collected", "").GetBuffer();
    state.lastMail = config.GetString("LastMail", "").GetBuffer();
    // A UID the server never gave (at or above its UIDNEXT) means its UIDs went back, as
    // in a mailbox restored without a new UIDVALIDITY: new mails would come below NextUID,
    // be taken for collected and never come (and --delete-after would delete them). A
    // server that does not tell UIDNEXT leaves only the UID of its last mail to go by.
    CUidRanges collected;
    ParseUidSet(state.collected, collected);
    unsigned highest = std::max(state.next, 1u) - 1;
    if (!collected.empty()) highest = std::max(highest, collected.back().second);
    state.highest = highest;
    if (uidNext.value != 0 && highest >= uidNext.value) {
        if (uidNext.told)
            return again("the state of \"" + m_strMailbox + "\" names UID " + std::to_string(highest) +
                         ", but the server's next UID is " + std::to_string(uidNext.value) + ":");
        return again("the server does not tell the next UID of \"" + m_strMailbox + "\", nor any UID above UID " +
                     std::to_string(highest) + " of the state:");
    }
    return state;
}

// The plain name of earlier versions' -k names no account: in delete mode a state counts
// mails to delete unstored, which only the account's own may.
bool CIMAP4ClientApp::ReadsPlainStateName() const { return !m_run->NamesPort() && !m_bDelete; }

std::vector<std::string> CIMAP4ClientApp::OwnStateNames() const {
    std::vector<std::string> names = m_run->StateCandidates();
    if (ReadsPlainStateName() && m_run->AccountStateCandidates().empty()) names.push_back("uid");
    return names;
}

std::vector<std::string> CIMAP4ClientApp::EarlierAccountStateNames() const {
    std::vector<std::string> names = m_run->AccountStateCandidates();
    if (ReadsPlainStateName() && !names.empty()) names.push_back("uid");
    return names;
}

std::vector<std::string> CIMAP4ClientApp::StateNamesToRemove() const {
    std::vector<std::string> names = OwnStateNames();
    std::vector<std::string> earlier = EarlierAccountStateNames();
    // Read as LoadState reads it, the first file there: the ones after it were hidden
    // behind it and go with it, or they would be read once it is gone.
    for (const std::string& name : earlier) {
        KVL::CConfigFile account;
        account.SetLoadFlags(KVL::CFile::modeOneName);
        errno = 0;
        if (account.Load(name.c_str())) {
            if (account.GetString("Mailbox", "").GetBuffer() == MailboxEntry())
                names.insert(names.end(), earlier.begin(), earlier.end());
            break;
        }
        if (errno != ENOENT && errno != 0) break;
    }
    return names;
}

bool CIMAP4ClientApp::LoadOwnState(KVL::CConfigFile& config, const std::vector<std::string>& names) const {
    config.SetLoadFlags(KVL::CFile::modeOneName);
    for (const std::string& name : names) {
        if (!CCollectorRun::LoadFirstState({name}, [&](const char* path) { return config.Load(path); })) continue;
        std::string mailbox = config.GetString("Mailbox", "").GetBuffer();
        // Only INBOX's file is the account's file of earlier versions.
        if (!StateScope().empty() || mailbox.empty() || mailbox == MailboxEntry()) return true;
        std::string owner = m_run->StateNameOf(StateEntryText(mailbox));
        if (name == m_run->StateName() && KVL::CFile::RenameNoReplace(name.c_str(), owner.c_str())) {
            std::printf("moved \"%s\" to \"%s\": it is the state of mailbox \"%s\"\n", name.c_str(), owner.c_str(),
                        mailbox.c_str());
            KVL::GetLogger().Notice("moved \"%s\" to \"%s\": it is the state of mailbox \"%s\"", name.c_str(),
                                    owner.c_str(), mailbox.c_str());
        }
        KVL::CConfigFile none;
        config.Exchange(none);
    }
    return false;
}

void CIMAP4ClientApp::FinishPendingMails() {
    KVL::CConfigFile config;
    config.SetLoadFlags(KVL::CFile::modeOneName);
    // Only this mailbox's own file: a run of earlier versions named no file before it was counted.
    if (CCollectorRun::LoadFirstState({m_run->StateName()}, [&](const char* name) { return config.Load(name); }))
        FinishNaming({config.GetString("Pending", "").GetBuffer()});
}

bool CIMAP4ClientApp::SameLastMail(CIMAP4Client& client, const StoredState& state, bool told) const {
    unsigned long long uid = std::strtoull(state.lastMail.c_str(), nullptr, 10);
    std::size_t blank = state.lastMail.find(' ');
    CIMAP4MailStamp stored, now;
    bool found = uid != 0 && uid <= 0xffffffffull && blank != std::string::npos &&
                 stored.Read(state.lastMail.substr(blank + 1)) && client.FetchStamp(static_cast<unsigned>(uid), now);
    std::string why;
    if (found && !(now == stored))
        why = "the mail of UID " + std::to_string(uid) + " in \"" + m_strMailbox + "\" is not the one collected,";
    else if (!told && state.highest != 0 && !(found && uid >= state.highest))
        why = "the server does not tell the next UID of \"" + m_strMailbox +
              "\", and the newest mail of the state is not there to show that its UIDs did not go back:";
    if (why.empty()) return true;
    std::printf("%s collecting from UID 1 again\n", why.c_str());
    KVL::GetLogger().Warning("%s collecting from UID 1 again", why.c_str());
    return false;
}

std::string CIMAP4ClientApp::LastMailOf(CIMAP4Client& client, unsigned uid) {
    CIMAP4MailStamp stamp;
    if (uid == 0 || !client.FetchStamp(uid, stamp) || stamp.Text().empty()) return std::string();
    return std::to_string(uid) + " " + stamp.Text();
}

std::string CIMAP4ClientApp::LeftKey(unsigned uid, unsigned validity, const CIMAP4Listing& listing) const {
    auto listed = std::lower_bound(listing.mails.begin(), listing.mails.end(), uid,
                                   [](const CIMAP4ListedMail& mail, unsigned value) { return mail.uid < value; });
    if (validity == 0 || listed == listing.mails.end() || listed->uid != uid || listed->size < 0) return std::string();
    return MailboxEntry() + " " + std::to_string(validity) + "/" + std::to_string(uid) + " " +
           std::to_string(listed->size);
}

std::string CIMAP4ClientApp::MailboxEntry() const {
    // INBOX is one mailbox in any case; other names are kept as given, in a form the
    // state file reads back unchanged.
    return StateEntry(strcasecmp(m_strMailbox.c_str(), "INBOX") == 0 ? "INBOX" : m_strMailbox);
}

bool CIMAP4ClientApp::SaveState(const CIMAP4KeepState& keep, unsigned uidValidity, const std::string& pending) const {
    // Loaded again to keep what else the file holds.
    KVL::CConfigFile again;
    LoadState(again, uidValidity, ServerNextUid{}, false);
    SetNextUID(again, std::to_string(keep.NextUid()).c_str());
    again.SetString("Collected", keep.CollectedText().c_str());
    if (uidValidity != 0) again.SetString("UIDValidity", std::to_string(uidValidity).c_str());
    again.SetString("Mailbox", MailboxEntry().c_str());
    // The port it is for (CCollectorRun::PortMark).
    again.SetString("Port", std::to_string(m_nPort).c_str());
    again.SetString("LastMail", m_strLastMail.c_str());
    if (!pending.empty()) again.SetString("Pending", pending.c_str());
    else again.RemoveKey(KVL::CString("Pending"));
    if (again.Save(m_run->StateName().c_str(), true)) return true;
    ReportError("could not save \"%s\"\n", m_run->StateName().c_str());
    return false;
}

bool CIMAP4ClientApp::Forget(CIMAP4Client& client, const CIMAP4ListedMail& listed, std::vector<unsigned>& flagged) {
    if (!listed.deleted && !client.AddFlag(listed.uid, "\\Deleted")) {
        ReportError("could not delete mail %u\n", listed.uid);
        return false;
    }
    flagged.push_back(listed.uid);
    return true;
}

bool CIMAP4ClientApp::DeleteAll(CIMAP4Client& client, const std::vector<unsigned>& uids,
                                std::vector<unsigned>& flagged) {
    for (unsigned uid : uids) {
        if (!client.AddFlag(uid, "\\Deleted")) {
            ReportError("could not delete mail %u\n", uid);
            return false;
        }
        flagged.push_back(uid);
    }
    return true;
}

int CIMAP4ClientApp::Collect(CIMAP4Client& client, const CIMAP4Listing& listing, CIMAP4KeepState& keep,
                             unsigned validity, std::vector<unsigned>& flagged, CLeftMails& left, int& fetched) {
    const char* server = m_strServer.c_str();
    for (const CIMAP4ListedMail& listed : listing.mails) {
        unsigned uid = listed.uid;
        if (keep.Collected(uid)) {
            // In delete mode, stored by an earlier run that could not remove it: removed
            // now, not stored again.
            if (m_bDelete && !Forget(client, listed, flagged)) return Fail(client, exitProtocol, true);
            continue;
        }
        // Passed over, and not counted as collected: flagged for removal by another client,
        // larger than -max or than a mail can be.
        if (listed.deleted) continue;
        if (m_nMaxSize > 0 && listed.size > m_nMaxSize) {
            left.Add(uid, ELeft::Choice, OverMax(listed.size, "RFC822.SIZE"));
            continue;
        }
        // Its download would end the session; the others can still be collected.
        if (listed.size > static_cast<long long>(CIMAP4Client::kMaxLiteral)) {
            left.Add(uid, ELeft::Limit, TooLarge());
            continue;
        }
        // Left for a limit by an earlier run, it would be left again.
        if (std::string code = left.SaidBefore(LeftKey(uid, validity, listing), LimitCodes()); !code.empty()) {
            left.Add(uid, ELeft::Limit, CLeftReason{std::string(), code});
            continue;
        }
        std::string mail;
        CIMAP4Client::EFetched got = client.FetchMail(uid, mail);
        if (got == CIMAP4Client::EFetched::LineTooLong) {
            left.Add(uid, ELeft::Limit, LineTooLong());
            continue;
        }
        if (got != CIMAP4Client::EFetched::Mail) {
            if (got == CIMAP4Client::EFetched::Refused)
                ReportWarning("the server refused the FETCH of UID %u: \"%s\"\n", uid,
                              PrintableReply(client.m_strStatus).c_str());
            else
                ReportWarning("the server answered the FETCH of UID %u without the mail\n", uid);
            left.Add(uid, ELeft::Server);
            continue;
        }
        if (listed.size >= 0 && static_cast<long long>(mail.size()) != listed.size) {
            // Cut short or not the mail listed: left for a later run.
            ReportWarning("the mail of UID %u has %zu bytes, not the %lld of its RFC822.SIZE; left on the server\n",
                          uid, mail.size(), listed.size);
            left.Add(uid, ELeft::Server);
            continue;
        }
        // The state counts the mail before its file gets its name, the name kept with it:
        // killed before that save, the run leaves only a temporary file, removed next time,
        // and the mail is collected again; killed after it, the next run names the file
        // (FinishPendingMails), and in delete mode removes the mail. Either way it is
        // stored once.
        bool counted = false;
        CFetchedMailWriter::NameHook beforeNamed = [&](const std::string& name) {
            keep.Stored(uid);
            counted = SaveState(keep, validity, name);
            if (!counted) keep.Unstored(uid);
            return counted;
        };
        CFetchedMailWriter::ESaved saved = m_writer.SaveFetchedMail(std::move(mail), server, client, "IMAP4", beforeNamed);
        if (saved == CFetchedMailWriter::ESaved::HeaderTooLarge) {
            left.Add(uid, ELeft::Limit, HeaderTooLarge(m_writer.GetHeaderRefusal()));
            continue;
        }
        if (saved == CFetchedMailWriter::ESaved::NoLocalRecipient) {
            left.Add(uid, ELeft::Limit, NoLocalRecipient());
            continue;
        }
        if (saved != CFetchedMailWriter::ESaved::Saved) {
            ReportError("could not write mail %u\n", uid);
            // Counted but not named: counted no more, so a later run collects it.
            if (counted) {
                keep.Unstored(uid);
                SaveState(keep, validity);
            }
            return Fail(client, exitProtocol, true);
        }
        ++fetched;
        // The state first: a mail stored but not flagged is collected all the same. A mail
        // piped or dropped has no file to name: it is counted after it.
        if (!counted) {
            keep.Stored(uid);
            if (!SaveState(keep, validity)) return Fail(client, exitProtocol, true);
        }
        if (!client.AddFlag(uid, m_bDelete ? "\\Deleted" : "\\Seen")) {
            ReportError(m_bDelete ? "could not delete mail %u\n" : "could not flag mail %u as seen\n", uid);
            return Fail(client, exitProtocol, true);
        }
        if (m_bDelete) flagged.push_back(uid);
    }
    return exitOk;
}

bool CIMAP4ClientApp::CleanUp(CIMAP4Client& client, const CIMAP4KeepState& keep, std::vector<unsigned>& flagged,
                              bool& searched) {
    bool ok = true;
    searched = true;
    if (m_nDeleteAfterDays > 0) {
        std::vector<unsigned> old;
        if (!client.SearchBefore(std::time(nullptr) - static_cast<std::time_t>(m_nDeleteAfterDays) * 86400, old)) {
            ReportError("could not retrive list of mails to be deleted\n");
            searched = false;
            return false;
        }
        // Only mails this collector stored, never one it passed over.
        std::vector<unsigned> remove;
        for (unsigned uid : old)
            if (keep.Collected(uid)) remove.push_back(uid);
        if (!DeleteAll(client, remove, flagged)) ok = false;
    }
    for (int i = 0; i < m_deletefile.GetCount(); ++i) {
        std::vector<unsigned> found;
        if (!client.SearchFrom(m_deletefile.GetAt(i).GetBuffer(), found)) {
            ReportError("could not retrive list of mails to be deleted\n");
            return false;
        }
        if (!DeleteAll(client, found, flagged)) ok = false;
    }
    return ok;
}

int CIMAP4ClientApp::Exchange(CMailClientSocket& socket) {
    CIMAP4Client& client = static_cast<CIMAP4Client&>(socket);
    const char* server = m_strServer.c_str();
    const char* user = m_strUser.c_str();
    bool greeted = false, outOfStep = false;
    try {
        greeted = client.WaitForTagged("*");
    } catch (const CProtocolError&) {
        // Garbage or silence instead of a greeting: no IMAP4 server there, and no farewell
        // that would wait for it once more.
        outOfStep = true;
    }
    if (!greeted) {
        ReportError("no response from %s\n", server);
        return Fail(client, exitConnection, !outOfStep);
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
        // In delete mode the state names only the mails stored but not yet removed (none
        // after a run that went well): the server is asked what checking it takes only
        // when it names one.
        bool recorded = !m_bDelete;
        if (m_bDelete) {
            KVL::CConfigFile probe;
            StoredState found = LoadState(probe, validity, ServerNextUid{}, false);
            recorded = found.next > 1 || !found.collected.empty();
        }
        StoredState stored;
        if (recorded) {
            ServerNextUid told = AskNextUid(client, nextUid, count);
            stored = LoadState(state, validity, told, true);
            if (!SameLastMail(client, stored, told.told)) stored = StoredState{};
        }
        m_strLastMail = stored.lastMail;
        // Delete mode takes every mail there from UID 1, those the state names included.
        unsigned first = m_bDelete ? 1u : std::max(stored.next, 1u);
        CIMAP4Listing listing;
        if (!client.GetNewUids(first, listing)) {
            ReportError("could not retrive list of waiting mails\n");
            m_bTryNextAddress = true;
            return Fail(client, exitProtocol, true);
        }
        count = client.m_nMailCount;
        CLeftMails left;
        m_run->LoadLeftRecord(left);
        if (!listing.fault.empty()) {
            // Which mails it left out cannot be told: NextUID stays where it was.
            ReportWarning("the server's list of the mails from UID %u on cannot be trusted (%s)\n", first,
                          listing.fault.c_str());
            left.AddUnnamed(listing.unlisted);
            result = exitProtocol;
        }
        CIMAP4KeepState keep(std::max(stored.next, 1u), stored.collected, listing);
        // What this run flagged \Deleted: the only mails it expunges.
        std::vector<unsigned> flagged;
        int ended = Collect(client, listing, keep, validity, flagged, left, fetched);
        if (ended != exitOk) return ended;
        if (!m_bDelete) {
            // The newest mail this run stored, to be known again by the next run.
            if (keep.LastStored() > std::strtoull(m_strLastMail.c_str(), nullptr, 10))
                if (std::string last = LastMailOf(client, keep.LastStored()); !last.empty()) m_strLastMail = last;
            if (!SaveState(keep, validity)) return Fail(client, exitProtocol, true);
            bool searched = true;
            if (!CleanUp(client, keep, flagged, searched)) {
                // A search the server would not answer ends the run before EXPUNGE.
                if (!searched) return Fail(client, exitProtocol, false);
                result = exitProtocol;
            }
        }
        // The record keeps the mails of other mailboxes. The larger code wins: mails the
        // server did not hand over (6) over mails over a limit (3).
        int leftResult = LeftExitCode(m_run->FinishLeft(
            left, "UID", "the mail of UID",
            [&](unsigned long long uid) { return LeftKey(static_cast<unsigned>(uid), validity, listing); },
            MailboxEntry() + " "));
        result = std::max(result, leftResult);
        if (!client.Expunge(flagged)) {
            ReportError("could not expunge mailbox\n");
            return Fail(client, exitProtocol, false);
        }
        // Every mail the state names that the list holds was flagged and is gone now;
        // while the list may have left some out, they stay named.
        if (m_bDelete && (recorded || keep.LastStored() != 0) && listing.fault.empty())
            m_run->RemoveState(StateNamesToRemove());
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
