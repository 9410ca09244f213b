/*
 * Reads a real tree with device and inode numbers, replays a recorded operation history over it,
 * and lists the trees a crash could leave. replay turns the snapshot and history into per-inode
 * objects whose name changes, content changes and successful fsyncs carry the clock of their
 * operation. visit_crash_states walks that model once per combination of choices about changes not
 * yet covered by a later sync. An odometer holds those choices, so each walk takes the next
 * combination in the order the walk meets its choice points. build_tree makes one state on disk,
 * and describe_tree renders a state as text for comparison.
 */
#include "tests/crash/crash_states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tests/support/files.h"

namespace {

using inode_key = std::pair<uint64_t, uint64_t>;

inode_key key_of(const inode_id& id)
{
    // The mode is left out of the key, so an inode matches whatever mode was recorded with it.
    return {id.device, id.inode};
}

// "name" below the root itself, "parent/name" elsewhere.
std::string child_path(const std::string& parent, const std::string& name)
{
    if (parent.empty()) {
        return name;
    }
    std::string path = parent;
    return path.append("/").append(name);
}

// Appends the entries below root/relative depth first, each directory directly followed by its
// contents; out->inodes stays index for index with out->files.entries.
void snapshot_directory(const std::string& root, const std::string& relative, tree_snapshot* out)
{
    for (const std::string& name : list_entries(child_path(root, relative))) {
        const std::string path = child_path(relative, name);
        const std::string full = child_path(root, path);
        struct stat status {};
        // lstat does not follow symlinks, so a symlink is neither a directory nor a regular file
        // and throws below.
        if (lstat(full.c_str(), &status) != 0) {
            throw std::runtime_error("cannot stat " + full);
        }
        if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
            throw std::runtime_error(full + " is neither a directory nor a file");
        }
        const inode_id id{static_cast<uint64_t>(status.st_dev),
                          static_cast<uint64_t>(status.st_ino),
                          static_cast<uint32_t>(status.st_mode)};
        tree_entry entry;
        entry.path = path;
        entry.directory = S_ISDIR(status.st_mode);
        entry.mode = status.st_mode & 07777;
        // An earlier entry with the same device and inode makes this one a hard link to that path,
        // and its contents are then not read again.
        for (size_t i = 0; i < out->inodes.size(); ++i) {
            if (key_of(out->inodes[i]) == key_of(id)) {
                entry.same_file_as = out->files.entries[i].path;
            }
        }
        if (!entry.directory && entry.same_file_as.empty()) {
            entry.contents = read_file(full);
        }
        out->files.entries.push_back(entry);
        // Pushed after the search, so an entry never matches itself.
        out->inodes.push_back(id);
        if (entry.directory) {
            snapshot_directory(root, path, out);
        }
    }
}

// The objects of the model by inode, the latest one made for each inode:
// an inode number freed by a file that went may come back for a new one.
using inode_table = std::map<inode_key, int>;

int find_object(const inode_table& table, const inode_id& id)
{
    const auto found = table.find(key_of(id));
    // An inode of 0 counts as absent, and so does an inode never added; callers treat -1 as
    // outside the model.
    return id.inode == 0 || found == table.end() ? -1 : found->second;
}

// Always appends a new object and points the key at it, replacing any older object for a reused
// inode number; the older object stays in the vector and keeps the names already given to it.
int add_object(crash_model* model, inode_table* table, const inode_id& id, bool directory)
{
    crash_model::object made;
    made.directory = directory;
    made.mode = id.mode & 07777;
    model->objects.push_back(made);
    const int index = static_cast<int>(model->objects.size()) - 1;
    (*table)[key_of(id)] = index;
    return index;
}

void add_name(crash_model* model, int directory, uint64_t clock, const std::string& name,
              int object)
{
    // A directory outside the model (-1) gets no names, since only the tree below the root is
    // tracked.
    if (directory >= 0) {
        model->objects[static_cast<size_t>(directory)].names.push_back({clock, name, object});
    }
}

