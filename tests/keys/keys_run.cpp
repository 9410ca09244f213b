#include "tests/keys/keys_run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/bytes.h"

std::string keys_binary_path(bool reachable)
{
    const char* binary = std::getenv("VURODOZE_KEYS_BINARY");
    if (binary == nullptr) {
        binary = VURODOZE_KEYS_BUILT;
    }
    if (!reachable) {
        return binary;
    }
    static std::string copy;
    if (copy.empty()) {
        // Beside the copy of vurodoze, in a directory every account may enter.
        const std::string directory =
            std::filesystem::path(reachable_binary_path()).parent_path().string();
        copy = directory + "/vurodoze-keys";
        std::filesystem::copy_file(binary, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
    }
    return copy;
}

run_result run_keys(const std::vector<std::string>& args, const run_options& options)
{
    std::vector<std::string> argv{keys_binary_path(options.as.has_value())};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

std::string protect_text(const std::string& text, const run_options& options)
{
    const command_output out =
        parse_output(run_vurodoze({"-e", to_base64(bytes_of(text))}, options).out);
    return out.ok ? out.data : std::string();
}

bool opens_to(const std::string& blob, const std::string& text, const run_options& options)
{
    const command_output out = parse_output(run_vurodoze({"-d", blob}, options).out);
    return out.ok && out.data == to_base64(bytes_of(text));
}

void make_test_archive(const std::string& kind, const std::string& key_file,
                       const std::string& output)
{
    const run_result made =
        run_program({"python3", std::string(VURODOZE_KEYS_TEST_DIR) + "/make_archive.py", kind,
                     key_file, output});
    if (made.status != 0) {
        throw std::runtime_error("make_archive.py " + kind + " failed: " + made.err);
    }
}

std::vector<std::string> store_snapshot(const std::string& store)
{
    std::vector<std::string> entries;
    for (const std::string& name : list_entries(store)) {
        std::string path(store);
        path.append("/").append(name);
        const file_facts facts = facts_of(path);
        std::string line(name);
        line.append(" ").append(std::to_string(facts.mode));
        line.append(" ").append(std::to_string(facts.inode));
        if (S_ISREG(facts.mode)) {
            line.append(" ").append(to_base64(bytes_of(read_file(path))));
        }
        entries.push_back(line);
    }
    return entries;
}
