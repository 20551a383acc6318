// Start-up and the address loop of the collectors.
#include "collect/CollectorApp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <netdb.h>
#include <poll.h>

#include "common/AddressLine.h"
#include "common/Address.h"
#include "common/Defaults.h"

#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CNetworkAdapters.h"
#include "kvl/CProtocolRange.h"
#include "kvl/CSocket.h"
#include "kvl/CSocketEndPoint.h"
#include "kvl/SecurityStatus.h"

namespace {

// Given to each new client's SetTimeout before it connects.
constexpr int kReceiveTimeout = 120;
// Seconds CloseGracefully waits for the server after the half-close; poll takes milliseconds,
// hence the factor 1000 there.
constexpr int kCloseWait = 10;

// The addresses of the server: IPv4 only on a machine with no IPv6 and the other way
// round, both otherwise.
addrinfo* ResolveServer(const char* server, int port) {
    addrinfo hints{};
    KVL::CNetworkAdapters& adapters = KVL::CNetworkAdapters::Instance();
    bool v4 = adapters.HasIPv4(), v6 = adapters.HasIPv6();
    // Both flags false falls through to AF_UNSPEC, the same as both true; only a machine with
    // exactly one family restricts the lookup to it.
    hints.ai_family = v4 && !v6 ? AF_INET : (v6 && !v4 ? AF_INET6 : AF_UNSPEC);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    // A failed lookup and an empty list both throw; Fetch catches it and ends with exitConnection
    // before any address is tried, and otherwise owns the list and frees it.
    if (getaddrinfo(server, service.c_str(), &hints, &list) != 0 || list == nullptr)
        throw KVL::CSocketException("Collect/CollectorApp", __LINE__, 11001);
    return list;
}

// A certificate refused for its name, not for its age or its issuer.
bool IsNameMismatch(std::int32_t status) {
    return status == KVL::CERT_E_CN_NO_MATCH || status == KVL::SEC_E_WRONG_PRINCIPAL ||
           status == KVL::CERT_E_INVALID_NAME;
}

}  // namespace

CCollectorApp::CCollectorApp(const Texts& texts, const char* program, std::vector<KVL::COptionSpec> options,
                             std::vector<KVL::COptionRule> rules)
    : m_texts(texts) {
    using KVL::EOptionValue;
    // "-c <format>" stands in the usage of old: taken, and it changes nothing.
    std::vector<KVL::COptionSpec> all = {{"-s"},
                                         {"-v"},
                                         {"-tls"},
                                         {"-p", EOptionValue::required},
                                         {"-cipherlist", EOptionValue::required},
                                         {"-k"},
                                         {"-noretr"},
                                         {"-max", EOptionValue::required},
                                         {"-r", EOptionValue::required},
                                         {"-re"},
                                         {"-killfile", EOptionValue::required},
                                         {"-to", EOptionValue::required},
                                         {"-c", EOptionValue::required}};
    // The collector's own options follow the shared set, and the rules passed in follow the one
    // inserted at their front.
    all.insert(all.end(), options.begin(), options.end());
    // A run that only logs in takes no mail: what would say how is a slip.
    rules.insert(rules.begin(), {KVL::COptionRule::notWith, "-noretr", {"-k", "-max", "-r", "-re", "-killfile", "-to"}});
    // ReadCommandLine in Run checks the arguments against this spec, so it must be complete before
    // Run.
    m_commandLine = KVL::CCommandLineSpec{
        .program = program,
        .places = {{"<server>"}, {"<username>"}, {"<password>", {}, true}},
        .options = std::move(all),
        .rules = std::move(rules),
        .help = true,
    };
}

CLeftReason CCollectorApp::TooLarge() {
    // Reason text and code carry the same number: a limit of 1000 gives "is larger than 1000
    // bytes" and "size-1000".
    std::string limit = std::to_string(CMailClientSocket::kMaxMailSize);
    return CLeftReason{"is larger than " + limit + " bytes", "size-" + limit};
}

