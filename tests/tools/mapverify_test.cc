// Runs the built mapverify on map files written into a temporary directory
// and checks its standard output, standard error and exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "permmap/image.h"
#include "tree_image.h"

// Builds permission map images in memory, saves them as files, starts the mapverify executable on
// them as a child process and compares its exit status and both output streams with what is
// expected. A folder tree becomes a Map, a test may damage chosen fields through it, and verify()
// writes the bytes and calls run(), which returns an Outcome. Sound maps pin the printed text,
// while damaged, truncated and random ones pin how a failing check ends the program. The fixture's
// temporary directory holds the map and the captured outputs; a later run in the same test
// overwrites them, so run() reads them into strings first.
extern char** environ;

namespace {

using orvane::test::Folder;
using orvane::test::group;
using orvane::test::TreeImage;
using orvane::test::user;

constexpr int kCheckFailed = 65;
constexpr const char* kFailPrefix = "mapverify: check failed: ";

struct Outcome {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text)
{
    // A closing newline adds no empty last element: "a\n" gives one line and an empty text gives
    // none. expect_clean_end() counts on this when it requires exactly one line of error text.
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

size_t count_lines_starting(const std::string& text, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& line : lines(text))
        n += line.rfind(prefix, 0) == 0;
    return n;
}

class MapVerifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "mapverify_test.XXXXXX").string();
        // mkdtemp replaces the six X characters inside the buffer itself, so it needs writable
        // storage and dir_ may be set only afterwards. A fatal failure here makes GoogleTest skip
        // the test body.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write_map(const void* data, size_t size, const std::string& name = "map")
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        EXPECT_TRUE(out.good());
        // The stream is a local object, so its destructor flushes and closes the file on return,
        // before a caller can start the program on it. A size of 0 leaves an empty file, which the
        // truncation test uses.
        return path;
    }

    // Runs mapverify with `args`, standard output and error to files.
    Outcome run(const std::vector<std::string>& args)
    {
        // argv holds pointers into these strings, so the vector must be complete before the
        // pointers are taken and must stay unchanged until the spawn call. The pointer array
        // itself has to end with a null pointer.
        std::vector<std::string> argv_text{MAPVERIFY_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        const std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
        // The child opens both files as descriptors 1 and 2 before the program starts. O_TRUNC
        // drops the text of an earlier run in the same directory, and two files keep error text
        // from mixing with the report. With files instead of pipes, the child cannot block on a
        // full pipe while the parent is only waiting.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // posix_spawn returns the error number instead of setting errno, which is why rc goes to
        // strerror. It takes argv[0] as a path without searching PATH, and the child inherits this
        // process's environment.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Outcome result;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            return result;
        }
        int status = 0;
        // A signal handled by the test process can interrupt the wait. It must then be repeated,
        // otherwise the status and the output files would be read while the child is still
        // running.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by signal is recorded as a failure here and leaves status at -1, so a crash cannot
        // pass for one of the expected exit statuses, even in the tests that feed random bytes.
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else
            ADD_FAILURE() << "mapverify ended by signal " << WTERMSIG(status);
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
    }

    // The options come by value since the map's file name is appended to them. Taking a pointer
    // and a size lets a test pass just the beginning of an image; the two overloads below forward
    // whole buffers here.
    Outcome verify(const void* data, size_t size, std::vector<std::string> options)
    {
        options.push_back("-m");
        options.push_back(write_map(data, size));
        return run(options);
    }
    Outcome verify(const std::vector<unsigned char>& bytes, std::vector<std::string> options)
    {
        return verify(bytes.data(), bytes.size(), std::move(options));
    }
    Outcome verify(const TreeImage& image, std::vector<std::string> options)
    {
        return verify(image.data(), image.size(), std::move(options));
    }

    std::string dir_;
};

// Named access to the elements of a built image, for breaking them.
class Map {
public:
    explicit Map(const Folder& root) : image_(root) {}

