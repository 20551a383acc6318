// Bounded table of failed TLS handshakes per client address.
#include "common/TlsFailures.h"

#include "kvl/CLogger.h"

void CTlsFailures::Count(const KVL::CString& address) {
    KVL::CAutoLock lock(m_map);
    unsigned count = 0;
    if (!m_map.Lookup(address, count) && m_map.GetCount() >= m_nMaxAddresses) {
        auto it = m_map.GetIterator();
        while (it.HasNext()) {
            KVL::CString key = it.GetKey();
            unsigned value = it.GetValue();
            it.Advance();  // the next entry first: the current one may go
            if (value < kLimit) m_map.RemoveKey(key);
        }
        if (m_map.GetCount() >= m_nMaxAddresses) {
            KVL::GetLogger().Warning("table of failed TLS handshakes full: STARTTLS offered to every address again");
            m_map.RemoveAll();
        }
    }
    m_map.SetAt(address, count + 1);
}

unsigned CTlsFailures::Get(const KVL::CString& address) const {
    unsigned count = 0;
    m_map.Lookup(address, count);
    return count;
}
