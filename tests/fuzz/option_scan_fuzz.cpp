// The option scan on arbitrary argument vectors, split at NUL (the one byte
// an argument cannot hold), each in a heap block of its exact size so that a
// read past it is a report. The scan changes no argument and keeps the
// command line's rules: the text is an argument and no option word, nothing
// after -h or --help counts, and a later -d, -e or text wins.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool is_stop(const std::string& argument)
{
    return argument == "-h" || argument == "--help";
}

bool is_option_word(const std::string& argument)
{
    return argument == "-d" || argument == "-e" || is_stop(argument);
}

// What the scan found, with the text as an index into the arguments.
struct scan_result {
    scan_mode mode;
    long text;  // -1 for none
};

bool same(const scan_result& a, const scan_result& b)
{
    return a.mode == b.mode && a.text == b.text;
}

// Scans "vurodoze" followed by `arguments`, each in its own heap block.
scan_result scan_of(const std::vector<std::string>& arguments)
{
    std::vector<std::vector<char>> blocks;
    blocks.reserve(arguments.size() + 1);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        blocks.emplace_back(argument.begin(), argument.end());
        blocks.back().push_back('\0');
    }
    std::vector<char> name{'v', 'u', 'r', 'o', 'd', 'o', 'z', 'e', '\0'};
    argv.push_back(name.data());
    for (std::vector<char>& block : blocks) {
        argv.push_back(block.data());
    }
    argv.push_back(nullptr);
    const option_scan scan = scan_options(static_cast<int>(argv.size() - 1), argv.data());

    for (size_t i = 0; i < arguments.size(); ++i) {
        fuzz_require(std::strcmp(blocks[i].data(), arguments[i].c_str()) == 0,
                     "the scan leaves the arguments as they were");
    }
    scan_result result{scan.mode, -1};
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (scan.text == blocks[i].data()) {
            result.text = static_cast<long>(i);
        }
    }
    fuzz_require(scan.text == nullptr || result.text >= 0,
                 "the text is one of the arguments itself, not a copy");
    fuzz_require(result.text < 0 || !is_option_word(arguments[static_cast<size_t>(result.text)]),
                 "an option word is never the text");
    fuzz_require(scan.mode == MODE_NONE || scan.mode == MODE_DECRYPT || scan.mode == MODE_ENCRYPT,
                 "the mode is one of the three");
    return result;
}

std::vector<std::string> with(std::vector<std::string> arguments, const std::string& last)
{
    arguments.push_back(last);
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    // Without any input there are no arguments; otherwise every NUL starts
    // a further argument, so empty arguments arise too.
    std::vector<std::string> arguments;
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
    const scan_result scan = scan_of(arguments);
    if (arguments.empty()) {
        fuzz_require(same(scan, {MODE_NONE, -1}), "no arguments, no command");
        return 0;
    }

    size_t stop = 0;
    while (stop < arguments.size() && !is_stop(arguments[stop])) {
        ++stop;
    }
    const std::vector<std::string> before_stop(arguments.begin(),
                                               arguments.begin() + static_cast<long>(stop));
    bool has_option = false;
    bool has_text = false;
    for (const std::string& argument : before_stop) {
        has_option = has_option || argument == "-d" || argument == "-e";
        has_text = has_text || !is_option_word(argument);
    }
    fuzz_require((scan.mode != MODE_NONE) == has_option,
                 "only -d or -e before any stop sets the mode");
    fuzz_require((scan.text >= 0) == has_text, "any other argument before any stop is a text");

    if (stop < arguments.size()) {
        // Whatever follows a stop counts for nothing.
        const std::vector<std::string> to_stop(arguments.begin(),
                                               arguments.begin() + static_cast<long>(stop) + 1);
        fuzz_require(same(scan_of(to_stop), scan), "arguments after a stop do not count");
        fuzz_require(same(scan_of(with(with(to_stop, "-e"), "QUJD")), scan),
                     "an option and a text after a stop do not count");
        return 0;
    }
    // Without a stop, one more option decides the mode, and one more text
    // becomes the text.
    fuzz_require(same(scan_of(with(arguments, "-d")), {MODE_DECRYPT, scan.text}),
                 "a later -d decides, and the text stays");
    fuzz_require(same(scan_of(with(arguments, "-e")), {MODE_ENCRYPT, scan.text}),
                 "a later -e decides, and the text stays");
    fuzz_require(
        same(scan_of(with(arguments, "QUJD")), {scan.mode, static_cast<long>(arguments.size())}),
        "a later text is the one taken, and the mode stays");
    return 0;
}