// Replays one operation that succeeded.
void apply(const recorded_op& op, crash_model* model, inode_table* table)
{
    // Both lookups happen before the switch; the creating kinds then replace `object` with the new
    // object.
    const int directory = find_object(*table, op.directory);
    int object = find_object(*table, op.object);
    switch (op.kind) {
        case op_kind::make_directory:
            object = add_object(model, table, op.object, true);
            add_name(model, directory, op.clock, op.name, object);
            break;
        case op_kind::open_file:
            if ((op.flags & OP_CREATED) != 0) {
                object = add_object(model, table, op.object, false);
                add_name(model, directory, op.clock, op.name, object);
            }
            // A truncate is stored as a content change with no bytes, and only for a file the
            // model knows, whether it was created by this call or earlier.
            if ((op.flags & OP_TRUNCATED) != 0 && object >= 0) {
                model->objects[static_cast<size_t>(object)].contents.push_back(
                    {op.clock, true, 0, ""});
            }
            break;
        case op_kind::open_unnamed:
            object = add_object(model, table, op.object, false);
            break;
        case op_kind::write:
            if (object >= 0) {
                model->objects[static_cast<size_t>(object)].contents.push_back(
                    {op.clock, false, op.offset, op.bytes});
            }
            break;
        case op_kind::sync:
            if (object >= 0) {
                model->objects[static_cast<size_t>(object)].syncs.push_back(op.clock);
            }
            break;
        case op_kind::link:
        case op_kind::rename: {
            const int target = find_object(*table, op.directory2);
            // A name inside the tree for an object the model never saw would make the replay
            // differ from the real tree, so this throws; a link to a target outside the tree is
            // dropped by add_name.
            if (target >= 0 && object < 0) {
                throw std::runtime_error("a file from outside the tree was given a name in it: " +
                                         op.call);
            }
            if (op.kind == op_kind::rename) {
                if ((op.flags & RENAME_EXCHANGE) != 0) {
                    throw std::runtime_error("RENAME_EXCHANGE is not modelled: " + op.call);
                }
                // The old name's removal and the new name share one clock, but each becomes
                // durable only through a sync of its own directory.
                add_name(model, directory, op.clock, op.name, -1);
            }
            add_name(model, target, op.clock, op.name2, object);
            break;
        }
        case op_kind::unlink:
            add_name(model, directory, op.clock, op.name, -1);
            break;
        default:
            break;
    }
    // Any operation that reports a nonzero mode for its object refreshes that object's permission
    // bits.
    if (object >= 0 && op.object.mode != 0) {
        model->objects[static_cast<size_t>(object)].mode = op.object.mode & 07777;
    }
}

// Picks, at each point where a crash state may go more than one way, which
// way: a counter over those choices, in the order a walk meets them, turned
// like an odometer so that every combination comes once.
struct odometer {
    std::vector<std::pair<int, int>> digits;  // (value, count)
    size_t next;
};

int choose_on(odometer* choices, int count)
{
    // A count of 1 or less is not a choice and takes no digit; otherwise this walk's next digit is
    // used, and a new digit at 0 is added when the walk reaches a point that earlier walks did
    // not.
    if (count <= 1) {
        return 0;
    }
    if (choices->next == choices->digits.size()) {
        choices->digits.emplace_back(0, count);
    }
    return choices->digits[choices->next++].first;
}

// Moves to the next combination; false after the last.
bool turn(odometer* choices)
{
    // Raises the last digit, dropping exhausted digits and carrying into the one before. For
    // example, [(0,2),(1,2)] drops the last digit and becomes [(1,2)], and the next walk re-adds
    // the second digit at 0; [(1,2),(1,2)] empties and the function answers false.
    choices->next = 0;
    while (!choices->digits.empty()) {
        std::pair<int, int>& last = choices->digits.back();
        if (++last.first < last.second) {
            return true;
        }
        choices->digits.pop_back();
    }
    return false;
}

using chooser = std::function<int(int)>;

uint64_t last_sync(const crash_model::object& object, uint64_t clock)
{
    // Finds the latest sync at or before clock, or 0 if there is none; a change counts as durable
    // only when its clock is strictly below this value.
    uint64_t last = 0;
    for (const uint64_t sync : object.syncs) {
        if (sync <= clock) {
            last = std::max(last, sync);
        }
    }
    return last;
}

void apply_change(const crash_model::content_change& change, std::string* data)
{
    if (change.truncate) {
        data->clear();
        return;
    }
    // A write past the end pads the gap with zero bytes: 2 bytes at offset 5 on "key" give length
    // 7, with NULs at offsets 3 and 4.
    const size_t end = static_cast<size_t>(change.offset) + change.bytes.size();
    if (data->size() < end) {
        data->resize(end, '\0');
    }
    data->replace(static_cast<size_t>(change.offset), change.bytes.size(), change.bytes);
}

// One walk of the model's tree as it stands after `clock`, with the
// choices taken from `choose`, or with everything kept.
struct tree_walk {
    const crash_model& model;
    uint64_t clock;
    bool keep_all;
    const chooser& choose;
    tree out;
    std::map<int, std::string> placed;  // object -> its first path
};

