// CListCommandApp: start-up, the rights check and the three list commands.
#include "nettlor/ListCommandApp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "common/Address.h"
#include "common/WrittenAddress.h"
#include "common/AutoReply.h"
#include "common/Domains.h"
#include "common/LocalHost.h"
#include "common/TextPart.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/ILogDestination.h"

namespace {

const char* const kBanner = "Tolvane List-Configurator 5.00.6003.1\n-----------------------------------\n\n";

const char* const kUsage =
    "Usage: NETTLOR <mailfile> [-l <maillist>] [-i] [-k] [-s]\n\n  <mailfile>:\n"
    "      mailfile which contains configuration commands\n  -l <maillist>:\n"
    "      name of mailinglist to be configured\n  -i:\n      ignore case when matching mail-addresses\n  -k:\n"
    "      don't delete mailfile after processing\n  -s:\n      run silent, don't show product and version "
    "information\n\nFormat of the command-mail:\nsubscribe|unsubscribe|who [<maillist>] [<address>]\n"
    "  <maillist>:\n      name of mailinglist to be configured, only applies, when\n"
    "      -l has been omitted at the command line\n  <address>:\n"
    "      address to add or remove within the maillist, when omitted,\n      sender address is used\n";

const KVL::CCommandLineSpec kCommandLine{
    .program = "nettlor",
    .places = {{"<mailfile>"}},
    .options = {{"-l", KVL::EOptionValue::required}, {"-i"}, {"-k"}, {"-s"}},
    .rules = {},
    .help = true,
};

const char* const kSucceeded = "List-Command succeeded";
const char* const kFailed = "List-Command failed";

KVL::CString Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
KVL::CString Text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KVL::CString text;
    text.FormatV(format, args);
    va_end(args);
    return text;
}

// What an answer or standard error repeats of the command mail's words: control bytes
// escaped, so that none reaches a terminal or log as written, and cut short: a line of mail
// holds at most 998 characters, and a word longer than an address is no address anyway.
KVL::CString Echo(const KVL::CString& word) {
    bool cut = word.GetLength() > kMaxAddressLength;
    KVL::CString shown = KVL::EscapeLogText(word.GetBuffer(), cut ? kMaxAddressLength : word.GetLength());
    return cut ? shown + "..." : shown;
}

// A few answers a day per asker, at most one of them a failure.
constexpr CAnswerLimits kAnswerLimits{24 * 60 * 60, 5, 1};

}  // namespace

int CListCommandApp::Ignore(const KVL::CString& why, const char* mailPath) {
    std::printf("note: %s, command from <%s> not carried out and not answered\n", why.GetBuffer(),
                m_strAsker.GetBuffer());
    KVL::GetLogger().Notice("%s, command from <%s> in '%s' not carried out and not answered", why.GetBuffer(),
                            m_strAsker.GetBuffer(), mailPath);
    return 0;
}

bool CListCommandApp::MayAnswer(const char* to, const char* subject, bool failure) {
    // The command mail's From counts with the asker: a responder may send each of its
    // answers from another envelope sender.
    switch (m_pRecord->Take(to, failure, CRecordClock(), m_strAskerFrom)) {
    case CAnswerRecord::Result::granted: return true;
    case CAnswerRecord::Result::addressDone:
        std::printf("note: <%s> had its answers for now, no answer sent\n", to);
        KVL::GetLogger().Notice("list command answer \"%s\" to <%s> not sent: it had its answers for now", subject, to);
        return false;
    case CAnswerRecord::Result::allDone:
        // Logged once an hour for each asker by the record.
        std::printf("note: the list's answers of the hour are used up, no answer sent to <%s>\n", to);
        return false;
    case CAnswerRecord::Result::unusable: break;
    }
    std::fprintf(stderr, "error: answer record \"%s\" %s, no answer sent\n", m_pRecord->GetPath().GetBuffer(),
                 m_pRecord->GetError().GetBuffer());
    return false;
}