CLeftReason CCollectorApp::HeaderTooLarge(const CFetchedMailWriter::HeaderRefusal& refused) {
    std::string block = std::to_string(refused.block), limit = std::to_string(refused.limit);
    // Only a limit equal to the default header block is the mail's own; any other limit names the
    // delivery agent's, yet both give the code "header-<limit>".
    if (refused.limit == Defaults::kMaxHeaderBlock)
        return CLeftReason{"has a header block of " + block + " bytes, more than the " + limit + " a mail may have",
                           "header-" + limit};
    return CLeftReason{"has a header block of " + block + " bytes with the lines added here, more than the " + limit +
                           " the delivery agent reads",
                       "header-" + limit};
}

CLeftReason CCollectorApp::LineTooLong() {
    std::string limit = std::to_string(CMailClientSocket::kMaxLineLength);
    return CLeftReason{"came with a line longer than " + limit + " bytes", "line-" + limit};
}

CLeftReason CCollectorApp::OverMax(long long size, const char* by) const {
    // With -max 5000, a size of 6000 and by "X", this gives "is larger than -max 5000 (6000 bytes
    // by X)" and "max-5000".
    std::string limit = std::to_string(m_nMaxSize);
    return CLeftReason{"is larger than -max " + limit + " (" + std::to_string(size) + " bytes by " + by + ")",
                       "max-" + limit};
}

CLeftReason CCollectorApp::NoLocalRecipient() {
    std::size_t named = m_writer.GetNamedCount();
    // What is local does not matter for a mail that names nobody: -to is the way to take it.
    if (named == 0) return CLeftReason{"names no recipient, and no -to was given", "no-recipient"};
    // The missing configuration is warned about at most once per run, through
    // m_bToldNoConfiguration, however many mails are left for it.
    if (!m_recipients.IsLoaded() && !m_bToldNoConfiguration) {
        m_bToldNoConfiguration = true;
        ReportWarning("no address counts as local here: the delivery agent's configuration is missing (%s)\n",
                      m_recipients.GetMissing().c_str());
    }
    // One named recipient gets the singular wording; two give "names 2 recipients, none of them
    // local here".
    std::string text = named == 1 ? "names 1 recipient, not local here"
                                  : "names " + std::to_string(named) + " recipients, none of them local here";
    // Not a limit of the mail: another configuration may take it, so it is fetched again.
    return CLeftReason{text, "no-local-recipient"};
}

int CCollectorApp::LeftExitCode(const CLeftOutcome& outcome) {
    // A server fault outranks a limit: exitProtocol first, then exitLeft, and exitOk only when
    // neither holds.
    return outcome.server ? exitProtocol : outcome.limit ? exitLeft : exitOk;
}

std::vector<std::string> CCollectorApp::LimitCodes() {
    // Not the readers' limit: the lines added here depend on the run's options.
    return {TooLarge().code, HeaderTooLarge({0, Defaults::kMaxHeaderBlock}).code, LineTooLong().code};
}

int CCollectorApp::Run() {
    // The order matters: arguments, sockets, logging and options come before Begin takes the lock
    // and the state, and only then does Fetch connect.
    if (ShowBannerOrUsage(m_texts.banner, m_texts.usage)) return exitOk;
    // The program name and the three places give at least four arguments.
    if (m_argc < 4) {
        std::fprintf(stderr, "error: not enough parameters, use -? for help\n");
        return exitArguments;
    }
    if (!ReadCommandLine(m_commandLine)) return exitArguments;
    if (!KVL::CSocket::Startup()) {
        std::fprintf(stderr, "\afatal error: could not initialize sockets\n");
        return exitSockets;
    }
    SetLogDestination(m_texts.logName, HasOption("-v"));

    m_strServer = m_argv[1];
    m_strUser = m_argv[2];
    m_strPassword = TakeSecretArgument(3).GetBuffer();
    m_bTls = HasOption("-tls");
    // The default port follows -tls; -max accepts 0 up to LLONG_MAX and defaults to 0.
    if (!GetNumberOption("-p", 1, 65535, m_bTls ? m_texts.tlsPort : m_texts.plainPort, m_nPort) ||
        !GetNumberOption("-max", 0LL, LLONG_MAX, 0LL, m_nMaxSize))
        return exitArguments;
    if (const char* list = GetOption("-cipherlist")) m_strCipherList = list;
    m_bDelete = !HasOption("-k");
    m_bRetrieve = !HasOption("-noretr");
    if (const char* command = GetOption("-r")) m_writer.SetPipeCommand(command);
    m_writer.SetReconstructEnvelope(HasOption("-re"));
    if (const char* killfile = GetOption("-killfile")) {
        if (!m_writer.LoadKillfile(killfile)) std::fprintf(stderr, "warning: could not load killfile \"%s\"\n", killfile);
    }
    // Recipients are read after the options, and a failure of either ends with exitArguments
    // before any lock is taken.
    if (!ReadOptions() || !ReadRecipients()) return exitArguments;
    if (int begun = Begin(); begun != exitOk) return begun;
    return Fetch();
}

