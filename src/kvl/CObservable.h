// The observable side of the observer pair: a thread-safe list of observers (not owned)
// that are told of a change one after the other.
#pragma once
#include "kvl/CList.h"
#include "kvl/IObserver.h"
#include "kvl/ISyncObject.h"

namespace KVL {

class CObservable {
public:
    CObservable() : m_lstObservers(true) {}
    virtual ~CObservable() = default;
    CObservable(const CObservable&) = delete;
    CObservable& operator=(const CObservable&) = delete;

    // Calls Update of every observer, head to tail, with both locks held: an observer must
    // not add or remove observers of this observable from inside Update.
    virtual void NotifyObservers(void* data);
    // Appends the observer (a second add makes a second entry).
    virtual void AddObserver(IObserver* observer);
    // Removes every entry of the observer.
    virtual void RemoveObserver(IObserver* observer);

    int GetObserverCount() const { return m_lstObservers.GetCount(); }

private:
    CList<IObserver*> m_lstObservers;
    CCriticalSection m_lock;  // taken before the list's own lock
};

}  // namespace KVL