bool CListCommandApp::Answer(const char* to, const char* subject, const KVL::CString& text, bool ownerNotice) {
    if (to == nullptr || *to == 0) {
        KVL::GetLogger().Warning("list command answer \"%s\" has no recipient, not sent", subject);
        return false;
    }
    // A few answers a day per asker, one of them a failure, and so many an hour in all: two
    // programs that answer each other stop at that. The owner's notice goes with the
    // asker's answer.
    if (!ownerNotice && !MayAnswer(to, subject, std::strcmp(subject, kFailed) == 0)) return false;
    KVL::CString id;
    id.Format("%lld.%d.%u.list@%s", static_cast<long long>(std::time(nullptr)), static_cast<int>(::getpid()),
              ++m_nAnswers, m_strIdDomain.GetBuffer());
    CMail answer = MakeAutomaticMail(m_strFrom, to, subject, text, id, kAutoRepliedHeader);
    m_pWriter->TakeTime();
    if (!m_pWriter->Write(answer)) m_bAnswerLost = true;
    return true;
}

void CListCommandApp::QueueAnswers() {
    CQueueBatch* batch = m_pWriter->GetBatch();
    if (m_bAnswerLost) {
        // An answer that could not be written takes the others with it: the asker's answer
        // and the owner's notice go together or not at all.
        std::fputs("error: the answers could not be written, none is sent\n", stderr);
        batch->Abandon();
    } else if (batch->GetCount() == 0) {
        batch->Abandon();
    } else {
        switch (m_pWriter->CommitBatch()) {
        case CQueueBatch::ECommit::queued: break;
        case CQueueBatch::ECommit::partly:
            std::fprintf(stderr, "error: answers wait in \"%s\"; the next run of morvassy or nettlor queues them\n",
                         batch->GetFolder().GetBuffer());
            break;
        case CQueueBatch::ECommit::notQueued:
            std::fputs("error: the answers could not be queued, none is sent\n", stderr);
            batch->Abandon();
            break;
        }
    }
    // Done with the batch (a whole one is removed, or left for the next run) while the
    // program's objects are all there.
    m_pWriter.reset();
}

bool CListCommandApp::SaveList(CMailList& list) {
    if (!list.SaveMembers()) {
        std::fputs("error: saving lists file failed\n", stderr);
        return false;
    }
    if (!list.SaveSettings()) std::fputs("error: saving lists config file failed\n", stderr);
    return true;
}

int CListCommandApp::RefuseAdding(const char* listName, const KVL::CString& address, const char* why) {
    std::fprintf(stderr, "adding <%s> to '%s' failed, %s\n", address.GetBuffer(), listName, why);
    Answer(m_strAsker, kFailed,
           Text("Your issued Mailing-List-Command failed:\r\n\r\nadding <%s> to '%s' failed, %s.\r\n",
                Echo(address).GetBuffer(), listName, why));
    return 1;
}

int CListCommandApp::RefuseNoAddress(const KVL::CString& verb, const char* listName) {
    std::fprintf(stderr, "%s on '%s' failed, \"%s\" names no single address\n", Echo(verb).GetBuffer(), listName,
                 Echo(m_strGiven).GetBuffer());
    Answer(m_strAsker, kFailed,
           Text("Your issued Mailing-List-Command failed:\r\n\r\n%s on '%s' failed, \"%s\" names no single "
                "address.\r\n",
                Echo(verb).GetBuffer(), listName, Echo(m_strGiven).GetBuffer()));
    return 1;
}

