/*
 * Checks the switch to root and back through the plain pair of calls, the orvane_vfs pair and the
 * orvane::Root guard, along with the ids that orvane::thread_ids keeps between switches. Tests
 * that change ids run their body in a child process, so the test runner keeps its own; the body
 * returns an empty string on success and otherwise a text naming the failed check. There the
 * fixture first takes on the test user's ids, and later steps compare the kernel's answer from
 * current_uids() with the expected one.
 */
#include <grp.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "identity/root.h"
#include "identity/thread_ids.h"
#include "log_capture.h"
#include "test_users.h"

using orvane::test::run_in_child;

namespace {

// Real, effective and saved user id, in the order getresuid fills them. The defaulted comparison
// covers the three together, so a switch that restores the effective id but loses the saved one
// still counts as a difference.
struct Ids {
    uid_t r, e, s;
    bool operator==(const Ids&) const = default;
};

// Asks the kernel each time and bypasses the ids the library keeps, which makes it the reference
// that effective_uid() is measured against.
Ids current_uids()
{
    Ids ids{};
    getresuid(&ids.r, &ids.e, &ids.s);
    return ids;
}

std::string describe(const Ids& ids)
{
    return std::to_string(ids.r) + "," + std::to_string(ids.e) + "," + std::to_string(ids.s);
}

// Leaves the enclosing lambda with the line and the text of the condition, so it fits only where a
// std::string can be returned. That is why privileged_step below, which returns bool, uses plain
// returns. The do/while makes the macro a single statement that needs its semicolon.
#define CHILD_CHECK(cond)                                                  \
    do {                                                                   \
        if (!(cond))                                                       \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond; \
    } while (0)

class Privilege : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping also returns from SetUp, so user_ stays zeroed and the test body does not run.
        if (geteuid() != 0)
            GTEST_SKIP() << "switching user ids needs root";
        auto acct = orvane::test::account(orvane::test::kUser1);
        ASSERT_TRUE(acct.has_value()) << "test user " << orvane::test::kUser1 << " is missing (run ./test)";
        user_ = *acct;
    }

    // Becomes the test user the way a Samba worker does: real and effective
    // ids of the user, root kept as the saved id (or dropped for good).
    bool become_user(bool keep_root_saved) const
    {
        // The order matters: once the effective user id is no longer root, the process may not
        // change its groups, so groups and group ids go first and the user ids last. With
        // keep_root_saved the result is {uid, uid, 0}, and the saved 0 is what permits a later
        // return to root; without it there is no way back.
        return setgroups(0, nullptr) == 0 && setresgid(user_.gid, user_.gid, user_.gid) == 0 &&
               setresuid(user_.uid, user_.uid, keep_root_saved ? 0 : user_.uid) == 0;
    }

    orvane::test::Account user_{};
};

}  // namespace

TEST_F(Privilege, SwitchToRootAndBackFromAWorkerUser)
{
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  CHILD_CHECK(become_user(true));
                  const Ids before = current_uids();
                  ov_perm_ctx_t* ctx = nullptr;
                  CHILD_CHECK(orvane_become_root(&ctx) == 0);
                  CHILD_CHECK(ctx != nullptr);
                  // The saved id was already 0 after become_user(true), so a switch shows three
                  // zeros.
                  CHILD_CHECK((current_uids() == Ids{0, 0, 0}));
                  CHILD_CHECK(getegid() == user_.gid);  // groups never change
                  CHILD_CHECK(orvane_unbecome_root(ctx) == 0);
                  // With this pair the caller frees the context after switching back; the tests of
                  // the orvane_vfs pair never free theirs.
                  free(ctx);
                  if (!(current_uids() == before))
                      return "ids after switching back: " + describe(current_uids());
                  return "";
              }),
              "");
}

TEST_F(Privilege, GuardSwitchesBackOnEveryPathOut)
{
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  CHILD_CHECK(become_user(true));
                  const Ids before = current_uids();
                  // The guard is a local object, so its destructor runs on each return below. The
                  // ids are compared after the lambda has ended, once for the normal way out and
                  // once for the early one.
                  auto privileged_step = [](bool fail_early) {
                      orvane::Root root;
                      if (!root || geteuid() != 0)
                          return false;
                      if (fail_early)
                          return false;
                      return true;
                  };
                  CHILD_CHECK(privileged_step(false));
                  CHILD_CHECK(current_uids() == before);
                  CHILD_CHECK(!privileged_step(true));
                  CHILD_CHECK(current_uids() == before);

                  ov_perm_ctx_t* ctx = orvane_vfs_become_root();
                  CHILD_CHECK(ctx != nullptr);
                  CHILD_CHECK(geteuid() == 0);
                  CHILD_CHECK(orvane_vfs_unbecome_root(ctx) == 0);
                  CHILD_CHECK(current_uids() == before);
                  return "";
              }),
              "");
}

