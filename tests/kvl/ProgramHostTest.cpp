// The program host's pieces that run inside a test process: command-line lookups, the
// executable's folder, the crash line texts and the service's control handling.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvl/CConsoleApplication.h"
#include "kvl/CService.h"
#include "kvl/CrashHandler.h"

using namespace KVL;

namespace {

// Builds an argv-style array over the strings in m_args, ending it with nullptr as a real argv
// ends. m_pointers points into m_args' own buffers, so m_args must not be resized once they are
// taken.
class CTestApplication : public CConsoleApplication {
public:
    explicit CTestApplication(std::vector<std::string> args) : m_args(std::move(args)) {
        for (std::string& arg : m_args) m_pointers.push_back(arg.data());
        m_pointers.push_back(nullptr);
        SetCommandLine(static_cast<int>(m_args.size()), m_pointers.data(), nullptr);
    }
    int Run() override { return 0; }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_pointers;
};

}  // namespace

TEST(ProcessTest, OptionLookups) {
    struct Case {
        std::vector<std::string> args;
        const char* name;
        const char* value;  // GetOption
        int number;         // GetNumberOption from 1 to 65535, default 5; 0 when refused
        bool present;
    };
    const Case cases[] = {
        {{"prog", "-c"}, "-c", nullptr, 0, true},             // the last argument has no value
        {{"prog", "-C", "x"}, "-c", "x", 0, true},            // case is ignored
        {{"prog", "-n", "-n", "3"}, "-n", "-n", 0, true},     // the value is the next argument, whatever it is
        {{"prog", "-p", "-u", "bob"}, "-p", "-u", 0, true},   // an option is no number
        {{"prog", "-p", "110", "-p", "995"}, "-p", "110", 110, true},  // the first one wins
        {{"prog", "-P", "65535"}, "-p", "65535", 65535, true},
        {{"prog", "-p", "65536"}, "-p", "65536", 0, true},
        {{"prog", "x", "-s"}, "-c", nullptr, 5, false},
        {{"prog"}, "-s", nullptr, 5, false},
        {{"-s"}, "-s", nullptr, 5, false},                    // the program name is not an option
    };
    // A missing option takes the default 5 and reports success. An option present with no value,
    // or with a value outside 1 to 65535, is refused.
    for (const Case& c : cases) {
        CTestApplication app(c.args);
        const char* value = app.GetOption(c.name);
        if (c.value == nullptr) EXPECT_EQ(value, nullptr) << c.name;
        else EXPECT_STREQ(value, c.value) << c.name;
        // -1 is only a sentinel; the number is compared only when the read succeeded.
        int number = -1;
        bool read = app.GetNumberOption(c.name, 1, 65535, 5, number);
        // A 0 in the table means "refused", which cannot clash with a real result because 0 lies
        // outside 1 to 65535.
        EXPECT_EQ(read, c.number != 0) << c.name;
        if (read) {
            EXPECT_EQ(number, c.number) << c.name;
        }
        EXPECT_EQ(app.HasOption(c.name), c.present) << c.name;
    }
}

