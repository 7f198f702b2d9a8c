// The per-process audit buffer: when it writes audit files (fill threshold,
// flush interval, a frame that does not fit, connect and disconnect), what
// the files hold, and that a failed flush keeps its frames.
//
// The buffer is process-wide, so each case runs in a forked child with its
// own settings and auditing directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_event.pb-c.h"
#include "audit_params.h"
#include "child_process.h"
#include "events/config_block.h"
#include "frames.h"
#include "orvane/audit.h"
#include "orvane/events.h"
#include "test_users.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPayload = 32;                       // each test frame: 40 bytes in the buffer
constexpr uint32_t kBufferSize = 16 + 10 * (8 + kPayload);  // room for exactly ten frames

struct Settings {
    int32_t buffer_size = kBufferSize;
    int32_t fill_pct = 80;
    int32_t interval = 3600;
};

class AuditBuffer : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ov-audit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/audit";
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs `step` in a child whose library parameters are `settings`.
    std::string in_child(const Settings& settings, const std::function<std::string()>& step)
    {
        return run_in_child([&]() -> std::string {
            use_audit_params(settings.buffer_size, settings.fill_pct, settings.interval, dir_);
            return step();
        });
    }

    // The audit files, each as the list of its frames' first payload bytes
    // (the frame's number, see write_frame).
    std::vector<std::vector<int>> files() const
    {
        std::vector<std::vector<int>> out;
        for (const std::string& f : files_with_prefix(dir_, "pending_")) {
            std::vector<int> numbers;
            for (const std::string& payload : read_frames(f))
                numbers.push_back(static_cast<unsigned char>(payload[0]));
            out.push_back(numbers);
        }
        return out;
    }

    std::vector<std::string> leftovers() const { return files_with_prefix(dir_, "adtemp"); }

    std::string root_, dir_;
};

// A frame whose payload starts with `number`.
int write_frame(int number, uint32_t payload = kPayload)
{
    staging_data_t* frame = alloc_staging_data(static_cast<int>(payload));
    frame->size = payload;
    frame->buffer[0] = static_cast<uint8_t>(number);
    const int r = write_to_audit_buffer(frame);
    std::free(frame);
    return r;
}

#define CHILD_CHECK(cond) \
    if (!(cond))          \
    return std::string("failed: ") + #cond

TEST_F(AuditBuffer, FlushesFirstAtTheFillThresholdOrWhenTheFrameWouldNotFit)
{
    // Ten frames fill the buffer; the threshold decides how many a file gets.
    struct Case {
        int32_t pct;
        int frames_in_first_file;
    } cases[] = {
        {0, 1},    // every write flushes first (the first finds nothing to write)
        {50, 5},   // 5 frames reach half of the buffer
        {150, 5},  // above 99: half of the buffer
        {99, 10},  // the threshold lies within the last frame
        {-1, 10},  // an absent setting: only a full buffer flushes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("fill pct " + std::to_string(c.pct));
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        EXPECT_EQ(in_child({kBufferSize, c.pct, 3600}, [&]() -> std::string {
                      init_audit_buffer();
                      for (int i = 1; i <= c.frames_in_first_file + 1; ++i)
                          CHILD_CHECK(write_frame(i) == 0);
                      return "";
                  }),
                  "");
        std::vector<int> expected;
        for (int i = 1; i <= c.frames_in_first_file; ++i)
            expected.push_back(i);
        EXPECT_EQ(files(), std::vector<std::vector<int>>{expected});
    }
}

TEST_F(AuditBuffer, AnIntervalOfZeroFlushesOnceTheSecondHasChanged)
{
    EXPECT_EQ(in_child({kBufferSize, 80, 0}, [&]() -> std::string {
                  init_audit_buffer();
                  const time_t start = time(nullptr);
                  CHILD_CHECK(write_frame(1) == 0);
                  CHILD_CHECK(write_frame(2) == 0 || time(nullptr) != start);
                  if (time(nullptr) != start)
                      return "";  // the second changed between the writes: nothing more to see
                  while (time(nullptr) == start)
                      usleep(20 * 1000);
                  CHILD_CHECK(write_frame(3) == 0);
                  return "";
              }),
              "");
    const auto written = files();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].front(), 1);
}

