// The error number a socket-family call raises, for tests of failures.
#pragma once
#include <functional>

#include "kvl/CException.h"

// The error of the CSocketException that f raises; 0 when it raises none.
inline int SocketErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KVL::CSocketException& e) {
        return e.GetError();
    }
    return 0;
}
