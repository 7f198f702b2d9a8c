// What both agents share to talk to the cloud: the token deciphering
// (against a vector computed independently with the openssl command), the
// deployment settings, the request headers and user agent, and the reads of
// the appliance's databases (real SQLite files).
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "cloud/agent_log.h"
#include "cloud/appliance_db.h"
#include "cloud/http.h"
#include "cloud/node_name.h"
#include "cloud/request.h"
#include "cloud/rotating_log.h"
#include "cloud/sqlite.h"
#include "cloud/token.h"
#include "map_load.h"
#include "process.h"

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123";  // 36 bytes
// 32 hexadecimal digits make the 16 bytes of one AES block. The same text goes into the settings
// file and to openssl as the initial counter, so both sides start from one value.
constexpr const char* kCounterHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
// 32 bytes of fallback material, base64.
constexpr const char* kFallback = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a plain char may be negative from 0x80 up, and the
    // shift would then index outside the table. The byte 0xAF gives 10 and 15, hence "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs the command through bash, so pipes and substitutions work, and drops trailing newlines as
// the shell's own command substitution does. A nonzero exit code is recorded as a test failure,
// but the output is still returned.
std::string shell(const std::string& command)
{
    const CommandResult r = run_command({"bash", "-c", command});
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.output;
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The enciphered form of kToken computed by the openssl command alone:
// SHA-512 of the material, SHA-512 of that digest and the label 13 times,
// its first 16 bytes as the AES-128 key, counter mode from kCounterHex.
std::string openssl_cipher_hex(const std::string& material_file, const std::string& label)
{
    // printf reuses its format for each of the 13 arguments, and %.0s prints none of the argument,
    // so the label comes out 13 times with no numbers between. The label is part of the format, so
    // it must not hold a percent sign, a backslash or a quote.
    const std::string key = shell("{ openssl dgst -sha512 -binary '" + material_file + "'; printf '" + label +
                                  "%.0s' $(seq 13); } | openssl dgst -sha512 -binary | head -c 16 | od -An -tx1 | "
                                  "tr -d ' \\n'");
    // The token is printed without a newline, which would otherwise be enciphered too. Counter
    // mode adds no padding, so 36 bytes in give 36 bytes out, or 72 hexadecimal digits.
    return shell("printf '%s' '" + std::string(kToken) + "' | openssl enc -aes-128-ctr -K " + key + " -iv " +
                 kCounterHex + " | od -An -tx1 | tr -d ' \\n'");
}

class Cloud : public testing::Test {
protected:
    void SetUp() override
    {
        root_.write("etc/orvane/token.conf", std::string("[token]\npurpose_label = xyz\ninitial_counter = ") +
                                                 kCounterHex + "\nfallback_key = " + kFallback + "\n");
        fs::create_directories(root_.at("orvane/.conf"));
    }
    // Loads the settings anew at each call. If loading fails, the failure is recorded and default
    // settings are returned, so the calling expression can still be evaluated.
    cloud::TokenSettings settings()
    {
        auto s = cloud::load_token_settings();
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text);
        return s.ok() ? s.value() : cloud::TokenSettings{};
    }
    ScratchRoot root_;
};

}  // namespace

