// An IP allow or deny list: IPv4 and IPv6 networks read from a list file of the
// configuration folder, asked whether they contain a client's address.
#pragma once
#include <cstdint>

#include "kvl/CFileStatus.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"
#include "kvl/IIPAddress.h"
#include "kvl/IIPNetwork.h"
#include "kvl/ISyncObject.h"

class CAccessList {
public:
    CAccessList();
    ~CAccessList();
    CAccessList(const CAccessList&) = delete;
    CAccessList& operator=(const CAccessList&) = delete;

    // Replaces the networks by the file's entries; a missing file (or no path) gives an
    // empty list. False when the file exists but cannot be read (the networks then stay).
    bool Load();
    // Replaces the networks by the entries; bad entries are logged and skipped.
    bool Parse(const KVL::CList<KVL::CString>& entries);
    bool Contains(KVL::IIPAddress& address);
    // The same for a socket address as recvfrom gives it (no address object per datagram).
    bool Contains(const sockaddr* address);
    // The file is not the version last loaded (see CStorableFile::IsChanged); false when
    // it cannot be read.
    bool IsModified();
    void RemoveAll();
    int GetCount() const { return m_networks.GetCount(); }

    KVL::CString m_strPath;  // full path of the list file; set by the owner before Load

private:
    void RemoveAllUnlocked();

    KVL::CFileStamp m_stampFile;  // of the file last loaded; all 0 while it was missing
    KVL::CList<KVL::IIPNetwork*> m_networks;
    KVL::CCriticalSection m_lock;
};