TEST(ProcessTest, NumbersOfTheCommandLine) {
    // The largest 64-bit signed value.
    constexpr long long kMax = 0x7FFFFFFFFFFFFFFFLL;
    struct Case {
        const char* text;
        long long low, high;
        bool read;
        long long value;
    };
    const Case cases[] = {
        {"0", 0, 10, true, 0},
        {"007", 0, 10, true, 7},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"0", 1, 65535, false, 0},
        {"-1", 0, kMax, false, 0},  // no sign where none can be below 0
        {"-10", -10, 10, true, -10},
        {"-11", -10, 10, false, 0},
        {"-", -10, 10, false, 0},
        {"--1", -10, 10, false, 0},
        {"+5", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {"5x", 0, 10, false, 0},
        {"0x10", 0, 100, false, 0},
        {"1.5", 0, 10, false, 0},
        {"", 0, 10, false, 0},
        {"-u", 0, 10, false, 0},  // an option word where the number belongs
        {"9223372036854775807", 0, kMax, true, kMax},
        {"9223372036854775808", 0, kMax, false, 0},
        {"-9223372036854775807", -kMax, kMax, true, -kMax},
        {"-9223372036854775809", -kMax - 1, kMax, false, 0},
        {"99999999999999999999999", 0, kMax, false, 0},  // wraps in 64 bits
        {"18446744073709551620", 0, kMax, false, 0},     // 2^64 + 4: wraps to 4
        {"-18446744073709551620", -kMax, kMax, false, 0},
        {"4294967296", 0, 0x7FFFFFFF, false, 0},           // wraps to 0 in 32 bits
    };
    for (const Case& c : cases) {
        // 12345 marks the untouched output: a refused text must leave value exactly as it was.
        long long value = 12345;
        EXPECT_EQ(ParseNumber(c.text, c.low, c.high, value), c.read) << '"' << c.text << '"';
        EXPECT_EQ(value, c.read ? c.value : 12345) << '"' << c.text << '"';
    }
    long long value = 0;
    // This text's magnitude is one more than kMax, so it can only be read when the low bound is
    // -kMax - 1.
    EXPECT_TRUE(ParseNumber("-9223372036854775808", -kMax - 1, kMax, value));
    EXPECT_EQ(value, -kMax - 1);
    // A null text is refused rather than read.
    EXPECT_FALSE(ParseNumber(nullptr, 0, 10, value));
}

TEST(ProcessTest, SecretArgumentsAreTakenAndHidden) {
    struct Case {
        std::vector<std::string> args;
        const char* option;   // null: argument 3 is taken
        bool given;
        const char* value;
        std::vector<std::string> shown;  // the argument vector afterwards, up to each NUL
    };
    const Case cases[] = {
        {{"jastmere", "host", "bob", "pw secret", "-k"}, nullptr, true, "pw secret", {"jastmere", "host", "bob", "x", "-k"}},
        {{"hobrisk", "host", "*.eml", "-AP", "hunter2", "-s"}, "-ap", true, "hunter2",
         {"hobrisk", "host", "*.eml", "-AP", "x", "-s"}},
        {{"rostavin", "-c", "bob", "-p", ""}, "-p", true, "", {"rostavin", "-c", "bob", "-p", ""}},
        {{"rostavin", "-c", "bob", "-p"}, "-p", false, "", {"rostavin", "-c", "bob", "-p"}},
        {{"vorqadmin", "-m", "bob"}, "-p", false, "", {"vorqadmin", "-m", "bob"}},
        {{"lintrove", "host"}, nullptr, true, "", {"lintrove", "host"}},
    };
    for (const Case& c : cases) {
        CTestApplication app(c.args);
        CSimpleString value;
        bool given = true;
        // TakeSecretOption reports whether the option had a value. TakeSecretArgument works by
        // index, so given stays true and an index past the end yields an empty value.
        if (c.option) given = app.TakeSecretOption(c.option, value);
        else value = app.TakeSecretArgument(3);
        EXPECT_EQ(given, c.given) << c.args[0];
        EXPECT_STREQ(value, c.value) << c.args[0];
        // The argument count never changes: a secret is overwritten in place, with "x" shown where
        // it was, not removed.
        ASSERT_EQ(app.GetArgc(), static_cast<int>(c.shown.size()));
        for (int i = 0; i < app.GetArgc(); ++i) {
            EXPECT_EQ(std::string(app.GetArgv()[i]), c.shown[static_cast<std::size_t>(i)]) << c.args[0];
            // Nothing of the secret is left behind the first NUL either (what /proc/<pid>/cmdline shows).
            std::string bytes(app.GetArgv()[i], c.args[static_cast<std::size_t>(i)].size());
            // An empty secret is skipped, because find of an empty string always matches at 0. For
            // "pw secret" the search is for "pw".
            if (*c.value) {
                EXPECT_EQ(bytes.find(std::string(c.value).substr(0, 2)), std::string::npos) << bytes;
            }
        }
    }
}