TEST_F(Cloud, TheTokenDeciphersAsTheOpensslCommandEnciphersIt)
{
    // The per-appliance key file, and without it the fallback material.
    root_.write("orvane/.conf/.local_uuid", "5b0f9b3e-6a53-4d2f-a1c7-0f3c1a9e2b77\n");
    // The fallback is decoded to a file first, because the digest is taken over the raw bytes and
    // not over their base64 text.
    shell("printf '%s' " + std::string(kFallback) + " | base64 -d > '" + root_.at("fallback.bin") + "'");
    // The order matters: the key file is used in the first round and deleted in the second, where
    // the fallback takes over. openssl digests the key file whole, so its final newline counts as
    // key material.
    for (bool with_key_file : {true, false}) {
        SCOPED_TRACE(with_key_file ? "key file" : "fallback material");
        if (!with_key_file)
            fs::remove(root_.at("orvane/.conf/.local_uuid"));
        const std::string expected =
            openssl_cipher_hex(with_key_file ? root_.at("orvane/.conf/.local_uuid") : root_.at("fallback.bin"), "xyz");
        auto stored = cloud::encipher_token(kToken, settings());
        ASSERT_TRUE(stored.ok()) << stored.error().text;
        // Comparing with the openssl result catches a mistake that enciphering and deciphering
        // share, which a round trip alone would not reveal.
        EXPECT_EQ(hex(stored.value()), expected);
        // Bytes past the 36th are ignored.
        auto back = cloud::decipher_token(stored.value() + "trailing", settings());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), kToken);
    }
}

TEST_F(Cloud, BadTokensAndSettingsAreErrors)
{
    // One byte short of the 36 that a token needs.
    EXPECT_FALSE(cloud::decipher_token(std::string(35, 'x'), settings()).ok());
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"a label of 4 characters", "[token]\npurpose_label = wxyz\ninitial_counter = 00000000000000000000000000000000\n"},
        {"a short counter", "[token]\npurpose_label = xyz\ninitial_counter = 0011\n"},
        {"a counter that is not hexadecimal", "[token]\npurpose_label = xyz\ninitial_counter = 000000000000000000000000000000zz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_.write("bad.conf", c.text);
        EXPECT_FALSE(cloud::load_token_settings(root_.at("bad.conf")).ok());
    }
    EXPECT_FALSE(cloud::load_token_settings(root_.at("missing.conf")).ok());
    cloud::TokenSettings broken = settings();
    // The settings load correctly and are spoilt only afterwards. This test has no .local_uuid, so
    // deciphering has to turn to the fallback, and the 36-byte input rules out its length as the
    // cause of the error.
    broken.fallback_key_base64 = "not base64!";
    EXPECT_FALSE(cloud::decipher_token(std::string(36, 'x'), broken).ok());
}

// The three files that give the token away are named when an account other
// than root may read them, and only then.
TEST_F(Cloud, TokenFilesOpenToOthersAreNamed)
{
    root_.write("orvane/.conf/.local_uuid", "5b0f9b3e-6a53-4d2f-a1c7-0f3c1a9e2b77\n");
    root_.write("orvane/.conf/config.db", "");
    const std::string files[] = {root_.at("orvane/.conf/config.db"), root_.at("orvane/.conf/.local_uuid"),
                                 root_.at("etc/orvane/token.conf")};
    // rfind with position 0 tests for a prefix. The space after the path keeps a longer path that
    // merely starts the same way from matching.
    const auto named = [&](const std::vector<std::string>& warnings, const std::string& file) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string& w) { return w.rfind(file + " ", 0) == 0; });
    };
    // Replaces the whole mode, so every file starts from read and write for its owner alone,
    // whatever the umask was.
    for (const std::string& file : files)
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // The files belong to the account running the test. Unless that is root, the owner is already
    // another account that can read them, and an empty list cannot be expected.
    if (geteuid() == 0) {
        EXPECT_TRUE(cloud::exposed_token_files(root_.at("orvane/.conf")).empty());
    }
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // One bit is added at a time and taken away again, so each has to raise the warning on its
        // own. Even group_write without group_read is enough.
        for (const fs::perms extra : {fs::perms::others_read, fs::perms::group_read, fs::perms::group_write}) {
            fs::permissions(file, extra, fs::perm_options::add);
            const auto warnings = cloud::exposed_token_files(root_.at("orvane/.conf"));
            EXPECT_TRUE(named(warnings, file));
            fs::permissions(file, extra, fs::perm_options::remove);
        }
    }
}