std::string contents_of(const tree_walk& walk, const crash_model::object& file)
{
    // Changes before the last sync are always applied, and each later change up to clock is kept
    // or dropped on its own two-way choice. For example, with a sync at 4 and writes at 3 and 8, a
    // walk after clock 8 always has the write at 3 and gives two states for the write at 8.
    const uint64_t durable_before = last_sync(file, walk.clock);
    std::string data = file.first_contents;
    for (const crash_model::content_change& change : file.contents) {
        if (change.clock > walk.clock) {
            // The break relies on changes being in clock order, as replay appends them.
            break;
        }
        // Because of the short-circuit, choose is reached only when neither earlier condition
        // holds, so durable changes and keep_all walks add no digits.
        if (change.clock < durable_before || walk.keep_all || walk.choose(2) == 1) {
            apply_change(change, &data);
        }
    }
    return data;
}

// For each name: the durable state first, then the state after each later
// change, the ones already listed left out.
std::map<std::string, std::vector<int>> name_states(const tree_walk& walk,
                                                    const crash_model::object& directory)
{
    // Slot 0 of each list is the durable binding, -1 for absent; a name that is new since the
    // start begins as {-1}. For example, d made at clock 1 with the root synced at 7 gives {-1, d}
    // after clock 6 and {d} after 7.
    const uint64_t durable_before = last_sync(directory, walk.clock);
    std::map<std::string, std::vector<int>> states;
    for (const auto& [name, object] : directory.first_names) {
        states[name] = {object};
    }
    for (const crash_model::name_change& change : directory.names) {
        if (change.clock > walk.clock) {
            break;
        }
        std::vector<int>& list =
            states.try_emplace(change.name, std::vector<int>{-1}).first->second;
        if (change.clock < durable_before) {
            // A change before the last sync overwrites the durable slot instead of adding a
            // choice.
            list.back() = change.object;
        } else if (walk.keep_all ||
                   std::find(list.begin(), list.end(), change.object) == list.end()) {
            list.push_back(change.object);
        }
    }
    return states;
}

void walk_directory(tree_walk* walk, int directory, const std::string& prefix)
{
    for (const auto& [name, states] :
         name_states(*walk, walk->model.objects[static_cast<size_t>(directory)])) {
        // keep_all takes the latest binding; otherwise this is one choice over all listed states,
        // and it is a choice point only with two or more.
        const int object =
            walk->keep_all
                ? states.back()
                : states[static_cast<size_t>(walk->choose(static_cast<int>(states.size())))];
        if (object < 0) {
            continue;
        }
        const crash_model::object& found = walk->model.objects[static_cast<size_t>(object)];
        tree_entry entry;
        entry.path = child_path(prefix, name);
        entry.directory = found.directory;
        entry.mode = found.mode;
        const auto earlier = walk->placed.find(object);
        // An object reached again under another name becomes a hard link to its first path; a
        // directory reached twice throws instead.
        if (earlier != walk->placed.end()) {
            if (found.directory) {
                throw std::runtime_error("a directory under two names: " + entry.path);
            }
            entry.same_file_as = earlier->second;
            walk->out.entries.push_back(entry);
            continue;
        }
        // Set before recursing, so links met deeper in the walk refer back to this path.
        walk->placed[object] = entry.path;
        if (!found.directory) {
            entry.contents = contents_of(*walk, found);
        }
        walk->out.entries.push_back(entry);
        if (found.directory) {
            walk_directory(walk, object, entry.path);
        }
    }
}

tree walk_model(const crash_model& model, uint64_t clock, bool keep_all, const chooser& choose)
{
    tree_walk walk{model, clock, keep_all, choose, {}, {}};
    walk_directory(&walk, model.root, "");
    return walk.out;
}

}  // namespace

tree_snapshot snapshot_tree(const std::string& root)
{
    tree_snapshot out;
    struct stat status {};
    if (stat(root.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + root);
    }
    // The root goes through stat, which follows a symlink; entries below it use lstat.
    out.root = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                static_cast<uint32_t>(status.st_mode)};
    snapshot_directory(root, "", &out);
    return out;
}

