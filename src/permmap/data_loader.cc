// The data loader: a pushdown automaton over the events of a streaming JSON
// parser. Each event looks at the state on top of the build context's stack
// and acts as the tables below say: it pushes or pops states and creates
// folder, name, child list and ACL elements in the image as soon as they are
// read. Nothing of the document is kept besides the stack and the one ACL
// under construction, so a data file far larger than memory still loads.
//
// Every event and top the tables do not list is a departure from the grammar
// and stops the parse; what was built stays in the image, and the caller
// must not use it: only a document read to its end, whose root folder was
// read, makes a map. A folder name longer than a name can be on disk stops
// the parse where it is read. The building
// primitives refuse data beyond the counts of the size file, and the loader
// stops there too, so a wrong data file never writes outside its image. An
// ACL under construction may not grow beyond what the ACL section can still
// hold, which also bounds the loader's memory.
//
// The ACL under construction is a flat array of entries in file order,
// reused from one ACL to the next, rather than a list with one allocation
// per entry: a large share has millions of entries. It is stored as an
// in-process ACL built by head insertion would be (newest entry first), so
// an ACL read back from the image lists its entries in file order.
//
// Document shape:
//   [ {"NUMCHILDREN": 1}, folder ]
//   folder   = {"DIR": name, "ACL": [ {"NUMUSERS": n}, {"NUMGROUPS": n},
//               {"USERS": {id: mask, ...}}, {"GROUPS": {id: mask, ...}} ],
//               "CHILDREN": [ {"NUMCHILDREN": k}, folder x k ]}
#include "permmap/data_loader.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "orvane/permmap_load.h"
#include "permmap/image.h"
#include "permmap/json_input.h"

namespace orvane::permmap {
namespace {

constexpr size_t kDataFileChunk = 64 * 1024;
constexpr uint32_t kNoFolder = 0xFFFFFFFFu;

// The keys of the document, each with the state it pushes and the top it
// requires. Lengths are compared before text, and an id (most keys are
// ids) begins with a digit, which no key of the table does.
struct KeyRow {
    std::string_view key;
    uint32_t state;
    uint32_t required_top;
};
constexpr KeyRow kKeys[] = {
    {"DIR", PERMDATA_STATE_NAME, PERMDATA_STATE_STCHILDMAP},
    {"ACL", PERMDATA_STATE_ACL, PERMDATA_STATE_STCHILDMAP},
    {"NUMUSERS", PERMDATA_STATE_NUMUSERS, PERMDATA_STATE_STNUMUSERMAP},
    {"NUMGROUPS", PERMDATA_STATE_NUMGROUPS, PERMDATA_STATE_STNUMGROUPMAP},
    {"USERS", PERMDATA_STATE_USERS, PERMDATA_STATE_STUSERMAP},
    {"GROUPS", PERMDATA_STATE_GROUPS, PERMDATA_STATE_STGROUPMAP},
    {"CHILDREN", PERMDATA_STATE_CHILDREN, PERMDATA_STATE_STCHILDMAP},
    {"NUMCHILDREN", PERMDATA_STATE_NUMCHILDREN, PERMDATA_STATE_STNUMCHILDRENMAP},
};

// The row of the key `name`, found when the program is compiled.
consteval const KeyRow* row_named(std::string_view name)
{
    for (const KeyRow& row : kKeys)
        if (row.key == name)
            return &row;
    throw "not a key of the table";
}

// The row of `key`, or null. A key is told by its length (and first
// letter) before any text, and each comparison is of a length the compiler
// knows (a loop over the table made a whole build 6 % more instructions).
const KeyRow* key_row(std::string_view key)
{
    const auto row_if = [key](const KeyRow* row) { return key == row->key ? row : nullptr; };
    switch (key.size()) {
    case 3:
        return key[0] == 'D' ? row_if(row_named("DIR")) : row_if(row_named("ACL"));
    case 5:
        return row_if(row_named("USERS"));
    case 6:
        return row_if(row_named("GROUPS"));
    case 8:
        return key[0] == 'N' ? row_if(row_named("NUMUSERS")) : row_if(row_named("CHILDREN"));
    case 9:
        return row_if(row_named("NUMGROUPS"));
    case 11:
        return row_if(row_named("NUMCHILDREN"));
    default:
        return nullptr;
    }
}

// The ACL under construction: its entries in file order.
struct AclUnderConstruction {
    std::vector<beace_t> entries;
};

// What a stack element carries besides its state: the folder it belongs
// to, or that it belongs to the ACL under construction (there is one at a
// time). Eight bytes, copied at every push.
struct Contents {
    uint32_t jsonoffset = 0;
    e_stelem_type stetype = STELEM_TYPE_INVALID;

