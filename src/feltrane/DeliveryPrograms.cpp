// Starting the spam filter, the reply program and bounce runs.
#include "DeliveryPrograms.h"

#include "common/AutoReply.h"
#include "common/MailHlpr.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CChildProcess.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CProcess.h"

namespace {

const char* const kSource = "Feltrane/DeliveryPrograms";

void LogStartFailure(int line, const char* program, int error) {
    LogProgramStartFailure(kSource, line, program, error);
}

KVL::CString Quoted(const char* text) { return KVL::CString("\"") + text + "\""; }

// Runs the reply program on the mail and its transcript; the command line is written into
// the log as it would be typed.
bool RunBounce(const KVL::CStringList& arguments, const char* folder, int line) {
    KVL::CString program = GetProgramPath("duviz");
    KVL::DWORD result = SystemCall(program, arguments, folder);
    if (result == 0) return true;
    KVL::CString commandLine = program;
    for (KVL::CStringList::CIterator it(arguments); it.HasNext();) {
        KVL::CString argument = it.Next();
        commandLine += " ";
        commandLine += argument.Find(' ') >= 0 || argument.Find('/') >= 0 ? Quoted(argument) : argument;
    }
    KVL::GetLogger().Error("SystemCall( \"%s\" ) failed at %s:%d with error %u", commandLine.GetBuffer(), kSource, line,
                           result);
    return false;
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

bool SendFailureReport(const char* mailPath, const char* transcript, const char* folder, bool keep) {
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString postmaster = config.GetString("Postmaster.To", "Postmaster", "");
    bool fullAttachment = config.GetInt("Bounce.Attachment", "BounceAttachment", 0) != 0;
    bool bulk = config.GetInt("Bounce.Bulk", 1) != 0;

    // A mail from the null sender is a report itself: it is never answered with another;
    // nor is a report that names a sender.
    CMail mail;
    mail.Load(mailPath, true);
    KVL::CString type = mail.m_strContentType;
    type.MakeLower();
    // A sender that is not one address is reported to nobody, as the null sender: neither
    // every address of a list nor the first of it.
    KVL::CString sender;
    bool notOne = mail.GetAnswerAddress(sender) == SenderForm::notOne;
    bool nullSender = !notOne && ((mail.m_strEnvelopeFrom.IsEmpty() && mail.m_strReturnPath.IsEmpty()) ||
                                  type.Find("multipart/report") >= 0);
    if (notOne)
        KVL::GetLogger().Error("Delivering \"%s\" failed; its %s, it is not bounced", mailPath,
                               DescribeNotOneSender(mail).GetBuffer());
    if ((nullSender || notOne) && postmaster.IsEmpty()) {
        if (nullSender)
            KVL::GetLogger().Error("Delivering \"%s\" failed; a mail from the null sender is not bounced", mailPath);
        return false;
    }

    auto arguments = [&](const char* attachment, bool keepFiles, const char* to) {
        KVL::CStringList list;
        list.AddTail(mailPath);
        list.AddTail("-t");
        list.AddTail(transcript);
        if (attachment != nullptr) {
            list.AddTail("-b");
            list.AddTail(attachment);
        }
        if (bulk) list.AddTail("-ib");
        list.AddTail("-s");
        if (keepFiles) list.AddTail("-k");
        if (to != nullptr) {
            list.AddTail("-to");
            list.AddTail(to);
        }
        list.AddTail("-o");
        return list;
    };

    // Always a delivery status report (RFC 3464), with the whole original or its header; a
    // report that could not be sent does not count as sent.
    const char* attachment = fullAttachment ? "full" : "header";
    if (postmaster.IsEmpty()) return RunBounce(arguments(attachment, keep, nullptr), folder, __LINE__);
    if (!nullSender && !notOne && !RunBounce(arguments(attachment, true, nullptr), folder, __LINE__)) return false;
    return RunBounce(arguments("header", keep, postmaster), folder, __LINE__);
}
