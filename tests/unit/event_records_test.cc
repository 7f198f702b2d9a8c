/*
 * Turns file system and audit events into framed protobuf buffers and checks the packed bytes, the
 * events that are dropped and the helpers around them. make_event supplies a base event, the
 * create functions return a heap frame that Frame owns, and fields_of lists the field numbers in
 * its payload. The reserved uid outlives the call that sets it, so the test that changes it must
 * put it back to 0. The remaining tests cover stamping an event with the caller's identity and
 * time, plain frame allocation, dump file names and random strings.
 */
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "audit_event.pb-c.h"
#include "events/event_records.h"
#include "orvane/events.h"
#include "vfs_event.pb-c.h"

namespace {

// Frames are released with free, not delete. unique_ptr skips the deleter for null, so the null
// returned for a dropped event can be held in a Frame as well.
struct FrameDeleter {
    void operator()(staging_data_t* f) const { std::free(f); }
};
using Frame = std::unique_ptr<staging_data_t, FrameDeleter>;

// The event borrows path without copying it, so the text must outlive the event, and the event
// must not go to vfsevent__free_unpacked. Fields not set here keep their protobuf defaults.
VFSEvent make_event(const char* path, uint32_t uid)
{
    VFSEvent e = VFSEVENT__INIT;
    e.path = const_cast<char*>(path);
    e.uid = uid;
    e.optype = VFSEVENT__OP_TYPE__OPTYPE_MKDIR;
    e.fselem_type = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR;
    return e;
}

// The field numbers present in a packed message, in order.
std::vector<int> fields_of(const uint8_t* p, size_t len)
{
    std::vector<int> out;
    size_t i = 0;
    // Reads seven bits per byte, lowest group first, until a byte without the high bit or the end
    // of the buffer. The bytes E9 07 give 0x69 + (7 << 7) = 105 + 896 = 1001.
    auto varint = [&] {
        uint64_t v = 0;
        for (int shift = 0; i < len; shift += 7) {
            const uint8_t b = p[i++];
            v |= uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80))
                break;
        }
        return v;
    };
    while (i < len) {
        const uint64_t tag = varint();
        // A tag holds the field number above three bits of wire type: 0x0A is field 1 with type 2.
        out.push_back(static_cast<int>(tag >> 3));
        // Type 0 is a varint to read and discard. Any other type is taken as length-delimited, so
        // this walk suits only messages without fixed 32-bit or 64-bit fields.
        if ((tag & 7) == 0)
            varint();
        else
            i += varint();  // length-delimited
    }
    return out;
}

}  // namespace

TEST(EventRecords, RequiredFieldsAlwaysOptionalOnlyWhenSet)
{
    VFSEvent e = make_event("/share/Shared/a", 1001);
    Frame frame(create_staging_data_buf(&e));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->sig, ORVANE_FRAME_SIGNATURE);
    EXPECT_EQ(frame->size, vfsevent__get_packed_size(&e));
    // Number 4 is missing because rename_path is null. The time and pid fields were never set, yet
    // required fields are packed even at their default values.
    EXPECT_EQ(fields_of(frame->buffer, frame->size), (std::vector<int>{1, 2, 3, 5, 6, 7, 8}));

    e.rename_path = const_cast<char*>("/share/Shared/b");
    Frame renamed(create_staging_data_buf(&e));
    EXPECT_EQ(fields_of(renamed->buffer, renamed->size), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    VFSEvent* back = vfsevent__unpack(nullptr, renamed->size, renamed->buffer);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->rename_path, "/share/Shared/b");
    EXPECT_EQ(back->optype, VFSEVENT__OP_TYPE__OPTYPE_MKDIR);
    vfsevent__free_unpacked(back, nullptr);

    AuditEvent a = AUDIT_EVENT__INIT;
    a.path = const_cast<char*>("/share/Shared/a");
    a.uid = 1001;
    Frame audit(create_audit_data_buf(&a));
    ASSERT_NE(audit, nullptr);
    EXPECT_EQ(fields_of(audit->buffer, audit->size), (std::vector<int>{1, 2, 3, 5}));
    a.ip_address = const_cast<char*>("192.0.2.7");
    Frame with_ip(create_audit_data_buf(&a));
    EXPECT_EQ(fields_of(with_ip->buffer, with_ip->size), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(EventRecords, RootAndTheReservedUserAreDropped)
{
    VFSEvent root = make_event("/x", 0);
    EXPECT_EQ(create_staging_data_buf(&root), nullptr);
    // From here on both the staging and the audit builder drop events of uid 4242, in addition to
    // the root events dropped without any setting.
    orvane::events::set_reserved_uid(4242);
    VFSEvent reserved = make_event("/x", 4242);
    EXPECT_EQ(create_staging_data_buf(&reserved), nullptr);
    AuditEvent audit = AUDIT_EVENT__INIT;
    audit.path = const_cast<char*>("/x");
    audit.uid = 4242;
    EXPECT_EQ(create_audit_data_buf(&audit), nullptr);
    // Without this reset, events of uid 4242 would stay dropped for tests that run later in the
    // same process.
    orvane::events::set_reserved_uid(0);
    EXPECT_EQ(create_staging_data_buf(nullptr), nullptr);
    EXPECT_EQ(send_modify_vfs_event(&root), -1);
}

TEST(EventRecords, StampingAndFrames)
{
    VFSEvent e = make_event("/x", 0);
    timeval before{};
    // Taken before the stamp, so the stamped second can be equal or later but not earlier.
    gettimeofday(&before, nullptr);
    EXPECT_EQ(pop_vfs_event(&e), 0);
    EXPECT_EQ(e.client_pid, getpid());
    EXPECT_EQ(e.uid, geteuid());
    EXPECT_GE(e.time_sec, before.tv_sec);
    EXPECT_LT(e.time_usec, 1000000);

    EXPECT_EQ(alloc_staging_data(0), nullptr);
    EXPECT_EQ(alloc_staging_data(-3), nullptr);
    Frame frame(alloc_staging_data(5));
    ASSERT_NE(frame, nullptr);
    // A bare allocation records eight more than the requested 5 bytes, whereas
    // create_staging_data_buf leaves just the packed length in the same field.
    EXPECT_EQ(frame->size, 13u);
    EXPECT_EQ(frame->sig, ORVANE_FRAME_SIGNATURE);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(frame->buffer[i], 0);
}

TEST(DumpNames, TimeOfDayWithSixDigitMicroseconds)
{
    char* name = get_dumpfname("/srv/staging");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(std::regex_match(name, std::regex("/srv/staging/pending_[0-9]+\\.[0-9]{6}"))) << name;
    std::free(name);
    // A null folder falls back to the relative prefix "unk". The returned name is the caller's to
    // free in both cases.
    name = get_dumpfname(nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name).rfind("unk/pending_", 0), 0u) << name;
    std::free(name);

    // The length passed to rand_string counts the terminator: 0 writes nothing, 1 writes only the
    // terminator, and 9 gives eight characters.
    char buf[9] = "unused!!";
    rand_string(buf, 0);
    EXPECT_STREQ(buf, "unused!!");
    rand_string(buf, 1);
    EXPECT_STREQ(buf, "");
    rand_string(buf, sizeof buf);
    EXPECT_EQ(std::strlen(buf), 8u);
    EXPECT_EQ(std::strspn(buf, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+;"), 8u);
}