    bool names_folder() const { return stetype == STELEM_TYPE_FSELEM; }
    bool names_acl() const { return stetype == STELEM_TYPE_ACLELEM; }
};

constexpr uint64_t kDefinedMaskBits = ORVANE_PERM_MASK_RDWRDEL | ORVANE_PERM_MASK_NAVIGATE | ORVANE_PERM_MASK_VIEWER_ONLY;

// The value of `text` when it is one to `kMaxDigits` decimal digits and
// nothing else.
template <size_t kMaxDigits>
std::optional<uint64_t> digits_of(std::string_view text)
{
    if (text.empty() || text.size() > kMaxDigits)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// A mask: one to three digits, no bit beyond the defined ones.
std::optional<uint16_t> mask_of(std::string_view text)
{
    const std::optional<uint64_t> value = digits_of<3>(text);
    if (!value || *value > kDefinedMaskBits)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// A user's or a group's id: a whole number of 32 bits, in at most ten
// digits; nothing else (a key such as "abc" would otherwise read as 0,
// root's).
std::optional<uint32_t> id_of(std::string_view key)
{
    const std::optional<uint64_t> value = digits_of<10>(key);
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

class DataLoader {
public:
    DataLoader(memsummary_t* sum, std::FILE* errors)
        : sum_(sum), view_(sum->membuf), builder_(sum), errors_(errors)
    {
        clear_stack(&sum_->sth);
    }
    ~DataLoader() = default;
    DataLoader(const DataLoader&) = delete;
    DataLoader& operator=(const DataLoader&) = delete;

    int start_array();
    int end_array();
    int start_map();
    int end_map();
    int map_key(std::string_view key);
    int string(std::string_view value);
    int number(std::string_view text);

    // True once the document's top-level array has ended.
    bool complete() const { return complete_; }

private:
    // Stack helpers. The top is read in place; an empty stack answers
    // PERMDATA_STATE_INVAL, which no table lists, so input that reaches an
    // empty stack stops the parse. That answer is a frame of its own below
    // the first, never popped, so reading the top needs no test.
    struct Frame {
        uint32_t state;
        Contents contents;
    };
    static constexpr Frame kBottom{PERMDATA_STATE_INVAL, Contents{}};
    const Frame* top() const { return top_ == stack_.data() ? nullptr : top_; }
    uint32_t get_cur_state() const { return top_->state; }
    Contents get_cur_statewdata() const { return top_->contents; }
    bool push_stackelem_wstate(uint32_t state) { return push_stackelem_wstatedata(state, Contents{}); }
    // A load pushes and pops at every event: a push into the frames there
    // are takes a few instructions, and only a deeper nesting grows them.
    bool push_stackelem_wstatedata(uint32_t state, const Contents& c)
    {
        if (top_ == last_ && !grow_stack())
            return false;
        *++top_ = Frame{state, c};
        return true;
    }
    bool grow_stack();
    bool push_inheriting(uint32_t state) { return push_stackelem_wstatedata(state, get_cur_statewdata()); }
    // Removes the top element when it has `state`; SHM_MEMBE_ERR_STATE_MISMATCH
    // leaves a top of another state in place.
    e_membe_shm_err pop_if_state(uint32_t state) { return pop_if_statewdata(state, nullptr); }
    e_membe_shm_err pop_if_statewdata(uint32_t state, Contents* out)
    {
        if (get_cur_state() != state)
            return state_mismatch(state);
        pop_any(out);
        return SHM_MEMBE_OK;
    }
    __attribute__((noinline, cold)) e_membe_shm_err state_mismatch(uint32_t state) const;
    // Removes the top element whatever its state.
    uint32_t pop_any(Contents* out)
    {
        if (top_ == stack_.data())
            return PERMDATA_STATE_INVAL;
        const Frame& popped = *top_--;
        if (out != nullptr)
            *out = popped.contents;
        return popped.state;
    }

    AclUnderConstruction* acl_of(const Contents& c) { return c.names_acl() ? &acl_ : nullptr; }
    fs_elem_t* folder(uint32_t offset) const { return const_cast<fs_elem_t*>(view_.folder(offset)); }
    bool folder_has_name(uint32_t offset) const;
    bool acl_has_room_for_another_entry(const AclUnderConstruction& acl) const;
    bool store_acl(uint32_t folder_offset);
    // The events' rarer steps, kept out of line (see begin_folder).
    __attribute__((noinline)) int begin_document();
    __attribute__((noinline)) int begin_folder(uint32_t state);
    __attribute__((noinline)) int make_child_list(uint32_t folder_offset, uint32_t count);

    __attribute__((noinline, cold)) static int invalid_key(std::string_view key, const KeyRow* row, uint32_t current);
    int stop_invalid_state(uint32_t state)
    {
        OV_ERROR("Invalid state %d", static_cast<int>(state));
        return 0;
    }
    // Stops the parse for a value out of its range, saying why in the
    // reason the load gives.
    // Out of line: its buffer would otherwise weigh on the callbacks that
    // run for every event.
    __attribute__((noinline, cold, format(printf, 2, 3))) int refuse(const char* format, ...)
    {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        OV_ERROR("%s", text);
        if (errors_ != nullptr)
            std::fprintf(errors_, "%s\n", text);
        return 0;
    }

    memsummary_t* sum_;
    ImageView view_;                   // the header's section table does not change during a load
    ImageBuilder builder_;             // which appends to the image under that header
    std::FILE* errors_;                // the load's reasons
    // The states, innermost last: one frame per open JSON container or key
    // (the build context's own stack stays empty).
    std::vector<Frame> stack_ = std::vector<Frame>(64, kBottom);
    Frame* top_ = stack_.data();                     // the bottom frame when empty
    Frame* last_ = stack_.data() + stack_.size() - 1;  // the last frame there is room for
    AclUnderConstruction acl_;         // one ACL at a time
    uint32_t first_named_folder_ = kNoFolder;
    bool complete_ = false;
};

bool DataLoader::grow_stack()
{
    const size_t depth = static_cast<size_t>(top_ - stack_.data());
    try {
        stack_.resize(2 * stack_.size());
        top_ = stack_.data() + depth;
        last_ = stack_.data() + stack_.size() - 1;
    } catch (const std::bad_alloc&) {
        OV_ERROR("No memory for the state of the data file's nesting");
        return false;
    }
    return true;
}

e_membe_shm_err DataLoader::state_mismatch(uint32_t state) const
{
    OV_LOG(8, "state mismatch asked %d given %d", static_cast<int>(state), static_cast<int>(get_cur_state()));
    return SHM_MEMBE_ERR_STATE_MISMATCH;
}

// The first name written lies at offset 0 of the name section, so an offset
// of 0 alone cannot tell a named folder from an unnamed one.
bool DataLoader::folder_has_name(uint32_t offset) const
{
    const fs_elem_t* f = folder(offset);
    return f != nullptr && (f->name_elem_offset != 0 || first_named_folder_ == offset);
}

bool DataLoader::acl_has_room_for_another_entry(const AclUnderConstruction& acl) const
{
    const auto* h = static_cast<const orvane_be_header_t*>(sum_->membuf);
    const uint64_t needed = BEACL_HEAD_SIZE + uint64_t{BEACE_SIZE} * (acl.entries.size() + 1);
    return uint64_t{h->next_free_acl} + needed <= h->acl_size;
}

// Stores the ACL under construction for a folder: newest entry first, as
// head insertion into an in-process ACL and its conversion would. The
// entries are written straight into the image, not into a buffer copied
// there after.
bool DataLoader::store_acl(uint32_t folder_offset)
{
    const size_t count = acl_.entries.size();
    beacl_t* stored = builder_.append_folder_acl(folder_offset, static_cast<uint32_t>(count));
    if (stored == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i)
        stored->aces[i] = acl_.entries[count - 1 - i];
    acl_.entries.clear();
    return true;
}

// The document begins: its array is the child array of the root's
// imaginary parent.
int DataLoader::begin_document()
{
    jsonstack_t root{};
    if (builder_.create_fselem(&root, FSELEM_ROOT_OFFSET) != SHM_MEMBE_OK) {
        OV_ERROR("Error creating fselem ");
        return 0;
    }
    return push_stackelem_wstatedata(PERMDATA_STATE_STCHILDARRAY, {0, STELEM_TYPE_FSELEM}) ? 1 : 0;
}

int DataLoader::start_array()
{
    OV_TRACE("Array start");
    const uint32_t state = get_cur_state();
    if (top() == nullptr)
        return begin_document();
    switch (state) {
    case PERMDATA_STATE_CHILDREN:
        OV_TRACE("case PERMDATA_STATE_CHILDREN");
        return push_inheriting(PERMDATA_STATE_STCHILDARRAY) ? 1 : 0;
    case PERMDATA_STATE_ACL:
        OV_TRACE("case PERMDATA_STATE_ACL");
        return push_inheriting(PERMDATA_STATE_STACLARRAY) ? 1 : 0;
    default:
        return stop_invalid_state(state);
    }
}

// A folder object begins inside the child array of the folder on top.
// Apart from the callback it runs in: its element handed to the builder
// would weigh on every other event.
int DataLoader::begin_folder(uint32_t state)
{
    const uint32_t parent = get_cur_statewdata().jsonoffset;
    fs_elem_t* p = folder(parent);
    if (p == nullptr)
        return stop_invalid_state(state);
    if (parent == 0 && p->parent_offset == FSELEM_ROOT_OFFSET) {
        // The root's own object.
        p->parent_offset = FSELEM_ROOT_OFFSET2;
        p->flags |= FSELEM_FLAG_ROOT;
        return push_stackelem_wstatedata(PERMDATA_STATE_STCHILDMAP, {0, STELEM_TYPE_FSELEM}) ? 1 : 0;
    }
    if (p->flags & FSELEM_FLAG_NOCHILDREN)
        return push_stackelem_wstate(PERMDATA_STATE_STCHILDMAP) ? 1 : 0;  // names no folder
    jsonstack_t child{};
    e_membe_shm_err err = builder_.create_fselem(&child, parent);
    if (err != SHM_MEMBE_OK) {
        OV_ERROR("Error creating fselem ");
        return 0;
    }
    err = builder_.add_to_parentlist(&child, parent);
    if (err != SHM_MEMBE_OK) {
        OV_ERROR("Cannot add folder %u to the child list of %u err %d", child.jsonoffset, parent,
                 static_cast<int>(err));
        return 0;
    }
    if (!push_stackelem_wstatedata(PERMDATA_STATE_STCHILDMAP, {child.jsonoffset, STELEM_TYPE_FSELEM})) {
        OV_ERROR("Push failure %d", 0);
        return 0;
    }
    return 1;
}

int DataLoader::start_map()
{
    const uint32_t state = get_cur_state();
    OV_TRACE("Here state %d", static_cast<int>(state));
    switch (state) {
    case PERMDATA_STATE_STCHILDARRAY:
        return push_inheriting(PERMDATA_STATE_STNUMCHILDRENMAP) ? 1 : 0;
    case PERMDATA_STATE_STACLARRAY:
        return push_inheriting(PERMDATA_STATE_STNUMUSERMAP) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMUSERMAP:
        return push_inheriting(PERMDATA_STATE_STNUMGROUPMAP) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMGROUPMAP:
        // An empty ACL begins.
        acl_.entries.clear();
        return push_stackelem_wstatedata(PERMDATA_STATE_STUSERMAP, {0, STELEM_TYPE_ACLELEM}) ? 1 : 0;
    case PERMDATA_STATE_ENDUSERMAP:
        return push_inheriting(PERMDATA_STATE_STGROUPMAP) ? 1 : 0;
    case PERMDATA_STATE_USERS:
        return push_inheriting(PERMDATA_STATE_STUSERACLMAP) ? 1 : 0;
    case PERMDATA_STATE_GROUPS:
        return push_inheriting(PERMDATA_STATE_STGROUPACLMAP) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMCHILDRENMAP:
        return begin_folder(state);
    default:
        return stop_invalid_state(state);
    }
}

// Out of the key's path, which runs for every key of a load.
int DataLoader::invalid_key(std::string_view key, const KeyRow* row, uint32_t current)
{
    OV_ERROR("Invalid state %.*s state %d curst %d", static_cast<int>(key.size()), key.data(),
             row != nullptr ? static_cast<int>(row->state) : static_cast<int>(PERMDATA_STATE_INVAL),
             static_cast<int>(current));
    return 0;
}

int DataLoader::map_key(std::string_view key)
{
    const KeyRow* row = key_row(key);
    const uint32_t current = get_cur_state();
    const auto invalid = [key, row, current] { return invalid_key(key, row, current); };
    if (row != nullptr) {
        if (current != row->required_top)
            return invalid();
        if (row->state == PERMDATA_STATE_NAME) {
            const Contents c = get_cur_statewdata();
            if (c.names_folder() && folder_has_name(c.jsonoffset)) {
                OV_ERROR("Second DIR for folder %u", c.jsonoffset);
                return 0;
            }
        }
        return push_inheriting(row->state) ? 1 : 0;
    }

    // Any other key is an id, accepted only inside a user or group object.
    if (current != PERMDATA_STATE_STUSERACLMAP && current != PERMDATA_STATE_STGROUPACLMAP)
        return invalid();
    AclUnderConstruction* acl = acl_of(get_cur_statewdata());
    if (acl == nullptr)
        return invalid();
    if (!acl_has_room_for_another_entry(*acl)) {
        OV_ERROR("ACL of %zu entries does not fit in the ACL section", acl->entries.size() + 1);
        return 0;
    }
    const bool user = current == PERMDATA_STATE_STUSERACLMAP;
    const std::optional<uint32_t> id = id_of(key);
    if (!id)
        return refuse("%s id \"%.*s\" is not a number of 32 bits", user ? "user" : "group",
                      static_cast<int>(std::min<size_t>(key.size(), 64)), key.data());
    beace_t& entry = acl->entries.emplace_back();
    entry.idtype = user ? IDTYPE_UID : IDTYPE_GID;
    entry.id = *id;
    if (user)
        OV_TRACE("UID %d", static_cast<int>(*id));
    else
        OV_TRACE("GID %d", static_cast<int>(*id));
    return push_inheriting(user ? PERMDATA_STATE_USERID : PERMDATA_STATE_GROUPID) ? 1 : 0;
}

int DataLoader::string(std::string_view value)
{
    Contents c;
    const uint32_t state = pop_any(&c);
    if (state != PERMDATA_STATE_NAME || !c.names_folder())
        return stop_invalid_state(state);
    if (value.size() > NAME_MAX) {
        OV_ERROR("DIR name of %zu bytes is longer than a folder name can be", value.size());
        return 0;
    }
    jsonstack_t named{};
    named.stetype = STELEM_TYPE_FSELEM;
    named.jsonoffset = c.jsonoffset;
    const uint32_t offset = static_cast<const orvane_be_header_t*>(sum_->membuf)->next_free_nameelem;
    if (builder_.create_nameelem(static_cast<unsigned>(value.size() > UINT32_MAX ? UINT32_MAX : value.size()),
                                 value.data(), &named) != SHM_MEMBE_OK)
        return 0;
    if (offset == 0)
        first_named_folder_ = c.jsonoffset;
    return 1;
}

int DataLoader::number(std::string_view text)
{
    Contents c;
    const uint32_t state = pop_any(&c);
    switch (state) {
    case PERMDATA_STATE_NUMCHILDREN: {
        if (!c.names_folder())
            return stop_invalid_state(state);
        const auto count = static_cast<uint32_t>(leading_unsigned(text));
        if (count > 0)
            return make_child_list(c.jsonoffset, count);
        fs_elem_t* f = folder(c.jsonoffset);
        if (f == nullptr)
            return 0;
        f->flags |= FSELEM_FLAG_NOCHILDREN;
        return 1;
    }
    case PERMDATA_STATE_NUMUSERS:
    case PERMDATA_STATE_NUMGROUPS:
        return 1;  // the counts are not used
    case PERMDATA_STATE_USERID:
    case PERMDATA_STATE_GROUPID: {
        // The mask of the entry just added; the image keeps its low 16 bits.
        AclUnderConstruction* acl = acl_of(c);
        if (acl == nullptr || acl->entries.empty())
            return stop_invalid_state(state);
        // Only the defined bits make a mask (read, write, delete, navigate,
        // viewer only); anything else is not what the cloud means.
        const std::optional<uint16_t> mask = mask_of(text);
        if (!mask)
            return refuse("mask \"%.*s\" of %s %u has bits beyond 0x%x",
                          static_cast<int>(std::min<size_t>(text.size(), 32)), text.data(),
                          acl->entries.back().idtype == IDTYPE_UID ? "user" : "group", acl->entries.back().id,
                          static_cast<unsigned>(kDefinedMaskBits));
        acl->entries.back().perm_mask = *mask;
        return 1;
    }
    default:
        OV_LOG(7, "case default");
        return 0;
    }
}

int DataLoader::make_child_list(uint32_t folder_offset, uint32_t count)
{
    jsonstack_t owner{};
    owner.stetype = STELEM_TYPE_FSELEM;
    owner.jsonoffset = folder_offset;
    return builder_.create_child_list(count, &owner) == SHM_MEMBE_OK ? 1 : 0;
}

int DataLoader::end_map()
{
    const uint32_t state = get_cur_state();
    switch (state) {
    case PERMDATA_STATE_STCHILDMAP:
        pop_any(nullptr);
        return get_cur_state() == PERMDATA_STATE_ENDNUMCHILDRENMAP ? 1 : stop_invalid_state(get_cur_state());
    case PERMDATA_STATE_STNUMCHILDRENMAP: {
        Contents c;
        pop_any(&c);
        if (!c.names_folder())
            return stop_invalid_state(state);
        return push_stackelem_wstatedata(PERMDATA_STATE_ENDNUMCHILDRENMAP, c) ? 1 : 0;
    }
    case PERMDATA_STATE_STNUMUSERMAP:
        return push_inheriting(PERMDATA_STATE_ENDNUMUSERMAP) ? 1 : 0;
    case PERMDATA_STATE_STNUMGROUPMAP:
        return push_inheriting(PERMDATA_STATE_ENDNUMGROUPMAP) ? 1 : 0;
    case PERMDATA_STATE_STUSERMAP:
        return push_inheriting(PERMDATA_STATE_ENDUSERMAP) ? 1 : 0;
    case PERMDATA_STATE_STUSERACLMAP:
    case PERMDATA_STATE_STGROUPACLMAP:
    case PERMDATA_STATE_STGROUPMAP: {
        // The state each of these maps sits on, popped with it.
        const uint32_t below = state == PERMDATA_STATE_STUSERACLMAP    ? PERMDATA_STATE_USERS
                               : state == PERMDATA_STATE_STGROUPACLMAP ? PERMDATA_STATE_GROUPS
                                                                       : PERMDATA_STATE_ENDUSERMAP;
        pop_any(nullptr);
        const e_membe_shm_err err = pop_if_state(below);
        if (err != SHM_MEMBE_OK) {
            OV_ERROR("pop error %d ", static_cast<int>(err));
            return 0;
        }
        return 1;
    }
    default:
        return stop_invalid_state(state);
    }
}

int DataLoader::end_array()
{
    Contents c;
    const uint32_t state = pop_any(&c);
    auto mismatch = [] {
        OV_ERROR("State mismatch ");
        return 0;
    };
    switch (state) {
    case PERMDATA_STATE_STUSERMAP: {
        // An "ACL" array ends: store the ACL for the folder the state below
        // names, then unwind the ACL's states.
        Contents owner;
        if (!c.names_acl() || pop_if_statewdata(PERMDATA_STATE_ENDNUMGROUPMAP, &owner) != SHM_MEMBE_OK ||
            !owner.names_folder())
            return mismatch();
        if (!store_acl(owner.jsonoffset))
            return 0;
        static constexpr uint32_t kAclStates[] = {PERMDATA_STATE_STNUMGROUPMAP, PERMDATA_STATE_ENDNUMUSERMAP,
                                                  PERMDATA_STATE_STNUMUSERMAP, PERMDATA_STATE_STACLARRAY,
                                                  PERMDATA_STATE_ACL};
        for (const uint32_t below : kAclStates)
            if (pop_if_state(below) != SHM_MEMBE_OK)
                return mismatch();
        return get_cur_state() == PERMDATA_STATE_STCHILDMAP ? 1 : mismatch();
    }
    case PERMDATA_STATE_ENDNUMCHILDRENMAP:
        if (pop_if_state(PERMDATA_STATE_STCHILDARRAY) != SHM_MEMBE_OK)
            return mismatch();
        if (top() == nullptr) {
            complete_ = true;  // the document ends here
            return 1;
        }
        if (pop_if_state(PERMDATA_STATE_CHILDREN) != SHM_MEMBE_OK)
            return mismatch();
        return get_cur_state() == PERMDATA_STATE_STCHILDMAP ? 1 : mismatch();
    default:
        return stop_invalid_state(state);
    }
}

DataLoader* loader(void* ctx) { return static_cast<DataLoader*>(ctx); }
std::string_view text_of(const unsigned char* s, size_t len) { return {reinterpret_cast<const char*>(s), len}; }

int readperm_number(void* ctx, const char* s, size_t len) { return loader(ctx)->number({s, len}); }
int readperm_string(void* ctx, const unsigned char* s, size_t len) { return loader(ctx)->string(text_of(s, len)); }
int readperm_start_map(void* ctx) { return loader(ctx)->start_map(); }
int readperm_map_key(void* ctx, const unsigned char* s, size_t len) { return loader(ctx)->map_key(text_of(s, len)); }
int readperm_end_map(void* ctx) { return loader(ctx)->end_map(); }
int readperm_start_array(void* ctx) { return loader(ctx)->start_array(); }
int readperm_end_array(void* ctx) { return loader(ctx)->end_array(); }

const yajl_callbacks callbacks = {
    nullptr,  // null
    nullptr,  // boolean
    nullptr,  // integer
    nullptr,  // double
    readperm_number,
    readperm_string,
    readperm_start_map,
    readperm_map_key,
    readperm_end_map,
    readperm_start_array,
    readperm_end_array,
};

}  // namespace

bool load_data_file(memsummary_t* sum, std::FILE* in, std::FILE* errors)
{
    DataLoader state(sum, errors);
    JsonParser parser(&callbacks, &state);
    if (!parser.valid() || !parser.parse_stream(in, kDataFileChunk, errors))
        return false;
    const fs_elem_t* root = ImageView(sum->membuf).folder(0);
    if (!state.complete() || root == nullptr || root->parent_offset != FSELEM_ROOT_OFFSET2) {
        std::fprintf(errors, "the document ends before its root folder was read\n");
        return false;
    }
    // The size file's counts describe the data file: a pair whose counts
    // disagree with what it holds is not what its producer meant to send.
    const auto* h = static_cast<const orvane_be_header_t*>(sum->membuf);
    const uint64_t folders = h->next_free_fselem / FSELEM_SIZE;
    const uint64_t acl_bytes = h->next_free_acl;
    const uint64_t aces =
        acl_bytes >= folders * BEACL_HEAD_SIZE ? (acl_bytes - folders * BEACL_HEAD_SIZE) / BEACE_SIZE : 0;
    if (folders != sum->total_fselems || aces != sum->total_aces) {
        std::fprintf(errors,
                     "the data file holds %llu folders and %llu ACL entries, its size file announced %u and %u\n",
                     static_cast<unsigned long long>(folders), static_cast<unsigned long long>(aces),
                     sum->total_fselems, sum->total_aces);
        return false;
    }
    return true;
}

}  // namespace orvane::permmap
