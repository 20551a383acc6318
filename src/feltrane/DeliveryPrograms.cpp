// Starting the spam filter and the reply program, and which reports a mail given up gets.
#include "DeliveryPrograms.h"

#include "common/AutoReply.h"
#include "common/MailHlpr.h"
#include "common/WrittenAddress.h"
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

// The command line as it would be typed, for a log line.
KVL::CString CommandLine(const char* program, const KVL::CStringList& arguments) {
    KVL::CString line = program;
    for (KVL::CStringList::CIterator it(arguments); it.HasNext();) {
        KVL::CString argument = it.Next();
        line += " ";
        line += argument.Find(' ') >= 0 || argument.Find('/') >= 0 ? Quoted(argument) : argument;
    }
    return line;
}

}  // namespace

KVL::CStopSwitch& GetProgramStop() {
    static KVL::CStopSwitch stop;
    return stop;
}

void RunNewMailHook(const char* folder, const char* file, bool async) {
    RunNewMailScript(folder, file, async, kNewMailScriptTimeLimit, &GetProgramStop());
}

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
    child.SetStopSwitch(&GetProgramStop());
    child.SetCaptureOutput(true);  // its verdict text is for people running it by hand
    if (!child.Start()) {
        LogStartFailure(48, program, child.GetStartError());
        return SpamVerdict::failed;
    }
    child.Wait();
    if (child.WasStopped()) return SpamVerdict::stopped;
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

CProgramEnd RunReplyProgram(const KVL::CStringList& arguments, const char* folder, KVL::DWORD timeLimit) {
    KVL::CString program = GetProgramPath("duviz");
    CProgramEnd end;
    auto notStarted = [&] {
        end.result = AnswerResult::later;
        end.commandLine = CommandLine(program, arguments);
        return end;
    };
    // None begins while the agent stops: it would only be cut off.
    if (GetProgramStop().IsSet()) return notStarted();
    KVL::CChildProcess child(program);
    for (KVL::CStringList::CIterator it(arguments); it.HasNext();) child.AddArgument(it.Next());
    child.SetWorkingFolder(folder);
    child.SetTimeLimit(timeLimit);
    child.SetStopSwitch(&GetProgramStop());
    // Memory or processes short, the program missing: it is started again later.
    if (!child.Start()) {
        LogStartFailure(__LINE__, program, child.GetStartError());
        return notStarted();
    }
    child.Wait();
    end.exitCode = child.GetExitCode();
    // Written only for the log lines of a run that did not go.
    if (end.exitCode != 0) end.commandLine = CommandLine(program, arguments);
    if (end.exitCode == 0) {
        end.result = AnswerResult::done;
    } else if (child.HasTimedOut() || end.exitCode < 0) {
        KVL::GetLogger().Warning("reply program \"%s\" killed (signal %d%s), started again later",
                                 end.commandLine.GetBuffer(), child.GetSignal(),
                                 child.HasTimedOut() ? ", its time was up"
                                 : child.WasStopped() ? ", the agent stops" : "");
        end.result = AnswerResult::later;
    } else if (end.exitCode == kAnswerLaterExitCode) {
        KVL::GetLogger().Warning("reply program \"%s\" could not answer for now (exit code %d), started again later",
                                 end.commandLine.GetBuffer(), end.exitCode);
        end.result = AnswerResult::later;
    }
    return end;
}

KVL::CString PostmasterTo() {
    KVL::CString value = KVL::GetConfig().GetString("Postmaster.To", "Postmaster", "");
    KVL::CString address;
    std::string_view text(value.GetBuffer(), value.GetLength());
    if (ReadWrittenAddress(text, AddressSource::line, address) == WrittenAddress::notOne)
        KVL::GetLogger().Warning("Postmaster.To \"%s\" names no single address: no report goes to the postmaster",
                                 value.GetBuffer());
    return address;
}

std::vector<ReportKind> ReportsDue(const char* mailPath, const CMail& mail) {
    KVL::CConfigFile& config = KVL::GetConfig();
    if (config.GetInt("Bounce.Disable", 0) != 0) return {};
    KVL::CString postmaster = PostmasterTo();

    // A mail from the null sender is a report itself: it is never answered with another;
    // nor is a report that names a sender.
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
        return {};
    }
    std::vector<ReportKind> kinds;
    if (!nullSender && !notOne) kinds.push_back(ReportKind::sender);
    if (!postmaster.IsEmpty()) kinds.push_back(ReportKind::postmaster);
    return kinds;
}

KVL::CStringList ReportArguments(ReportKind kind, const char* mailPath, const char* templatePath) {
    KVL::CConfigFile& config = KVL::GetConfig();
    bool fullAttachment = config.GetInt("Bounce.Attachment", "BounceAttachment", 0) != 0;
    // Always a delivery status report (RFC 3464), with the whole original or its header.
    KVL::CStringList list;
    list.AddTail(mailPath);
    list.AddTail("-t");
    list.AddTail(templatePath);
    list.AddTail("-b");
    list.AddTail(kind == ReportKind::sender && fullAttachment ? "full" : "header");
    if (config.GetInt("Bounce.Bulk", 1) != 0) list.AddTail("-ib");
    list.AddTail("-s");
    if (kind == ReportKind::postmaster) {
        list.AddTail("-to");
        list.AddTail(PostmasterTo());
    }
    list.AddTail("-o");
    return list;
}