int CListCommandApp::Subscribe(CMailList& list, const char* listName, const KVL::CString& address) {
    // One member line holds one address: separators or a comment sign would make it many
    // recipients, or none.
    if (!IsValidMemberAddress(address)) return RefuseAdding(listName, address, "is not a valid address");
    // The list as its own member, or the command address as one, would send every mail
    // back into the list.
    if (list.IsOwnAddress(address) || IsSameMailbox(address, m_strFrom))
        return RefuseAdding(listName, address, "is the list's own address");
    if (list.IsMember(address, HasOption("-i"))) return RefuseAdding(listName, address, "is already a member");
    list.AddTail(address);
    if (!SaveList(list)) {
        Answer(m_strAsker, kFailed,
               Text("Your issued Mailing-List-Command failed:\r\n\r\nadding <%s> to '%s' failed, the list could not "
                    "be saved.\r\n",
                    address.GetBuffer(), listName));
        return 1;
    }
    std::printf("<%s> has been added to '%s'\n", address.GetBuffer(), listName);
    Answer(m_strAsker, kSucceeded,
           Text("Your issued Mailing-List-Command succeeded:\r\n\r\n<%s> has been added to '%s'.\r\n",
                address.GetBuffer(), listName));
    return 0;
}

int CListCommandApp::Unsubscribe(CMailList& list, const char* listName, const KVL::CString& address) {
    bool ignoreCase = HasOption("-i");
    if (!list.IsMember(address, ignoreCase)) {
        std::fprintf(stderr, "removing <%s> from '%s' failed, is not a member\n", address.GetBuffer(), listName);
        Answer(m_strAsker, kFailed,
               Text("Your issued Mailing-List-Command failed:\r\n\r\nremoving <%s> from '%s' failed, is not a "
                    "member.\r\n",
                    Echo(address).GetBuffer(), listName));
        return 1;
    }
    list.RemoveMember(address, ignoreCase);
    if (!SaveList(list)) {
        Answer(m_strAsker, kFailed,
               Text("Your issued Mailing-List-Command failed:\r\n\r\nremoving <%s> from '%s' failed, the list could "
                    "not be saved.\r\n",
                    address.GetBuffer(), listName));
        return 1;
    }
    std::printf("<%s> has been removed from '%s'\n", address.GetBuffer(), listName);
    Answer(m_strAsker, kSucceeded,
           Text("Your issued Mailing-List-Command succeeded:\r\n\r\n<%s> has been removed from '%s'.\r\n",
                address.GetBuffer(), listName));
    return 0;
}

int CListCommandApp::Run() {
    try {
        return Handle();
    } catch (...) {
        // The answers' batch is undone before the exception ends the program: at the
        // program's exit the objects it uses are gone.
        m_pWriter.reset();
        throw;
    }
}

