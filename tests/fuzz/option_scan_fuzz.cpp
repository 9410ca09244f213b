// The option scan on arbitrary argument vectors. The input is split at NUL
// bytes into arguments (a NUL is the one byte an argument cannot hold), each
// copied into its own heap block, and the scan's result is compared with a
// model that reads the rules the other way round: find where the scan stops,
// then the last option word and the last text before that point.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool is_word(const char* argument, const char* word)
{
    return std::strcmp(argument, word) == 0;
}

bool is_stop(const char* argument)
{
    return is_word(argument, "-h") || is_word(argument, "--help");
}

bool is_option_word(const char* argument)
{
    return is_word(argument, "-d") || is_word(argument, "-e") || is_stop(argument);
}

option_scan model_scan(int argc, char** argv)
{
    int stop = 1;
    while (stop < argc && !is_stop(argv[stop])) {
        ++stop;
    }
    option_scan expected{MODE_NONE, nullptr};
    for (int i = stop - 1; i >= 1 && expected.mode == MODE_NONE; --i) {
        if (is_word(argv[i], "-d"))
            expected.mode = MODE_DECRYPT;
        if (is_word(argv[i], "-e"))
            expected.mode = MODE_ENCRYPT;
    }
    for (int i = stop - 1; i >= 1 && expected.text == nullptr; --i) {
        if (!is_option_word(argv[i]))
            expected.text = argv[i];
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    std::vector<std::string> arguments{"vurodoze"};
    // Without any input there is only the program's name; otherwise every
    // NUL starts a further argument, so empty arguments arise too.
    if (size > 0) {
        arguments.emplace_back();
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                arguments.emplace_back();
            } else {
                arguments.back().push_back(static_cast<char>(data[i]));
            }
        }
    }

    std::vector<std::vector<char>> blocks;
    blocks.reserve(arguments.size());
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        blocks.emplace_back(argument.begin(), argument.end());
        blocks.back().push_back('\0');
        argv.push_back(blocks.back().data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    const option_scan scan = scan_options(argc, argv.data());
    const option_scan expected = model_scan(argc, argv.data());
    fuzz_require(scan.mode == expected.mode, "the last -d or -e before a stop decides the mode");
    fuzz_require(scan.text == expected.text,
                 "the text is the last non-option argument before a stop, itself, not a copy");
    for (size_t i = 0; i < arguments.size(); ++i) {
        fuzz_require(std::strcmp(blocks[i].data(), arguments[i].c_str()) == 0,
                     "the scan leaves the arguments as they were");
    }
    if (argc < 2) {
        fuzz_require(scan.mode == MODE_NONE && scan.text == nullptr, "no arguments, no command");
    }
    return 0;
}
