// Tree connect and disconnect: the connection's state, the computer-account
// rule, and the library's connect and disconnect processing.
//
// A computer account is a session whose account name ends in "$". The share
// option "orvane:allow_computeracct" decides whether it may connect at all
// (0, the default, or any value but 1 and 2: no), read only (1) or with full
// access (2). Computer accounts bypass the library entirely: their
// operations run as root through the next module, with the read-only rule
// applied where an operation changes the share.
//
// SMB1 lets several sessions of one client share a tree connect, and Samba
// serves each request as its own session's user. The connection's state
// follows the request: when the session differs from the one the state was
// set up for, the state is set up again for it (its user's trustee set,
// verdict cache, change events and audit records; the computer-account
// rule for its account).
#include "vfs/ops.h"

#include <cstring>

#include "vfs/module.h"

namespace orvane::vfs {
namespace {

void ov_free_private_data(void** data)
{
    if (data != nullptr && *data != nullptr) {
        TALLOC_FREE(*data);
    }
}

// The connection's state, zeroed and set up by the library; null when out of
// memory.
Connection* ov_alloc_private_data(vfs_handle_struct* handle)
{
    auto* c = static_cast<Connection*>(talloc_zero_size(handle->conn, sizeof(Connection)));
    if (c == nullptr) {
        DEBUG(0, ("talloc_zero failed\n"));
        return nullptr;
    }
    talloc_set_name_const(c, "orvane_mac connection");
    lib.init_private_data(&c->pd);
    c->pd.pmodify = talloc_zero(c, modify_file_evt_s_t);
    if (c->pd.pmodify == nullptr)
        DEBUG(0, ("%s: cannot allocate for modify struct so event optimization may not work\n", __func__));
    return c;
}

// Samba sends a user the change notifications of names below the folders
// they watch; it checks that the user may reach each name (through this
// module's verdicts) only when the share honours the change notify
// privilege. Shares of this module always do: a share whose configuration
// lacks the setting gets it in this worker, with a line that asks for it to
// be configured (a reload of the configuration would drop it again).
void require_notify_filtering(vfs_handle_struct* handle)
{
    const int snum = SNUM(handle->conn);
    if (lp_honor_change_notify_privilege(snum))
        return;
    DEBUG(0, ("orvane_connect: share %s does not set \"honor change notify privilege = yes\": change notifications "
              "would tell users of names the rules close to them. Set for this worker; add it to the share's "
              "section.\n",
              handle->conn->connectpath));
    if (!lp_do_parameter(snum, "honor change notify privilege", "yes"))
        DEBUG(0, ("orvane_connect: cannot set \"honor change notify privilege\" for %s\n", handle->conn->connectpath));
}

// Whether the share's chain has fruit below this module: fruit adds to the
// security descriptors it passes up what macOS clients read the mode and
// owner from.
bool fruit_below(vfs_handle_struct* handle)
{
    const char** objects = lp_vfs_objects(SNUM(handle->conn));
    bool below = false;
    for (int i = 0; objects != nullptr && objects[i] != nullptr; ++i) {
        const char* name = objects[i];
        const size_t len = std::strcspn(name, ":");
        if (len == std::strlen(kModuleName) && std::strncmp(name, kModuleName, len) == 0)
            below = true;  // the modules after this one are below it
        else if (below && len == 5 && std::strncmp(name, "fruit", 5) == 0)
            return true;
    }
    return false;
}

// Audit records wait in the worker's memory until a flush writes them out.
// A flush comes at the next event once the flush interval has passed, and at
// disconnect; without this timer, a worker that crashed after a quiet spell
// would lose everything it held since its last event. The timer goes with
// the tree connect it was armed for.
void audit_flush_timer(tevent_context* ev, tevent_timer* /*timer*/, timeval /*now*/, void* private_data)
{
    const int next = lib.flush_audit_buffer_when_due();
    if (tevent_add_timer(ev, private_data, timeval_current_ofs(next > 0 ? next : 1, 0), audit_flush_timer,
                         private_data) == nullptr)
        DEBUG(0, ("%s: cannot arm the audit flush timer again\n", __func__));
}

void arm_audit_flush_timer(vfs_handle_struct* handle, Connection& c)
{
    tevent_context* ev = handle->conn->sconn != nullptr ? handle->conn->sconn->ev_ctx : nullptr;
    const int next = lib.flush_audit_buffer_when_due();
    if (ev == nullptr ||
        tevent_add_timer(ev, &c, timeval_current_ofs(next > 0 ? next : 1, 0), audit_flush_timer, &c) == nullptr)
        DEBUG(0, ("%s: cannot arm the audit flush timer: audit records wait for the next event\n", __func__));
}

bool audit_option(vfs_handle_struct* handle)
{
    return lp_parm_bool(SNUM(handle->conn), "orvane", "enable audit", false);
}

}  // namespace

bool check_if_special_user(vfs_handle_struct* handle)
{
    if (handle == nullptr) {
        DEBUG(0, ("%s: handle is NULL cannot proceed\n", __func__));
        return false;
    }
    const auth_session_info* session = handle->conn != nullptr ? handle->conn->session_info : nullptr;
    if (session == nullptr || session->info == nullptr || session->info->account_name == nullptr) {
        DEBUG(0, ("%s: cannot check special user as some of the info is set to NULL\n", __func__));
        return false;
    }
    return lib._check_if_special_user(session->info->account_name) != 0;
}

namespace {

bool computer_allowed(const Connection& c)
{
    return c.pd.config.allow_computeracct == 1 || c.pd.config.allow_computeracct == 2;
}

// Remembers which session the connection's state is for.
bool note_session(vfs_handle_struct* handle, Connection& c)
{
    const auth_session_info* session = handle->conn->session_info;
    if (session == nullptr || session->unix_token == nullptr || session->unix_info == nullptr ||
        session->unix_info->unix_name == nullptr) {
        DEBUG(0, ("%s: the session of %s has no user\n", __func__, handle->conn->connectpath));
        return false;
    }
    c.vuid = handle->conn->vuid;
    c.session_uid = session->unix_token->uid;
    c.computer = check_if_special_user(handle);
    c.refused = c.computer && !computer_allowed(c);
    return true;
}

// The library's connect processing for `user`, the connection's user name
// copied first (the group map is searched with it).
bool connect_user(Connection& c, const char* user)
{
    DEBUG(10, ("%s: setting user_name to %s\n", __func__, user));
    c.pd.user_name_as_passed_in = talloc_strdup(&c, user);
    if (c.pd.user_name_as_passed_in == nullptr) {
        DEBUG(0, ("orvane_connect: can't allocate memory for user_name_as_passed_in, user=%s\n", user));
        errno = ENOMEM;
        return false;
    }
    if (lib.connect_preprocess(user, &c.pd, c.audit ? 1 : 0, &connected_users) != 0) {
        DEBUG(0, ("orvane_connect: failed to perform preprocessing actions\n"));
        TALLOC_FREE(c.pd.user_name_as_passed_in);
        errno = EACCES;
        return false;
    }
    return true;
}

}  // namespace

bool bind_session(vfs_handle_struct* handle, Connection& c)
{
    const bool was_computer = c.computer;
    const uid_t was_uid = c.session_uid;
    c.refused = true;  // until the new session is set up
    if (!note_session(handle, c))
        return false;
    const char* user = handle->conn->session_info->unix_info->unix_name;
    // Another session of the same user (or of the user a share forces):
    // nothing to set up again.
    if (!c.computer && !was_computer && c.session_uid == was_uid && c.pd.user_name_as_passed_in != nullptr &&
        std::strcmp(c.pd.user_name_as_passed_in, user) == 0) {
        c.refused = false;
        return true;
    }
    if (c.computer) {
        if (c.refused)
            DEBUG(0, ("user=%s is a computer acct. Configuration does not allow computer acct.\n", user));
        else
            DEBUG(2, ("%s: the connection now serves the computer acct %s\n", __func__, user));
        return true;
    }
    // A connection first made by a computer account has had no connect
    // processing yet.
    if (c.pd.user_name_as_passed_in == nullptr) {
        c.refused = !connect_user(c, user);
        return !c.refused;
    }
    DEBUG(2, ("%s: the connection of %s now serves user=%s\n", __func__, c.pd.user_name_as_passed_in, user));
    char* name = talloc_strdup(&c, user);
    if (name == nullptr) {
        DEBUG(0, ("%s: can't allocate memory for user=%s\n", __func__, user));
        return false;
    }
    TALLOC_FREE(c.pd.user_name_as_passed_in);
    c.pd.user_name_as_passed_in = name;
    if (lib.change_user_preprocess(user, &c.pd) != 0) {
        DEBUG(0, ("%s: cannot set the connection up for user=%s\n", __func__, user));
        return false;
    }
    c.refused = false;
    return true;
}

int orvane_connect(vfs_handle_struct* handle, const char* service, const char* user)
{
    // Nothing below this module is connected until this module's own set-up
    // succeeded: a failure before that disconnects nothing.
    Connection* c = ov_alloc_private_data(handle);
    if (c == nullptr) {
        DEBUG(0, ("Failed to allocate private data\n"));
        errno = ENOMEM;
        return -1;
    }
    SMB_VFS_HANDLE_SET_DATA(handle, c, ov_free_private_data, Connection, return -1);
    serve_on_this_thread();
    DEBUG(5, ("allocated private data for plugin\n"));

    require_notify_filtering(handle);
    c->pd.config.allow_computeracct = lp_parm_int(SNUM(handle->conn), "orvane", "allow_computeracct", 0);
    DEBUG(5, ("allow_computeracct is now set to %d\n", c->pd.config.allow_computeracct));
    c->audit = audit_option(handle);
    c->fruit_below = fruit_below(handle);
    const tsocket_address* remote = handle->conn->sconn != nullptr ? handle->conn->sconn->remote_address : nullptr;
    char* address = remote != nullptr ? tsocket_address_inet_addr_string(remote, c) : nullptr;
    c->remote_address = address != nullptr ? address : "";

    if (!note_session(handle, *c)) {
        errno = EACCES;
        return -1;
    }
    if (c->computer) {
        if (c->refused) {
            DEBUG(0, ("user=%s is a computer acct. Configuration does not allow computer acct.\n", user));
            errno = EACCES;
            return -1;
        }
        DEBUG(2, ("\n%s: user=%s is a computer acct.\n", __func__, user));
        return SMB_VFS_NEXT_CONNECT(handle, service, user);
    }
    if (!connect_user(*c, user))
        return -1;
    const int ret = SMB_VFS_NEXT_CONNECT(handle, service, user);
    if (ret != 0) {
        // Samba does not disconnect a share whose connect failed: this
        // module's own connection ends here.
        const int saved = errno;
        --connected_users;
        lib.disconnect_preprocess(&c->pd, c->audit ? 1 : 0);
        errno = saved;
    } else if (c->audit) {
        arm_audit_flush_timer(handle, *c);
    }
    return ret;
}

void orvane_disconnect(vfs_handle_struct* handle)
{
    DEBUG(10, ("%s: ENTRY\n", __func__));
    // The state as it is, whichever session ends the tree connect: what a
    // user's session of it recorded is flushed either way.
    Connection* c = handle != nullptr ? static_cast<Connection*>(handle->data) : nullptr;
    if (c == nullptr) {
        DEBUG(0, ("%s() failed to get vfs_handle->data!\n", __func__));
    } else if (c->pd.user_name_as_passed_in != nullptr) {
        --connected_users;
        DEBUG(1, ("orvane_disconnect: pid=%d (user=%s) current number of connected users=%d\n",
                  static_cast<int>(getpid()), c->pd.user_name_as_passed_in, connected_users));
        TALLOC_FREE(c->pd.user_name_as_passed_in);
        lib.disconnect_preprocess(&c->pd, c->audit ? 1 : 0);
    } else {
        DEBUG(3, ("%s: got a special user\n", __func__));
    }
    SMB_VFS_NEXT_DISCONNECT(handle);
}

}  // namespace orvane::vfs