bool CCollectorApp::ReadRecipients() {
    // The mailbox lookup is set even without -to, for the recipients the writer finds in each
    // mail.
    m_writer.SetLocalMailbox([this](const std::string& address) { return m_recipients.GetMailbox(address); });
    const char* to = GetOption("-to");
    if (to == nullptr) return true;
    KVL::CString address;
    // -to must read as one address, the configuration must be loaded, and the address must be
    // local; each failure is told on stderr and refuses the run.
    if (!ReadAddressLine(to, address)) {
        std::fprintf(stderr, "error: -to \"%s\" names no single address\n", to);
        return false;
    }
    if (!m_recipients.IsLoaded()) {
        std::fprintf(stderr, "error: -to needs the delivery agent's configuration to know local addresses (%s)\n",
                     m_recipients.GetMissing().c_str());
        return false;
    }
    if (!m_recipients.IsLocal(address.GetBuffer())) {
        std::fprintf(stderr, "error: -to \"%s\" is no account or alias of a local domain here\n", to);
        return false;
    }
    m_writer.SetRecipient(address.GetBuffer());
    return true;
}

int CCollectorApp::TakeLock(const std::function<bool()>& take) {
    // A false result means another run holds the lock and gives exitBusy; an exception is
    // formatted into a fixed buffer and gives exitProtocol.
    try {
        if (take()) return exitOk;
        // Before the login: the run that holds the account keeps its session to itself.
        ReportError("another run is collecting %s now; this one ends without logging in\n", m_run->Describe().c_str());
        return exitBusy;
    } catch (const KVL::CException& e) {
        char text[1024];
        e.Format(text, sizeof text);
        ReportError("%s\n", text);
        return exitProtocol;
    }
}

int CCollectorApp::Begin() {
    // The last name is 0 when the port is either default, so only a port other than both adds it
    // to the names.
    m_run = std::make_unique<CCollectorRun>(
        CCollectorRun::Names{m_strUser, m_strServer, m_nPort, RunScope(), m_texts.stateSuffix, m_texts.leftSuffix,
                             StateScope(), m_nPort == m_texts.plainPort || m_nPort == m_texts.tlsPort ? 0 : m_nPort});
    // The lock comes before the earlier state is adopted, so no two runs read or finish that state
    // together.
    if (int taken = TakeLock([this] { return m_run->Begin(); }); taken != exitOk) return taken;
    // Both modes keep the state: with -k the mails stored, in delete mode those stored but
    // not yet deleted on the server.
    try {
        m_run->AdoptEarlierState([this](const char* name, bool& marked) { return LoadMarked(name, marked); });
        FinishPendingMails();
    } catch (const CProtocolError& e) {
        // The state cannot be read: the run stops when it loads it again.
        ReportError("%s\n", e.what());
        return exitProtocol;
    }
    // Stale temporary files are removed only once the state has been adopted and pending mails
    // finished.
    m_run->RemoveStaleTempFiles();
    return exitOk;
}

void CCollectorApp::FinishNaming(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        CFetchedMailWriter::ENaming naming = CFetchedMailWriter::FinishNaming(name);
        // A stuck name stops the run with a CProtocolError; a name already done or absent is
        // passed over silently, and only a newly named one is reported.
        if (naming == CFetchedMailWriter::ENaming::stuck) {
            // errno is read right after the failed naming, before any other call can change it.
            std::string why = KVL::CFile::RefusalReason(errno);
            throw CProtocolError("\"" + name + ".tmp\", stored by an earlier run, cannot be named \"" + name + "\" (" +
                                 why + "): nothing is collected until it can");
        }
        if (naming != CFetchedMailWriter::ENaming::named) continue;
        std::printf("named \"%s\", stored by an earlier run that ended before it named it\n", name.c_str());
        KVL::GetLogger().Notice("named \"%s\", stored by an earlier run that ended before it named it", name.c_str());
    }
}

