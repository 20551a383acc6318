// The syslog receiver's service object: start-up, receive loop, stop and reload.
#include "quarnel/SyslogService.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ExceptionLog.h"
#include "kvl/CConfigFile.h"
#include "kvl/CConsoleLog.h"
#include "kvl/CEventLog.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileOutputStream.h"
#include "kvl/CLogger.h"
#include "quarnel/SyslogLine.h"
#include "quarnel/SyslogRouting.h"

namespace {

const char* const kSource = "Quarnel/SyslogService";
const char* const kProduct = "Tolvane SYSLOG server";
const char* const kServiceName = "Quarnel";
const CServiceVersion kVersion = {5, 0, 6003, 1, ""};

// Attempts to set up one socket, a second apart.
constexpr int kSocketAttempts = 10;
// The pause after a pass in which every socket failed.
constexpr int kErrorPause = 500;
constexpr int kPausedStep = 200;
// Datagrams taken from one readable socket in one pass.
constexpr int kDatagramsPerPass = 64;

// The defaults listen on loopback only and accept loopback senders only.
const char* const kDefaultInterface = "127.0.0.1";
const char* const kDefaultAllowAccess = "127.0.0.0/8,::1";

}  // namespace

CSyslogService::CSyslogService()
    : CCommonService(kProduct, kServiceName, nullptr), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CSyslogService::~CSyslogService() {
    CloseSockets();
    if (m_wake >= 0) ::close(m_wake);
}

void CSyslogService::Wake(bool on) {
    if (m_wake < 0) return;
    std::uint64_t value = 1;
    [[maybe_unused]] ssize_t n = on ? ::write(m_wake, &value, sizeof value) : ::read(m_wake, &value, sizeof value);
}

void CSyslogService::Pause(int milliseconds) {
    if (milliseconds > 0) m_evStop.Wait(static_cast<KVL::DWORD>(milliseconds));
}

bool CSyslogService::OnInit() {
    // The server's own lines never go to syslog: that would be a loop through itself.
    if (m_bDebug) KVL::GetLogger().SetDestination(new KVL::CConsoleLog);
    else KVL::GetLogger().SetDestination(new KVL::CEventLog(kServiceName));
    KVL::CSocket::Startup();
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s launching...", kProduct, kVersion.nMajor, kVersion.nMinor,
                            kVersion.nBuild, kVersion.nRevision, kVersion.pszSuffix);
    if (!TakePidFile()) return false;

    ChooseConfigFile("quarnel.cfg");
    KVL::CString folder = GetConfigFolder();
    if (folder.IsEmpty()) {
        KVL::GetLogger().Error("could not detect configuration directory");
        return false;
    }
    // Relative file patterns name files below the configuration folder.
    if (::chdir(folder) != 0) {
        KVL::GetLogger().Error("could not change to configuration directory");
        return false;
    }
    KVL::GetLogger().Info("loading configuration file %s...", m_strConfigFile.GetBuffer());
    // A missing file or one with faulty numbers stops the start.
    if (!LoadCheckedConfig(m_strConfigFile)) {
        KVL::GetLogger().Error("could not load configuration");
        return false;
    }
    ReportStatus(KVL::SERVICE_START_PENDING, kSocketAttempts * 1000 + 1000);
    if (!CreateSockets()) return false;
    ReadSettings();
    KVL::GetLogger().Notice("%s launched and fully operational", kProduct);
    return true;
}

void CSyslogService::ReadSettings() {
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CStringList allow(false);
    config.GetList("AllowAccess", allow, kDefaultAllowAccess);
    m_aclAllowAccess.Parse(allow);
    m_bWithMilliseconds = config.GetInt("WithMilliseconds", 0);
    m_nIdlePause = config.GetInt("IdlePause", 1000);
}

std::unique_ptr<CSyslogService::SReceiver> CSyslogService::OpenReceiver(const CListenerEntry& entry) {
    const char* name = entry.family == AF_INET ? "IPv4" : "IPv6";
    const char* host =
        entry.address.IsEmpty() || entry.address.Compare("*") == 0 ? nullptr : entry.address.GetBuffer();
    auto receiver = std::make_unique<SReceiver>();
    receiver->entry = entry;
    for (int attempt = 1;; ++attempt) {
        try {
            receiver->socket.Create(static_cast<unsigned short>(entry.port), host, entry.family, SOCK_DGRAM);
            return receiver;
        } catch (const KVL::CSocketException& e) {
            receiver->socket.Close();
            if (attempt == kSocketAttempts) {
                KVL::GetLogger().Error("could not setup %s-socket on '%s:%d': %s", name, entry.address.GetBuffer(),
                                       entry.port, KVL::DescribeSystemError(e.GetError()).c_str());
                return nullptr;
            }
            KVL::GetLogger().Error("could not setup %s-socket due to socket error %s, retrying", name,
                                   KVL::DescribeSystemError(e.GetError()).c_str());
            ::sleep(1);
        }
    }
}

