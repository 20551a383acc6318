// The process-wide cache of parsed mails, so that FETCHes of the same mail parse its file
// once. Mails taken through Get carry a use count; an unused one leaves when room is
// needed (more than MailCache.Count mails, or more than kMaxBytes held), an expunged one as
// soon as its last user puts it back.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "kvl/CConfigFile.h"
#include "kvl/CSimpleString.h"

class CIMAP4Mail;
class CIMAP4Mailbox;

class CIMAP4MailCache {
public:
    // Bytes the cached mails may hold together; mails in use stay all the same, and a
    // larger mail leaves as soon as it is put back.
    static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;

    // Reads MailCache.Count (default 20) and DebugLogging (service start and restart).
    static void Init(const KVL::CConfigFile& config);
    // The parsed mail of uid with its use count raised, null when the file cannot be read.
    // A cached mail whose file was replaced or removed since it was read is read again.
    static CIMAP4Mail* Get(CIMAP4Mailbox* mailbox, unsigned uid);
    // Gives back what Get handed out (lowers the use count; frees an invalidated mail).
    static void Put(CIMAP4Mail* mail);
    // The cached mail of a path (use count unchanged), null when none.
    static CIMAP4Mail* Lookup(const char* path);
    // Enters a mail; makes room first by freeing one unused entry when full.
    static void Write(const char* path, CIMAP4Mail* mail);
    // Drops the path's entry; frees every invalidated mail no longer used (except
    // exceptMail, which is being destroyed by its caller).
    static void Invalidate(const char* path, CIMAP4Mail* exceptMail);
    // Drops every entry of the folder and the folders below it (DELETE, RENAME).
    static void InvalidateFolder(const char* folder);
    // Frees everything (service stop and restart).
    static void Close();

    static int GetCount();
    // "path address" of each cached mail and of each mail taken out while in use, taken
    // under the cache's lock.
    static void GetStatusLines(std::vector<std::string>& entries, std::vector<std::string>& invalidated);
    static int GetInvalidatedCount();
    static int GetCapacity();
    // Bytes the cached mails hold.
    static std::size_t GetBytes();
};
