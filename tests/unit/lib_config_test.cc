// The library's configuration copy, its pattern store and the regular
// expression and full-path helpers. Each test works under its own IPC key
// file, so the configuration blocks it creates never meet a real
// installation's; the block is removed afterwards.
#include "orvane/lib_config.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "events/config_block.h"
#include "log_capture.h"
#include "map_load.h"
#include "orvane/config_block.h"
#include "child_process.h"
#include "test_users.h"

using orvane::test::LogCapture;
namespace config = orvane::config;

namespace {

// Each test goes through the same chain: publish() fills the shared block, read_orvane_config()
// copies it into the process, and read_and_compile_patterns() finds its file through that copy.
// The fixture keeps its own attachment in block_, so a test can alter the block behind the
// library's back.
class LibConfig : public testing::Test {
protected:
    void SetUp() override
    {
        ftok_file_ = root_.at("ipc-key");
        // ftok() builds the key from the file's inode and device, so the file has to exist before
        // the key is asked for.
        root_.write("ipc-key", "");
        setenv("ORVANE_IPC_FTOK_PATH", ftok_file_.c_str(), 1);
        key_ = ftok(ftok_file_.c_str(), ORVANE_CONFIG_PROJECT_ID);
        ASSERT_NE(key_, -1);
    }
    void TearDown() override
    {
        // The kernel frees a removed segment only once its last attachment is gone, so the fixture
        // gives up its own as well as removing the id.
        if (block_ != nullptr)
            shmdt(block_);
        // With size 0 and no flags shmget() only looks up an existing block. It also finds one
        // that a test's child process made, which block_ knows nothing of; -1 means that nothing
        // is left to remove.
        const int id = shmget(key_, 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
        // The scratch folder goes away with the fixture, so the variable must not keep pointing
        // into it for the tests that follow.
        unsetenv("ORVANE_IPC_FTOK_PATH");
    }

    // Publishes a block as the daemon does (mode 0644), with a debug level
    // and a pattern file name; it stays attached so that tests can change it.
    void publish(int debug_level, const std::string& pattern_file)
    {
        // The first call creates and attaches the block, later calls refill the same one. This
        // lets a test publish repeatedly in a loop; a caller that sets block_ to null after
        // detaching gets a new attachment.
        if (block_ == nullptr) {
            const int id = shmget(key_, ORVANE_CONFIG_BLOCK_SIZE, IPC_CREAT | 0644);
            // A failed ASSERT leaves only this helper, not the test that called it. Callers
            // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a null
            // block_.
            ASSERT_NE(id, -1) << std::strerror(errno);
            void* at = shmat(id, nullptr, 0);
            // shmat() reports failure as the address -1, so a test for null would miss it.
            ASSERT_NE(at, reinterpret_cast<void*>(-1)) << std::strerror(errno);
            block_ = static_cast<global_param_t*>(at);
        }
        // Wiping the whole block keeps values of an earlier publish() from showing through in
        // parameters that this one does not set.
        std::memset(block_, 0, ORVANE_CONFIG_BLOCK_SIZE);
        // Every parameter from PARAM_MIN_INDEX up to, but not including, PARAM_MAX_INDEX gets its
        // type from the library's own table, so the block and the reader agree on which member of
        // the value is in use.
        for (int i = PARAM_MIN_INDEX; i < PARAM_MAX_INDEX; ++i)
            block_[i].type = config::kParamDefinitions[i].type;
        block_[PARAM_DEBUG_LEVEL].value.intval = debug_level;
        // The length must be strictly below the array size, because strcpy() also writes the
        // terminating zero.
        ASSERT_LT(pattern_file.size(), sizeof block_[0].value.strval);
        std::strcpy(block_[PARAM_REGEX_FILE_NAME].value.strval, pattern_file.c_str());
    }

    // Publishes a pattern file with `text` and loads the configuration and
    // the patterns.
    void load_patterns(const std::string& text)
    {
        // The steps build on each other: the file must exist before its path is used, the path
        // must be in the block before the copy is taken, and the pattern reader has only the copy
        // to learn the path from.
        root_.write("patterns", text);
        ASSERT_NO_FATAL_FAILURE(publish(0, patterns_path()));
        ASSERT_EQ(read_orvane_config(), 0);
        ASSERT_EQ(read_and_compile_patterns(), 0);
    }

    std::string patterns_path() const { return root_.at("patterns"); }

    orvane::test::ScratchRoot root_;
    std::string ftok_file_;
    key_t key_ = -1;
    global_param_t* block_ = nullptr;
};

// Lines "^name<first>$" to "^name<last>$".
std::string numbered_lines(int first, int last)
{
    // For example, first 0 and last 2 give "^name0$\n^name1$\n^name2$\n". The anchors matter to
    // the callers: without them the pattern for name1 would also match name10 and name199. If
    // first is above last the text is empty.
    std::string text;
    for (int i = first; i <= last; ++i)
        text += "^name" + std::to_string(i) + "$\n";
    return text;
}

}  // namespace

// Only a block the daemon made is read. Without one, or with one made by
// anyone else (the key is public), the copy holds zero values, and no block
// is created: a worker that made one would stand in the daemon's way.
TEST_F(LibConfig, OnlyTheDaemonsBlockIsReadAndNoneIsCreated)
{
    // One row puts something under the key and names a piece of the line the reader must log when
    // it turns that down. The checks in the loop are the same for each row, since the outcome must
    // not depend on the reason.
    struct Case {
        const char* what;
        std::function<void()> make;  // puts something under the key
        const char* logged;
    } cases[] = {
        {"no block", [] {}, "cannot get shared memory for global param"},
        {"a block root left open to everyone",
         [this] {
             // The refused block carries level 7 and a file name, both different from the zero
             // values, so a reader that took them by mistake would be noticed.
             ASSERT_NO_FATAL_FAILURE(publish(7, "/srv/conf/patterns"));
             struct shmid_ds ds {};
             // IPC_SET writes owner, group and mode together. Reading the present state first
             // means that only the mode changes, from 0644 to 0666. The expected text names owner
             // and creator 0, so this row relies on the test running as root.
             const int id = shmget(key_, 0, 0);
             ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
             ds.shm_perm.mode = 0666;
             ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
         },
         "not the daemon's (owner 0, creator 0, mode 666)"},
        {"a block another account made and handed to root",
         [this] {
             // GTEST_SKIP returns from this lambda only. The loop asks IsSkipped() after make()
             // and then leaves the test itself.
             if (!orvane::test::account(orvane::test::kUser1))
                 GTEST_SKIP() << "no test account";
             // A child does the work because giving up root cannot be undone in the test process.
             // The segment outlives the child: System V shared memory stays until it is removed.
             const std::string made = orvane::test::run_in_child([this]() -> std::string {
                 const std::string err = orvane::test::become_worker(orvane::test::kUser1);
                 // Real, effective and saved ids are all set to the account, so the kernel records
                 // it, and not root, as the block's creator.
                 if (!err.empty() || setresuid(getuid(), getuid(), getuid()) != 0)
                     return "cannot become the test account";
                 // IPC_EXCL makes the call fail if a block already exists under the key, so a
                 // success proves that the account is the creator.
                 const int id = shmget(key_, ORVANE_CONFIG_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0644);
                 auto* block = static_cast<global_param_t*>(shmat(id, nullptr, 0));
                 if (id == -1 || block == reinterpret_cast<void*>(-1))
                     return std::string("cannot make a block: ") + std::strerror(errno);
                 // Only the debug level is filled in; the kernel hands out new segments zeroed, so
                 // the other parameters read as zero.
                 block[PARAM_DEBUG_LEVEL].type = PARAM_VAL_TYPE_INT;
                 block[PARAM_DEBUG_LEVEL].value.intval = 7;
                 shmdt(block);
                 struct shmid_ds ds {};
                 shmctl(id, IPC_STAT, &ds);
                 ds.shm_perm.uid = 0;  // its owner may hand it to anyone, never its creation
                 return shmctl(id, IPC_SET, &ds) == 0 ? "" : std::string("IPC_SET: ") + std::strerror(errno);
             });
             // An empty string is the child's report of success, anything else says which step
             // failed. The expected log text stops after "creator" because the account's id
             // differs between machines.
             ASSERT_EQ(made, "");
         },
         "not the daemon's (owner 0, creator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        if (IsSkipped())
            return;
        // The id found before the reading, or -1 for none, is compared with the one found after
        // it. That covers both a block created where there was none and one replaced by another.
        const int before = shmget(key_, 0, 0);
        // The level starts at 9, so the 0 expected from debug_level() below can only come from the
        // reading.
        LogCapture log(9);
        // A missing or refused block is no failure of the call: it answers 0 and leaves zero
        // values behind.
        EXPECT_EQ(read_orvane_config(), 0);
        EXPECT_EQ(config::int_param(PARAM_DEBUG_LEVEL), 0);
        EXPECT_EQ(orvane::log::debug_level(), 0);
        EXPECT_EQ(config::str_param(PARAM_REGEX_FILE_NAME), "");
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_EQ(shmget(key_, 0, 0), before) << "the reader created or replaced a block";
        // Each row must find the key unused. A block left over from the second row would make the
        // IPC_EXCL creation of the third fail. Clearing block_ keeps publish() and TearDown() away
        // from the detached address.
        if (block_ != nullptr)
            shmdt(block_);
        block_ = nullptr;
        if (before != -1)
            shmctl(before, IPC_RMID, nullptr);
    }
}

TEST_F(LibConfig, TheCopyKeepsThePublishedValuesAndIgnoresLaterChanges)
{
    // Level 7 and the path are read once, then overwritten in the live block with 3 and
    // "/elsewhere". The copy must go on answering the first pair until read_orvane_config() is
    // called again.
    ASSERT_NO_FATAL_FAILURE(publish(7, "/srv/conf/patterns"));
    LogCapture log;

    ASSERT_EQ(read_orvane_config(), 0);
    // Different addresses alone would not prove a copy, since a segment can be attached twice; the
    // writes to the block further down do.
    EXPECT_NE(config::params(), block_);
    EXPECT_EQ(config::int_param(PARAM_DEBUG_LEVEL), 7);
    EXPECT_EQ(orvane::log::debug_level(), 7);
    EXPECT_EQ(config::str_param(PARAM_REGEX_FILE_NAME), "/srv/conf/patterns");
    EXPECT_TRUE(log.contains("orvane:read_orvane_config have read orvane config"));

    block_[PARAM_DEBUG_LEVEL].value.intval = 3;
    std::strcpy(block_[PARAM_REGEX_FILE_NAME].value.strval, "/elsewhere");
    EXPECT_EQ(config::int_param(PARAM_DEBUG_LEVEL), 7);
    EXPECT_EQ(config::str_param(PARAM_REGEX_FILE_NAME), "/srv/conf/patterns");

    // Only another reading takes the block's new values.
    ASSERT_EQ(read_orvane_config(), 0);
    EXPECT_EQ(config::int_param(PARAM_DEBUG_LEVEL), 3);
    EXPECT_EQ(config::str_param(PARAM_REGEX_FILE_NAME), "/elsewhere");
}

TEST_F(LibConfig, PatternsMatchCaseInsensitivelyAnywhereInTheName)
{
    // Each row is a whole pattern file, a name, and the answer expected from is_deletable_file().
    // "\\.tmp$" finds "report.TMP" because case is ignored, but not "tmp.doc", which has no dot
    // before "tmp" and does not end in it. An empty file holds no pattern and matches nothing,
    // unlike an empty line.
    struct Case {
        const char* file;
        const char* name;
        int deletable;
    } cases[] = {
        {"\\.tmp$\n", "report.TMP", 1},
        {"\\.tmp$\n", "tmp.doc", 0},
        // The last line has no newline: none of its characters is cut.
        {"^first$\n^abc", "ABC.txt", 1},
        {"^first$\n^abc", "abx", 0},
        // A line that does not compile is dropped; the next one still counts.
        {"[unbalanced\n^next$\n", "next", 1},
        {"[unbalanced\n^next$\n", "[unbalanced", 0},
        // An empty line is an empty pattern, which matches every name.
        {"^first$\n\n", "anything.doc", 1},
        {"", "anything.doc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "file \"" << c.file << "\", name " << c.name);
        // Loading replaces the patterns of the previous row, so each answer comes from this row's
        // file alone.
        ASSERT_NO_FATAL_FAILURE(load_patterns(c.file));
        EXPECT_EQ(is_deletable_file(c.name), c.deletable);
    }
}

TEST_F(LibConfig, TheStoreKeepsTheFirst256PatternsThatCompile)
{
    // Both files must give the same store. In the second, 301 lines are read and the unclosed one
    // is dropped without using up a place, so name0 to name255 still fill all 256.
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"300 valid lines", numbered_lines(0, 299)},
        {"a bad line first", "(unclosed\n" + numbered_lines(0, 299)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(load_patterns(c.file));
        EXPECT_EQ(is_deletable_file("name0"), 1);
        // name255 is the 256th valid pattern and the last to be kept; name256 is the first to be
        // left out.
        EXPECT_EQ(is_deletable_file("name255"), 1);
        EXPECT_EQ(is_deletable_file("name256"), 0);
        EXPECT_EQ(is_deletable_file("name299"), 0);
    }
}

TEST_F(LibConfig, LongLinesAreReadWhole)
{
    // The pattern line is 3002 characters long without its newline, so a reader with a small fixed
    // buffer would split it.
    const std::string name(3000, 'x');
    ASSERT_NO_FATAL_FAILURE(load_patterns("^" + name + "$\n"));
    EXPECT_EQ(is_deletable_file(name.c_str()), 1);
    // Split into pieces of 1023 characters, the first piece would be "^" and 1022 times x with no
    // end anchor, and would match this shorter name. The answer 0 shows that the final "$" was
    // kept with its line.
    EXPECT_EQ(is_deletable_file(name.substr(0, 1023).c_str()), 0);
}

TEST_F(LibConfig, PatternReadingIsLoggedAtItsLevels)
{
    root_.write("patterns", "\\.tmp$\n[bad\n");
    // The block carries level 2 as well, since reading the configuration also sets the log level.
    // The capture starts after that reading and so holds only what the pattern functions log.
    ASSERT_NO_FATAL_FAILURE(publish(2, patterns_path()));
    ASSERT_EQ(read_orvane_config(), 0);
    LogCapture log(2);

    ASSERT_EQ(read_and_compile_patterns(), 0);
    EXPECT_TRUE(log.contains("read pattern \\.tmp$"));
    EXPECT_TRUE(log.contains("Cannot compile pattern [bad due to "));
    // A line is logged as read only if it compiled; the bad one leaves just the compile message.
    EXPECT_FALSE(log.contains("read pattern [bad"));

    EXPECT_EQ(is_deletable_file("a.tmp"), 1);
    EXPECT_TRUE(log.contains("Found deletable file a.tmp"));
}

TEST_F(LibConfig, ReadingAgainReplacesTheStore)
{
    ASSERT_NO_FATAL_FAILURE(load_patterns("^old$\n"));
    ASSERT_EQ(is_deletable_file("old"), 1);

    // Only the file's content changes. Its path is already in the copy, so the configuration need
    // not be read again.
    root_.write("patterns", "^new$\n");
    ASSERT_EQ(read_and_compile_patterns(), 0);
    EXPECT_EQ(is_deletable_file("old"), 0);
    EXPECT_EQ(is_deletable_file("new"), 1);

    // A file that has gone leaves the store empty.
    std::filesystem::remove(patterns_path());
    // The failed reading must not leave the earlier patterns in force, or files would go on being
    // judged by a list that no longer exists.
    EXPECT_EQ(read_and_compile_patterns(), -1);
    EXPECT_EQ(is_deletable_file("new"), 0);
}

TEST_F(LibConfig, APatternFileThatCannotBeReadIsReported)
{
    // A socket cannot be opened even by root; permissions stop anyone else.
    const std::string socket_path = root_.at("socket");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_NE(sock, -1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array, so a long scratch path is caught here and not by an overrun
    // in strcpy().
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    // bind() is what creates the socket file; until then the path does not exist and would test
    // the wrong message.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    root_.write("mode000", "\\.tmp$\n");
    // Mode 0 does not stop root from opening a file, hence the needs_non_root flag on this row.
    chmod(root_.at("mode000").c_str(), 0);
    std::filesystem::create_directory(root_.at("folder"));

    struct Case {
        std::string file;
        const char* message;
        bool needs_non_root;
    } cases[] = {
        {"", "no regex file specified", false},
        {root_.at("missing"), "regular expression file does not exist", false},
        {socket_path, "cannot open regular expression file", false},
        {root_.at("folder"), "cannot open regular expression file", false},
        {root_.at("mode000"), "cannot open regular expression file", true},
    };
    for (const Case& c : cases) {
        if (c.needs_non_root && geteuid() == 0)
            continue;
        SCOPED_TRACE(c.file);
        ASSERT_NO_FATAL_FAILURE(publish(0, c.file));
        ASSERT_EQ(read_orvane_config(), 0);
        // Capturing starts after the configuration has been read, so the message found must come
        // from the pattern reader.
        LogCapture log;
        EXPECT_EQ(read_and_compile_patterns(), -1);
        EXPECT_TRUE(log.contains(c.message));
        // The mode 000 file holds a pattern that fits "x.tmp". A 0 here shows that nothing was
        // loaded from it and that the store is empty after a failure.
        EXPECT_EQ(is_deletable_file("x.tmp"), 0);
    }
    close(sock);
}

TEST(RegexHelpers, MatchRegexStringCompilesForOneCall)
{
    // messages lists the expected log lines in order. With both arguments null, both are reported,
    // so the check does not stop at the first.
    struct Case {
        const char* pattern;
        const char* strng;
        e_regex_matchres_t result;
        std::vector<const char*> messages;
    } cases[] = {
        {"^RE", "report.doc", REGEX_TRUE, {}},
        {"doc", "report.doc", REGEX_TRUE, {}},
        {"^doc", "report.doc", REGEX_FALSE, {}},
        {"", "", REGEX_TRUE, {}},
        {"(a|b", "a", REGEX_ERROR, {"Cannot compile pattern (a|b due to "}},
        {nullptr, "a", REGEX_ERROR, {"Pattern is null"}},
        {"a", nullptr, REGEX_ERROR, {"String is null"}},
        {nullptr, nullptr, REGEX_ERROR, {"Pattern is null", "String is null"}},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer is not allowed, so null arguments are spelled out for the
        // trace.
        SCOPED_TRACE(testing::Message() << (c.pattern ? c.pattern : "(null)") << " on "
                                        << (c.strng ? c.strng : "(null)"));
        LogCapture log;
        EXPECT_EQ(match_regex_string(c.pattern, c.strng), c.result);
        // The count must be exact, so a successful match logs nothing; it also keeps the index
        // below within log.lines.
        ASSERT_EQ(log.lines.size(), c.messages.size());
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_NE(log.lines[i].text.find(c.messages[i]), std::string::npos) << log.lines[i].text;
    }
}

TEST(RegexHelpers, CompiledExpressionsAreReusable)
{
    // Allocated by the helper when the caller has none.
    regex_t* re = nullptr;
    ASSERT_EQ(get_regex_matchbuf("\\.bak$", &re), REGEX_TRUE);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(match_string_with_regex_buf("old.BAK", re), REGEX_TRUE);
    EXPECT_EQ(match_string_with_regex_buf("bak.old", re), REGEX_FALSE);
    regfree(re);
    std::free(re);

    // Compiled into the caller's own object.
    regex_t own;
    // A pointer that is already set is used as it stands. It must still point at own afterwards,
    // and because own lives on the stack only regfree() applies.
    regex_t* own_ptr = &own;
    ASSERT_EQ(get_regex_matchbuf("^x", &own_ptr), REGEX_TRUE);
    EXPECT_EQ(own_ptr, &own);
    EXPECT_EQ(match_string_with_regex_buf("Xy", &own), REGEX_TRUE);
    regfree(&own);

    // A pattern that does not compile leaves the caller owning nothing.
    LogCapture log;
    regex_t* bad = nullptr;
    EXPECT_EQ(get_regex_matchbuf("[z", &bad), REGEX_ERROR);
    // The pointer is null after the failure, so a caller has nothing to release on this path.
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(log.contains("Cannot compile pattern [z due to "));
}

TEST(RegexHelpers, MatchingWithoutArgumentsIsAnError)
{
    regex_t re;
    ASSERT_EQ(regcomp(&re, "a", REG_EXTENDED | REG_NOSUB), 0);
    // A general "Bad arguments" line comes first, followed by one line for each missing argument,
    // the expression before the name. Two missing arguments therefore give three lines.
    struct Case {
        const char* strng;
        regex_t* regbuf;
        std::vector<const char*> messages;
    } cases[] = {
        {"a", nullptr, {"Bad arguments", "Bad regbuf"}},
        {nullptr, &re, {"Bad arguments", "Bad file name"}},
        {nullptr, nullptr, {"Bad arguments", "Bad regbuf", "Bad file name"}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(match_string_with_regex_buf(c.strng, c.regbuf), REGEX_ERROR);
        ASSERT_EQ(log.lines.size(), c.messages.size());
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_NE(log.lines[i].text.find(c.messages[i]), std::string::npos) << log.lines[i].text;
    }
    regfree(&re);
}

TEST(FullPath, JoinsFolderAndPathWithOneSlash)
{
    // The slash is added without looking at either part: an empty path leaves it at the end, and
    // an empty folder leaves it at the front. The result is a heap string that the caller releases
    // with free().
    struct Case {
        const char* folder;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/srv/share", "Shared/a", "/srv/share/Shared/a"},
        {"/srv/share", "", "/srv/share/"},
        {"", "Shared", "/Shared"},
    };
    for (const Case& c : cases) {
        char* full = get_full_path(c.folder, c.path);
        ASSERT_NE(full, nullptr);
        EXPECT_STREQ(full, c.expected);
        std::free(full);
    }
}

TEST(FullPath, AMissingArgumentAnswersNull)
{
    LogCapture log;
    EXPECT_EQ(get_full_path(nullptr, "a"), nullptr);
    EXPECT_EQ(get_full_path("/srv/share", nullptr), nullptr);
    // Two failed calls leave two lines, one for each.
    EXPECT_EQ(log.lines.size(), 2u);
}