// Within one library call the ids are asked of the kernel once and then
// kept: every switch, nested hold and hand-over must keep that knowledge
// true, or a later switch would go back to the wrong ids.
TEST_F(Privilege, KnownIdsStayTrueThroughNestedHoldsAndHandOvers)
{
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  CHILD_CHECK(become_user(true));
                  const Ids user = current_uids();
                  // The saved id is expected to stay as it was, since switching changes the real
                  // and effective ids.
                  const Ids root_ids{0, 0, user.s};
                  // While this object lives, the ids are answered from memory. The steps below
                  // therefore check both sides: current_uids() for what the kernel holds and
                  // effective_uid() for what is remembered.
                  orvane::thread_ids::KnownIdentity known;
                  ov_perm_ctx_t* handed = nullptr;
                  {
                      orvane::Root outer;
                      CHILD_CHECK(outer);
                      CHILD_CHECK(current_uids() == root_ids);
                      {
                          orvane::Root nested;  // held already: takes and gives back nothing
                          CHILD_CHECK(nested);
                          // A nested guard made no switch of its own, so it has no context to give
                          // away. Handing one over here would let the ids be switched back while
                          // the outer guard still relies on root.
                          CHILD_CHECK(nested.hand_over() == nullptr);
                      }
                      CHILD_CHECK(current_uids() == root_ids);
                      CHILD_CHECK(orvane::thread_ids::effective_uid() == 0);
                  }
                  CHILD_CHECK(current_uids() == user);
                  CHILD_CHECK(orvane::thread_ids::effective_uid() == user.e);
                  {
                      orvane::Root step;
                      // After the hand-over the guard's destructor must leave the ids alone: the
                      // thread is still root behind the closing brace, until the context is passed
                      // to orvane_vfs_unbecome_root.
                      handed = step.hand_over();
                      CHILD_CHECK(handed != nullptr);
                  }
                  CHILD_CHECK(current_uids() == root_ids);  // the caller holds it now
                  CHILD_CHECK(orvane_vfs_unbecome_root(handed) == 0);
                  CHILD_CHECK(current_uids() == user);
                  {
                      // This guard takes the ids to return to from memory. Had the hand-over left
                      // root's ids remembered there, its destructor would go back to root instead
                      // of the user.
                      orvane::Root again;  // the kept ids are the user's again
                      CHILD_CHECK(current_uids() == root_ids);
                  }
                  if (!(current_uids() == user))
                      return "ids at the end: " + describe(current_uids());
                  return "";
              }),
              "");
}

// Ids a caller vouches for answer the library's questions until it forgets
// them, and never while a switch to root handed to the caller is out: the
// thread then runs as root whatever the caller believes.
TEST_F(Privilege, AssumedIdsHoldOnlyUntilForgottenAndNeverWhileASwitchIsOut)
{
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  CHILD_CHECK(become_user(true));
                  const Ids user = current_uids();
                  constexpr uid_t kVouched = 4242;  // not the thread's: shows whose answer is used
                  // The kernel's ids are not touched by this call. If effective_uid() gives 4242,
                  // the answer came from the caller's word; after forgetting, it is the user's
                  // real effective id again.
                  orvane_vfs_assume_ids(user.r, kVouched, user.s);
                  CHILD_CHECK(orvane::thread_ids::effective_uid() == kVouched);
                  orvane_vfs_forget_ids();
                  CHILD_CHECK(orvane::thread_ids::effective_uid() == user.e);

                  ov_perm_ctx_t* handed = orvane_vfs_become_root();
                  CHILD_CHECK(handed != nullptr);
                  // The vouched ids are correct for the user but not for this moment, as the
                  // thread runs as root until the handed context is returned. The answer must
                  // therefore stay 0.
                  orvane_vfs_assume_ids(user.r, user.e, user.s);
                  CHILD_CHECK(orvane::thread_ids::effective_uid() == 0);
                  orvane_vfs_forget_ids();
                  CHILD_CHECK(orvane_vfs_unbecome_root(handed) == 0);

                  orvane_vfs_assume_ids(user.r, user.e, user.s);
                  {
                      // With ids vouched for and no switch out, the guard restores exactly what
                      // the caller stated, so a wrong statement here would become the thread's
                      // real ids.
                      orvane::Root step;  // goes back to the vouched ids, which are the thread's
                      CHILD_CHECK(current_uids() == (Ids{0, 0, user.s}));
                  }
                  CHILD_CHECK(orvane::thread_ids::effective_uid() == user.e);
                  orvane_vfs_forget_ids();
                  if (!(current_uids() == user))
                      return "ids at the end: " + describe(current_uids());
                  return "";
              }),
              "");
}