    TreeImage& image() { return image_; }
    orvane_be_header_t& header() { return image_.header(); }
    // pos counts from the start of the image, while the offsets stored in a folder count from the
    // start of the section they point into. The accessors below therefore add the section's offset
    // from the header first.
    unsigned char* at(uint64_t pos) { return static_cast<unsigned char*>(image_.data()) + pos; }
    uint32_t offset(const std::string& path) const { return image_.offset_of(path); }
    fs_elem_t& folder(const std::string& path) { return image_.folder(offset(path)); }
    name_elem_t& name(const std::string& path)
    {
        return *reinterpret_cast<name_elem_t*>(at(header().nameelem_offset + folder(path).name_elem_offset));
    }
    beacl_t& acl(const std::string& path)
    {
        return *reinterpret_cast<beacl_t*>(at(header().acl_offset + folder(path).acl_offset));
    }
    // A folder without subfolders has clist_offset 0, and offset 0 is also where the document's
    // own list sits. Calling this for such a folder therefore yields the document's list, not an
    // empty one.
    child_list_t& list(const std::string& path) { return list_at(folder(path).clist_offset); }
    child_list_t& list_at(uint32_t offset)
    {
        return *reinterpret_cast<child_list_t*>(at(header().list_offset + offset));
    }

private:
    TreeImage image_;
};

Map sample_map() { return Map(orvane::test::sample_share_tree()); }

// The same map laid out for `extra` more folders than it holds, as a size
// file announcing more folders than the data file brings would make it: every
// section grows, the used part of each is copied, the rest stays zero.
std::vector<unsigned char> with_spare_folder_slots(Map& map, uint32_t extra)
{
    const orvane_be_header_t& small = map.header();
    const uint32_t folders = small.total_fselems + extra;
    // nameelem_size covers a fixed head per folder plus the name bytes with their terminators. For
    // the folders "/" and "A" that is 28 - 2 * 12 = 4 bytes: two characters and two terminators.
    const uint32_t name_bytes = small.nameelem_size - NAMEELEM_HEAD_SIZE * small.total_fselems;
    std::vector<unsigned char> bytes(orvane::permmap::image_size(folders, small.total_aces, name_bytes), 0);
    auto& big = *reinterpret_cast<orvane_be_header_t*>(bytes.data());
    std::memcpy(&big, &small, offsetof(orvane_be_header_t, total_fselems));
    orvane::permmap::lay_out_sections(big, folders, small.total_aces, name_bytes);
    big.next_free_fselem = small.next_free_fselem;
    big.next_free_nameelem = small.next_free_nameelem;
    big.next_free_acl = small.next_free_acl;
    big.next_free_list = small.next_free_list;
    // The next free values count bytes from the start of their section, so they double as the
    // length of the used part. Larger sections push the later ones back, so the sections must be
    // copied one by one to their new offsets and not as a single block.
    const uint32_t from[] = {small.fselem_offset, small.nameelem_offset, small.acl_offset, small.list_offset};
    const uint32_t to[] = {big.fselem_offset, big.nameelem_offset, big.acl_offset, big.list_offset};
    const uint32_t used[] = {small.next_free_fselem, small.next_free_nameelem, small.next_free_acl,
                             small.next_free_list};
    for (size_t i = 0; i < 4; ++i)
        std::memcpy(bytes.data() + to[i], map.at(from[i]), used[i]);
    return bytes;
}

const std::vector<std::string> kAllSections = {"-h", "-f", "-n", "-a", "-c"};

TEST_F(MapVerifyTest, SoundMapPassesEverySection)
{
    Map map = sample_map();
    Outcome r = verify(map.image(), kAllSections);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* end : {"END FS Elements Section\n", "END Name Elements Section\n", "END Child Lists Section\n"})
        EXPECT_NE(r.out.find(end), std::string::npos) << end;
}