TEST_F(Cloud, RequestHeadersAndTheUserAgent)
{
    // The pattern pins the two fixed places of a random UUID: the version digit 4 opens the third
    // group, and one of 8, 9, a or b opens the fourth.
    const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string a = cloud::new_request_id(), b = cloud::new_request_id();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(cloud::authorization("tok"), "OAUTH oauth_token=tok,oauth_version=2.0");
    EXPECT_EQ(cloud::masked(cloud::authorization("secret")), "OAUTH oauth_token=****,oauth_version=2.0");

    const char* saved = std::getenv("LANG");
    // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer that
    // getenv returned.
    const std::string saved_lang = saved != nullptr ? saved : "";
    struct Case {
        const char* lang;  // null: unset
        const char* language;
    } cases[] = {{"en_US.UTF-8", "en_US"}, {"C", "C"}, {nullptr, "Unknown"}};
    // The language is the part before the dot, so en_US.UTF-8 gives en_US, while C has no dot and
    // stays whole.
    for (const Case& c : cases) {
        if (c.lang != nullptr)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(cloud::language(), c.language);
    }
    // Nothing needs restoring when LANG was unset at the start, because the last case leaves it
    // unset. A case added after that one would change this.
    if (saved != nullptr)
        setenv("LANG", saved_lang.c_str(), 1);

    // No package zlm here: the version is empty and a warning says why.
    std::vector<std::string> warnings;
    // The sink holds a reference to the local vector, so it has to be replaced before the test
    // returns; that happens right after the one call whose warnings are wanted.
    agent::set_sink([&](agent::Level, const std::string& m) { warnings.push_back(m); }, agent::Level::trace);
    utsname names{};
    uname(&names);
    const std::string ua = cloud::user_agent();
    agent::set_sink({}, agent::Level::info);
    // The empty version leaves the slash directly before the space. The system fields are compared
    // with a uname call made here, so the test does not depend on the machine.
    EXPECT_EQ(ua, "Orvane/ (ZLM; 300000; " + cloud::language() + "; " + names.sysname + "; " + names.release + "; " +
                      names.machine + ")");
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, since the reason that follows depends on the system.
    EXPECT_EQ(warnings[0].rfind("Failed to get ZLM version. Error: ", 0), 0u) << warnings[0];

    // NUL bytes are removed at both ends but kept in the middle: of these 8 bytes, the 5 from L to
    // x remain. The expected string is given its length, as it would otherwise end at the inner
    // NUL, after 3 characters.
    const char padded[8] = {'\0', 'L', 'i', 'n', '\0', 'x', '\0', '\0'};
    EXPECT_EQ(cloud::field_text(padded, sizeof padded), std::string("Lin\0x", 5));

    // A header value with a line break is refused before anything is sent
    // (nothing listens on port 1: a send would fail otherwise).
    cloud::HttpRequest injected;
    injected.url = "http://127.0.0.1:1/v5/settings";
    injected.headers = {{"Orvane-Client-Id", "id\r\nX-Injected: 1"}};
    const auto refused = cloud::http_send(injected);
    ASSERT_FALSE(refused);
    // The exact text shows that the header check refused the request, since a failed connection
    // would also be an error. It names the header but does not repeat its value.
    EXPECT_EQ(refused.error().text, "the Orvane-Client-Id header holds a line break");
}

