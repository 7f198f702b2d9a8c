// The appliance in miniature for end-to-end tests: the real sweeper daemon
// in a scratch installation (its own root, IPC keys and socket), a group map
// naming each test user's role, a permission map published through the
// daemon's messenger, and a real smbd whose shares stack the module. The
// module opens the library this build made (ORVANE_LIBVFS); smbd inherits
// the scratch installation's environment, so nothing of a real installation
// is touched.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "smb_sandbox.h"
#include "sweeper_sandbox.h"

namespace orvane::test {

// What the group map makes of a user: a member of neither reserved group, of
// the power users' group, or of the administrators' group.
enum class Role { standard, power_user, admin };

inline constexpr gid_t kAdminsGid = 5000;
inline constexpr gid_t kPowerUsersGid = 5001;

// One folder of a permission map: ACL entries by uid and by gid.
struct MapFolder {
    std::string name;
    std::vector<std::pair<uint32_t, int>> users;
    std::vector<std::pair<uint32_t, int>> groups;
    std::vector<MapFolder> children;
};

class Appliance {
public:
    // `libvfs`: where the module opens the library; empty for this build's.
    explicit Appliance(SmbSandboxOptions options, const std::string& libvfs = "");
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    SmbSandbox& smb() { return *smb_; }
    SweeperSandbox& daemon() { return *daemon_; }
    std::string share_dir(const std::string& share = "share") const { return smb_->share_dir(share); }

    // Replaces the group map: each named user in the reserved group of its
    // role; every test user not named is a standard user. It is written
    // beside, dated a minute back and renamed into place, as its producer
    // may do: connections made later load it at connect, current ones at
    // their next status query.
    void set_roles(const std::map<std::string, Role>& roles);
    // Publishes a map whose root folder holds `shared` and a bare Private,
    // and waits until it is current. False when the daemon did not publish.
    bool publish(const std::vector<MapFolder>& shared);
    // Dates the permission marker after the connects of every current
    // connection (which count whole seconds and only a later time).
    void touch_permission_marker();

    // Every change event of the dump files once `ready` holds for them (the
    // workers flush at disconnect, shortly after the client has gone).
    std::vector<ChangeEvent> change_events(const std::function<bool(const std::vector<ChangeEvent>&)>& ready);
    // Every audit record of the audit files, read now.
    std::vector<AuditRecord> audit_records() const;
    // Waits until an audit file holds a record whose path ends in `suffix`.
    bool wait_for_audit(const std::string& suffix) const;

private:
    std::vector<std::pair<std::string, std::string>> saved_env_;
    std::unique_ptr<SweeperSandbox> daemon_;
    std::unique_ptr<SmbSandbox> smb_;
    int published_ = 0;
};

// One smbclient session in phases: the session waits (on the client side,
// through smbclient's "!" shell escape) while `between[i]` changes the
// appliance after phase i. Returns each phase's output.
std::vector<std::string> session_in_phases(SmbSandbox& smb, const char* user, const std::vector<std::string>& phases,
                                           const std::vector<std::function<void()>>& between,
                                           const std::string& share = "share", const std::string& protocol = "SMB3");

// The names of a listing printed by smbclient's "ls", sorted.
std::vector<std::string> listed_names(const std::string& smbclient_output);

// What orvane-why answers for `user` about the one action of an smbclient
// script (after any "cd", and as the user of a "logon" before it): true
// when it allows it. Nothing when the script is not one action orvane-why
// names (ls, get, put, allinfo, mkdir, rm or del, rmdir, rename, setmode,
// utimes, hardlink; get and put of a stream too), or when orvane-why fails
// otherwise than by a verdict (reported through `failure`).
std::optional<bool> why_allows(const std::string& share_dir, const std::string& user, const std::string& commands,
                               std::string& failure);

// The value of an extended attribute, or nullopt-like "<none>" when absent.
std::string xattr(const std::string& path, const std::string& name);

}  // namespace orvane::test