// Constructing an application registers it as the instance and destroying it clears the instance
// again, so none is left before or after the scope.
TEST(ProcessTest, ConsoleApplicationRegistersItselfAndFindsItsFolder) {
    EXPECT_EQ(CConsoleApplication::GetInstance(), nullptr);
    {
        CTestApplication app({"prog", "-S", "/?"});
        EXPECT_EQ(CConsoleApplication::GetInstance(), &app);
        EXPECT_TRUE(app.IsSilent());
        EXPECT_TRUE(app.WantsUsage());
        // The module folder is only known after Init.
        EXPECT_EQ(app.GetModuleFolder(), nullptr) << "before Init";
        app.Init();
        ASSERT_NE(app.GetModuleFolder(), nullptr);
        std::string path(app.GetModulePath());
        // The module path is the folder plus the executable's name, so this holds only while the
        // test binary is named kvl_tests.
        EXPECT_EQ(path, std::string(app.GetModuleFolder()) + "/kvl_tests");
    }
    EXPECT_EQ(CConsoleApplication::GetInstance(), nullptr);
}

TEST(CrashHandlerTest, CrashLines) {
    // Fixed, made-up addresses give fixed text: they print as "0x1234" and "0x10", and the thread
    // id 0xABC prints padded to four digits as "0x0ABC".
    const void* pc = reinterpret_cast<const void*>(0x1234);
    const void* at = reinterpret_cast<const void*>(0x10);
    struct Case {
        int signal;
        int code;
        bool write, overflow, uncaught;
        std::string expected;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, true, false, false,
         "EXCEPTION_ACCESS_VIOLATION: Thread=0x0ABC Flags=0 Addr=0x1234 Write=1 AccessAddr=0x10"},
        {SIGSEGV, SEGV_MAPERR, false, true, false, "EXCEPTION_STACK_OVERFLOW: Thread=0x0ABC Flags=0 Addr=0x1234"},
        {SIGFPE, FPE_INTDIV, false, false, false, "EXCEPTION_INT_DIVIDE_BY_ZERO: Thread=0x0ABC Flags=0 Addr=0x1234"},
        {SIGFPE, FPE_FLTINV, false, false, false,
         "EXCEPTION_FLT_INVALID_OPERATION: Thread=0x0ABC Flags=0 Addr=0x1234"},
        {SIGILL, ILL_ILLOPN, false, false, false, "EXCEPTION_ILLEGAL_INSTRUCTION: Thread=0x0ABC Flags=0 Addr=0x1234"},
        {SIGILL, ILL_PRVOPC, false, false, false, "EXCEPTION_PRIV_INSTRUCTION: Thread=0x0ABC Flags=0 Addr=0x1234"},
        {SIGBUS, BUS_ADRALN, false, false, false,
         "EXCEPTION_DATATYPE_MISALIGNMENT: Thread=0x0ABC Flags=0 Addr=0x1234"},
        {SIGBUS, BUS_OBJERR, false, false, false,
         "EXCEPTION_IN_PAGE_ERROR: Thread=0x0ABC Flags=0 Addr=0x1234 Write=0 AccessAddr=0x10 NTSTATUS=3"},
        {SIGABRT, SI_TKILL, false, false, true, "UNHANDLED_CPP_EXCEPTION: Thread=0x0ABC Flags=1 Addr=0x1234"},
        {SIGABRT, SI_TKILL, false, false, false,
         "UNKNOWN EXCEPTION: Code=0x00000006 Thread=0x0ABC Flags=0 Addr=0x1234"},
    };
    // Only the access violation and the in-page error add Write and AccessAddr. The stack-overflow
    // flag turns a SIGSEGV into its own line, the uncaught-exception flag sets Flags=1, and a
    // SIGABRT without that flag falls to the unknown form.
    for (const Case& c : cases) {
        CCrashInfo info;
        info.nSignal = c.signal;
        info.nCode = c.code;
        info.pAddress = pc;
        info.pAccess = at;
        info.bWrite = c.write;
        info.bStackOverflow = c.overflow;
        info.bUncaughtException = c.uncaught;
        info.nThreadId = 0xABC;
        char line[256];
        std::size_t n = FormatCrashLine(line, sizeof(line), info);
        EXPECT_EQ(std::string(line), c.expected);
        // The return value is the length written, not counting the terminating NUL.
        EXPECT_EQ(n, c.expected.size());
    }
    char small[8];
    CCrashInfo info;
    info.nSignal = SIGSEGV;
    // An 8-byte buffer holds 7 characters and the NUL, so the line is cut short and the count
    // reports what was actually written.
    EXPECT_EQ(FormatCrashLine(small, sizeof(small), info), sizeof(small) - 1) << "cut, still terminated";
}