// The appliance's databases, as other components write them.
TEST_F(Cloud, ApplianceDatabases)
{
    const std::string dir = root_.at("orvane/.conf");
    {
        // The inner block closes both databases before the readers below open the files.
        auto db = cloud::Database::open_read_write(dir + "/config.db");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("create table configuration (url text, local_root text, client_id text, user text, "
                                "access_token blob)")
                        .ok());
        auto insert = db->prepare("insert into configuration values (?, ?, ?, ?, ?)");
        ASSERT_TRUE(insert.ok());
        for (const char* row : {"first", "second"}) {
            // A new statement for each row starts with no bindings and needs no reset between the
            // two inserts.
            auto again = db->prepare("insert into configuration values (?, ?, ?, ?, ?)");
            ASSERT_TRUE(again.ok());
            ASSERT_TRUE(again.value().bind(1, std::string("https://srv.example.test/") + row).ok());
            ASSERT_TRUE(again.value().bind(2, std::string("/orvane/Shared")).ok());
            ASSERT_TRUE(again.value().bind(3, std::string("client-") + row).ok());
            ASSERT_TRUE(again.value().bind(4, std::string("admin@acme")).ok());
            // The explicit length 7 keeps the NUL on each side of the five letters; built from the
            // bare literal, the string would be empty.
            ASSERT_TRUE(again.value().bind(5, std::string("\0token\0", 7)).ok());
            ASSERT_TRUE(again.value().step().ok());
        }
        auto mapping = cloud::Database::open_read_write(dir + "/web_mapping.db");
        ASSERT_TRUE(mapping.ok());
        ASSERT_TRUE(mapping->execute("create table user_mapping (local_id integer, orvane_name text);"
                                     "insert into user_mapping values (1001, 'jdoe');")
                        .ok());
    }
    // The forwarder takes the last row; the reporting agent the first.
    auto config = cloud::read_config_data(dir);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->client_id, "client-second");
    auto reporting = cloud::read_reporting_config(dir + "/config.db");
    ASSERT_TRUE(reporting.ok()) << reporting.error().text;
    EXPECT_EQ(reporting->client_id, "client-first");
    EXPECT_EQ(reporting->access_token, std::string("\0token\0", 7));  // as stored
    auto token = cloud::read_stored_token(dir);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value(), "token");  // NUL bytes off both ends

    // An id without a mapping gives an empty name and no error, unlike a missing database further
    // down. Likewise a user without an @ has an empty domain, and where there is one the @ is part
    // of the result.
    EXPECT_EQ(cloud::cloud_user_name(dir, 1001).value(), "jdoe");
    EXPECT_EQ(cloud::cloud_user_name(dir, 1002).value(), "");
    EXPECT_EQ(cloud::user_domain("admin@acme"), "@acme");
    EXPECT_EQ(cloud::user_domain("admin"), "");

    // Missing databases and tables are errors, never crashes.
    const std::string empty = root_.at("empty");
    fs::create_directories(empty);
    EXPECT_FALSE(cloud::read_config_data(empty).ok());
    EXPECT_FALSE(cloud::read_stored_token(empty).ok());
    EXPECT_FALSE(cloud::cloud_user_name(empty, 1001).ok());
    // Opening for writing creates the file, so from here on the database exists but lacks the
    // configuration table, which has to be reported as an error too.
    auto other = cloud::Database::open_read_write(empty + "/config.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->execute("create table something (x text)").ok());
    EXPECT_FALSE(cloud::read_config_data(empty).ok());
    const auto failed = cloud::read_reporting_config(empty + "/config.db");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text.rfind("Failed to get config data: ", 0), 0u) << failed.error().text;
}

