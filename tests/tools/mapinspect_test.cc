// mapinspect run as a program on map files built by the real loader, in a
// scratch installation root with its own IPC key file.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "map_load.h"
#include "permmap/image.h"
#include "process.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// Runs mapinspect against map files and checks its printed text, its exit status and what it
// leaves on disk. folder() and document() assemble the JSON data document as text, build_map feeds
// it with matching counts through the loader into the scratch root, and run starts the program on
// the result. Tests of the build option write the size and data files themselves and let the
// program do the load. The fixture points ORVANE_IPC_FTOK_PATH at a file in the scratch root
// before anything is loaded, and the started programs get the setting through the environment.
std::string folder(const std::string& name, const std::string& users = "", const std::vector<std::string>& children = {},
                   int announced = -1)
{
    // Names and users are pasted in unescaped, so callers pass text that is already valid JSON.
    // NUMUSERS stays 0 even when users is filled; the tests still expect those entries in the map.
    // A negative announced means the true number of children.
    std::string out = "{\"DIR\": \"" + name +
                      "\", \"ACL\": [{\"NUMUSERS\": 0}, {\"NUMGROUPS\": 0}, {\"USERS\": {" + users +
                      "}}, {\"GROUPS\": {}}], \"CHILDREN\": [{\"NUMCHILDREN\": " +
                      std::to_string(announced >= 0 ? announced : static_cast<int>(children.size())) + "}";
    for (const std::string& c : children)
        out += ", " + c;
    return out + "]}";
}

// The outer array has the same shape as a CHILDREN list: first the count, here 1 for the single
// root, then the folder.
std::string document(const std::string& root) { return "[{\"NUMCHILDREN\": 1}, " + root + "]"; }

class MapInspect : public testing::Test {
protected:
    void SetUp() override
    {
        ftok_file_ = root_.at("ipc-key");
        // ftok needs an existing file to make a key from, so it is created before the variable is
        // set.
        std::ofstream(ftok_file_) << "";
        setenv("ORVANE_IPC_FTOK_PATH", ftok_file_.c_str(), 1);
    }
    void TearDown() override
    {
        // Nothing may leave a configuration block under the sandbox's key
        // (the inspector only reads one).
        const int id = shmget(ftok(ftok_file_.c_str(), 3456), 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
        unsetenv("ORVANE_IPC_FTOK_PATH");
    }

    // Takes the arguments by value because the program path is put in front of them.
    CommandResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), MAPINSPECT);
        return run_command(args);
    }

    // Builds the map file from a data document with exact counts.
    void build_map(const std::string& data, uint32_t folders, uint32_t aces, uint32_t names)
    {
        LoadResult r = load_json(root_, size_json(folders, aces, names), data);
        ASSERT_EQ(r.result, SHM_MEMBE_OK) << r.err;
    }

    ScratchRoot root_;
    std::string ftok_file_;
};

// Four folders and three ACEs: one on the root and two on Shared, while Docs and Private have none
// of their own. The names take 2 + 7 + 5 + 8 = 22 bytes.
const std::string kShareDoc =
    document(folder("/", "\"1\": 1", {folder("Shared", "\"1001\": 7, \"1002\": 11", {folder("Docs")}), folder("Private")}));

}  // namespace

TEST_F(MapInspect, TreePrintsTheSummaryAndEveryFolder)
{
    build_map(kShareDoc, 4, 3, 2 + 7 + 5 + 8);
    CommandResult r = run({"-t", "-f", root_.map_file()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Summary\nMap name testmap\nnext map \nGeneration number 7\nTime stamp 1700000000\n"
                            "Total filesystem elems 4\nTotal ACEs 3\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Signature 514297519\n"), std::string::npos);
    const std::string tree = r.output.substr(r.output.find("Signature"));
    // Compares all that follows the Signature line, so an extra or repeated folder fails too. The
    // number of plus signs is the depth, with one for the root, and folders come depth first: Docs
    // before Private.
    EXPECT_EQ(tree.substr(tree.find('\n') + 1), "+ /\n|\n++ Shared\n|\n+++ Docs\n|\n++ Private\n|\n");
}

