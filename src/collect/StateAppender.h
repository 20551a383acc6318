// Lines appended to a "-k" state file, each on disk before Append returns.
#pragma once
#include <string>

#include "kvl/CFile.h"

class CStateAppender {
public:
    // The state file as it is (a regular file with one name); false when it cannot be
    // opened for appending.
    bool Open(const std::string& name);
    // The line and its line end, synced; false when that failed.
    bool Append(const std::string& line);
    void Close();
    bool IsOpen() const { return m_bOpen; }

private:
    KVL::CFile m_file;
    bool m_bOpen = false;
};
