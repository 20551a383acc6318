// Mail helpers shared by the servers: the login name rule and the script hooks
// newmail.cmd and externalauth.cmd.
#pragma once

#include "common/Sasl.h"
#include "kvl/CSimpleString.h"
#include "kvl/Types.h"

namespace KVL {
class CStopSwitch;
}

// How long a hook may run before it is killed with everything it started.
constexpr KVL::DWORD kNewMailScriptTimeLimit = 120000;
constexpr KVL::DWORD kExternalAuthTimeLimit = 30000;

// Turns a login name into an account folder name: every '%' and '@' becomes '.'.
void NormalizeUserName(KVL::CString& name);

// The error line of a program or hook that could not be started: where (source file and
// line), what, and the start error (errno) as its Windows error number.
void LogProgramStartFailure(const char* source, int line, const char* program, int error);

// Runs folder/newmail.cmd, when it exists, with the mail's full path (folder + file) as
// its one argument and folder as working folder. A missing script is success; false only
// when the script could not be started. Without async the call waits for the end (at
// most timeLimit, and no longer than until stop, when given, is set); with async a
// background waiter keeps the limit.
bool RunNewMailScript(const char* folder, const char* file, bool async,
                      KVL::DWORD timeLimit = kNewMailScriptTimeLimit, const KVL::CStopSwitch* stop = nullptr);

// Asks $MAILCONFIGDIR/externalauth.cmd: user name and password are its first and second
// argument (no shell in between), the configuration folder its working folder. accepted
// only when it exits with code 0 within the time limit; unavailable when stop, when given,
// was set meanwhile (the script is killed at once, the login not judged); else
// unknownAccount (a missing script refuses).
SaslResult ExternalAuthenticate(const KVL::CString& user, const KVL::CString& password,
                                KVL::DWORD timeLimit = kExternalAuthTimeLimit, const KVL::CStopSwitch* stop = nullptr);
