// The pid file of a service: "<service name>.pid" in the configuration folder, holding
// the process id, locked against writers while the service runs, removed at its end.
// A symbolic or hard link or any other non-regular file at its name is refused, never written.
#pragma once
#include "kvl/CFile.h"
#include "kvl/CSimpleString.h"

class CLockFile : public KVL::CFile {
public:
    explicit CLockFile(const char* serviceName) : m_strServiceName(serviceName) {}
    ~CLockFile() override;

    // Writes the pid file; false without MAILCONFIGDIR or when the file cannot be written
    // (another running copy of the service holds it).
    // The path is the file's (GetPath) once Create has opened it.
    bool Create();
    // The same at a path of the caller's choice (a console tool's lock in its folder).
    bool Create(const char* path);

private:
    KVL::CString m_strServiceName;
    bool m_bCreated = false;
};
