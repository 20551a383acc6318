// What the collectors do with one downloaded mail: an optional envelope rebuilt from its
// Received lines, the killfile, the recipients it may go to, a Received line of their own
// on top, and then a mail file in the working folder or the standard input of a command.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringList.h"

class CMail;
namespace KVL {
class CSecureSocket;
}

class CFetchedMailWriter {
public:
    // Longest run of a pipe command for one mail.
    static constexpr unsigned kPipeTimeLimit = 10 * 60 * 1000;

    // "-r": every mail goes to this command's standard input (split into words at blanks,
    // quotes group words; run without a shell).
    void SetPipeCommand(const char* command) { m_strPipeCommand = command ? command : ""; }
    // "-re": a mail that names no recipient goes to the address of the "for" clause of its
    // first Received line that has one (ReceivedFor.h: ReceivedForRecipient).
    void SetReconstructEnvelope(bool on) { m_bReconstructEnvelope = on; }
    // "-killfile": false when it cannot be read (the list stays empty).
    bool LoadKillfile(const char* path) { return m_killfile.Load(path); }
    // Where each address a mail names is delivered here: the local mailbox it leads to (an
    // account, or an alias's target), empty when it is not local; without this, none is. A
    // mail that names recipients, none of them local, is not written; of the addresses that
    // lead to one mailbox only the first is written, so each mailbox gets the mail once. A
    // mail that names none (and no -to) is not written either.
    void SetLocalMailbox(std::function<std::string(const std::string& address)> mailboxOf) {
        m_mailboxOf = std::move(mailboxOf);
    }
    // "-to": every mail goes to this one address, whatever the mail names; empty: the
    // addresses the mail names that are local.
    void SetRecipient(const std::string& address) { m_strRecipient = address; }

    enum class ESaved {
        // Written and synced, handed to a command that exited with 0, or dropped by the
        // killfile: only then may the server forget it.
        Saved,
        // Its own header block is larger than the suite's servers take in, or the block as
        // it would be written (with the lines added here) larger than the readers of mail
        // files take: nothing written, the mail stays on the server.
        HeaderTooLarge,
        // No recipient local here: it names none (no envelope field, nor with -re a
        // Received line, and no -to) or none of those it names is local. Nothing written,
        // the mail stays on the server.
        NoLocalRecipient,
        Failed,  // the file or the command failed
    };
    // The server's bytes are kept as they are (line ends made CR LF), headers added in
    // front; only the mail's own envelope and submitter fields are renamed
    // (CollectedEnvelope.h), so the recipients and the one sender are those written on
    // top, and only those.
    // beforeNamed, when given, is called with the mail file's name once the file is whole
    // and synced under its temporary name, before it gets its own name; false from it
    // leaves the mail unwritten (Failed). It is not called for a mail that goes to a
    // command or is dropped.
    using NameHook = std::function<bool(const std::string& name)>;
    ESaved SaveFetchedMail(std::string mail, const char* server, KVL::CSecureSocket& connection,
                           const char* protocol, const NameHook& beforeNamed = {});
    // The last mail refused for its header block: the block's bytes, as measured against
    // the limit it passed (Defaults::kMaxHeaderBlock for its own, else with the lines added
    // here CMessage::kMaxHeaderBlockRead).
    struct HeaderRefusal {
        std::size_t block = 0;
        std::size_t limit = 0;
    };
    const HeaderRefusal& GetHeaderRefusal() const { return m_refused; }
    // How many recipients the last mail refused for NoLocalRecipient named (0: none at all).
    std::size_t GetNamedCount() const { return m_nNamed; }

    // The next mail file name, "YYYYMMDDhhmmssPPPPCCCC.eml".
    std::string MakeFileName(const struct tm& local);
    // A mail file name: digits (at least 22) and ".eml".
    static bool IsMailFileName(const std::string& name);
    // A name the writer gives a mail file while it is written: a mail file name and ".tmp".
    static bool IsTempFileName(const std::string& name);
    // Gives the mail file that a killed run left whole under its temporary name (its
    // beforeNamed was done) its own name.
    enum class ENaming {
        named,   // it has its name now
        absent,  // no such temporary file: it was named already (and may be taken since)
        stuck,   // the temporary file is there but cannot be named (errno says why)
    };
    static ENaming FinishNaming(const std::string& name);

private:
    // Whether the header block of the parts, one after the other, passes limit (noted);
    // below: measured as it is written below the lines added here (CHeaderBlockMeter).
    bool IsHeaderBlockOver(std::initializer_list<std::string_view> parts, std::size_t limit, bool below = false);
    // The recipients the mail goes to: the -to address, or those it names that are local
    // (one for each mailbox); empty when none is local, named telling how many it named.
    std::vector<std::string> TakeRecipients(const CMail& mail, std::size_t& named) const;
    // Whether the header block of the parts as written, one after the other (head, the
    // mail's own block, the rest of the mail), gives exactly the recipients taken and the
    // sender chosen. After the block is known to be within the readers' limit.
    static bool EnvelopeIsAsTaken(std::initializer_list<std::string_view> parts,
                                  const std::vector<std::string>& taken, const std::string& sender);
    bool WriteFile(const std::string& name, std::initializer_list<std::string_view> parts, const NameHook& beforeNamed);
    bool RunPipe(std::string input);

    std::string m_strPipeCommand;
    bool m_bReconstructEnvelope = false;
    std::function<std::string(const std::string&)> m_mailboxOf;
    std::string m_strRecipient;
    std::size_t m_nNamed = 0;
    KVL::CStorableStringList m_killfile;
    unsigned m_nCounter = 0;
    HeaderRefusal m_refused;
};

// The Received value a collector adds (without "Received: ").
std::string MakeCollectorReceived(const char* server, const std::string& peer, const std::string& localHost,
                                  const char* protocol, const std::string& tls, const std::string& recipient,
                                  const std::string& date);
