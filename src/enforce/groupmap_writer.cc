/*
 * Turns a list of reserved groups and users into the binary image of a group map, and puts that
 * image on disk. A text description is parsed into a GroupMapSpec, build_groupmap lays the spec
 * out as bytes, and replace_groupmap swaps those bytes in under the final name. check_groupmap
 * closes the loop by running the workers' lookup functions over the bytes and comparing the
 * answers with the spec. The functions share no state; failures are thrown, except that
 * check_groupmap returns its findings as text.
 */
#include "enforce/groupmap_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/unique_fd.h"
#include "orvane/orvane_utils.h"
#include "orvane/groupmap.h"

namespace orvane::enforce {
namespace {

template <typename T>
void put(std::vector<unsigned char>& bytes, size_t offset, const T& value)
{
    // There is no bounds check: the caller must have sized the buffer for offset plus the value.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

uint32_t u32(size_t n)
{
    // An offset or count beyond 32 bits throws here, since the cast below would silently wrap it.
    if (n > UINT32_MAX)
        throw std::length_error("group map too large");
    return static_cast<uint32_t>(n);
}

}  // namespace

std::vector<unsigned char> build_groupmap(const GroupMapSpec& contents)
{
    // The first pass only computes offsets. With two reserved entries the reserved table starts at
    // 16 and the user table at 32.
    const size_t roffs = sizeof(mapheader_t);
    const size_t uoffs = roffs + sizeof(ritem_t) * contents.reserved.size();
    size_t end = uoffs + sizeof(uitem_t) * contents.users.size();

    // Each vector runs parallel to its list in the spec, so index i below finds the same entry's
    // offset.
    std::vector<size_t> reserved_names, user_names, group_lists;
    for (const auto& [name, gid] : contents.reserved) {
        reserved_names.push_back(end);
        // The extra byte is the name's terminating 0, which the zero-filled buffer supplies; only
        // the characters are copied later.
        end += name.size() + 1;
    }
    for (const auto& [name, groups] : contents.users) {
        user_names.push_back(end);
        end += name.size() + 1;
    }
    for (const auto& [name, groups] : contents.users) {
        group_lists.push_back(end);
        end += sizeof(uint32_t) * groups.size();
    }

    // Room for one more byte, so that the last byte is always padding.
    const size_t unit = ORVANE_GROUPMAP_SIZE_UNIT;
    // Rounds up after adding the padding byte. With a unit of 4096, an end of 8191 gives 8192, but
    // an end of 8192 gives 12288.
    size_t size = (end + 1 + unit - 1) / unit * unit;
    if (size < ORVANE_GROUPMAP_MIN_SIZE)
        size = ORVANE_GROUPMAP_MIN_SIZE;
    std::vector<unsigned char> bytes(size, 0);

    put(bytes, 0, mapheader_t{u32(roffs), u32(contents.reserved.size()), u32(uoffs), u32(contents.users.size())});
    for (size_t i = 0; i < contents.reserved.size(); ++i) {
        const auto& [name, gid] = contents.reserved[i];
        put(bytes, roffs + sizeof(ritem_t) * i, ritem_t{u32(reserved_names[i]), gid});
        std::memcpy(bytes.data() + reserved_names[i], name.data(), name.size());
    }
    for (size_t i = 0; i < contents.users.size(); ++i) {
        const auto& [name, groups] = contents.users[i];
        put(bytes, uoffs + sizeof(uitem_t) * i,
            uitem_t{u32(user_names[i]), u32(name.size()), u32(group_lists[i]), u32(groups.size())});
        std::memcpy(bytes.data() + user_names[i], name.data(), name.size());
        // An empty list still gets an offset and a count of 0; the copy is skipped because data()
        // may then be null, which memcpy does not accept.
        if (!groups.empty())
            std::memcpy(bytes.data() + group_lists[i], groups.data(), sizeof(uint32_t) * groups.size());
    }
    return bytes;
}

void write_groupmap(const std::string& path, const GroupMapSpec& contents)
{
    const std::vector<unsigned char> bytes = build_groupmap(contents);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the test below also catches an error that shows up only then,
    // such as a full disk.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write group map " + path);
}


void replace_groupmap(const std::string& path, const std::vector<unsigned char>& bytes)
{
    // Staged in the same directory because rename cannot move a file across file systems.
    const std::string staged = path + ".new";
    auto fail = [&](const std::string& what) {
        // Saved first, as unlink may overwrite errno.
        const int error = errno;
        unlink(staged.c_str());
        throw std::system_error(error, std::generic_category(), what);
    };
    {
        // Workers read the map as the SMB user: readable by all, like the
        // file it replaces.
        UniqueFd fd(open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0)
            fail("cannot create " + staged);
        // The mode given to open is cut by the umask and ignored for a leftover staged file, so
        // fchmod sets it outright. The fsync comes before the rename so that the final name does
        // not get to point at data still unwritten after a crash.
        if (fchmod(fd.get(), 0644) != 0 || write_all(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd.get()) != 0)
            fail("cannot write " + staged);
    }
    if (rename(staged.c_str(), path.c_str()) != 0)
        fail("cannot rename " + staged + " to " + path);
}

namespace {

[[noreturn]] void bad_line(const std::string& path, int line, const std::string& what)
{
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

uint32_t gid_of(const std::string& path, int line, const std::string& text)
{
    // Ten digits at most keeps strtoull from overflowing, and the digit test refuses the signs and
    // leading spaces it would accept. "4294967296" passes here and fails the range test below.
    const bool digits = !text.empty() && text.size() <= 10 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || value > UINT32_MAX)
        bad_line(path, line, "'" + text + "' is not a group id (a number from 0 to 4294967295)");
    return static_cast<uint32_t>(value);
}

std::string lower(std::string text)
{
    // Folds ASCII letters only, whatever the locale; other bytes stay as they are.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

GroupMapSpec read_groupmap_description(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    GroupMapSpec spec;
    std::vector<std::string> reserved_seen, users_seen;
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        // Counted before blank and comment lines are skipped, so errors give the line number an
        // editor shows.
        ++number;
        // A "#" cuts the line even inside a word: "anna#1 100" leaves just "anna".
        if (const size_t hash = text.find('#'); hash != std::string::npos)
            text.erase(hash);
        std::istringstream split(text);
        std::vector<std::string> words;
        for (std::string w; split >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        // Matched in exact case, so a line starting with "Reserved" describes a user.
        if (words[0] == "reserved") {
            if (words.size() != 3)
                bad_line(path, number, "expected: reserved <group name> <gid>");
            const std::string key = lower(words[1]);
            if (std::find(reserved_seen.begin(), reserved_seen.end(), key) != reserved_seen.end())
                bad_line(path, number, "the reserved group " + words[1] + " is named twice");
            reserved_seen.push_back(key);
            spec.reserved.emplace_back(words[1], gid_of(path, number, words[2]));
            continue;
        }
        // The workers find a user by name without case: a second spelling
        // would never be read.
        const std::string key = lower(words[0]);
        if (std::find(users_seen.begin(), users_seen.end(), key) != users_seen.end())
            bad_line(path, number, "the user " + words[0] + " is named twice");
        users_seen.push_back(key);
        std::vector<uint32_t> gids;
        // "anna 100 200" gives the list 100, 200 in that order; a name alone gives an empty list.
        for (size_t i = 1; i < words.size(); ++i)
            gids.push_back(gid_of(path, number, words[i]));
        spec.users.emplace_back(words[0], std::move(gids));
    }
    // getline stops the loop at the end of the file and on a read error alike; only bad() tells
    // them apart, so a partial description is not returned as whole.
    if (in.bad())
        throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    return spec;
}

std::vector<std::string> check_groupmap(const std::vector<unsigned char>& bytes, const GroupMapSpec& contents)
{
    std::vector<std::string> problems;
    const auto size = static_cast<uint32_t>(bytes.size());
    for (const auto& [name, gid] : contents.reserved) {
        const uint32_t read = orvane_reserved_gid(bytes.data(), size, name.c_str());
        if (read != gid)
            problems.push_back("reserved group " + name + ": the workers read " + std::to_string(read) + ", not " +
                               std::to_string(gid));
    }
    for (const auto& [name, gids] : contents.users) {
        uint32_t count = 0;
        uint32_t* list = orvane_getgrouplist(bytes.data(), size, name.c_str(), &count);
        // Copied so that the list can be freed at once; a null list gives an empty vector.
        const std::vector<uint32_t> read(list, list == nullptr ? list : list + count);
        std::free(list);
        // The order of the groups counts too. A null list is a problem even for a user described
        // without groups, where the two empty vectors would compare equal.
        if (list == nullptr || read != gids)
            problems.push_back("user " + name + ": the workers do not read the groups described");
    }
    return problems;
}

}  // namespace orvane::enforce
