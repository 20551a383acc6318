// Fuzzes the command-line reader: words split at newlines, read against a program with
// places and options of every kind. Whatever it reads, a value it hands out is a word of
// the line after its option and never one of the options; a refusal says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "kvl/CCommandLine.h"

namespace {

const KVL::CCommandLineSpec kSpec{
    .program = "fuzz",
    .places = {{"<server>", {"-mx"}}, {"<password>", {}, true}},
    .options = {{"-mx"},
                {"-k"},
                {"-p", KVL::EOptionValue::required, true},
                {"-to", KVL::EOptionValue::required},
                {"-expire", KVL::EOptionValue::optional},
                {"-o", KVL::EOptionValue::unlessLast},
                {"-rebuild"}},
    .rules = {{KVL::COptionRule::onlyWith, "-expire", {"-rebuild"}},
              {KVL::COptionRule::notWith, "-k", {"-o", "-to"}, "keep or send"}},
    .help = true,
};

bool IsOption(const char* word) {
    for (const KVL::COptionSpec& option : kSpec.options)
        if (strcasecmp(option.name, word) == 0) return true;
    return std::strcmp(word, "-?") == 0 || std::strcmp(word, "/?") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"prog"};
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    KVL::CCommandLine line;
    int argc = static_cast<int>(words.size());
    if (!line.Read(argc, argv.data(), kSpec)) {
        if (line.GetError().empty() || line.IsRead()) std::abort();
        return 0;
    }
    for (const KVL::COptionSpec& option : kSpec.options) {
        for (int index : line.ValueIndices(option.name)) {
            if (index < 2 || index >= argc || IsOption(argv[static_cast<std::size_t>(index)])) std::abort();
            if (strcasecmp(argv[static_cast<std::size_t>(index) - 1], option.name) != 0) std::abort();
        }
    }
    return 0;
}
