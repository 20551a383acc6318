// Saving a collected mail durably before the server is told to forget it.
#include "collect/FetchedMailWriter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "collect/CollectedEnvelope.h"
#include "common/CommonConsoleApp.h"
#include "common/Defaults.h"
#include "common/HeaderBlock.h"
#include "common/LocalHost.h"
#include "common/Message.h"
#include "common/ReceivedFor.h"
#include "kvl/CChildProcess.h"
#include "kvl/CCommandLine.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CSecureSocket.h"
#include "kvl/CTime.h"

namespace {

// Whether every line of the mail ends with CR LF, no CR or LF stands elsewhere and it holds
// no NUL byte: as the POP3 reader hands every mail over.
bool IsCrLfOnly(const std::string& mail) {
    if (mail.size() < 2 || mail.compare(mail.size() - 2, 2, "\r\n") != 0) return false;
    if (std::memchr(mail.data(), 0, mail.size()) != nullptr) return false;
    std::size_t lines = 0;
    const char* end = mail.data() + mail.size();
    for (const char* at = mail.data(); (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at, ++lines)
        if (at == mail.data() || at[-1] != '\r') return false;
    return static_cast<std::size_t>(std::count(mail.begin(), mail.end(), '\r')) == lines;
}

// Every line end as CR LF: mail files hold nothing else. A mail that is so already is
// handed back as it came, not copied.
std::string WithCrLf(std::string mail) {
    if (IsCrLfOnly(mail)) return mail;
    std::string out;
    out.reserve(mail.size() + mail.size() / 32 + 2);
    for (std::size_t i = 0; i < mail.size(); ++i) {
        char c = mail[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < mail.size() && mail[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else if (c != 0) {
            out += c;
        }
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

std::string PeerText(KVL::CSecureSocket& connection) {
    KVL::CSocketEndPoint peer = connection.GetPeerEndPoint();
    KVL::IIPAddress* address = peer.GetAddress();
    if (address == nullptr) throw KVL::CSocketException("Collect/FetchedMailWriter", __LINE__, 10047);
    std::string prefix = address->GetFamily() == AF_INET6 ? "IPv6:" : "";
    std::string text = address->ToString().GetBuffer();
    std::string host = address->GetHostName().GetBuffer();
    // No name for the address: the address class hands back "unknown" or the bracketed address.
    if (host.empty() || host == text || host == "[" + text + "]" || strcasecmp(host.c_str(), "unknown") == 0)
        return "[" + prefix + text + "]";
    return host + " [" + prefix + text + "]";
}

}  // namespace

std::string MakeCollectorReceived(const char* server, const std::string& peer, const std::string& localHost,
                                  const char* protocol, const std::string& tls, const std::string& recipient,
                                  const std::string& date) {
    std::string version = CCommonConsoleApp::VersionText().GetBuffer();
    std::string value = std::string("from ") + server + " (" + peer + ")\r\n\tby " + localHost + " (Tolvane " +
                        protocol + " client " + version + ")\r\n\twith " + protocol + tls;
    if (!recipient.empty()) return value + "\r\n\tfor <" + recipient + ">; " + date;
    return value + ";\r\n\t" + date;
}

std::string CFetchedMailWriter::MakeFileName(const struct tm& local) {
    char name[96];
    std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d%04d%04u.eml", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(getpid()), m_nCounter++);
    return name;
}

bool CFetchedMailWriter::IsMailFileName(const std::string& name) {
    static const std::string kEnd = ".eml";
    if (name.size() < 22 + kEnd.size() || name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0) return false;
    for (std::size_t i = 0; i < name.size() - kEnd.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

bool CFetchedMailWriter::IsTempFileName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
           IsMailFileName(name.substr(0, name.size() - 4));
}

namespace {

bool SyncWorkingFolder() {
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = folder >= 0 && fsync(folder) == 0;
    if (folder >= 0) close(folder);
    return synced;
}

// Why a file at a name is not a regular file of its own, as an errno.
int NotOwnFileError(const struct stat& file) {
    if (S_ISLNK(file.st_mode)) return ELOOP;
    if (S_ISDIR(file.st_mode)) return EISDIR;
    if (S_ISFIFO(file.st_mode) || S_ISCHR(file.st_mode) || S_ISBLK(file.st_mode)) return ENXIO;
    return S_ISREG(file.st_mode) ? EMLINK : EINVAL;
}

}  // namespace

CFetchedMailWriter::ENaming CFetchedMailWriter::FinishNaming(const std::string& name) {
    if (!IsMailFileName(name)) return ENaming::absent;
    std::string temp = name + ".tmp";
    struct stat file {};
    if (::lstat(temp.c_str(), &file) != 0) return errno == ENOENT ? ENaming::absent : ENaming::stuck;
    // A rename by link and unlink that was cut short between the two left the file under
    // both names: what is left is the unlink.
    struct stat named {};
    if (S_ISREG(file.st_mode) && file.st_nlink == 2 && ::lstat(name.c_str(), &named) == 0 &&
        named.st_dev == file.st_dev && named.st_ino == file.st_ino) {
        if (::unlink(temp.c_str()) != 0) return ENaming::stuck;
        SyncWorkingFolder();
        return ENaming::named;
    }
    // Anything but a file of its own (a second link, another kind) is not named: the state
    // still counts it, so nothing the state names may be taken as stored. errno says which,
    // as KVL::CFile::RefusalReason reads it.
    if (!S_ISREG(file.st_mode) || file.st_nlink != 1) {
        errno = NotOwnFileError(file);
        return ENaming::stuck;
    }
    if (!KVL::CFile::RenameNoReplace(temp.c_str(), name.c_str())) return ENaming::stuck;
    SyncWorkingFolder();
    return ENaming::named;
}

CFetchedMailWriter::ESaved CFetchedMailWriter::SaveFetchedMail(std::string raw, const char* server,
                                                               KVL::CSecureSocket& connection, const char* protocol,
                                                               const NameHook& beforeNamed) {
    KVL::CTime now;
    struct tm local {};
    now.GetLocalTm(local);
    std::string name = MakeFileName(local);

    std::string bytes = WithCrLf(std::move(raw));
    // The mail's own header block is taken as far as the suite's servers take one, which
    // leaves the readers' room for the lines added on the way. A larger one is not read
    // either: the mail stays on the server. It is measured as it is written, below the
    // lines added here.
    if (IsHeaderBlockOver({bytes}, Defaults::kMaxHeaderBlock, true)) return ESaved::HeaderTooLarge;
    CMail mail;
    mail.ReadFromMemory(bytes.data(), bytes.size(), true);

    // With -to the mail's own envelope tells nothing, rebuilt or not.
    bool rebuilt = false, noTo = mail.m_strTo.IsEmpty();
    if (m_bReconstructEnvelope && m_strRecipient.empty() && !mail.m_bRecipientsSet) {
        std::string recipient = ReceivedForRecipient(mail.m_lstReceived);
        if (!recipient.empty()) {
            mail.SetRecipients(recipient.c_str());
            rebuilt = true;
        }
    }

    if (!mail.m_strFromAddress.IsEmpty() && m_killfile.Contains(mail.m_strFromAddress)) {
        std::printf("notice: dropping mail from killfiled sender \"%s\"\n", mail.m_strFromAddress.GetBuffer());
        KVL::GetLogger().Notice("dropping mail from killfiled sender \"%s\"", mail.m_strFromAddress.GetBuffer());
        return ESaved::Saved;
    }

    // No recipient at all is none here either: written without an envelope, the mail
    // would go back, header and all, to whatever Return-Path it names.
    std::size_t named = 0;
    std::vector<std::string> taken = TakeRecipients(mail, named);
    if (taken.empty()) {
        m_nNamed = named;
        return ESaved::NoLocalRecipient;
    }
    // The mail's own envelope fields are set aside: whoever reads the file finds the
    // recipients taken here and the one sender chosen, and no others.
    CEnvelopeFieldsAside aside = SetAsideEnvelopeFields(bytes);
    std::string head = EnvelopeLines(aside.sender, taken);
    if (rebuilt && noTo) head += "To: <" + taken.front() + ">\r\n";

    std::string tls;
    if (connection.IsSessionUp())
        tls = std::string("S (") + connection.GetProtocolName().GetBuffer() + ":" +
              connection.GetCipherName().GetBuffer() + ")";
    CLocalHost localHost;
    localHost.Resolve();
    std::string date = std::string(now.FormatRfc822().GetBuffer()) + now.FormatZone().GetBuffer();
    head += "Received: " + MakeCollectorReceived(server, PeerText(connection), localHost.m_strHostName.GetBuffer(),
                                                 protocol, tls, taken.front(), date) +
            "\r\n";

    std::string_view own = aside.renamed ? std::string_view(aside.block) : std::string_view(bytes).substr(0, aside.used);
    std::string_view rest = std::string_view(bytes).substr(aside.used);
    // Whatever the lines added here, no file is written (nor command fed) that the delivery
    // agent would not read: the mail stays on the server.
    if (IsHeaderBlockOver({head, own, rest}, CMessage::kMaxHeaderBlockRead)) return ESaved::HeaderTooLarge;
    if (!EnvelopeIsAsTaken({head, own, rest}, taken, aside.sender)) {
        KVL::GetLogger().Error("the envelope of mail \"%s\" would not be the one taken; not written", name.c_str());
        return ESaved::Failed;
    }
    if (m_strPipeCommand.empty()) return WriteFile(name, {head, own, rest}, beforeNamed) ? ESaved::Saved : ESaved::Failed;
    // One copy of a large mail at a time: the input is made whole, then the mail let go.
    std::string input;
    input.reserve(head.size() + own.size() + rest.size());
    input.append(head).append(own).append(rest);
    std::string().swap(aside.block);
    std::string().swap(bytes);
    return RunPipe(std::move(input)) ? ESaved::Saved : ESaved::Failed;
}

std::vector<std::string> CFetchedMailWriter::TakeRecipients(const CMail& mail, std::size_t& named) const {
    named = 0;
    if (!m_strRecipient.empty()) return {m_strRecipient};
    std::vector<std::string> taken;
    if (!mail.m_bRecipientsSet) return taken;
    // A mail may name 100,000 addresses, all of one mailbox (details, case, aliases, a
    // catch-all): it is delivered there once, not once for each of them.
    std::unordered_set<std::string> mailboxes;
    for (CHeaderLines::CIterator it(mail.m_lstRecipients); it.HasNext(); it.Advance()) {
        std::string address(it.Current());
        ++named;
        std::string mailbox = m_mailboxOf ? m_mailboxOf(address) : std::string();
        if (mailbox.empty()) continue;
        for (char& c : mailbox) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (mailboxes.insert(std::move(mailbox)).second) taken.push_back(std::move(address));
    }
    return taken;
}

bool CFetchedMailWriter::EnvelopeIsAsTaken(std::initializer_list<std::string_view> parts,
                                           const std::vector<std::string>& taken, const std::string& sender) {
    // The header block as the reader of the file finds it, wherever in the parts it ends.
    CHeaderBlockMeter meter(CMessage::kMaxHeaderBlockRead);
    for (std::string_view part : parts) meter.Put(part.data(), part.size());
    meter.Finish();
    std::string block;
    block.reserve(meter.GetSize() + 2);
    for (std::string_view part : parts) block.append(part.substr(0, meter.GetSize() - block.size()));
    block += "\r\n";
    CMail read;
    read.ReadFromMemory(block.data(), block.size(), true);
    if (strcasecmp(read.m_strEnvelopeFrom.GetBuffer(), sender.c_str()) != 0) return false;
    if (static_cast<std::size_t>(read.m_lstRecipients.GetCount()) != taken.size()) return false;
    std::size_t i = 0;
    for (CHeaderLines::CIterator it(read.m_lstRecipients); it.HasNext(); it.Advance(), ++i) {
        std::string_view address = it.Current();
        if (address.size() != taken[i].size() || strncasecmp(address.data(), taken[i].data(), address.size()) != 0)
            return false;
    }
    return true;
}

bool CFetchedMailWriter::IsHeaderBlockOver(std::initializer_list<std::string_view> parts, std::size_t limit,
                                           bool below) {
    CHeaderBlockMeter meter(limit, below);
    for (std::string_view part : parts) meter.Put(part.data(), part.size());
    meter.Finish();
    if (!meter.IsOver()) return false;
    m_refused = HeaderRefusal{meter.GetSize(), limit};
    return true;
}

bool CFetchedMailWriter::WriteFile(const std::string& name, std::initializer_list<std::string_view> parts,
                                   const NameHook& beforeNamed) {
    // Written aside, synced and renamed without replacing anything: the server is told to
    // forget the mail only once it is whole on disk under its own name. The file stays
    // locked until it has its name, so a collector starting meanwhile sees it is no
    // leftover of a killed run.
    std::string temp = name + ".tmp";
    bool renamed = false;
    bool counted = false;  // beforeNamed took it: the state may count it from here on
    try {
        KVL::CFile file;
        file.Open(temp.c_str(), KVL::CFile::typeBinary | KVL::CFile::modeFresh | KVL::CFile::modeWrite |
                                    KVL::CFile::shareExclusive,
                  0600);
        for (std::string_view part : parts)
            if (!part.empty()) file.Write(part.data(), static_cast<int>(part.size()));
        file.Sync();
        if (!beforeNamed || (counted = beforeNamed(name))) {
            renamed = KVL::CFile::RenameNoReplace(temp.c_str(), name.c_str());
            if (!renamed) KVL::GetLogger().Error("could not rename \"%s\" to \"%s\"", temp.c_str(), name.c_str());
        }
        file.Close();
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("could not write \"%s\": errno %d", temp.c_str(), e.GetLibError());
    }
    if (!renamed) {
        // A file the state counts stays for the next run to name, should the caller fail
        // to take it out of the state; one it no longer counts is a leftover that run removes.
        if (!counted) unlink(temp.c_str());
        return false;
    }
    return SyncWorkingFolder();
}

bool CFetchedMailWriter::RunPipe(std::string input) {
    std::vector<std::string> words = KVL::SplitCommandLine(m_strPipeCommand);
    if (words.empty()) return false;
    KVL::CChildProcess child(words[0].c_str());
    for (std::size_t i = 1; i < words.size(); ++i) child.AddArgument(words[i].c_str());
    child.SetInput(std::move(input));
    child.SetTimeLimit(kPipeTimeLimit);
    if (child.Run()) return true;
    if (child.GetState() == KVL::CChildProcess::State::startFailed)
        KVL::GetLogger().Error("could not start \"%s\": errno %d", words[0].c_str(), child.GetStartError());
    else
        KVL::GetLogger().Error("\"%s\" failed: exit code %d, signal %d", words[0].c_str(), child.GetExitCode(),
                               child.GetSignal());
    return false;
}
