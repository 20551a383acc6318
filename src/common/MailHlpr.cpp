// Mail helpers shared by the servers: the login name rule and the script hooks.
#include "common/MailHlpr.h"

#include <cstdlib>

#include "common/Defaults.h"
#include "common/Sasl.h"
#include "kvl/CChildProcess.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

const char* const kSource = "Common/MailHlpr";

// Passes this file's source name.
void LogStartFailure(int line, const char* script, int error) {
    LogProgramStartFailure(kSource, line, script, error);
}

}  // namespace

// The error text comes from DescribeErrno for the errno value given.
void LogProgramStartFailure(const char* source, int line, const char* program, int error) {
    KVL::GetLogger().Error("CreateProcess in %s:%d for \"%s\" failed, error = %s", source, line, program,
                           KVL::DescribeErrno(error).c_str());
}

// Works in place without changing the length. Example: "a%b@c" becomes "a.b.c".
void NormalizeUserName(KVL::CString& name) {
    for (unsigned i = 0, n = name.GetLength(); i < n; ++i)
        if (name[i] == '%' || name[i] == '@') name.SetAt(static_cast<int>(i), '.');
}

// A null file still adds an argument, an empty one. The script's presence is checked before
// anything else, so a missing script starts nothing and counts as success.
bool RunNewMailScript(const char* folder, const char* file, bool async, KVL::DWORD timeLimit,
                      const KVL::CStopSwitch* stop) {
    KVL::CString script = KVL::CFile::CombinePath("newmail.cmd", folder);
    KVL::CString mailPath = file ? KVL::CFile::CombinePath(file, folder) : KVL::CString();
    if (!KVL::CFile::Exists(script)) return true;

    KVL::CChildProcess child(script);
    child.AddArgument(mailPath);
    child.SetWorkingFolder(folder);
    child.SetTimeLimit(timeLimit);
    child.SetStopSwitch(stop);
    if (!child.Start()) {
        LogStartFailure(45, script, child.GetStartError());
        return false;
    }
    const char* name = file ? file : "";
    KVL::GetLogger().Info("postprocessing-script for \"%s\" started", name);
    // Detaching returns at once; the outcome is never logged and never affects the result.
    if (async) {
        child.Detach();
        return true;
    }
    // A timeout, a stop or a non-zero exit code is only logged. The call still returns true,
    // because only a failed start gives false.
    child.Wait();
    if (child.HasTimedOut())
        KVL::GetLogger().Warning("postprocessing-script for \"%s\" killed after %u ms", name, timeLimit);
    else if (child.WasStopped())
        KVL::GetLogger().Warning("postprocessing-script for \"%s\" killed: its caller stops", name);
    else if (child.GetExitCode() != 0)
        KVL::GetLogger().Warning("postprocessing-script for \"%s\" ended with exit code %d", name,
                                 child.GetExitCode());
    KVL::GetLogger().Info("postprocessing-script for \"%s\" finished", name);
    return true;
}

// A NUL-holding name or password is refused before any script is looked for.
SaslResult ExternalAuthenticate(const KVL::CString& user, const KVL::CString& password, KVL::DWORD timeLimit,
                                const KVL::CStopSwitch* stop) {
    // A program's arguments end at a NUL: the script would judge another login.
    if (HoldsNul(user) || HoldsNul(password)) return SaslResult::unknownAccount;
    const char* folder = std::getenv(Defaults::kConfigDirVariable);
    // Without the variable, the script path is combined with an empty folder and no working folder
    // is set.
    if (folder == nullptr) folder = "";
    KVL::CString script = KVL::CFile::CombinePath("externalauth.cmd", folder);
    if (!KVL::CFile::Exists(script)) return SaslResult::unknownAccount;

    // Separate arguments: no character of a name or password can reach a shell.
    KVL::CChildProcess child(script);
    child.AddArgument(user);
    child.AddArgument(password);
    if (*folder) child.SetWorkingFolder(folder);
    child.SetTimeLimit(timeLimit);
    child.SetStopSwitch(stop);
    if (!child.Start()) {
        LogStartFailure(76, script, child.GetStartError());
        return SaslResult::unknownAccount;
    }
    // The stop is checked before the timeout, so a run ended by stop gives unavailable and is
    // never judged. Otherwise Wait's result alone chooses between accepted and unknownAccount.
    bool accepted = child.Wait();
    if (child.WasStopped()) {
        KVL::GetLogger().Warning("authentication script \"%s\" killed: the server stops", script.GetBuffer());
        return SaslResult::unavailable;
    }
    if (child.HasTimedOut())
        KVL::GetLogger().Warning("authentication script \"%s\" killed after %u ms, login refused", script.GetBuffer(),
                                 timeLimit);
    return accepted ? SaslResult::accepted : SaslResult::unknownAccount;
}