int CListCommandApp::Handle() {
    if (ShowBannerOrUsage(kBanner, kUsage)) return 0;
    if (m_argc < 2) {
        std::fputs("error: not enough parameters, use -? for help\n", stderr);
        return 1;
    }
    if (!ReadCommandLine(kCommandLine)) return 1;
    SetLogDestination("Nettlor", false);
    const char* mailPath = m_argv[1];
    CMail mail;
    if (!mail.Load(mailPath, false)) {
        std::fprintf(stderr, "error: could not load file '%s'\n", mailPath);
        return 1;
    }
    // The envelope sender is the one who asks: without it nobody could be answered.
    if (!mail.HasEnvelopeSenderField()) {
        std::fprintf(stderr, "error: the mail file '%s' has no X-Envelope-From field (the envelope sender)\n",
                     mailPath);
        return 1;
    }
    // The envelope recipient is the address the answers come from: without it they would
    // go out from the null sender with no From.
    if (mail.m_lstRecipients.IsEmpty() || mail.m_lstRecipients.GetHead().IsEmpty()) {
        std::fprintf(stderr,
                     "error: the mail file '%s' has no X-Envelope-To field (the address the command was sent to); "
                     "the account needs SaveEnvelope: 1\n",
                     mailPath);
        return 1;
    }
    // The command stands in the text a mail program shows: the first text part, decoded.
    std::string commandText;
    GetFirstText(mail, commandText);
    CListCommand command = ParseListCommand(commandText.data(), commandText.size());
    const char* fixedList = GetOption("-l");
    KVL::CString listName = fixedList != nullptr ? KVL::CString(fixedList) : command.m_strWord[1];
    // The address is the rest of the line after the list's name, read as every address is
    // ("Name <a@x>", "<a@x>", a comment after it); a command naming none there is the
    // sender's own. Text naming several or none is refused (Carry): no word of it is taken.
    m_strGiven = command.m_strRest[fixedList != nullptr ? 1 : 2];
    KVL::CString address;
    if (m_strGiven.IsEmpty())
        NormalizeAddress(mail.m_strFromAddress, address);
    else if (ReadWrittenAddress(std::string_view(m_strGiven.GetBuffer(), m_strGiven.GetLength()),
                                AddressSource::recipient, address) == WrittenAddress::one)
        m_strGiven.Empty();

    bool missingFolder = false;
    bool configLoaded = LoadProgramConfig("lists.cfg", &missingFolder);
    if (missingFolder) {
        std::fputs("error: could not find MAILCONFIGDIR in environment\n", stderr);
        return 1;
    }
    if (!configLoaded) {
        std::fputs("error: could not load lists.cfg\n", stderr);
        return 1;
    }
    // Tells the list's own address from others; without the file any domain counts.
    LoadDomains();

    // The asker is one address or nobody: a list of them would get the answer each, the
    // first of it would be taken for the owner or a manager in the rights check.
    if (mail.GetAnswerAddress(m_strAsker) == SenderForm::notOne) {
        KVL::CString why = DescribeNotOneSender(mail);
        std::printf("note: %s, command not carried out and not answered\n", why.GetBuffer());
        KVL::GetLogger().Notice("%s, command in '%s' not carried out and not answered", why.GetBuffer(), mailPath);
        return 0;
    }
    NormalizeAddress(mail.m_strFromAddress, m_strAskerFrom);
    m_strFrom = mail.m_lstRecipients.GetHead();
    m_strIdDomain = GetDomainPart(m_strFrom);
    if (m_strIdDomain.IsEmpty()) {
        CLocalHost host;
        host.Resolve();
        m_strIdDomain = host.m_strHostName;
    }
    // An answer to the command address itself, or to mail that is automatic, would be read
    // as a command again or answered by another responder: such a mail is not carried out.
    KVL::CString why = IsSameMailbox(m_strAsker, m_strFrom) ? KVL::CString("sender is the command address")
                                                               : WhyNoAutoReply(mail, false);
    if (!why.IsEmpty()) return Ignore(why, mailPath);
    // A list named in the mail is one plain name inside the list folder; the -l value of
    // the administrator may also be a full path.
    CMailList list(&KVL::GetConfig());
    bool loaded = list.Load(listName, fixedList != nullptr);
    // Changes are made under the list's lock from a fresh read, so two runs never lose
    // each other's change.
    if (loaded && (!list.LockForChange() || !list.Load(listName, fixedList != nullptr))) loaded = false;
    if (!loaded) {
        std::fprintf(stderr, "error: could not load list '%s'\n", Echo(listName).GetBuffer());
        return 1;
    }
    // A command in the list's name is forged or comes back from the list: its answer would
    // go to every member.
    if (list.IsOwnAddress(m_strAsker)) return Ignore("sender is the list's own address", mailPath);
    CAnswerLimits limits = kAnswerLimits;
    // Answers to anyone within an hour, unless the list's MaxAnswersPerHour says otherwise; a
    // list's cap is never lifted (a value below 1 keeps the default, as list files written
    // before rely on).
    limits.nPerHour = list.GetPositiveInt("MaxAnswersPerHour", kDefaultAnswersPerHour);
    m_pRecord = std::make_unique<CAnswerRecord>(list.GetAnswerRecordPath(), limits);

    m_pWriter = std::make_unique<CListQueueWriter>(list.GetQueueFolder(), 1);
    // Batches of runs that stopped midway are finished before this one makes its own.
    CQueueBatch::Recover(list.GetQueueFolder());
    if (!m_pWriter->BeginBatch({KVL::CString(), KVL::CString(), KVL::CString(mailPath)})) return 1;
    int result = Carry(list, listName, command, address);
    QueueAnswers();
    if (result != 0 || m_bKeepMail) return result;
    RemoveHandledMail(mailPath);
    return 0;
}

