// The name and IPv4 address of the machine the program runs on.
#pragma once
#include "kvl/CSimpleString.h"

class CLocalHost {
public:
    // Fills both fields; never fails: "unknown" and "0.0.0.0" stand for what was not found.
    void Resolve();

    KVL::CString m_strAddress;
    KVL::CString m_strHostName;
};