TEST_F(MapInspect, EffectiveAcl)
{
    build_map(kShareDoc, 4, 3, 2 + 7 + 5 + 8);
    // The masks of kShareDoc show up as words: 7 prints RDWRDEL, 11 prints RDWR and then NAVIGATE,
    // and 1 prints RDONLY. The second path goes below the deepest folder of the map and has no
    // leading slash; it still gets the ACL that applies to Docs.
    struct Case {
        std::string path;
        std::vector<std::string> lines;  // in order
        std::string absent;
    } cases[] = {
        // Docs has no subfolders: its ACL (inherited from Shared) is marked inherited.
        {"/Shared/Docs", {"Effective ACL for /Shared/Docs: ", "ACE Type: Inherited", "ACE uid: 1001", "ACE perm mask: RDWRDEL",
                          "ACE uid: 1002", "ACE perm mask: RDWR", "ACE perm mask: NAVIGATE"},
         "Explicit"},
        {"Shared/Docs/deeper/still", {"Effective ACL for Shared/Docs/deeper/still: ", "ACE Type: Inherited", "ACE uid: 1001"},
         "Explicit"},
        {"/Shared", {"ACE Type: Explicit", "ACE uid: 1001"}, "Inherited"},
        {"/", {"ACE Type: Inherited", "ACE uid: 1", "ACE perm mask: RDONLY"}, "Explicit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CommandResult r = run({"-f", root_.map_file(), "-a", "-p", c.path});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // The added newline keeps "ACE uid: 1" from matching "ACE uid: 1001". The search goes
            // on from the previous match, which enforces the order; after a miss, at is npos and
            // the remaining lines fail as well.
            at = r.output.find(line + "\n", at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << r.output;
        }
        EXPECT_EQ(r.output.find(c.absent), std::string::npos) << r.output;
    }
}

TEST_F(MapInspect, CommandLine)
{
    build_map(kShareDoc, 4, 3, 2 + 7 + 5 + 8);
    const std::string usage = " [-t | --tree ] [ -a | --acl ] [-f | --permmap  <perm map file> ] [ -p | --path <fselem path> ]\n";
    // Status 255 is what an exit value of -1 becomes in 8 bits. In the case with extra words, the
    // program name and five arguments make argc 6, and the first word that is no option has index
    // 4. A build without a data file prints its complaint but ends with 0. --mapfile works like
    // --permmap although the usage text does not list it.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{"-f", root_.map_file(), "-a"}, 255, "Null filesystem elem\n"},
        {{"-t"}, 255, usage},
        {{}, 255, usage},
        {{"-x"}, 255, usage},
        {{"-t", "-f", root_.map_file(), "extra", "words"}, 255, "ddddd argci 6 optind 4\n"},
        {{"-c", "-s", root_.at("import/size.json")}, 0, "Invalid args: NULL files\n"},
        {{"-t", "-f", root_.at("no-such-map")}, 255, "Invalid file " + root_.at("no-such-map") + "\n"},
        {{"--tree", "--permmap", root_.map_file()}, 0, "+++ Docs\n"},
        {{"--tree", "--mapfile", root_.map_file()}, 0, "+++ Docs\n"},
    };
    for (const Case& c : cases) {
        CommandResult r = run(c.args);
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.output;
        // Only a part of the output is compared, so the program name in front of the usage text
        // does not matter.
        EXPECT_NE(r.output.find(c.output), std::string::npos) << shown << "\n" << r.output;
    }
}

