// IP access lists: one network a line, "address", "address/prefix" or "address/mask".
#include "common/AccessList.h"

#include <cstdlib>
#include <ctime>

#include "kvl/CFile.h"
#include "kvl/CFileStatus.h"
#include "kvl/CIPv4Network.h"
#include "kvl/CIPv6Network.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CStorableStringList.h"

CAccessList::CAccessList() : m_networks(false) {}

CAccessList::~CAccessList() {
    KVL::CAutoLock lock(m_lock);
    RemoveAllUnlocked();
}

void CAccessList::RemoveAllUnlocked() {
    while (!m_networks.IsEmpty()) {
        KVL::IIPNetwork* network = m_networks.GetHead();
        m_networks.RemoveAt(0);
        delete network;
    }
}

void CAccessList::RemoveAll() {
    KVL::CAutoLock lock(m_lock);
    RemoveAllUnlocked();
}

bool CAccessList::Load() {
    // A list file that is not there is an empty list: a removed key or file must not
    // leave the last entries in force. One that exists but cannot be read changes nothing.
    KVL::CStorableStringList entries;
    if (!m_strPath.IsEmpty() && !entries.LoadOrEmpty(m_strPath)) {
        // Tried again once it changes, not at every turn.
        m_stampFile = KVL::CFileStamp::Of(m_strPath);
        return false;
    }
    // A missing file leaves the stamp empty: it is read as soon as it is there again,
    // whatever its time.
    m_stampFile = entries.GetFileStamp();
    return Parse(entries);
}

namespace {

// The prefix length after "/": max when none is given. A length that is not all digits
// or above max is refused (error 87) like a bad address: read as a number it would
// become /0 and let every address in.
int PrefixLength(const KVL::CString& text, int max) {
    if (text.IsEmpty()) return max;
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || value > max) KVL::ThrowSocketException("Common/AccessList", __LINE__, 87);
        value = value * 10 + (*p - '0');
    }
    if (value > max) KVL::ThrowSocketException("Common/AccessList", __LINE__, 87);
    return value;
}

}  // namespace

bool CAccessList::Parse(const KVL::CList<KVL::CString>& entries) {
    // The new set is built aside and swapped in, so a lookup sees the old or the new set.
    KVL::CList<KVL::IIPNetwork*> networks(false);
    struct CCleanup {
        KVL::CList<KVL::IIPNetwork*>& list;
        ~CCleanup() {
            KVL::CList<KVL::IIPNetwork*>::CIterator it(list);
            while (it.HasNext()) delete it.Next();
        }
    } cleanup{networks};
    KVL::CList<KVL::CString>::CIterator it(entries);
    while (it.HasNext()) {
        KVL::CString entry = it.Next();
        int slash = entry.Find('/');
        KVL::CString address = slash < 0 ? entry : entry.Left(static_cast<unsigned>(slash));
        KVL::CString mask = slash < 0 ? KVL::CString() : entry.Mid(static_cast<unsigned>(slash + 1));
        KVL::IIPNetwork* network = nullptr;
        try {
            if (!address.IsEmpty() && address.Find('.') >= 0) {
                auto* v4 = new KVL::CIPv4Network;
                network = v4;
                if (mask.Find('.') >= 0) v4->Set(address, mask);
                else v4->Set(address, PrefixLength(mask, 32));
            } else {
                network = new KVL::CIPv6Network;
                network->Set(address, PrefixLength(mask, 128));
            }
            networks.AddTail(network);
        } catch (const KVL::CSocketException& e) {
            delete network;
            KVL::GetLogger().Warning("could not add \"%s/%s\" from \"%s\" to ACL: %d at %s:%d",
                                     address.GetBuffer(), mask.GetBuffer(), m_strPath.GetBuffer(), e.GetError(),
                                     e.GetFile(), e.GetLine());
        } catch (...) {
            delete network;
            throw;
        }
    }
    KVL::CAutoLock lock(m_lock);
    RemoveAllUnlocked();
    KVL::CList<KVL::IIPNetwork*>::CIterator add(networks);
    while (add.HasNext()) m_networks.AddTail(add.Next());
    networks.RemoveAll();
    return true;
}

bool CAccessList::Contains(KVL::IIPAddress& address) {
    KVL::CAutoLock lock(m_lock);
    KVL::CList<KVL::IIPNetwork*>::CIterator it(m_networks);
    while (it.HasNext())
        if (it.Next()->Contains(address)) return true;
    return false;
}

bool CAccessList::Contains(const sockaddr* address) {
    KVL::CAutoLock lock(m_lock);
    KVL::CList<KVL::IIPNetwork*>::CIterator it(m_networks);
    while (it.HasNext())
        if (it.Next()->Contains(address)) return true;
    return false;
}

bool CAccessList::IsModified() { return KVL::CStorableFile::IsChanged(m_strPath, m_stampFile); }