namespace {

// Records the order of the service's operations.
class CRecordingService : public CService {
public:
    CRecordingService() : CService("Tolvane test service", "TolvaneTest") {}
    std::vector<std::string> m_calls;
    void OnStop() override { m_calls.push_back("stop"); }
    void OnPause() override { m_calls.push_back("pause"); }
    void OnContinue() override { m_calls.push_back("continue"); }
    void OnShutdown() override { m_calls.push_back("shutdown"); }
    void OnControl(DWORD code) override { m_calls.push_back("control " + std::to_string(code)); }
    // Start-up as the host does it, without signals.
    void Started() {
        m_evRunning.Set();
        m_bPending = false;
    }
};

}  // namespace

TEST(ServiceTest, ControlsFollowTheServiceState) {
    unsetenv("NOTIFY_SOCKET");  // never report to a service manager that runs the tests
    EXPECT_EQ(CService::FindInstance(), nullptr);
    // GetInstance throws where FindInstance returns null when no service exists.
    EXPECT_THROW(CService::GetInstance(), CNullPointerException);
    CRecordingService service;
    EXPECT_EQ(CService::GetInstance(), &service);

    service.Control(SERVICE_CONTROL_RELOAD);
    EXPECT_TRUE(service.m_calls.empty()) << "controls during start-up are dropped";
    service.Started();

    service.Control(SERVICE_CONTROL_CONTINUE);  // not paused: ignored
    service.Control(SERVICE_CONTROL_PAUSE);
    EXPECT_TRUE(service.IsPaused());
    EXPECT_EQ(service.GetCurrentState(), SERVICE_PAUSED);
    service.Control(SERVICE_CONTROL_CONTINUE);
    EXPECT_FALSE(service.IsPaused());
    service.Control(SERVICE_CONTROL_RELOAD);
    // Of these two controls, only one OnControl entry shows up in the expected list.
    service.Control(SERVICE_CONTROL_INTERROGATE);
    service.Control(SERVICE_CONTROL_STOP);
    // A stop takes effect at once: OnStop has run and IsRunning is already false.
    EXPECT_FALSE(service.IsRunning());
    service.Control(SERVICE_CONTROL_STOP);  // already stopping: ignored
    service.Stop();                         // likewise
    service.Control(SERVICE_CONTROL_PAUSE); // no longer running: ignored
    service.Control(SERVICE_CONTROL_RELOAD); // a reload would start what the stop ended: ignored
    // Only the controls that fit the state at the time reach the handlers, in the order they were
    // given.
    const std::vector<std::string> expected = {"pause", "continue", "control 129", "stop"};
    EXPECT_EQ(service.m_calls, expected);
    // With nothing else set, the name passed in comes back unchanged.
    EXPECT_EQ(service.GetConfigFileOption("test.cfg"), std::string("test.cfg"));
}
