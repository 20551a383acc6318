// The observable: its own lock first, then the list's, in every operation.
#include "kvl/CObservable.h"

namespace KVL {

void CObservable::NotifyObservers(void* data) {
    CAutoLock lock(m_lock);
    CList<IObserver*>::CIterator it(m_lstObservers);
    while (it.HasNext()) it.Next()->Update(this, data);
}

void CObservable::AddObserver(IObserver* observer) {
    CAutoLock lock(m_lock);
    m_lstObservers.AddTail(observer);
}

void CObservable::RemoveObserver(IObserver* observer) {
    CAutoLock lock(m_lock);
    m_lstObservers.Remove(observer);
}

}  // namespace KVL