void CCollectorApp::CloseGracefully(CMailClientSocket& client) {
    try {
        // The write side is half-closed, then the server gets up to kCloseWait seconds to answer
        // or close; the poll result is ignored and Close runs on every path.
        client.Shutdown(SHUT_WR);
        pollfd wait{client.GetHandle(), POLLIN, 0};
        poll(&wait, 1, kCloseWait * 1000);
    } catch (const KVL::CException&) {
        // The server is gone already: nothing left to close politely.
    }
    client.Close();
}

void CCollectorApp::Finish(CMailClientSocket& client, int fetched, int count) {
    // The counts go both to stderr and to the log before the connection closes.
    std::fprintf(stderr, "fetched %d of %d mails\n", fetched, count);
    KVL::GetLogger().Info("fetched %d of %d mails", fetched, count);
    CloseGracefully(client);
    std::printf("transfer terminated\n\n");
}

int CCollectorApp::Fetch() {
    addrinfo* list = nullptr;
    try {
        // The server is resolved once; every address of the list is then tried in order.
        list = ResolveServer(m_strServer.c_str(), m_nPort);
    } catch (const KVL::CSocketException& e) {
        ReportError("%s (%d)\n", KVL::CSocketException::Message(e.GetError()), e.GetError());
        return exitConnection;
    }
    // The cipher list is parsed once and used for every address.
    KVL::CProtocolRange protocols = KVL::ParseCipherProtocols(m_strCipherList.c_str());
    int result = exitOk;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        // Reset for each address, so the result of the last address tried is the one returned.
        result = exitOk;
        // Each address gets a fresh client, so nothing of a failed attempt carries over.
        std::unique_ptr<CMailClientSocket> client = NewClient();
        client->SetTimeout(kReceiveTimeout);
        KVL::CSocketEndPoint endPoint(entry->ai_addr);
        std::printf("Trying to connect to %s [%s]...\n", m_strServer.c_str(),
                    endPoint.GetAddress() ? endPoint.GetAddress()->ToString().GetBuffer() : "?");
        std::fflush(stdout);
        try {
            client->CreateClient(nullptr, m_bTls, protocols, entry->ai_family);
            client->Connect(entry->ai_addr, entry->ai_addrlen, m_strServer.c_str());
            // Reached: another spelling of this server or user may be collecting it now.
            if (int taken = TakeLock([&] { return m_run->Reach(entry->ai_addr); }); taken != exitOk) {
                client->Close();
                result = taken;
                break;
            }
            bool next = false;
            result = Exchange(*client);
            // Only a connection or login failure, or Exchange setting m_bTryNextAddress, moves on;
            // the flag is cleared so it cannot carry into the next attempt.
            next = result == exitConnection || result == exitLogin || m_bTryNextAddress;
            m_bTryNextAddress = false;
            if (!next) break;
        } catch (const KVL::CSocketException& e) {
            // Socket and security failures close this client and try the next address; protocol
            // errors and out of memory end the loop.
            ReportError("%s (%d)\n", KVL::CSocketException::Message(e.GetError()), e.GetError());
            client->Close();
            result = exitConnection;
        } catch (const KVL::CSecurityException& e) {
            ReportError("%s (0x%8X)\n", KVL::CSecurityException::Message(e.GetStatus()),
                        static_cast<unsigned>(e.GetStatus()));
            // The certificate hint is given only with -tls and a status refused for its name.
            if (m_bTls && IsNameMismatch(e.GetStatus())) ReportWarning("maybe hostname-certificate-mismatch?\n");
            client->Close();
            result = exitConnection;
        } catch (const CProtocolError& e) {
            // Closed without the farewell: the server forgets the deletions of this
            // session, and another address of it would only meet the same.
            ReportError("%s\n", e.what());
            client->Close();
            result = exitProtocol;
            break;
        } catch (const std::bad_alloc&) {
            ReportError("out of memory\n");
            client->Close();
            result = exitProtocol;
            break;
        }
    }
    // The loop holds no return, so the list is freed on every path out of it.
    freeaddrinfo(list);
    return result;
}
