// The command-line reader: words at their places, options and their values, repeats and
// rules, and what it says of each fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvl/CCommandLine.h"
#include "kvl/CConsoleApplication.h"

using namespace KVL;

namespace {

// A collector-like program: three words, the last a password, and options of each kind.
const CCommandLineSpec kFetch{
    .program = "fetch",
    .places = {{"<server>"}, {"<user>"}, {"<password>", {}, true}},
    .options = {{"-k"},
                {"-s"},
                {"-p", EOptionValue::required},
                {"-to", EOptionValue::required},
                {"-expire", EOptionValue::optional},
                {"-o", EOptionValue::unlessLast},
                {"-rebuild"},
                {"-dump"},
                {"-w"}},
    .rules = {{COptionRule::onlyWith, "-expire", {"-rebuild"}},
              {COptionRule::notWith, "-dump", {"-rebuild", "-k"}},
              {COptionRule::notWith, "-w", {"-o"}, "write or output"}},
};

// A sender-like program whose places may hold options instead, and that takes no secret.
const CCommandLineSpec kSend{
    .program = "send",
    .places = {{"<server>", {"-mx"}}, {"<files>", {"-", "-c"}}},
    .options = {{"-mx"}, {"-"}, {"-c"}, {"-s"}, {"-f", EOptionValue::required}, {"-q", EOptionValue::required}},
    .rules = {{COptionRule::onlyWith, "-q", {"-mx", "-c"}}},
};

// Builds a main-style argv: "prog" at index 0, the given words from index 1 and a null pointer at
// the end, so word numbers in the error texts equal argv indexes.
struct Words {
    explicit Words(std::vector<std::string> args) : m_args(std::move(args)) {
        m_args.insert(m_args.begin(), "prog");
        // The pointers refer to the strings held in m_args, which is not resized after this loop,
        // so argv() stays valid as long as the Words object does.
        for (std::string& arg : m_args) m_pointers.push_back(arg.data());
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_pointers.data(); }
    std::vector<std::string> m_args;
    std::vector<char*> m_pointers;
};

class CTestApplication : public CConsoleApplication {
public:
    // Hands the words to the application as its command line before any option lookup; the tests
    // never call Run.
    explicit CTestApplication(Words& words) { SetCommandLine(words.argc(), words.argv(), nullptr); }
    int Run() override { return 0; }
};

}  // namespace

TEST(CommandLineTest, FaultsAreNamed) {
    using F = CCommandLine::EFault;
    // Each case names the spec, the words after "prog", the expected fault and the exact error
    // text.
    struct Case {
        const CCommandLineSpec* spec;
        std::vector<std::string> args;
        F fault;
        std::string error;
    };
    // "-k" cannot fill <password> because it is an option; "-kk" and "-keep" show no prefix
    // matching; names in messages appear as in the spec ("-TO" is reported as "-to") while the
    // offending word is quoted as typed ("-K"); "-?" counts as an option though no spec lists it;
    // the -expire repeat includes -rebuild so the onlyWith rule holds and givenTwice is the only
    // fault.
    const Case cases[] = {
        {&kFetch, {"host", "bob"}, F::missingWord, "not enough parameters"},
        {&kFetch, {"host", "bob", "-k"}, F::optionInPlace, "<password> is missing (\"-k\" is an option of fetch)"},
        {&kFetch, {"host", "bob", "pw", "-kk"}, F::unknownOption, "\"-kk\" is no option of fetch"},
        {&kFetch, {"host", "bob", "pw", "-keep"}, F::unknownOption, "\"-keep\" is no option of fetch"},
        // A word of no option may be a piece of the password: only its place is said.
        {&kFetch, {"host", "bob", "pw", "-p", "1", "two"}, F::strayWord,
         "word 6 of the command line belongs to no option (a value with blanks needs quotes)"},
        {&kSend, {"host", "f*", "extra"}, F::strayWord,
         "word 3 of the command line, \"extra\", belongs to no option (a value with blanks needs quotes)"},
        {&kFetch, {"host", "bob", "pw", "-to"}, F::missingValue, "-to needs a value after it"},
        {&kFetch, {"host", "bob", "pw", "-TO", "-K"}, F::optionAsValue,
         "-to needs a value after it, not the option \"-K\" (a value is never one of fetch's options)"},
        {&kFetch, {"host", "bob", "pw", "-p", "-?"}, F::optionAsValue,
         "-p needs a value after it, not the option \"-?\" (a value is never one of fetch's options)"},
        {&kFetch, {"host", "bob", "pw", "-o", "-s"}, F::optionAsValue,
         "-o needs a value after it, not the option \"-s\" (a value is never one of fetch's options)"},
        {&kFetch, {"host", "bob", "pw", "-p", "5", "-p", "0"}, F::givenTwice,
         "-p is given more than once, with different values (\"5\" and \"0\")"},
        {&kFetch, {"host", "bob", "pw", "-rebuild", "-expire", "3", "-expire"}, F::givenTwice,
         "-expire is given more than once, with different values (\"3\" and none)"},
        {&kFetch, {"host", "bob", "pw", "-expire", "3"}, F::notTogether, "-expire applies only with -rebuild"},
        {&kFetch, {"host", "bob", "pw", "-dump", "-k"}, F::notTogether, "-k does not apply with -dump"},
        {&kFetch, {"host", "bob", "pw", "-o", "x", "-w"}, F::notTogether, "-w and -o together: write or output"},
        {&kSend, {"host", "f*", "-mx"}, F::misplaced, "-mx stands only in place of <server>"},
        {&kSend, {"host", "f*", "-c"}, F::misplaced, "-c stands only in place of <files>"},
        {&kSend, {"host", "-s"}, F::optionInPlace, "<files> is missing (\"-s\" is an option of send)"},
        {&kSend, {"-mx", "f*", "-q", "2", "-f"}, F::missingValue, "-f needs a value after it"},
        {&kSend, {"host", "f*", "-q", "2"}, F::notTogether, "-q applies only with -mx or -c"},
    };
    // A fresh CCommandLine is used for each case, and after a failed Read IsRead is false.
    for (const Case& c : cases) {
        Words words(c.args);
        CCommandLine line;
        // Streaming c.error names the failing case in the test output.
        EXPECT_FALSE(line.Read(words.argc(), words.argv(), *c.spec)) << c.error;
        EXPECT_EQ(line.GetFault(), c.fault) << c.error;
        EXPECT_EQ(line.GetError(), c.error);
        EXPECT_FALSE(line.IsRead());
    }
}