TEST_F(MapInspect, BuildReplacesTheMapFile)
{
    // Starts from a map with just the root, so finding Docs later proves that the file was
    // replaced.
    build_map(document(folder("/")), 1, 0, 2);
    root_.write("import/size.json", size_json(4, 3, 22));
    root_.write("import/data.json", kShareDoc);
    CommandResult r = run({"-c", "-s", root_.at("import/size.json"), "-d", root_.at("import/data.json")});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A successful build removes both input files, which is why the size file is written again
    // below.
    EXPECT_FALSE(root_.exists("import/size.json"));
    EXPECT_FALSE(root_.exists("import/data.json"));
    EXPECT_NE(run({"-t", "-f", root_.map_file()}).output.find("+++ Docs"), std::string::npos);
    EXPECT_NE(root_.perm_log_lines().back().find("Successfully processed permission map"), std::string::npos);

    root_.write("import/size.json", size_json(1, 0, 2));
    // The data file was consumed by the first build, so this one has a size file only. It fails
    // and leaves that file in place.
    CommandResult missing = run({"-c", "-s", root_.at("import/size.json"), "-d", root_.at("import/data.json")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.output.find("Missing perm map \n"), std::string::npos) << missing.output;
    EXPECT_TRUE(root_.exists("import/size.json"));
    // Now the size file is the absent one. The data argument names a file that exists, so the
    // message can only be about the size file.
    CommandResult no_size = run({"-c", "-s", root_.at("import/none.json"), "-d", root_.at("import/size.json")});
    EXPECT_EQ(no_size.exit_code, 1);
    EXPECT_NE(no_size.output.find("Missing perm map descriptor"), std::string::npos);
}

// A build from a bad pair fails (status 1), keeps the map file as it was,
// and never reserves memory the input does not justify: a 150-byte size
// file announcing billions of folders is refused before anything is
// allocated, and a data file whose parse stops makes no map.
TEST_F(MapInspect, BuildsFromBadPairsFailWithinBoundedMemory)
{
    build_map(kShareDoc, 4, 3, 22);
    std::ifstream before_in(root_.map_file(), std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them this line would
    // declare a function.
    const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
    const std::string huge = R"({"MAPNAME":"big","VERSION":"1","GENERATIONNUM":1,"TIMESTAMP":1,)"
                             R"("TOTALFSELEMS":4000000000,"TOTALACES":3000000000,"TOTALNAMELEN":2000000000})";
    struct Case {
        const char* what;
        std::string size_file, data_file;
        bool consumed;  // a load that reached the data file consumes both files
    } cases[] = {
        {"counts of billions", huge, kShareDoc, false},
        {"counts the data cannot hold", size_json(400, 3, 22), kShareDoc, false},
        {"a data file cut short", size_json(4, 3, 22), kShareDoc.substr(0, kShareDoc.size() / 2), true},
        {"a garbage data file", size_json(4, 3, 22), std::string(200, '#'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are written for each case, since a case may have consumed them.
        root_.write("import/size.json", c.size_file);
        root_.write("import/data.json", c.data_file);
        const std::string size = root_.at("import/size.json"), data = root_.at("import/data.json");
        // Forks here instead of using run_command because wait4 reports the memory use of exactly
        // this child.
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(MAPINSPECT, MAPINSPECT, "-c", "-s", size.c_str(), "-d", data.c_str(), static_cast<char*>(nullptr));
            // If the program cannot be started the child ends with 127, which fails the check for
            // status 1 below.
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // Linux gives ru_maxrss in KiB, so the limit is 64 MiB, far below what billions of folders
        // would need.
        EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at most";
        EXPECT_EQ(root_.exists("import/size.json"), !c.consumed);
        std::ifstream after_in(root_.map_file(), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>()), before);
    }
}

TEST_F(MapInspect, DamagedOrOddMapsEndCleanly)
{
    // Two of the root's three slots emptied (what a map of an earlier
    // version holds whose size file announced more folders than came):
    // unfilled slots must not make the print start over at the root.
    build_map(document(folder("/", "", {folder("A"), folder("B"), folder("C")})), 4, 0, 8);
    {
        std::ifstream in(root_.map_file(), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The view reads the bytes of the vector in place, so the change made through it lands in
        // the buffer that is written back.
        orvane::permmap::ImageView view(bytes.data());
        auto* list = const_cast<child_list_t*>(view.child_list(view.folder(0)->clist_offset));
        ASSERT_NE(list, nullptr);
        // Offset 0 marks an empty slot but is also the offset of the root folder, so following
        // such a slot would lead back to the root.
        list->children_offsets[1] = list->children_offsets[2] = 0;
        std::ofstream(root_.map_file(), std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                                 static_cast<std::streamsize>(bytes.size()));
    }
    CommandResult unfilled = run({"-t", "-f", root_.map_file()});
    EXPECT_EQ(unfilled.exit_code, 0);
    // B and C are still stored in the file, but no slot leads to them any more, so A is the only
    // child printed.
    EXPECT_EQ(unfilled.output.substr(unfilled.output.find("+ /")), "+ /\n|\n++ A\n|\n");

    // Read after the two slots were emptied, so every damaged copy below starts from a map in
    // which A is the one child.
    std::ifstream in(root_.map_file(), std::ios::binary);
    std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 24 in the first case is the folder offset that the tree message names. With that folder
    // damaged, the tree print reports corruption, while the lookup of /A says that the path cannot
    // be found. The other cases shorten the file, by 10 bytes, to 40 bytes and to nothing, and
    // both modes have to refuse it.
    struct Case {
        const char* what;
        std::function<void(std::vector<char>&)> damage;
        std::string tree_output;
        std::string acl_output;
    } cases[] = {
        {"a folder signature", [](std::vector<char>& b) { b[176 + 24] = 0; }, "Corrupted map: invalid folder at offset 24",
         "Cannot find path in permission map 10"},
        {"a header describing more than the file", [](std::vector<char>& b) { b.resize(b.size() - 10); },
         "Corrupted map", "Corrupted map"},
        {"a short file", [](std::vector<char>& b) { b.resize(40); }, "Corrupted map", "Corrupted map"},
        {"an empty file", [](std::vector<char>& b) { b.clear(); }, "Corrupted map", "Corrupted map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> bytes = good;
        c.damage(bytes);
        // The damaged bytes go to a file of their own, opened with trunc so that nothing of a
        // longer earlier case remains behind a shorter one.
        std::ofstream(root_.at("broken"), std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        CommandResult tree = run({"-t", "-f", root_.at("broken")});
        EXPECT_EQ(tree.exit_code, 1) << tree.output;
        EXPECT_NE(tree.output.find(c.tree_output), std::string::npos) << tree.output;
        CommandResult acl = run({"-a", "-p", "/A", "-f", root_.at("broken")});
        EXPECT_EQ(acl.exit_code, 1) << acl.output;
        EXPECT_NE(acl.output.find(c.acl_output), std::string::npos) << acl.output;
    }
}
