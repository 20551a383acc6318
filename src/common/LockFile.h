// The pid file of a service: "<service name>.pid" in the configuration folder, holding
// the process id, locked against writers while the service runs, removed at its end. The
// lock is held for the life of the process: it keeps a second copy of the service off the
// same configuration folder. A symbolic or hard link or any other non-regular file at its
// name is refused, never written.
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
    // After a failed Create: the path tried (empty without MAILCONFIGDIR) and why it
    // failed, in words for a log line.
    const KVL::CString& GetTriedPath() const { return m_strTried; }
    const KVL::CString& GetFailure() const { return m_strFailure; }

private:
    KVL::CString m_strTried;
    KVL::CString m_strFailure;
    KVL::CString m_strServiceName;
    bool m_bCreated = false;
};