bool CSyslogService::CreateSockets() {
    KVL::CAutoLock lock(m_lock);
    KVL::CConfigFile& config = KVL::GetConfig();
    int port = config.GetInt("Port", 514);
    std::vector<CListenerEntry> wanted = ReadListenerEntries(config, kDefaultInterface, port, port);
    std::vector<CListenerEntry> open;
    for (const auto& receiver : m_sockets) open.push_back(receiver->entry);
    std::vector<int> kept = MatchListeners(open, wanted);

    // Everything new is bound before anything running changes; on a failure the sockets
    // bound so far close as they go out of scope.
    std::vector<std::unique_ptr<SReceiver>> next(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (kept[i] >= 0) continue;
        next[i] = OpenReceiver(wanted[i]);
        if (!next[i]) return false;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (kept[i] < 0) continue;
        next[i] = std::move(m_sockets[static_cast<size_t>(kept[i])]);
        next[i]->entry = wanted[i];
    }
    // The sockets left in the old set are no longer wanted and close here.
    m_sockets.swap(next);
    return true;
}

void CSyslogService::CloseSockets() {
    KVL::CAutoLock lock(m_lock);
    m_sockets.clear();
}

int CSyslogService::Run() {
    try {
        while (IsRunning()) {
            if (IsPaused()) {
                // Datagrams wait in the socket buffers meanwhile.
                Pause(kPausedStep);
                continue;
            }
            RunPass();
        }
    } catch (const KVL::CException& e) {
        char text[1000];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("%s", text);
    }
    return 0;
}

void CSyslogService::RunPass() {
    KVL::CAutoLock lock(m_lock);
    if (!IsRunning()) return;
    // Waits until a socket has a datagram, IdlePause at the longest: an idle server uses
    // no processor, a busy one never sleeps with datagrams waiting. The wait is taken with
    // the lock held; a stop or reload keeps the wake descriptor readable until it has the
    // lock, so no pass waits meanwhile.
    std::vector<pollfd> ready;
    ready.reserve(m_sockets.size() + 1);
    for (const auto& receiver : m_sockets)
        ready.push_back({receiver->socket.IsOpen() ? receiver->socket.GetHandle() : -1, POLLIN, 0});
    ready.push_back({m_wake, POLLIN, 0});
    int count = ::poll(ready.data(), ready.size(), m_nIdlePause);
    // A pause that began during the wait leaves what came in the socket buffers.
    if (count <= 0 || !IsRunning() || IsPaused()) return;
    int errors = 0;
    for (size_t i = 0; i < m_sockets.size(); ++i) {
        if (ready[i].fd < 0 || ready[i].revents == 0) continue;
        try {
            // What is waiting is taken in one go, up to a bound that keeps the other
            // sockets, a stop and a reload from waiting long.
            bool failed = false, empty = false;
            for (int n = 0; n < kDatagramsPerPass && !empty && !failed; ++n)
                failed = ReceiveDatagram(m_sockets[i]->socket, empty);
            if (failed) ++errors;
        } catch (const KVL::CSocketException& e) {
            KVL::GetLogger().Error("socket error %d at %s:%d caught at %s:%d: %s", e.GetError(), e.GetFile(),
                                   e.GetLine(), kSource, __LINE__, KVL::CSocketException::Message(e.GetError()));
            ++errors;
        }
    }
    // Every socket failing would otherwise turn the loop into a busy one.
    if (errors > 0 && errors >= static_cast<int>(m_sockets.size())) Pause(kErrorPause);
}