TEST_F(Privilege, FailedSwitchLeavesIdsUnchanged)
{
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  // The saved id is the user's too, so the kernel refuses the change to root.
                  CHILD_CHECK(become_user(false));
                  const Ids before = current_uids();
                  // Made before the failing call, because the log line it looks for is written
                  // during that call.
                  orvane::test::LogCapture capture(0);
                  ov_perm_ctx_t* ctx = nullptr;
                  CHILD_CHECK(orvane_become_root(&ctx) == -1);
                  CHILD_CHECK(capture.contains("setresuid failed. Cannot change to root"));
                  CHILD_CHECK(current_uids() == before);
                  // Correct whether or not the failed call set a context, since free accepts null.
                  free(ctx);

                  CHILD_CHECK(orvane_vfs_become_root() == nullptr);
                  CHILD_CHECK(capture.contains("Could not switch to root"));
                  {
                      orvane::Root root;
                      CHILD_CHECK(!root);
                  }
                  CHILD_CHECK(current_uids() == before);
                  return "";
              }),
              "");
}

// Runs in the test process itself: it is root before and after, so there are no ids that could
// leak into later tests.
TEST_F(Privilege, AlreadyRootChangesNothing)
{
    const Ids before = current_uids();
    ov_perm_ctx_t* ctx = nullptr;
    ASSERT_EQ(orvane_become_root(&ctx), 0);
    EXPECT_EQ(current_uids(), before);
    EXPECT_EQ(orvane_unbecome_root(ctx), 0);
    EXPECT_EQ(current_uids(), before);
    free(ctx);
}

// Uses no fixture, because a null context is refused without any id change and the test needs no
// root.
TEST(PrivilegeArguments, MissingContextIsRefused)
{
    orvane::test::LogCapture capture(0);
    EXPECT_EQ(orvane_unbecome_root(nullptr), -1);
    EXPECT_TRUE(capture.contains("No permission context"));
    EXPECT_EQ(orvane_vfs_unbecome_root(nullptr), -1);
}

// A Samba worker runs helper threads with credentials of their own: a switch
// to root changes the calling thread only.
TEST_F(Privilege, OnlyTheCallingThreadSwitches)
{
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  CHILD_CHECK(become_user(true));
                  const Ids worker = current_uids();
                  std::mutex m;
                  std::condition_variable cv;
                  enum { waiting, look, seen } state = waiting;
                  Ids seen_by_other{};
                  // The thread starts before the switch and sleeps until the state becomes look,
                  // so its ids are read while the main thread is root. The mutex guards both state
                  // and seen_by_other.
                  std::thread other([&] {
                      std::unique_lock lock(m);
                      cv.wait(lock, [&] { return state == look; });
                      seen_by_other = current_uids();
                      state = seen;
                      cv.notify_all();
                  });
                  ov_perm_ctx_t* ctx = orvane_vfs_become_root();
                  // The outcome is kept in a variable and checked after join(). A CHILD_CHECK
                  // returning from here would destroy a joinable std::thread, which ends the
                  // process through std::terminate.
                  const bool root = ctx != nullptr && current_uids() == Ids{0, 0, 0};
                  {
                      std::unique_lock lock(m);
                      state = look;
                      cv.notify_all();
                      cv.wait(lock, [&] { return state == seen; });
                  }
                  orvane_vfs_unbecome_root(ctx);
                  other.join();
                  CHILD_CHECK(root);
                  if (!(seen_by_other == worker))
                      return "the other thread's ids changed to " + describe(seen_by_other);
                  CHILD_CHECK(current_uids() == worker);
                  return "";
              }),
              "");
}

// The effective id a library call keeps follows the switches made within
// the call, and is asked again once the call is over: the identity Samba
// sets between calls is never taken from memory.
TEST_F(Privilege, AKeptIdentityFollowsSwitchesAndEndsWithItsScope)
{
    using namespace orvane::thread_ids;
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  CHILD_CHECK(become_user(true));
                  {
                      KnownIdentity outer;
                      CHILD_CHECK(effective_uid() == user_.uid);
                      ov_perm_ctx_t* ctx = orvane_vfs_become_root();
                      CHILD_CHECK(ctx != nullptr);
                      {
                          // The end of an inner scope must not end the outer one: the effective id
                          // is still 0 afterwards, and switching back must still bring the
                          // remembered id to the user's.
                          KnownIdentity inner;
                          CHILD_CHECK(effective_uid() == 0);
                      }
                      CHILD_CHECK(effective_uid() == 0);
                      orvane_vfs_unbecome_root(ctx);
                      CHILD_CHECK(effective_uid() == user_.uid);
                  }
                  // Another identity set outside the library, as Samba does
                  // between calls.
                  CHILD_CHECK(syscall(SYS_setresuid, 0, 0, -1) == 0);
                  // No KnownIdentity is alive here, so the id has to be asked of the kernel. An
                  // answer left over from the scope above would be user_.uid. The new scope that
                  // follows has to start from the current id as well.
                  CHILD_CHECK(effective_uid() == 0);
                  KnownIdentity next;
                  CHILD_CHECK(effective_uid() == 0);
                  return "";
              }),
              "");
}