// The agents' log file: rotated before a line would pass the limit, under a
// time-stamped name, compressed; at most `keep` rotated files, none older
// than the age limit, and nothing else in the folder touched.
TEST(AgentLogFile, RotatedFilesAreCompressedAndPruned)
{
    ScratchRoot root;
    const std::string dir = root.at("log");
    const std::regex rotated_name(R"(^auditd-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz$)");
    // Lists the rotated files, oldest first: the stamps have a fixed width, so sorting by name
    // sorts by time. The live file auditd.log has a dot where the prefix has a hyphen and is not
    // counted.
    const auto rotated = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("auditd-", 0) == 0)
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Each line after the first causes one rotation. Six lines make five rotated files, of which
    // three are kept. Two lines make one, and since ten may be kept there, the old file can only
    // go because of its age.
    const struct {
        const char* what;
        size_t keep;
        int lines;
        size_t left;  // rotated files left
    } cases[] = {
        {"more rotations than are kept", 3, 6, 3},
        {"a rotated file past the age limit", 10, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir + "/other.txt") << "not ours";
        const std::string aged = dir + "/auditd-2020-01-01T00-00-00.000.log.gz";
        std::ofstream(aged) << "old";
        // The modification time is set back 29 days, one more than the 28 allowed. The stamp in
        // the name is old as well, so the file counts as aged by either measure.
        fs::last_write_time(aged, fs::file_time_type::clock::now() - std::chrono::hours(29 * 24));

        // The limit is 100 bytes. One line fits but two do not, so every new line first moves the
        // previous one out.
        auto sink = std::make_shared<cloud::RotatingGzipSink>(
            dir, "auditd", ".log", cloud::RotationRules{100, c.keep, std::chrono::hours(28 * 24)});
        spdlog::logger logger("rotation", sink);
        // Only the message is written, without time or level. A prefix would change the line sizes
        // and defeat the checks on how each file begins.
        logger.set_pattern("%v");
        // Flushes after every message, so that the live file can be read back while the logger
        // still has it open.
        logger.flush_on(spdlog::level::trace);
        for (int i = 0; i < c.lines; ++i) {
            logger.info("line {} {}", i, std::string(70, 'x'));  // 80 bytes: one line a file
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct rotation names
        }
        const std::vector<std::string> names = rotated();
        // The folder was listed straight after the last line with no waiting, so rotating,
        // compressing and pruning have to be finished when the logging call returns. The assertion
        // also guards names.back() below against an empty list.
        ASSERT_EQ(names.size(), c.left);
        for (const std::string& name : names)
            EXPECT_TRUE(std::regex_match(name, rotated_name)) << name;
        EXPECT_FALSE(fs::exists(aged));
        EXPECT_TRUE(fs::exists(dir + "/other.txt"));
        // The newest rotated file holds the line before the last; the live
        // file, the last one.
        const CommandResult newest = run_command({"gzip", "-dc", dir + "/" + names.back()});
        EXPECT_EQ(newest.output.rfind("line " + std::to_string(c.lines - 2) + " ", 0), 0u) << newest.output;
        std::ifstream live(dir + "/auditd.log");
        std::string last;
        std::getline(live, last);
        EXPECT_EQ(last.rfind("line " + std::to_string(c.lines - 1) + " ", 0), 0u) << last;
    }
}

// A node of a cluster names itself in what the agents send; a machine
// without cluster settings sends no name at all.
TEST(NodeName, FromTheClusterSettingsOrTheHostName)
{
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::string dir = std::filesystem::temp_directory_path() / ("node-name-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string conf = dir + "/cluster.conf";
    char host[256] = {};
    // The array is zeroed and one byte is held back, so the name ends in a NUL even if gethostname
    // cuts it short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    struct Case {
        const char* what;
        const char* text;  // null: no settings
        // Without a value, no name is sent. The host name stands in only when the cluster settings
        // exist but give no node name; a name with a forbidden character yields no value rather
        // than the host name.
        std::optional<std::string> name;
    } cases[] = {
        {"no cluster settings", nullptr, std::nullopt},
        {"a name", "[CLUSTER]\nnode name = node-a\n", "node-a"},
        {"no name", "[CLUSTER]\nmap folder = /m\n", std::string(host)},
        {"a name with a control character", "[CLUSTER]\nnode name = a\tb\n", std::nullopt},
        {"a name with a slash", "[CLUSTER]\nnode name = a/b\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a file, so a null text really means that there are no settings,
        // whatever the case before it wrote.
        std::filesystem::remove(conf);
        if (c.text != nullptr)
            std::ofstream(conf) << c.text;
        EXPECT_EQ(orvane::cloud::node_name(conf), c.name);
    }
    std::filesystem::remove_all(dir);
}
