// Failures on the server's side as the client hears them: one tagged NO whose RFC 5530 code
// and words name the cause (no space, no resources, a store that cannot be used), chosen
// by the system error behind it. A full disk is never "no such mailbox", nor "already
// locked", nor a wrong password.
#pragma once
#include <string>

namespace KVL {
class CException;
}

// Whether err only says that what was asked for is not there (a mailbox that does not
// exist or was removed), not that the server failed.
bool IsMissingError(int err);
// Whether err is a failure on the server's side (space, resources, a store it cannot
// read or write), not an answer about the mailboxes: missing (IsMissingError), already
// there (EEXIST), not empty (ENOTEMPTY), a name or file refused (EINVAL), or none (0).
bool IsServerFailure(int err);
// "NO [UNAVAILABLE] <command> failed, <cause>" for the system error err (without the tag).
std::string ServerFailureReply(const char* command, int err);
// The system error (errno) a class library exception stands for; EIO when it names none.
int SystemErrorOf(const KVL::CException& e);
