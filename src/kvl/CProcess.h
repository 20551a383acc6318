// The root of the program host: the command line of the one program object and the folder
// of its executable. The library's entry point fills it in and runs the object.
#pragma once
#include "kvl/CCommandLine.h"
#include "kvl/CSimpleString.h"

namespace KVL {

class CProcess {
public:
    CProcess() = default;
    virtual ~CProcess() = default;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    // The program body; its result is the process exit code.
    virtual int Run() = 0;
    // The exit code of a run that an exception ended (a lock file or folder that cannot
    // be used): the entry sequence prints the exception's text and ends with it.
    virtual int GetFailureExitCode() const { return 1; }

    void SetCommandLine(int argc, char** argv, char** envp) {
        m_argc = argc;
        m_argv = argv;
        m_envp = envp;
    }
    // Finds the executable's folder.
    void Init();

    // Reads the command line against what the program takes (CCommandLine, spec kept by
    // the caller): false when a word is none of it, said on standard error ("error: ...,
    // use -? for help") unless report is false. Once it has read, the lookups below answer
    // from what it read: an option in place of a word is given, a value is the one after
    // the option, none for an option that left it out.
    bool ReadCommandLine(const CCommandLineSpec& spec, bool report = true);
    const CCommandLine& GetCommandLine() const { return m_commandLine; }

    // The argument after the first argument equal to name (case ignored); null when there
    // is none or name is the last argument. A value may itself begin with "-".
    const char* GetOption(const char* name) const;
    // The value of option name as a whole number from low to high (as ParseNumber reads
    // it), def when the option is not given. A value missing, not a number or out of range
    // (an option word typed where the value was left out among them) is false, with an
    // "error:" line on standard error that names the option and the value.
    bool GetNumberOption(const char* name, long long low, long long high, long long def, long long& value) const;
    bool GetNumberOption(const char* name, int low, int high, int def, int& value) const;
    // True when an argument equals name (case ignored).
    bool HasOption(const char* name) const;
    // A password on the command line: the argument at index, or the value of option name
    // (as GetOption finds it; each value of it once the command line is read), copied out
    // and then hidden in the argument vector, so the process list shows it no longer. Take
    // it once, before anything else reads it.
    // The argument is empty when there is none; the option is false when not given.
    CSimpleString TakeSecretArgument(int index);
    bool TakeSecretOption(const char* name, CSimpleString& value);

    // The executable's folder without a trailing "/"; null before Init.
    const char* GetModuleFolder() const { return m_bModuleFolder ? static_cast<const char*>(m_strModuleFolder) : nullptr; }
    // The executable's full path; empty before Init.
    const CSimpleString& GetModulePath() const { return m_strModulePath; }
    int GetArgc() const { return m_argc; }
    char** GetArgv() const { return m_argv; }

protected:
    int m_argc = 0;
    char** m_argv = nullptr;  // element 0 is the program, element m_argc is null
    char** m_envp = nullptr;

private:
    int FindOption(const char* name) const;

    CCommandLine m_commandLine;

    CSimpleString m_strModulePath;
    CSimpleString m_strModuleFolder;
    bool m_bModuleFolder = false;
};

// A number of the command line: digits only, a "-" before them only where low is below 0,
// from low to high. Anything else is false: an empty text, blanks, "+", a fraction, an
// option word, a number beyond the range or beyond what long long holds.
bool ParseNumber(const char* text, long long low, long long high, long long& value);

// The index of the first argument equal to name (case ignored, program name skipped);
// -1 when there is none.
int FindArgument(int argc, char* const* argv, const char* name);
// Hides argument index of the process's own argument vector: /proc/<pid>/cmdline (what ps
// shows) holds the arguments joined by blanks with "x" in its place, so neither the secret
// nor its length can be read there; argv[index] reads "x" from now on. The strings of the
// vector move to the heap the first time (the area they lay in now holds that text).
void HideArgument(int argc, char** argv, int index);

// The folder of the running executable without a trailing "/" ("/" for a program in the
// root); empty when it cannot be read. Usable before and without a program object.
CSimpleString GetExecutableFolder();

// The entry sequence of every program that has no main of its own: installs the crash
// handler and runs the one global service or console-application object. An exception
// that escapes it is printed ("error: <text>") and ends the program with its failure code.
int RunProgram(int argc, char** argv, char** envp);

}  // namespace KVL
