// Starting the spam filter, the reply program and bounce runs.
#include "DeliveryPrograms.h"

#include "common/MailHlpr.h"
#include "kvl/CChildProcess.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CProcess.h"

namespace {

const char* const kSource = "Feltrane/DeliveryPrograms";

void LogStartFailure(int line, const char* program, int error) {
    LogProgramStartFailure(kSource, line, program, error);
}

}  // namespace

KVL::CString GetProgramPath(const char* name) {
    KVL::CString folder = KVL::GetExecutableFolder();
    return folder.IsEmpty() ? KVL::CString(name) : KVL::CFile::CombinePath(name, folder);
}

SpamVerdict RunSpamFilter(const char* mailPath, const char* accountFolder) {
    KVL::CString program = GetProgramPath("kelvoran");
    KVL::CChildProcess child(program);
    child.AddArgument(mailPath);
    child.AddArgument("-tag");
    child.AddArgument("-s");
    child.SetWorkingFolder(accountFolder);
    child.SetTimeLimit(kSpamFilterTimeLimit);
    child.SetCaptureOutput(true);  // its verdict text is for people running it by hand
    if (!child.Start()) {
        LogStartFailure(48, program, child.GetStartError());
        return SpamVerdict::failed;
    }
    child.Wait();
    if (child.HasTimedOut()) {
        KVL::GetLogger().Warning("spam filter killed after %u ms on \"%s\"", kSpamFilterTimeLimit, mailPath);
        return SpamVerdict::failed;
    }
    switch (child.GetExitCode()) {
    case 0:
        return SpamVerdict::ham;
    case 1:
        return SpamVerdict::spam;
    default:
        KVL::GetLogger().Warning("spam filter ended with exit code %d (signal %d) on \"%s\"", child.GetExitCode(),
                                 child.GetSignal(), mailPath);
        return SpamVerdict::failed;
    }
}

bool RunAutoReply(const char* mailPath, const char* templatePath, const char* outputPath, const char* accountFolder,
                  bool async) {
    KVL::CString program = GetProgramPath("duviz");
    KVL::CChildProcess child(program);
    for (const char* argument : {mailPath, "-t", templatePath, "-o", outputPath, "-k", "-s"}) child.AddArgument(argument);
    child.SetWorkingFolder(accountFolder);
    child.SetTimeLimit(kAutoReplyTimeLimit);
    if (!child.Start()) {
        LogStartFailure(78, program, child.GetStartError());
        return false;
    }
    if (async) {
        child.Detach();
        return true;
    }
    child.Wait();
    if (child.HasTimedOut())
        KVL::GetLogger().Warning("reply program killed after %u ms on \"%s\"", kAutoReplyTimeLimit, mailPath);
    else if (child.GetExitCode() != 0)
        KVL::GetLogger().Warning("reply program ended with exit code %d on \"%s\"", child.GetExitCode(), mailPath);
    return true;
}

KVL::DWORD SystemCall(const char* program, const KVL::CStringList& arguments, const char* folder) {
    KVL::CChildProcess child(program);
    for (int i = 0; i < arguments.GetCount(); ++i) child.AddArgument(arguments.GetAt(i));
    child.SetWorkingFolder(folder);
    child.SetTimeLimit(kSystemCallTimeLimit);
    if (!child.Start()) return KVL::ErrnoToSystemError(child.GetStartError());
    child.Wait();
    if (child.HasTimedOut()) return static_cast<KVL::DWORD>(-1);
    if (child.GetExitCode() < 0) return KVL::ErrnoToSystemError(EINTR);
    return static_cast<KVL::DWORD>(child.GetExitCode());
}