TEST_F(MapVerifyTest, HeaderPrintsEveryFieldAndCutsUnterminatedTexts)
{
    Map map(Folder{"/", {}, {Folder{"A", {}, {}}}});
    orvane_be_header_t& h = map.header();
    std::memset(h.mapname, 'm', sizeof h.mapname);  // no terminator: must not run into version
    std::memset(h.version, 'v', sizeof h.version);
    h.generationnum = 7;
    h.timestamp = 1700000000;
    Outcome r = verify(map.image(), {"-h"});
    ASSERT_EQ(r.status, 0) << r.err;

    auto field = [](const char* label, uint32_t value) {
        char line[64];
        std::snprintf(line, sizeof line, "%-22s: %u\n", label, value);
        return std::string(line);
    };
    // The numbers follow from two folders without access entries. Fs elements take 2 * 24 = 48
    // bytes from 176, names 2 * (12 + 1 + 1) = 28 from 224, and ACL heads 2 * 8 = 16 from 252. The
    // lists of the document and of the root, with 12 + 4 bytes each, fill the last 32 from 268.
    const std::string expected = "mapname               : " + std::string(32, 'm') + "\n" +
                                 "version               : " + std::string(36, 'v') + "\n" +
                                 "nextmap               : \n"
                                 "generationnum         : 7\n"
                                 "timestmap             : 1700000000\n" +
                                 field("total_fselems", 2) + field("total_aces", 0) + field("total_lists", 0) +
                                 field("fselem_offset", 176) + field("fselem_size", 48) +
                                 field("next_free_fselem", 48) + field("nameelem_offset", 224) +
                                 field("nameelem_size", 28) + field("next_free_nameelem", 28) +
                                 field("acl_offset", 252) + field("acl_size", 16) + field("next_free_acl", 16) +
                                 field("list_offset", 268) + field("list_size", 32) + field("next_free_list", 32);
    EXPECT_EQ(r.out, expected);
}

