// One run of a collector for one account of one server, and the files it owns: the lock
// that keeps a second run of that account out, the "-k" state file, the record of mails
// left and what a killed run left of them in the working folder. The programs reach these
// files only through here.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collect/LeftMails.h"

struct sockaddr;

namespace KVL {
class CMutex;
}

class CCollectorRun {
public:
    struct Names {
        std::string user;
        std::string server;  // as given on the command line
        int port = 0;
        // What else tells runs of one account apart: the IMAP4 mailbox; empty for POP3.
        std::string mailbox;
        const char* stateSuffix = "";  // of the "-k" state file: ".uidl", ".uid"
        const char* leftSuffix = "";   // of the record of mails left: ".pop3-left", ".imap4-left"
        // What else has a state of its own: an IMAP4 mailbox other than INBOX; empty for
        // POP3 and INBOX, whose state keeps the account's name.
        std::string stateScope;
        // The port as the state files name it: 0 for the protocol's own ports (plain and
        // TLS), whose files keep the names they always had.
        int statePort = 0;
    };

    explicit CCollectorRun(Names names);
    ~CCollectorRun();
    CCollectorRun(const CCollectorRun&) = delete;
    CCollectorRun& operator=(const CCollectorRun&) = delete;

    // Takes the run's lock without waiting, for the process's lifetime: false when another
    // run of this account, server, port (and mailbox) holds it, in any working folder. It
    // is a named mutex of the configuration folder (docs/locks.md): a dead holder's lock is
    // free, a link or anything but a lone file at its name raises
    // KVL::CLockFileException, an unusable lock folder KVL::CLockFolderException.
    bool Begin();
    // The second lock, of what the connection reached: the peer's address and port, the
    // user and the mailbox, so two spellings of one server ("localhost", "127.0.0.1") or of
    // one user ("Bob", "bob") exclude each other as well. Taken after connecting, before
    // the greeting; it replaces the one of an address of the server tried before. False
    // when another run holds it; raises as Begin.
    bool Reach(const sockaddr* peer);
    // "<user>@<server> port <n>" (and the mailbox), as messages name the run.
    std::string Describe() const;

    // A run killed while it wrote a mail or the state file left its temporary file: gone,
    // unless a writer still holds it. After Begin.
    void RemoveStaleTempFiles() const;

    // "<user>@<server>" and the state suffix as a name in the working folder.
    std::string StateName() const;
    // The state's name of another scope of this account, server and port.
    std::string StateNameOf(const std::string& scope) const;
    // Whether the state files name the port (not one of the protocol's own).
    bool NamesPort() const { return m_names.statePort != 0; }
    // What every state file this version writes holds of the port it is for, so a run on
    // another port knows it is no file of earlier versions: "%:<port>".
    std::string PortMark() const { return "%:" + std::to_string(m_names.port); }
    // Earlier versions named no port: a run whose files name it, while the account has no
    // state file of its own here, takes their file as its own (renamed, said), unless a
    // run of this version wrote it (the state of the protocol's own port then): load
    // loads a file as LoadFirstState's does and sets marked when it holds a PortMark.
    // Renamed, it is taken once, by one port. After Begin.
    void AdoptEarlierState(const std::function<bool(const char* name, bool& marked)>& load) const;
    // Removes the state files of names (the candidates the state is read from), the last
    // first, so that one cut short leaves the state that loads first: a run in delete mode
    // that left no mail it stored on the server. Left, a file of an earlier name would be
    // read again as the state. One that cannot be removed is warned of only: its IDs are
    // of mails gone from the server, which the next run drops.
    void RemoveState(const std::vector<std::string>& names) const;
    // Where the state file is read from, first the one that loads: its name, its backup,
    // then the names of earlier versions.
    std::vector<std::string> StateCandidates() const;
    // Where earlier versions kept the state of a scope (one file for all mailboxes of the
    // account), to be read while the scope has none of its own, and only where it names
    // that scope; empty without a scope.
    std::vector<std::string> AccountStateCandidates() const;
    // Loads the first of names that is there through load, which opens it as a file of a
    // folder others may write (CFile::modeOneName): true when one loaded, false when none
    // is there. A link, FIFO or folder at a name raises CProtocolError naming it and why:
    // the run stops before anything is collected or deleted.
    static bool LoadFirstState(const std::vector<std::string>& names, const std::function<bool(const char*)>& load);

    // The record of mails left, loaded into left (a missing file is an empty record).
    void LoadLeftRecord(CLeftMails& left);
    // left's closing words (CLeftMails::Finish), its record kept for the next run: saved,
    // or removed once it holds nothing. A record that cannot be saved is warned of only:
    // its mails are said once more.
    CLeftOutcome FinishLeft(CLeftMails& left, const char* kind, const char* subject,
                            const std::function<std::string(unsigned long long)>& key,
                            const std::string& scope = std::string());

private:
    std::string LeftName() const;
    std::string LockName() const;
    // The user and what else tells runs apart, as the lock names end: "<user>" ... "/<mailbox>".
    std::string LockUser() const;
    std::string LockScope() const;
    static bool TakeLock(const std::string& name, std::unique_ptr<KVL::CMutex>& held);

    Names m_names;
    std::unique_ptr<KVL::CMutex> m_lock;
    std::unique_ptr<KVL::CMutex> m_peerLock;
    bool m_bRecordThere = false;
};
