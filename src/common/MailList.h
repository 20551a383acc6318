// A mailing list: the member file (one address a line) named after the list in the list
// folder and its settings file "<member file>.cfg" beside it, read by the list sender and
// changed by the list command processor. Also the queue files both write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Address.h"
#include "common/Message.h"
#include "common/QueueBatch.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFolderLock.h"
#include "kvl/CStorableStringList.h"

// The file name ending of a list's answer record: a name with it is no list.
inline constexpr const char* kAnswerRecordSuffix = ".answered";
// The file name ending of the record of what a list distributed: a name with it is no list.
inline constexpr const char* kPostRecordSuffix = ".posted";

class CMailList : public KVL::CStorableStringList {
public:
    // global: the program's configuration (lists.cfg); QueueDir and ListDir come from it.
    explicit CMailList(KVL::CConfigFile* global);
    ~CMailList() override;

    // A list name from outside: one name of letters, digits, ".", "_" and "-", neither "."
    // nor "..", that names no other file of the list folder: no settings file (".cfg"), no
    // record (".answered", ".posted") and no temporary file of a save (".tmp").
    static bool IsValidListName(const char* name);
    // Loads the member file and the settings (missing settings: defaults, with a note on
    // standard error). fullPathAllowed: an absolute path is taken as the member file (a
    // name an administrator gave; its last component must still be a valid list name);
    // otherwise the name must be a valid list name. The member file must be a regular
    // file, not a link.
    bool Load(const char* name, bool fullPathAllowed);

    // Exclusive right to change the list files (and the records beside them): the lock of
    // the list's folder. A change loads, edits and saves under it.
    bool LockForChange();

    // The address a member line names, read as every program reads an address
    // (ReadAddressLine): "Erin <carol@x>" and "\"carol\"@x (work)" are carol@x. False, with
    // address empty, for a line that names no single address the delivery agent takes
    // ("a@x, b@y", "\"john doe\"@x"). Membership, removal, "who" and distribution all
    // read lines so.
    static bool ReadMember(const KVL::CString& line, KVL::CString& address);
    // The members to send to, in file order, each once; the lines that name no address
    // go to notAddresses.
    void GetMemberAddresses(KVL::CStringList& addresses, KVL::CStringList& notAddresses) const;
    // Whether a line names address; a line that names no address names none.
    bool IsMember(const char* address, bool ignoreCase) const;
    // Removes every line that names address; the number removed.
    int RemoveMember(const char* address, bool ignoreCase);
    // Writes the member file, then the settings file, each through a temporary file.
    bool SaveMembers();
    bool SaveSettings();

    // Typed settings with their defaults.
    KVL::CConfigFile& GetSettings() { return m_settings; }
    const KVL::CConfigFile& GetSettings() const { return m_settings; }
    // The Owner setting read as a member line is (ReadMember); empty when it is not set or
    // names no single address (Load warns of that).
    KVL::CString GetOwner() const;
    // A limit of the settings: a value below 1 (also one that is no number) keeps the
    // default, so that a slip of the pen does not lift the guard.
    int GetPositiveInt(const char* key, int defaultValue) const;
    // A comma-separated setting: pieces as they stand, empty ones dropped.
    void GetAddressList(const char* key, KVL::CStringList& list) const;

    // The list's name: the member file's name without its folder.
    KVL::CString GetName() const;
    // Whether address is the list's own (its name, with or without a detail, at a local
    // domain; at any domain when no local domains are loaded): as a member it would send every mail to the list again.
    bool IsOwnAddress(const char* address) const;

    // The record of the list command processor's answers, beside the member file.
    KVL::CString GetAnswerRecordPath() const { return m_strMemberPath + kAnswerRecordSuffix; }
    // The record of the list sender's distributions, beside the member file.
    KVL::CString GetPostRecordPath() const { return m_strMemberPath + kPostRecordSuffix; }

    const KVL::CString& GetQueueFolder() const { return m_strQueueFolder; }
    const KVL::CString& GetMemberPath() const { return m_strMemberPath; }
    const KVL::CString& GetSettingsPath() const { return m_strSettingsPath; }

private:
    KVL::CString m_strQueueFolder;
    KVL::CString m_strSettingsPath;
    KVL::CString m_strMemberPath;
    KVL::CConfigFile* m_pGlobal;
    KVL::CConfigFile m_settings;
    std::unique_ptr<KVL::CFolderLock> m_pChangeLock;
    bool m_bChangeLocked = false;
};

// True for one address that can stand on a member line: one mailbox (IsSingleMailbox)
// without the member file's comment sign, its local part at most kMaxLocalPartLength.
bool IsValidMemberAddress(const char* address);
// The local part without a detail after the LocalPart.Delimiter ("news+x@d" -> "news").
KVL::CString GetMailboxName(const char* address);
// Whether two addresses reach the same mailbox: the same local part apart from detail and
// letter case, at the same domain or at two local ones.
bool IsSameMailbox(const char* a, const char* b);

// A list command mail's first line (of the body as text up to a NUL, trimmed) and its
// first three words split at single spaces; the third word takes the rest of the line. An
// address the command names is the rest of the line from its word on (m_strRest), read
// as any address is: it may hold blanks ("Name <a@x>").
struct CListCommand {
    KVL::CString m_strLine;
    KVL::CString m_strWord[3];
    KVL::CString m_strRest[3];  // the line from word i on, trimmed
};
CListCommand ParseListCommand(const void* body, std::size_t size);

// Writes the mails of a list program into the queue folder under the names
// "YYYYMMDDhhmmssmmmPPPPCCCC.eml" (local time with milliseconds, process id, counter),
// each on its own or all of one job together (a batch).
class CListQueueWriter {
public:
    CListQueueWriter(const char* queueFolder, unsigned firstCounter);
    // Takes the time that the following names carry.
    void TakeTime();
    // Stores the mail in envelope form under the next name, with the messages on standard
    // output ("saving file as", "accepted") or standard error ("couldn't write"). In a
    // batch it is written aside, and "accepted" follows when the batch is queued.
    bool Write(const CMail& mail);

    // The mails written from here on make one batch for job (CQueueBatch), which
    // CommitBatch puts into the queue whole; false when it cannot be made.
    bool BeginBatch(const CQueueBatch::SJob& job);
    CQueueBatch* GetBatch() { return m_pBatch.get(); }
    // Puts the batch into the queue; the "accepted" lines of its mails follow once it is.
    CQueueBatch::ECommit CommitBatch();

private:
    KVL::CString m_strFolder;
    unsigned m_nCounter;
    std::int64_t m_nSeconds = 0;
    int m_nMilliseconds = 0;
    std::unique_ptr<CQueueBatch> m_pBatch;
    std::vector<KVL::CString> m_accepted;  // the batch's "accepted" lines
};