int CListCommandApp::Carry(CMailList& list, const char* name, const CListCommand& command,
                           const KVL::CString& address) {
    KVL::CStringList managers;
    list.GetAddressList("Managers", managers);
    KVL::CString owner = list.GetOwner();
    if (!owner.IsEmpty()) managers.AddTail(owner);
    // PublicControl 0 opens the list to its owner and managers only: without them, to nobody.
    bool allowed = list.GetSettings().GetInt("PublicControl", 1) != 0 ||
                   (!m_strAsker.IsEmpty() && managers.Contains(m_strAsker, true));
    if (!allowed) {
        std::printf("<%s> is not allowed to list or modify members of '%s'\n", m_strAsker.GetBuffer(), name);
        bool answered = Answer(m_strAsker, kFailed,
               Text("Your issued Mailing-List-Command failed:\r\n\r\n<%s> is not allowed to list or modify members "
                    "of '%s'.\r\nThe owner of '%s' has been informed about your request and may decide to resubmit "
                    "it.\r\n",
                    m_strAsker.GetBuffer(), name, name));
        if (answered)
            Answer(owner, kFailed,
                   Text("An issued Mailing-List-Command failed:\r\n\r\n<%s> is not allowed to list or modify members "
                        "of '%s'.\r\n\r\nThe issued command was:\r\n\r\n%s\r\n",
                        m_strAsker.GetBuffer(), name, Echo(command.m_strLine).GetBuffer()),
                   true);
        // The mail stays for the owner to run again.
        m_bKeepMail = true;
        return 0;
    }

    const KVL::CString& verb = command.m_strWord[0];
    bool takesAddress = verb.CompareNoCase("subscribe") == 0 || verb.CompareNoCase("unsubscribe") == 0;
    if (takesAddress && !m_strGiven.IsEmpty()) return RefuseNoAddress(verb, name);
    int result = 0;
    if (verb.CompareNoCase("subscribe") == 0) {
        result = Subscribe(list, name, address);
    } else if (verb.CompareNoCase("unsubscribe") == 0) {
        result = Unsubscribe(list, name, address);
    } else if (verb.CompareNoCase("who") == 0) {
        std::printf("subscribers of '%s' retrieved\n", name);
        KVL::CString head = Text("Your issued Mailing-List-Command succeeded:\r\n\r\nsubscribers of '%s':\r\n", name);
        // The addresses the members get their copies at, each once, as the lines name them.
        KVL::CStringList members, notAddresses;
        list.GetMemberAddresses(members, notAddresses);
        // Built in one growing buffer: adding to the text per member would copy it each time.
        std::string text(head.GetBuffer(), head.GetLength());
        for (KVL::CStringList::CIterator it(members); it.HasNext(); it.Advance())
            text.append(it.Current().GetBuffer(), it.Current().GetLength()).append("\r\n");
        Answer(m_strAsker, kSucceeded, KVL::CString(text.data(), static_cast<unsigned>(text.size())));
    } else {
        std::fprintf(stderr, "failed, unknown command '%s'\n", Echo(verb).GetBuffer());
        Answer(m_strAsker, kFailed,
               Text("Your issued Mailing-List-Command failed:\r\n\r\nfailed, unknown command '%s'.\r\n",
                    Echo(verb).GetBuffer()));
        result = 1;
    }
    return result;
}

namespace {
CListCommandApp g_app;
}