TEST_F(AuditBuffer, ConnectAndDisconnectWriteWhatIsHeld)
{
    EXPECT_EQ(in_child({}, [&]() -> std::string {
                  init_audit_buffer();
                  CHILD_CHECK(flush_audit_buffer() == 1);  // empty: nothing to write
                  CHILD_CHECK(leftovers().empty());
                  CHILD_CHECK(write_frame(1) == 0 && write_frame(2) == 0);
                  init_audit_buffer();  // a reconnect with frames pending
                  CHILD_CHECK(files().size() == 1);
                  CHILD_CHECK(flush_audit_buffer() == 1);  // the reconnect emptied it
                  CHILD_CHECK(write_frame(3) == 0);
                  CHILD_CHECK(flush_audit_buffer() == 0);  // a disconnect
                  return "";
              }),
              "");
    EXPECT_EQ(files(), (std::vector<std::vector<int>>{{1, 2}, {3}}));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AuditBuffer, AFailedFlushKeepsTheFramesForTheNextOne)
{
    EXPECT_EQ(in_child({kBufferSize, -1, 3600}, [&]() -> std::string {
                  init_audit_buffer();
                  CHILD_CHECK(write_frame(1) == 0);
                  fs::remove_all(dir_);
                  CHILD_CHECK(flush_audit_buffer() == -1);
                  init_audit_buffer();  // a reconnect whose flush fails keeps them too
                  for (int i = 2; i <= 10; ++i)
                      CHILD_CHECK(write_frame(i) == 0);
                  // Full, and the flush cannot write: the frame is dropped, not
                  // written over what is held.
                  CHILD_CHECK(write_frame(11) == -1);
                  fs::create_directory(dir_);
                  CHILD_CHECK(flush_audit_buffer() == 0);
                  return "";
              }),
              "");
    std::vector<int> all;
    for (int i = 1; i <= 10; ++i)
        all.push_back(i);
    EXPECT_EQ(files(), std::vector<std::vector<int>>{all});
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AuditBuffer, RefusesWhatItCannotStore)
{
    EXPECT_EQ(in_child({}, [&]() -> std::string {
                  CHILD_CHECK(write_frame(1) == -1);  // no buffer before the first connect
                  CHILD_CHECK(flush_audit_buffer() == -1);
                  init_audit_buffer();
                  CHILD_CHECK(write_to_audit_buffer(nullptr) == -1);
                  staging_data_t empty{};
                  empty.sig = ORVANE_FRAME_SIGNATURE;
                  CHILD_CHECK(write_to_audit_buffer(&empty) == -1);
                  CHILD_CHECK(write_frame(1, kBufferSize) == -1);  // larger than the whole buffer
                  CHILD_CHECK(write_frame(2) == 0);
                  CHILD_CHECK(flush_audit_buffer() == 0);
                  return "";
              }),
              "");
    EXPECT_EQ(files(), std::vector<std::vector<int>>{{2}});
}

TEST_F(AuditBuffer, AWorkerWritesAuditFilesAsRootAndKeepsItsIds)
{
    const auto user = account(kUser1);
    ASSERT_TRUE(user);
    EXPECT_EQ(in_child({}, [&]() -> std::string {
                  std::string err = become_worker(kUser1);
                  if (!err.empty())
                      return err;
                  init_audit_buffer();
                  AuditEvent e = AUDIT_EVENT__INIT;
                  e.path = const_cast<char*>("/srv/share/Shared/a.txt");
                  e.ip_address = const_cast<char*>("192.0.2.7");
                  e.size = 1234;
                  CHILD_CHECK(send_audit_vfs_event(&e, user->uid) == 0);
                  CHILD_CHECK(send_audit_vfs_event(&e, 0) == -1);  // root's accesses are not audited
                  CHILD_CHECK(flush_audit_buffer() == 0);
                  uid_t r, eff, s;
                  getresuid(&r, &eff, &s);
                  CHILD_CHECK(r == user->uid && eff == user->uid && s == 0);
                  return "";
              }),
              "");
    const auto audit_files = files_with_prefix(dir_, "pending_");
    ASSERT_EQ(audit_files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(audit_files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "written as root, where SMB users cannot reach it";
    const std::vector<AuditRecord> records = read_audit_records(audit_files[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "/srv/share/Shared/a.txt");
    EXPECT_EQ(records[0].ip_address, "192.0.2.7");
    EXPECT_EQ(records[0].uid, user->uid);
    EXPECT_EQ(records[0].size, 1234u);
}

}  // namespace