TEST(CommandLineTest, SecretsAreNeverShown) {
    // -p is followed by the option -to, so -p has no value and its message may quote "-to"; -o is
    // then given twice with different values.
    Words words({"host", "bob", "-p", "-to", "x", "-o", "a", "-o", "b"});
    // The third field true is set on -p and -o; for -o the repeated-value message below leaves out
    // the values that kFetch's -p case quotes.
    const CCommandLineSpec spec{.program = "t",
                                .places = {{"<server>"}, {"<user>"}},
                                .options = {{"-p", EOptionValue::required, true},
                                            {"-to", EOptionValue::required},
                                            {"-o", EOptionValue::required, true}},
                                .rules = {}};
    CCommandLine line;
    // "-to" is an option, so the password was left out: shown, it is no secret.
    EXPECT_FALSE(line.Read(words.argc(), words.argv(), spec));
    EXPECT_EQ(line.GetError(), "-p needs a value after it, not the option \"-to\" (a value is never one of t's options)");
    // The same CCommandLine is reused for a second Read.
    Words twice({"host", "bob", "-o", "first", "-o", "second"});
    EXPECT_FALSE(line.Read(twice.argc(), twice.argv(), spec));
    EXPECT_EQ(line.GetError(), "-o is given more than once, with different values");
}

TEST(CommandLineTest, ValidFormsAreRead) {
    {
        // Options in any case and order, values that begin with "-" but are no option,
        // a repeat with the same value, an optional value left out before an option.
        Words words({"host", "bob", "-secret", "-P", "-5", "-k", "-k", "-p", "-5", "-rebuild", "-expire", "-s",
                     "-o"});
        // By argv index: 3 "-secret" fills <password> since it is no option, 4 "-P" matches -p in
        // any case, 5 "-5" is its value, 6 and 7 repeat -k, 8 and 9 repeat -p with the same "-5",
        // 11 -expire leaves its optional value out since "-s" follows, 13 -o is the last word.
        CCommandLine line;
        ASSERT_TRUE(line.Read(words.argc(), words.argv(), kFetch)) << line.GetError();
        EXPECT_TRUE(line.Has("-k"));
        EXPECT_TRUE(line.Has("-EXPIRE"));
        EXPECT_EQ(line.Value("-expire"), nullptr);
        EXPECT_STREQ(line.Value("-p"), "-5");
        // ValueIndices gives the argv index of each value of -p: 5 and 9 by the count above.
        EXPECT_EQ(line.ValueIndices("-p"), (std::vector<int>{5, 9}));
        EXPECT_TRUE(line.Has("-o"));
        EXPECT_EQ(line.Value("-o"), nullptr);  // the last word: left out
        EXPECT_FALSE(line.Has("-to"));
        EXPECT_FALSE(line.Has("-unknown"));
    }
    {
        // "-mx" and "-c" fill <server> and <files>, whose place lists allow them; "-" is also
        // allowed for <files> but is not given; "-?" is accepted though kSend does not list it.
        Words words({"-mx", "-c", "-q", "2", "-s", "-?"});
        CCommandLine line;
        ASSERT_TRUE(line.Read(words.argc(), words.argv(), kSend)) << line.GetError();
        EXPECT_TRUE(line.Has("-mx"));
        EXPECT_TRUE(line.Has("-c"));
        EXPECT_FALSE(line.Has("-"));
        EXPECT_TRUE(line.Has("-?"));
        EXPECT_STREQ(line.Value("-q"), "2");
    }
}

TEST(CommandLineTest, ProgramLookupsFollowWhatWasRead) {
    // By argv index: 5 "-expire", 6 "-k", and 8 and 10 the two "secret" values of -p.
    Words words({"host", "bob", "pw", "-rebuild", "-expire", "-k", "-p", "secret", "-p", "secret"});
    CTestApplication app(words);
    // Before reading: the words as they stand.
    EXPECT_STREQ(app.GetOption("-expire"), "-k");
    // Once read, lookups follow the parse: -expire is present without value because the word after
    // it is the option -k.
    ASSERT_TRUE(app.ReadCommandLine(kFetch));
    EXPECT_EQ(app.GetOption("-expire"), nullptr);
    EXPECT_TRUE(app.HasOption("-expire"));
    EXPECT_TRUE(app.IsSilent() == false);
    int number = 0;
    // GetNumberOption returns false for -p, whose value is "secret".
    EXPECT_FALSE(app.GetNumberOption("-p", 1, 9, 5, number));
    // Every value of a secret option is hidden, not only the first.
    CSimpleString secret;
    // TakeSecretOption hands the value over and overwrites both argv words holding it with "x", as
    // the two checks show.
    ASSERT_TRUE(app.TakeSecretOption("-p", secret));
    EXPECT_STREQ(secret.GetBuffer(), "secret");
    EXPECT_STREQ(app.GetArgv()[8], "x");
    EXPECT_STREQ(app.GetArgv()[10], "x");
}