// Every printed line of each section, on a root holding one folder.
TEST_F(MapVerifyTest, SectionsPrintWhatTheyExamine)
{
    // Offsets stored in folders count from their section: the second folder sits at 24, its name
    // at 14 behind the root's 14-byte element, and its ACL at 20 behind a head of 8 and one entry
    // of 12. Under -n the current offset counts from the start of the image instead, so the second
    // name shows 224 + 14 = 238.
    Map map(Folder{"/", {user(1001, ORVANE_PERM_MASK_VIEWER_ONLY)},
                   {Folder{"A", {group(50, ORVANE_PERM_MASK_RDONLY)}, {}}}});
    const std::string hash0 = std::to_string(map.name("").hashval);
    const std::string hash1 = std::to_string(map.name("A").hashval);
    // -f prints the root's entry with mask 10 but leaves out the subfolder's entry with mask 1,
    // and the ACL number stays 0 for both folders. -a prints both entries and numbers the ACLs in
    // turn.
    const struct {
        const char* option;
        std::string expected;
    } cases[] = {
        {"-f",
         "START FS Elements Section\n"
         "--------------- Element (0) --------------\n"
         "parent_offset       : 4294967294\n"
         "name_elem_offset    : 0\n"
         "clist_offset        : 16\n"
         "acl_offset          : 0\n"
         "Element name        : /\n"
         "Element fullpath    : \n"
         "----ACL : num  0 (only incorrect entries printed) ----\n"
         "num of ace \t: 1 \n"
         "id \t\t: 1001 \n"
         "  id type\t: 1 \n"
         "  perm_mask \t: 10 \n"
         "Child list\n"
         "\tnum_children        : 1\n"
         "\tnext_index          : 1\n"
         "\tChild offsets\n"
         "\t\t[0]: 24, name: [/A]\n"
         "\n"
         "--------------- Element (1) --------------\n"
         "parent_offset       : 0\n"
         "name_elem_offset    : 14\n"
         "clist_offset        : 0\n"
         "acl_offset          : 20\n"
         "Element name        : A\n"
         "Element fullpath    : /A\n"
         "----ACL : num  0 (only incorrect entries printed) ----\n"
         "num of ace \t: 1 \n"
         "END FS Elements Section\n"},
        {"-n",
         "START Name Elements Section\n"
         "--------------- Name (0) --------------\n"
         "name_len             : 1\n"
         "hashval              : " + hash0 + "\n"
         "name                 : /\n"
         "current offset       : 224\n"
         "--------------- Name (1) --------------\n"
         "name_len             : 1\n"
         "hashval              : " + hash1 + "\n"
         "name                 : A\n"
         "current offset       : 238\n"
         "END Name Elements Section\n"},
        {"-a",
         "----ACL : num  0 ----\n"
         "num of ace \t: 1 \n"
         "id \t\t: 1001 \n"
         "  id type\t: 1 \n"
         "  perm_mask \t: 10 \n"
         "----ACL : num  1 ----\n"
         "num of ace \t: 1 \n"
         "id \t\t: 50 \n"
         "  id type\t: 2 \n"
         "  perm_mask \t: 1 \n"},
        {"-c",
         "START Child Lists Section\n"
         "--------------- List (0) --------------\n"
         "num_children        : 1\n"
         "next_index          : 0\n"
         "current offset      : 0\n"
         "Child offsets\n"
         "\t[0]: 0 : / ,\n"
         "\t\n"
         "--------------- List (1) --------------\n"
         "num_children        : 1\n"
         "next_index          : 1\n"
         "current offset      : 16\n"
         "Child offsets\n"
         "\t[0]: 24 : A ,\n"
         "\t\n"
         "END Child Lists Section\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Outcome r = verify(map.image(), {c.option});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(MapVerifyTest, SectionsRunInFixedOrderWhateverTheOptionOrder)
{
    Map map = sample_map();
    Outcome r = verify(map.image(), {"-c", "-a", "-n", "-f", "-h"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t previous = 0;
    for (const char* mark : {"mapname               : ", "START FS Elements Section", "START Name Elements Section",
                             "----ACL : num  0 ----", "START Child Lists Section"}) {
        const size_t at = r.out.find(mark, previous);
        ASSERT_NE(at, std::string::npos) << mark << " missing or out of order";
        previous = at;
    }
}

TEST_F(MapVerifyTest, SpareFolderSlotsFailTheSlotWalksAtTheFirstEmptySlot)
{
    Map map = sample_map();
    // Slots are numbered from 0, so the count of used folders is also the number of the first
    // empty slot. A map with two folders would stop at Element (2).
    const uint32_t folders = map.header().total_fselems;
    const std::vector<unsigned char> bytes = with_spare_folder_slots(map, 3);

    const struct {
        const char* option;
        std::string last_banner;
        std::string condition;
    } walks[] = {
        {"-f", "--------------- Element (" + std::to_string(folders) + ") --------------",
         "fse->signature == FSELEMSIG"},
        {"-n", "--------------- Name (" + std::to_string(folders) + ") --------------", "ne->signature == NAMESIG"},
    };
    for (const auto& w : walks) {
        SCOPED_TRACE(w.option);
        Outcome r = verify(bytes, {w.option});
        EXPECT_EQ(r.status, kCheckFailed);
        EXPECT_EQ(r.err, kFailPrefix + w.condition + "\n");
        ASSERT_FALSE(lines(r.out).empty());
        // The banner is printed before the slot's signature is checked, so the last line of output
        // tells which slot stopped the walk. The assertion above keeps back() from being called on
        // an empty vector.
        EXPECT_EQ(lines(r.out).back(), w.last_banner);
    }
    // The walks bounded by the next free offsets still pass.
    Outcome r = verify(bytes, {"-h", "-a", "-c"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(MapVerifyTest, CommonMasksPrintOnlyWhenVerbose)
{
    Map map(Folder{"/",
                   {user(1, ORVANE_PERM_MASK_NOPERM), user(2, ORVANE_PERM_MASK_RDONLY), user(3, ORVANE_PERM_MASK_RDWR),
                    user(4, ORVANE_PERM_MASK_RDWRDEL), group(5, ORVANE_PERM_MASK_NAVIGATE)},
                   {Folder{"viewer", {user(6, ORVANE_PERM_MASK_VIEWER_ONLY)}, {}},
                    Folder{"write_only", {group(7, ORVANE_PERM_MASK_WRITE)}, {}}}});
    Outcome quiet = verify(map.image(), {"-f"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    // The tree has seven entries. The root's five masks count as common and stay silent, which
    // leaves the entries for ids 6 and 7. With -v the count rises to seven, and the three ACL
    // headings match the three folders.
    EXPECT_EQ(count_lines_starting(quiet.out, "id \t\t: "), 2u);
    EXPECT_NE(quiet.out.find("id \t\t: 6 \n  id type\t: 1 \n  perm_mask \t: 10 \n"), std::string::npos);
    EXPECT_NE(quiet.out.find("id \t\t: 7 \n  id type\t: 2 \n  perm_mask \t: 2 \n"), std::string::npos);

    Outcome verbose = verify(map.image(), {"-f", "-v"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(count_lines_starting(verbose.out, "id \t\t: "), 7u);
    EXPECT_EQ(count_lines_starting(verbose.out, "----ACL : num  0 ----"), 3u);
}

TEST_F(MapVerifyTest, FullPathsRunFromBelowTheRoot)
{
    Map map = sample_map();
    Outcome r = verify(map.image(), {"-f"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The root's path is empty, not "/". A child's path can then be its parent's path, a slash and
    // its own name without a doubled slash at the front.
    EXPECT_NE(r.out.find("Element name        : /\nElement fullpath    : \n"), std::string::npos);
    EXPECT_NE(r.out.find("Element name        : Docs\nElement fullpath    : /Shared/Docs\n"), std::string::npos);
    EXPECT_NE(r.out.find("name: [/Shared/" + orvane::test::kUnicodeName + "]\n"), std::string::npos);
    EXPECT_NE(r.out.find("\t\t[0]: " + std::to_string(map.offset("Shared/Docs/Deep")) +
                         ", name: [/Shared/Docs/Deep]\n"),
              std::string::npos);
}

TEST_F(MapVerifyTest, LongNamesAndPathsAreCut)
{
    // Ten levels of 1000-byte names: each name prints cut to 1023 bytes and
    // the deepest full path (10010 bytes) to its last 8191.
    Folder leaf{std::string(1000, 'j'), {}, {}};
    Folder tree = leaf;
    // Wraps the tree from the inside out: j is innermost and i down to a go around it, ten levels
    // of 1001 bytes counting the slash. The 2000-byte name is a childless sibling placed in front,
    // so the last full path printed belongs to the deepest folder.
    for (char c = 'i'; c >= 'a'; --c)
        tree = Folder{std::string(1000, c), {}, {tree}};
    Map long_names(Folder{"/", {}, {Folder{std::string(2000, 'x'), {}, {}}, tree}});
    Outcome r = verify(long_names.image(), {"-f", "-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Element name        : " + std::string(1023, 'x') + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("name                 : " + std::string(1023, 'x') + "\n"), std::string::npos);
    std::string deepest;
    for (const std::string& line : lines(r.out))
        if (line.rfind("Element fullpath    : ", 0) == 0)
            deepest = line.substr(22);
    EXPECT_EQ(deepest.size(), 8191u);
    EXPECT_EQ(deepest.substr(deepest.size() - 1001), "/" + std::string(1000, 'j'));
}

TEST_F(MapVerifyTest, ParentCycleEndsThePath)
{
    Map map = sample_map();
    // Makes Shared its own parent, so following parents from Docs would never reach the root. The
    // program has to stop by itself, put "?" in place of the lost beginning and still exit with 0.
    map.folder("Shared").parent_offset = map.offset("Shared");
    Outcome r = verify(map.image(), {"-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Element name        : Docs\nElement fullpath    : ?/Shared/Shared"), std::string::npos);
}

TEST_F(MapVerifyTest, NamesPrintByLengthWithoutTheirTerminator)
{
    Map map = sample_map();
    name_elem_t& root = map.name("");
    // Overwrites the terminator right behind the name. Printing up to a null byte would run on
    // past the slash, and the hash check under -n must not count the extra byte either.
    root.name[root.name_len] = 'X';
    Outcome r = verify(map.image(), {"-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("name                 : /\n"), std::string::npos);
}

TEST_F(MapVerifyTest, MissingFileEndsWithItsErrno)
{
    const std::string path = dir_ + "/absent";
    Outcome r = run({"-h", "-m", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "cannot open files [" + path + "]. ERROR:2\n");
}

TEST_F(MapVerifyTest, UsageTextWithoutSectionOrMapOrForUnknownOption)
{
    Map map = sample_map();
    const std::string path = write_map(map.image().data(), map.image().size());
    const std::string usage = std::string("Usage: ") + MAPVERIFY_PATH +
                              " -{h|c|f|n|a|v} -m <perm-map>\n"
                              "-h Check permissions map header\n"
                              "-f Check permissions map fs elements section\n"
                              "-c Check permissions map child lists\n"
                              "-a Check permissions map acl lists\n"
                              "-n Check permissions map name lists\n"
                              "-v verbose output\n";
    // A missing section, a missing map and an option without its value all lead to the usage text
    // on standard output with status 0. The -x case shows that one unknown option is enough, even
    // with a section and a map given.
    const std::vector<std::string> cases[] = {{}, {"-m", path}, {"-v", "-m", path}, {"-x", "-h", "-m", path},
                                              {"-h"}, {"-h", "-m"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
}

// One case of the table below: `mutate` damages a newly built sample map, `options` picks the
// section to run, and `condition` is the exact text expected between kFailPrefix and the closing
// newline. Rewording a check's message in the program therefore means changing it here as well.
struct Breakage {
    const char* what;
    std::vector<std::string> options;
    std::function<void(Map&)> mutate;
    std::string condition;
};

// The huge counts also probe the size arithmetic: 0x40000000 slots of 4 bytes make 2 to the power
// of 32, which is 0 in 32 bits, so a 32-bit product would let the list seem to fit. The two
// long-name cases hit different checks. A name_len equal to the section size fails at once on
// coff, while 5 less lets the first name pass (coff < offset + 5) and then fails on noff, which is
// 12 + size - 5 + 1 = size + 8.
TEST_F(MapVerifyTest, BrokenMapsFailTheirCheck)
{
    // The first failing check ends the program, so the damage has to get past the checks that run
    // before the intended one. Many values therefore sit right at a limit, such as size + 1 for a
    // next free offset that may equal the size.
    const Breakage cases[] = {
        // Header.
        {"header signature", {"-h"}, [](Map& m) { m.header().signature ^= 1; },
         "mh->signature == ORVANE_BE_HEADER_SIGNATURE"},
        {"names overrun", {"-h"}, [](Map& m) { m.header().next_free_nameelem = m.header().nameelem_size + 1; },
         "mh->next_free_nameelem <= mh->nameelem_size"},
        {"ACLs overrun", {"-h"}, [](Map& m) { m.header().next_free_acl = m.header().acl_size + 1; },
         "mh->next_free_acl <= mh->acl_size"},
        {"lists overrun", {"-h"}, [](Map& m) { m.header().next_free_list = m.header().list_size + 1; },
         "mh->next_free_list <= mh->list_size"},
        {"image over 4 GiB", {"-h"}, [](Map& m) { m.header().fselem_size = 0xFFFFFFF0u; },
         "header describes more than 4294967295 bytes"},
        // Fs elements.
        {"folder signature", {"-f"}, [](Map& m) { m.folder("Shared").signature = 0; }, "fse->signature == FSELEMSIG"},
        {"name offset at section end", {"-f"},
         [](Map& m) { m.folder("Shared").name_elem_offset = m.header().nameelem_size - NAMEELEM_HEAD_SIZE; },
         "fse->name_elem_offset < mh->nameelem_size - sizeof(name_elem_t)"},
        {"root with a parent", {"-f"}, [](Map& m) { m.folder("").parent_offset = m.offset("Shared"); },
         "fse->parent_offset == FSELEM_ROOT_OFFSET2 || ii > 0"},
        {"parent past the folders", {"-f"},
         [](Map& m) { m.folder("Shared/Docs").parent_offset = m.header().fselem_size - FSELEM_SIZE; },
         "fse->parent_offset == FSELEM_ROOT_OFFSET2 || fse->parent_offset < mh->fselem_size - sizeof(fs_elem_t)"},
        {"list offset past the lists", {"-f"},
         [](Map& m) { m.folder("Shared/Docs/Deep/Leaf").clist_offset = m.header().list_size - CHILD_LIST_HEAD_SIZE; },
         "fse->clist_offset < mh->list_size - sizeof(child_list_t)"},
        {"list offset in the free part", {"-f"},
         [](Map& m) { m.folder("Shared/Docs/Deep/Leaf").clist_offset = m.header().next_free_list; },
         "fse->clist_offset < mh->next_free_list"},
        {"ACL offset past the ACLs", {"-f"}, [](Map& m) { m.folder("Shared").acl_offset = m.header().acl_size; },
         "fse->acl_offset < mh->acl_size"},
        {"ACL signature under -f", {"-f"}, [](Map& m) { m.acl("").signature = 0; }, "acl->signature == ACLSIG"},
        {"entry type under -f", {"-f"}, [](Map& m) { m.acl("Shared/Docs/Deep/Leaf").aces[0].idtype = 3; },
         "(acl->aces[ii].idtype == IDTYPE_GID) || (acl->aces[ii].idtype == IDTYPE_UID)"},
        {"list signature under -f", {"-f"}, [](Map& m) { m.list("Shared").signature = 0; },
         "cl->signature == LISTSIG"},
        {"unfilled slot under -f", {"-f"}, [](Map& m) { m.list("Shared").children_offsets[1] = 0; },
         "cl->children_offsets[ii] > 0"},
        {"slot past the folders under -f", {"-f"},
         [](Map& m) { m.list("Shared").children_offsets[1] = m.header().fselem_size; },
         "cl->children_offsets[ii] < mh->fselem_size"},
        // Names.
        {"name signature", {"-n"}, [](Map& m) { m.name("Shared/Docs").signature = 0; }, "ne->signature == NAMESIG"},
        {"a name's hash that is not its own", {"-n"}, [](Map& m) { m.name("Shared/Docs").hashval ^= 1; },
         "ne->hashval == name_hash(reinterpret_cast<const unsigned char*>(whole.data()), whole.size())"},
        {"name longer than its section", {"-n"},
         [](Map& m) { m.name("").name_len = static_cast<uint16_t>(m.header().nameelem_size); },
         "coff < mh->nameelem_offset + mh->nameelem_size - ne->name_len"},
        {"name element as large as its section", {"-n"},
         [](Map& m) { m.name("").name_len = static_cast<uint16_t>(m.header().nameelem_size - 5); },
         "noff < mh->nameelem_size"},
        // ACLs.
        {"ACL signature under -a", {"-a"}, [](Map& m) { m.acl("Shared").signature = 0; }, "acl->signature == ACLSIG"},
        {"entry type under -a", {"-a"}, [](Map& m) { m.acl("").aces[0].idtype = 0; },
         "(acl->aces[ii].idtype == IDTYPE_GID) || (acl->aces[ii].idtype == IDTYPE_UID)"},
        // Child lists. Only the first list, the document's, may keep an
        // unfilled slot.
        {"list signature under -c", {"-c"}, [](Map& m) { m.list("Private").signature = 0; },
         "cl->signature == LISTSIG"},
        {"unfilled slot in a folder's list", {"-c"}, [](Map& m) { m.list("").children_offsets[1] = 0; },
         "cl->children_offsets[ii] > 0 || coff == mh->list_offset"},
        {"list in the section's last 12 bytes", {"-c"},
         [](Map& m) {
             // Without children this list is just its 12-byte head, and the section is shrunk to
             // end right behind it. coff then equals list_offset + list_size - 12, which the
             // strict comparison refuses. Slots still counted in the list would run past the
             // shortened section, which is a different failure.
             child_list_t& last = m.list("Private/jdoe");
             last.num_children = 0;
             m.header().list_size = m.folder("Private/jdoe").clist_offset + CHILD_LIST_HEAD_SIZE;
         },
         "coff < mh->list_offset + mh->list_size - sizeof(*cl)"},
        {"child in the free folder slots", {"-c"}, [](Map& m) { m.header().next_free_fselem = FSELEM_SIZE; },
         "fs_elem_offset < mh->next_free_fselem"},
        {"child name in the free name bytes", {"-c"},
         [](Map& m) { m.folder("Shared").name_elem_offset = m.header().next_free_nameelem; },
         "f->name_elem_offset < mh->next_free_nameelem"},
        // Elements that would be read outside their section or the image.
        {"more folders than slots", {"-f"}, [](Map& m) { ++m.header().total_fselems; },
         "fs element lies outside the fs element section"},
        {"name section under 12 bytes (-f)", {"-f"}, [](Map& m) { m.header().nameelem_size = 4; },
         "name element lies outside the name section"},
        {"name walk past its section", {"-n"}, [](Map& m) { m.header().total_fselems = 0xFFFFFFFFu; },
         "name element lies outside the name section"},
        {"name past the image", {"-n"}, [](Map& m) { m.name("").name_len = 0xFFFF; }, "name lies outside the image"},
        {"ACL entries past the section", {"-a"}, [](Map& m) { m.acl("").num_aces = 0x10000000u; },
         "ACL lies outside the ACL section"},
        {"ACL section past the image", {"-a"}, [](Map& m) { m.header().acl_offset = 0xFFFFFF00u; },
         "ACL lies outside the image"},
        {"list slots past the section", {"-c"}, [](Map& m) { m.list("Shared").num_children = 0x40000000u; },
         "child list lies outside the list section"},
        {"list slots past the section (-f)", {"-f"}, [](Map& m) { m.list("Private").num_children = 0xFFFFFFFFu; },
         "child list lies outside the list section"},
    };
    for (const Breakage& c : cases) {
        SCOPED_TRACE(c.what);
        Map map = sample_map();
        c.mutate(map);
        Outcome r = verify(map.image(), c.options);
        EXPECT_EQ(r.status, kCheckFailed);
        EXPECT_EQ(r.err, kFailPrefix + c.condition + "\n");
    }
}

// Whatever the bytes, the program ends with a status, and a failure says
// which check failed. A noisy header may describe an image of up to 4 GiB,
// which the machine may refuse to allocate.
void expect_clean_end(const Outcome& r)
{
    // The malloc message is required along with the status, so that an exit with the same number
    // for another reason is not excused.
    if (r.status == ENOMEM && r.out.find("malloc(") != std::string::npos)
        return;
    EXPECT_TRUE(r.status == 0 || r.status == kCheckFailed) << "status " << r.status;
    if (r.status == kCheckFailed) {
        EXPECT_EQ(r.err.rfind(kFailPrefix, 0), 0u) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(MapVerifyTest, TruncatedMapsReportTheShortReadAndEndCleanly)
{
    Map map = sample_map();
    const size_t full = map.image().size();
    // The lengths cover an empty file, a cut inside the 176-byte header, the header alone, and
    // cuts further back. A short read sets no errno, hence ERROR:0, and the program goes on to
    // check what it has.
    for (size_t length : {size_t{0}, size_t{100}, size_t{176}, size_t{300}, full / 2, full - 40}) {
        SCOPED_TRACE(length);
        Outcome r = verify(map.image().data(), length, kAllSections);
        expect_clean_end(r);
        EXPECT_NE(r.out.find("read error/short-read size:" + std::to_string(length) + ", ERROR:0\n"),
                  std::string::npos);
    }
    Outcome empty = verify(map.image().data(), 0, {"-h"});
    EXPECT_EQ(empty.status, kCheckFailed);
    EXPECT_EQ(empty.err, std::string(kFailPrefix) + "mh->signature == ORVANE_BE_HEADER_SIGNATURE\n");
}

TEST_F(MapVerifyTest, GarbageEndsCleanly)
{
    // The C++ standard fixes the sequence mt19937 yields for a given seed, so the bytes are the
    // same on each run and a failing round can be repeated by its number.
    std::mt19937 random(20240517);
    Map map = sample_map();
    const size_t full = map.image().size();
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        std::vector<unsigned char> bytes(static_cast<const unsigned char*>(map.image().data()),
                                         static_cast<const unsigned char*>(map.image().data()) + full);
        // Noise in the header tends to end a run at the first header check, so four rounds of it
        // are enough. The other twenty keep the header sound so that the damage reaches the
        // section walks, with about one byte in eight replaced.
        if (round < 4) {
            // Pure noise, header included.
            for (auto& b : bytes)
                b = static_cast<unsigned char>(random());
        } else {
            // A sound header over noisy sections.
            for (size_t i = ORVANE_BE_HEADER_SIZE; i < full; ++i)
                if (random() % 8 == 0)
                    bytes[i] = static_cast<unsigned char>(random());
        }
        Outcome r = verify(bytes, kAllSections);
        expect_clean_end(r);
        // Runs without -h, so in the rounds with a noisy header the section walks have to cope
        // with offsets and counts that the header section's checks have not examined first.
        Outcome each = verify(bytes, {round % 2 ? "-c" : "-a", "-f", "-n"});
        expect_clean_end(each);
    }
}

}  // namespace
