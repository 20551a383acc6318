// The observer side of the observer pair: told by a CObservable when something changed.
#pragma once

namespace KVL {

class CObservable;

class IObserver {
public:
    // data belongs to the caller of NotifyObservers and is valid only during the call.
    virtual void Update(CObservable* source, void* data) = 0;
    virtual ~IObserver() = default;
};

}  // namespace KVL