crash_model replay(const tree_snapshot& start, const std::vector<recorded_op>& history)
{
    crash_model model;
    inode_table table;
    // The root is object 0 and starts the table, so an entry sharing its inode maps to it.
    model.root = add_object(&model, &table, start.root, true);
    std::map<std::string, int> by_path{{"", model.root}};
    for (size_t i = 0; i < start.files.entries.size(); ++i) {
        const tree_entry& entry = start.files.entries[i];
        // An entry whose inode is already in the table is a hard link to an earlier entry and
        // reuses that object; only a new object takes the snapshot's contents.
        int object = find_object(table, start.inodes[i]);
        if (object < 0) {
            object = add_object(&model, &table, start.inodes[i], entry.directory);
            model.objects[static_cast<size_t>(object)].first_contents = entry.contents;
        }
        by_path[entry.path] = object;
        const size_t slash = entry.path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : entry.path.substr(0, slash);
        const std::string name =
            slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
        // at() relies on every parent coming before its children in the snapshot, and throws
        // otherwise.
        model.objects[static_cast<size_t>(by_path.at(parent))].first_names[name] = object;
    }
    for (const recorded_op& op : history) {
        // Operations with a negative result changed nothing and are skipped.
        if (op.result >= 0) {
            apply(op, &model, &table);
        }
    }
    return model;
}

crash_enumeration visit_crash_states(const crash_model& model, uint64_t clock, size_t bound,
                                     const std::function<void(const tree&)>& visit)
{
    // Every digit starts at 0, which picks each name's durable binding and leaves out each change
    // that is not durable, so the first state visited is the durable-only one.
    odometer choices{{}, 0};
    const chooser choose = [&choices](int count) { return choose_on(&choices, count); };
    crash_enumeration done;
    do {
        // Checked before each visit, so at most bound states are visited, and bound_reached is set
        // only when turn found another combination after the last visit; a bound of 0 visits
        // nothing.
        if (done.states == bound) {
            done.bound_reached = true;
            return done;
        }
        visit(walk_model(model, clock, false, choose));
        ++done.states;
    } while (turn(&choices));
    return done;
}

tree everything_kept(const crash_model& model, uint64_t clock)
{
    return walk_model(model, clock, true, [](int count) { return count - 1; });
}

void build_tree(const tree& state, const std::string& root)
{
    const auto fail = [](const std::string& what, const std::string& path) {
        // errno is read while the message is built, right after the failed call.
        throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
    };
    for (const tree_entry& entry : state.entries) {
        const std::string path = child_path(root, entry.path);
        if (!entry.same_file_as.empty()) {
            // same_file_as must name an entry earlier in the list, which this loop has already
            // made.
            if (link(child_path(root, entry.same_file_as).c_str(), path.c_str()) != 0) {
                fail("link", path);
            }
        } else if (entry.directory) {
            // Directories start at 0700 so their contents can be made; their recorded modes come
            // in the second pass.
            if (mkdir(path.c_str(), 0700) != 0) {
                fail("make", path);
            }
        } else {
            // O_EXCL makes this fail on any path that already exists; fchmod then sets the
            // recorded mode exactly, without the umask that applies to the 0600 given to open.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 ||
                write(fd, entry.contents.data(), entry.contents.size()) !=
                    static_cast<ssize_t>(entry.contents.size()) ||
                fchmod(fd, entry.mode) != 0 || close(fd) != 0) {
                fail("write", path);
            }
        }
    }
    // Modes of directories last, children first, so that a directory
    // without write permission could still be filled.
    for (auto entry = state.entries.rbegin(); entry != state.entries.rend(); ++entry) {
        if (entry->directory && chmod(child_path(root, entry->path).c_str(), entry->mode) != 0) {
            fail("chmod", entry->path);
        }
    }
}

std::string describe_tree(const tree& state)
{
    std::string text;
    for (const tree_entry& entry : state.entries) {
        char facts[96];
        if (!entry.same_file_as.empty()) {
            facts[0] = '\0';
        } else if (entry.directory) {
            // A directory line gets a slash and its mode; a file line gets its mode, size and a
            // hash of its contents; a link line gets only " = path". Equal trees therefore give
            // equal text.
            std::snprintf(facts, sizeof facts, "/ %04o", static_cast<unsigned>(entry.mode));
        } else {
            std::snprintf(facts, sizeof facts, " %04o, %zu bytes, %016zx",
                          static_cast<unsigned>(entry.mode), entry.contents.size(),
                          std::hash<std::string>{}(entry.contents));
        }
        text.append("  ").append(entry.path).append(facts);
        if (!entry.same_file_as.empty()) {
            text.append(" = ").append(entry.same_file_as);
        }
        text.append("\n");
    }
    // An empty tree still gives one line, so a message never shows an empty state as blank.
    return text.empty() ? "  (empty)\n" : text;
}
