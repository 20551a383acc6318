// The command line of a program read against what the program takes: the words at their
// places (a server, a file pattern), its options and the value after each. Whatever else
// stands there (an unknown or misspelt option, a value left out, an option given twice
// with different values, options that do not go together, a stray word) is refused before
// the program does anything, so that no mistyped word is silently dropped or taken for
// something it is not.
#pragma once
#include <string>
#include <vector>

namespace KVL {

// What an option takes after it.
enum class EOptionValue {
    none,        // a switch ("-k")
    required,    // the next word ("-p 110"), which is never one of the program's options
    optional,    // the next word unless there is none or it is one of the options ("-expire [n]")
    unlessLast,  // the next word, left out only by the last word ("-o [file]"); an option there is refused
};

struct COptionSpec {
    const char* name;  // as the usage writes it; found in any letter case
    EOptionValue value = EOptionValue::none;
    bool secret = false;  // its value is never shown (a password)
};

// A word at a fixed place before the options ("<server>"). options: those that may stand
// in its place instead ("-mx" for a server), and only there; each is one of the program's
// options as well.
struct CPlaceSpec {
    const char* name;
    std::vector<const char*> options = {};
    bool secret = false;
};

// Options that go together only so: with option given, one of others must be given as
// well (onlyWith), or none of them (notWith). reason, when given, is said with a notWith.
struct COptionRule {
    enum EKind { onlyWith, notWith };
    EKind kind;
    const char* option;
    std::vector<const char*> others;
    const char* reason = nullptr;
};

struct CCommandLineSpec {
    const char* program = "";  // as the messages name it: "jastmere"
    std::vector<CPlaceSpec> places;
    std::vector<COptionSpec> options;
    std::vector<COptionRule> rules;
    bool help = true;  // "-?" and "/?" are switches of it (every console tool)
};

class CCommandLine {
public:
    enum class EFault {
        none,
        missingWord,     // fewer words than places
        optionInPlace,   // an option where a word of a place belongs
        unknownOption,   // a word beginning with "-" that is none of the options
        strayWord,       // a word that is neither at a place, an option nor a value
        missingValue,    // an option that needs a value is the last word
        optionAsValue,   // an option where the value of another belongs
        misplaced,       // an option that stands only in place of a word, elsewhere
        givenTwice,      // one option with two different values (or one with a value, one without)
        notTogether,     // against a rule
    };

    // Reads the words of argv (argv[0] is the program) as its option table says; false at the first
    // fault, which GetError() describes (never showing a secret, nor a stray word of a
    // program that takes one: it may be a piece of it). Options are found in any letter
    // case. spec must outlive this object.
    bool Read(int argc, char* const* argv, const CCommandLineSpec& spec);
    bool IsRead() const { return m_pSpec != nullptr && m_fault == EFault::none; }
    EFault GetFault() const { return m_fault; }
    const std::string& GetError() const { return m_strError; }
    // The word the fault is about, as typed (empty for a secret or a word not shown).
    const std::string& GetFaultWord() const { return m_strFaultWord; }

    // Whether the option was given (also in place of a word); false for a name spec does
    // not know.
    bool Has(const char* name) const;
    // The value the option was given, as argv holds it now; null without one.
    const char* Value(const char* name) const;
    // The indices of argv that hold values of the option, each time it was given.
    std::vector<int> ValueIndices(const char* name) const;

private:
    struct CGiven {
        int count = 0;
        std::vector<int> values;  // argv indices; -1 for a use without a value
    };
    int FindOption(const char* word) const;
    bool IsOptionWord(const char* word) const;
    bool TakesSecret() const;
    bool Fail(EFault fault, std::string text, const char* word = nullptr);
    bool ReadPlaces();
    bool ReadOption(int option, int& at);
    bool CheckRules();

    const CCommandLineSpec* m_pSpec = nullptr;
    int m_argc = 0;
    char* const* m_argv = nullptr;
    std::vector<CGiven> m_given;  // by option of the table
    bool m_bHelp = false;  // "-?" or "/?" was given
    EFault m_fault = EFault::none;
    std::string m_strError;
    std::string m_strFaultWord;
};

// The words of a command line written as one text (a pipe command, a service's parameters):
// blanks separate, double or single quotes group.
std::vector<std::string> SplitCommandLine(const std::string& command);

}  // namespace KVL