bool CSyslogService::ReceiveDatagram(KVL::CSocket& socket, bool& empty) {
    empty = false;
    char buffer[kDatagramSize + 1];
    sockaddr_storage sender {};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC returns the datagram's whole length, so a cut one is noticed.
    ssize_t n;
    do {
        n = ::recvfrom(socket.GetHandle(), buffer, kDatagramSize, MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        empty = errno == EAGAIN || errno == EWOULDBLOCK;
        if (empty) return false;
        KVL::ThrowSocketException(kSource, __LINE__, KVL::ErrnoToSocketError(errno));
    }
    int fullLength = static_cast<int>(n);
    int length = fullLength < kDatagramSize ? fullLength : kDatagramSize;
    buffer[length] = 0;
    // Senders outside the list are dropped without a word, so they cannot fill the log.
    if (!m_aclAllowAccess.Contains(reinterpret_cast<const sockaddr*>(&sender))) return false;
    return FileDatagram(reinterpret_cast<const sockaddr*>(&sender), buffer, length, fullLength);
}

bool CSyslogService::FileDatagram(const sockaddr* sender, const char* data, int length, int fullLength) {
    int priority = Syslog::ParsePriority(data);
    KVL::CString pattern =
        Syslog::ChoosePattern(KVL::GetConfig(), Syslog::FacilityName(priority), Syslog::SeverityName(priority));
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    KVL::CString name = Syslog::ExpandPattern(pattern, now);
    KVL::CFile file;
    try {
        // Made for the owner only; a link, FIFO or device at the name is refused, never
        // written through or waited on.
        file.Open(name, KVL::CFile::modeWrite | KVL::CFile::modeAppend | KVL::CFile::modeCreate |
                            KVL::CFile::typeBinary | KVL::CFile::modeOneName,
                  0600);
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("could not open logfile %s, errno=%d: %s", name.GetBuffer(), e.GetLibError(),
                               KVL::CFile::RefusalReason(e.GetLibError()));
        return true;
    }
    KVL::CString line = Syslog::FormatLine(Syslog::TimeStamp(m_bWithMilliseconds != 0, now),
                                           Syslog::AddressText(sender), Syslog::DatagramText(data, length, fullLength));
    try {
        // One write with O_APPEND: lines of other writers never interleave with it.
        KVL::CFileOutputStream out(&file);
        out.Write(line.GetBuffer(), static_cast<int>(line.GetLength()));
        file.Close();
    } catch (const KVL::CFileException& e) {
        LogCaughtException(e, kSource, __LINE__);
    }
    return false;
}

void CSyslogService::OnStop() {
    Wake(true);
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s shutting down...", kProduct, kVersion.nMajor, kVersion.nMinor,
                            kVersion.nBuild, kVersion.nRevision, kVersion.pszSuffix);
    ReportStatus(KVL::SERVICE_STOP_PENDING, 1000);
    CloseSockets();
    Wake(false);
    KVL::GetLogger().Notice("%s shut down", kProduct);
}

void CSyslogService::OnControl(KVL::DWORD code) {
    if (code != KVL::SERVICE_CONTROL_RELOAD || KVL::GetConfig().GetInt("AllowConfigRestart", 1) == 0) return;
    // Held for the whole reload, so no pass sees a half-read configuration; a pass that
    // waits for datagrams lets go of it now.
    Wake(true);
    KVL::CAutoLock lock(m_lock);
    Wake(false);
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s restarting...", kProduct, kVersion.nMajor, kVersion.nMinor,
                            kVersion.nBuild, kVersion.nRevision, kVersion.pszSuffix);
    // The new settings are read and checked aside first: a faulty file changes nothing.
    KVL::CConfigFile previous;
    bool restarted = LoadCheckedConfig(m_strConfigFile, &previous);
    if (restarted && !CreateSockets()) {
        KVL::GetLogger().Error("could not listen with the new settings, going back to the running ones");
        KVL::GetConfig().Exchange(previous);
        restarted = false;
    }
    if (!restarted) {
        KVL::GetLogger().Error("%s not restarted, it keeps running with its settings", kProduct);
        return;
    }
    // The access list is read again with the routing, so a changed list takes effect now.
    ReadSettings();
    KVL::GetLogger().Notice("%s restarted", kProduct);
}

void CSyslogService::AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const {
    CCommonService::AddNumberSettings(settings);
    static const KVL::SNumberSetting kSyslogSettings[] = {
        {"Port", 1, 65535},
        {"IdlePause", 0, INT_MAX},
        {"WithMilliseconds", INT_MIN, INT_MAX},
    };
    settings.insert(settings.end(), std::begin(kSyslogSettings), std::end(kSyslogSettings));
}
