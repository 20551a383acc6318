// The words and response code of a failure on the server's side.
#include "corvelle/IMAP4Failure.h"

#include <cerrno>

#include "kvl/CException.h"

bool IsMissingError(int err) { return err == ENOENT || err == ENOTDIR; }

bool IsServerFailure(int err) {
    return err != 0 && !IsMissingError(err) && err != EEXIST && err != ENOTEMPTY && err != EINVAL;
}

std::string ServerFailureReply(const char* command, int err) {
    // UNAVAILABLE (RFC 5530): the store cannot serve now, and another try later may work.
    // OVERQUOTA would send the user deleting mail for a disk the whole server shares.
    const char* cause = "mail store unavailable";
    switch (err) {
    case ENOSPC:
    case EDQUOT: cause = "no space left on the server"; break;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN: cause = "server short of resources, try again later"; break;
    default: break;
    }
    return std::string("NO [UNAVAILABLE] ") + command + " failed, " + cause;
}

int SystemErrorOf(const KVL::CException& e) {
    if (const auto* file = dynamic_cast<const KVL::CFileException*>(&e)) return file->GetErrno();
    // Back through the one errno table: the first error of that number stands for its kind.
    int err = 0;
    if (const auto* system = dynamic_cast<const KVL::CSystemException*>(&e)) err = KVL::SystemErrorToErrno(system->GetError());
    return err != 0 ? err : EIO;
}
