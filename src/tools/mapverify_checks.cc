// The map verifier's checks.
//
// The verifier walks the image the way the format describes it and prints
// what it examines; the first failed check stops it. The format's own
// conditions are written in the code exactly as they are reported (MV_REQUIRE
// turns the condition's source text into its message), so the names `mh`,
// `fse`, `ne`, `acl`, `cl`, `f`, `ii`, `coff` and `noff` below are part of
// the output and keep their short names.
//
// Those conditions use the format's unsigned arithmetic, which can wrap on a
// damaged header (nameelem_size - 12 when nameelem_size is below 12), so they
// cannot be trusted to keep reads in bounds. Every element is therefore
// located before it is read: its bytes must lie inside the image buffer and,
// for the elements a walk steps through, inside their section. Walks step by
// element sizes computed in 64 bits, always forward, and stop at the end of
// their section. Printed names are cut at 1023 bytes and full paths at 8191,
// and a parent chain is followed at most once around the folder slots, so a
// cycle ends the path instead of the program.
#include "tools/mapverify_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/name_hash.h"

namespace orvane::mapverify {
namespace {

constexpr uint32_t kNameCut = 1023;  // longest name printed
constexpr size_t kPathCut = 8191;    // longest full path printed

// Stops the current check with `condition` as its message when it does not
// hold. The enclosing member function returns bool.
#define MV_REQUIRE(cond)          \
    do {                          \
        if (!(cond))              \
            return fail(#cond);   \
    } while (0)

// Printing, where there is somewhere to print to: a quiet check (no output
// stream) formats nothing.
__attribute__((format(printf, 2, 3))) void say(std::FILE* out, const char* format, ...)
{
    if (out == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

bool report_failure(std::FILE* out, std::FILE* err, const char* condition)
{
    if (out != nullptr)
        std::fflush(out);
    std::fprintf(err, "mapverify: check failed: %s\n", condition);
    return false;
}

// Masks that a folder ACL normally carries: no permission, read, read and
// write, read write and delete, navigate. Without -v only the others print.
bool is_common_mask(uint16_t mask)
{
    return mask == 0 || mask == 1 || mask == 3 || mask == 7 || mask == 8;
}

// A region of the image that elements must stay inside, with the messages
// for an element that leaves it or leaves the buffer.
struct Region {
    uint64_t start;
    uint64_t end;
    const char* outside_region;
    const char* outside_image;
};

class Verifier {
public:
    Verifier(const unsigned char* image, size_t size, bool verbose, std::FILE* out, std::FILE* err)
        : image_(image),
          size_(size),
          mh(reinterpret_cast<const orvane_be_header_t*>(image)),
          verbose_(verbose),
          out_(out),
          err_(err)
    {
        fs_ = {mh->fselem_offset, uint64_t{mh->fselem_offset} + mh->fselem_size,
               "fs element lies outside the fs element section", "fs element lies outside the image"};
        names_ = {mh->nameelem_offset, uint64_t{mh->nameelem_offset} + mh->nameelem_size,
                  "name element lies outside the name section", "name element lies outside the image"};
        acls_ = {mh->acl_offset, uint64_t{mh->acl_offset} + mh->acl_size, "ACL lies outside the ACL section",
                 "ACL lies outside the image"};
        lists_ = {mh->list_offset, uint64_t{mh->list_offset} + mh->list_size,
                  "child list lies outside the list section", "child list lies outside the image"};
        // No section bounds these, only the buffer: name texts (read with
        // peek) and the folder a child slot of -c names.
        buffer_only_ = {0, UINT64_MAX, "", "fs element lies outside the image"};
    }

    bool fs_elements();
    bool names();
    bool acls();
    bool lists();

private:
    bool fail(const char* condition) const { return report_failure(out_, err_, condition); }

    // The `length` bytes at absolute `pos` when they lie inside `region` and
    // the buffer; otherwise null.
    const unsigned char* peek(uint64_t pos, uint64_t length, const Region& region) const
    {
        if (pos < region.start || pos > region.end || length > region.end - pos)
            return nullptr;
        if (pos > size_ || length > size_ - pos)
            return nullptr;
        return image_ + pos;
    }

    // As peek, but a miss fails the run with the region's message.
    const unsigned char* locate(uint64_t pos, uint64_t length, const Region& region) const
    {
        if (const unsigned char* p = peek(pos, length, region))
            return p;
        const bool in_region = pos >= region.start && pos <= region.end && length <= region.end - pos;
        fail(in_region ? region.outside_image : region.outside_region);
        return nullptr;
    }

    template <typename T>
    static const T* as(const unsigned char* p)
    {
        return reinterpret_cast<const T*>(p);
    }

    // The first `cut` bytes (at most) of the name of the element at absolute
    // `pos`, when they lie inside the buffer.
    bool name_text(const name_elem_t* ne, uint64_t pos, uint32_t cut, std::string_view* text) const
    {
        const uint32_t length = std::min<uint32_t>(ne->name_len, cut);
        const unsigned char* p = peek(pos + sizeof(name_elem_t), length, buffer_only_);
        if (p == nullptr)
            return false;
        *text = std::string_view(reinterpret_cast<const char*>(p), length);
        return true;
    }

    // Locates the name element at section offset `offset` and its printable
    // name; fails the run when either lies outside.
    bool folder_name(uint32_t offset, std::string_view* text)
    {
        const uint64_t pos = names_.start + offset;
        const auto* ne = as<name_elem_t>(locate(pos, sizeof(name_elem_t), names_));
        if (ne == nullptr)
            return false;
        if (!name_text(ne, pos, kNameCut, text))
            return fail("name lies outside the image");
        return true;
    }

    bool fs_element(uint32_t ii);
    bool print_acl(uint64_t pos, int number, uint64_t* acl_size);
    bool print_fs_child_list(const fs_elem_t* fse);
    bool child_name(uint32_t fs_elem_offset);
    std::string_view full_path(uint32_t offset);

    const unsigned char* image_;
    size_t size_;
    const orvane_be_header_t* mh;  // named as in the check texts
    bool verbose_;
    std::FILE* out_;
    std::FILE* err_;
    Region fs_{}, names_{}, acls_{}, lists_{}, buffer_only_{};
    char path_[kPathCut];
};

// The names from below the root down to the folder at fs offset `offset`,
// each preceded by "/"; empty for the root. The path is built from the
// folder upwards at the end of path_, so a path longer than 8191 bytes keeps
// its last 8191 bytes. A chain that cannot be followed to the root (a parent
// or a name outside the image, a parent without its signature, more steps
// than there are folder slots) gives what was found, marked with a leading
// "?".
std::string_view Verifier::full_path(uint32_t offset)
{
    size_t begin = sizeof path_;
    bool reached_root = false;
    const uint64_t slots = mh->fselem_size / sizeof(fs_elem_t);
    uint32_t at = offset;
    for (uint64_t visited = 0; visited < slots && begin > 0; ++visited) {
        const auto* f = as<fs_elem_t>(peek(fs_.start + at, sizeof(fs_elem_t), fs_));
        if (f == nullptr || f->signature != FSELEMSIG)
            break;
        if (f->parent_offset == FSELEM_ROOT_OFFSET2 || f->parent_offset == FSELEM_ROOT_OFFSET) {
            reached_root = true;
            break;
        }
        const uint64_t pos = names_.start + f->name_elem_offset;
        const auto* ne = as<name_elem_t>(peek(pos, sizeof(name_elem_t), names_));
        std::string_view name;
        if (ne == nullptr || !name_text(ne, pos, UINT16_MAX, &name))
            break;
        const size_t kept = std::min(name.size(), begin);
        begin -= kept;
        std::memcpy(path_ + begin, name.data() + name.size() - kept, kept);
        if (begin > 0)
            path_[--begin] = '/';
        at = f->parent_offset;
    }
    if (!reached_root && begin > 0)
        path_[--begin] = '?';
    return {path_ + begin, sizeof path_ - begin};
}

bool Verifier::fs_elements()
{
    say(out_, "START FS Elements Section\n");
    for (uint32_t ii = 0; ii < mh->total_fselems; ++ii)
        if (!fs_element(ii))
            return false;
    say(out_, "END FS Elements Section\n");
    return true;
}

bool Verifier::fs_element(uint32_t ii)
{
    say(out_, "--------------- Element (%d) --------------\n", static_cast<int>(ii));
    const uint64_t rel = uint64_t{ii} * sizeof(fs_elem_t);
    const auto* fse = as<fs_elem_t>(locate(fs_.start + rel, sizeof(fs_elem_t), fs_));
    if (fse == nullptr)
        return false;
    MV_REQUIRE(fse->signature == FSELEMSIG);
    say(out_, "parent_offset       : %u\n", fse->parent_offset);
    say(out_, "name_elem_offset    : %u\n", fse->name_elem_offset);
    say(out_, "clist_offset        : %u\n", fse->clist_offset);
    say(out_, "acl_offset          : %u\n", fse->acl_offset);
    MV_REQUIRE(fse->name_elem_offset < mh->nameelem_size - sizeof(name_elem_t));

    std::string_view name;
    if (!folder_name(fse->name_elem_offset, &name))
        return false;
    const int n = static_cast<int>(name.size());
    say(out_, "Element name        : %*.*s\n", n, n, name.data());
    // rel fits in 32 bits: the element lies inside a buffer of at most 4 GiB.
    const std::string_view path = full_path(static_cast<uint32_t>(rel));
    say(out_, "Element fullpath    : %.*s\n", static_cast<int>(path.size()), path.data());

    MV_REQUIRE(fse->parent_offset == FSELEM_ROOT_OFFSET2 || ii > 0);
    MV_REQUIRE(fse->parent_offset == FSELEM_ROOT_OFFSET2 || fse->parent_offset < mh->fselem_size - sizeof(fs_elem_t));
    MV_REQUIRE(fse->clist_offset < mh->list_size - sizeof(child_list_t));
    MV_REQUIRE(fse->clist_offset < mh->next_free_list);
    MV_REQUIRE(fse->acl_offset < mh->acl_size);

    uint64_t acl_size = 0;
    if (!print_acl(acls_.start + fse->acl_offset, 0, &acl_size))
        return false;
    if (fse->flags & FSELEM_FLAG_NOCHILDREN)
        return true;
    return print_fs_child_list(fse);
}

bool Verifier::print_fs_child_list(const fs_elem_t* fse)
{
    say(out_, "Child list\n");
    const uint64_t pos = lists_.start + fse->clist_offset;
    const auto* cl = as<child_list_t>(locate(pos, sizeof(child_list_t), lists_));
    if (cl == nullptr)
        return false;
    MV_REQUIRE(cl->signature == LISTSIG);
    say(out_, "\tnum_children        : %u\n", cl->num_children);
    say(out_, "\tnext_index          : %u\n", cl->next_index);
    if (locate(pos, sizeof(child_list_t) + 4ull * cl->num_children, lists_) == nullptr)
        return false;
    say(out_, "\tChild offsets\n");
    for (uint32_t ii = 0; ii < cl->num_children; ++ii) {
        const uint32_t child = cl->children_offsets[ii];
        std::string_view path = "***BAD child list offset***";
        if (child != 0 && child < mh->fselem_size)
            path = full_path(child);
        say(out_, "\t\t[%d]: %u, name: [%.*s]\n", static_cast<int>(ii), child,
                     static_cast<int>(path.size()), path.data());
    }
    say(out_, "\n");
    for (uint32_t ii = 0; ii < cl->num_children; ++ii) {
        MV_REQUIRE(cl->children_offsets[ii] > 0);
        MV_REQUIRE(cl->children_offsets[ii] < mh->fselem_size);
    }
    return true;
}

// Prints and checks the stored ACL at absolute `pos`; stores its size.
bool Verifier::print_acl(uint64_t pos, int number, uint64_t* acl_size)
{
    if (verbose_)
        say(out_, "----ACL : num  %d ----\n", number);
    else
        say(out_, "----ACL : num  %d (only incorrect entries printed) ----\n", number);
    const auto* acl = as<beacl_t>(locate(pos, sizeof(beacl_t), acls_));
    if (acl == nullptr)
        return false;
    MV_REQUIRE(acl->signature == ACLSIG);
    say(out_, "num of ace \t: %u \n", acl->num_aces);
    *acl_size = sizeof(beacl_t) + uint64_t{sizeof(beace_t)} * acl->num_aces;
    if (locate(pos, *acl_size, acls_) == nullptr)
        return false;
    for (uint32_t ii = 0; ii < acl->num_aces; ++ii) {
        MV_REQUIRE((acl->aces[ii].idtype == IDTYPE_GID) || (acl->aces[ii].idtype == IDTYPE_UID));
        if (!verbose_ && is_common_mask(acl->aces[ii].perm_mask))
            continue;
        say(out_, "id \t\t: %u \n", acl->aces[ii].id);
        say(out_, "  id type\t: %u \n", acl->aces[ii].idtype);
        say(out_, "  perm_mask \t: %x \n", static_cast<unsigned>(acl->aces[ii].perm_mask));
    }
    return true;
}

bool Verifier::names()
{
    say(out_, "START Name Elements Section\n");
    uint64_t coff = mh->nameelem_offset;
    for (uint32_t ii = 0; ii < mh->total_fselems; ++ii) {
        say(out_, "--------------- Name (%d) --------------\n", static_cast<int>(ii));
        const auto* ne = as<name_elem_t>(locate(coff, sizeof(name_elem_t), names_));
        if (ne == nullptr)
            return false;
        MV_REQUIRE(ne->signature == NAMESIG);
        say(out_, "name_len             : %u\n", static_cast<unsigned>(ne->name_len));
        say(out_, "hashval              : %u\n", ne->hashval);
        std::string_view name;
        if (!name_text(ne, coff, kNameCut, &name))
            return fail("name lies outside the image");
        const int n = static_cast<int>(name.size());
        say(out_, "name                 : %*.*s\n", n, n, name.data());
        say(out_, "current offset       : %u\n", static_cast<uint32_t>(coff));
        MV_REQUIRE(coff < mh->nameelem_offset + mh->nameelem_size - ne->name_len);
        const uint32_t noff = sizeof(name_elem_t) + 1u + ne->name_len;
        MV_REQUIRE(noff < mh->nameelem_size);
        // Lookups find a child only through the hash stored with its name:
        // a name whose hash is not its own is never found, and its folder's
        // rules would never apply.
        std::string_view whole;
        if (!name_text(ne, coff, ne->name_len, &whole))
            return fail("name lies outside the image");
        MV_REQUIRE(ne->hashval == name_hash(reinterpret_cast<const unsigned char*>(whole.data()), whole.size()));
        coff += noff;
    }
    say(out_, "END Name Elements Section\n");
    return true;
}

bool Verifier::acls()
{
    verbose_ = true;
    uint64_t pos = mh->acl_offset;
    const uint64_t end = std::min(acls_.end, uint64_t{mh->acl_offset} + mh->next_free_acl);
    for (int number = 0; pos < end; ++number) {
        uint64_t acl_size = 0;
        if (!print_acl(pos, number, &acl_size))
            return false;
        pos += acl_size;  // at least the 8-byte head
    }
    return true;
}

bool Verifier::child_name(uint32_t fs_elem_offset)
{
    MV_REQUIRE(fs_elem_offset < mh->next_free_fselem);
    // Only the buffer bounds the folder here: whether the offset lies inside
    // the fs element section is the slot check that follows the printing.
    const auto* f = as<fs_elem_t>(locate(fs_.start + fs_elem_offset, sizeof(fs_elem_t), buffer_only_));
    if (f == nullptr)
        return false;
    MV_REQUIRE(f->name_elem_offset < mh->next_free_nameelem);
    std::string_view name;
    if (!folder_name(f->name_elem_offset, &name))
        return false;
    say(out_, "%.*s ,", static_cast<int>(name.size()), name.data());
    return true;
}

bool Verifier::lists()
{
    say(out_, "START Child Lists Section\n");
    uint64_t pos = mh->list_offset;
    const uint64_t end = std::min(lists_.end, uint64_t{mh->list_offset} + mh->next_free_list);
    for (int number = 0; pos < end; ++number) {
        say(out_, "--------------- List (%d) --------------\n", number);
        const uint64_t coff = pos;
        const auto* cl = as<child_list_t>(locate(coff, sizeof(child_list_t), lists_));
        if (cl == nullptr)
            return false;
        MV_REQUIRE(cl->signature == LISTSIG);
        say(out_, "num_children        : %u\n", cl->num_children);
        say(out_, "next_index          : %u\n", cl->next_index);
        say(out_, "current offset      : %u\n", static_cast<uint32_t>(coff - mh->list_offset));
        const uint64_t list_size = sizeof(child_list_t) + 4ull * cl->num_children;
        if (locate(coff, list_size, lists_) == nullptr)
            return false;
        say(out_, "Child offsets\n");
        say(out_, "\t");
        for (uint32_t ii = 0; ii < cl->num_children; ++ii) {
            say(out_, "[%d]: %u : ", static_cast<int>(ii), cl->children_offsets[ii]);
            if (!child_name(cl->children_offsets[ii]))
                return false;
            say(out_, "\n\t");
        }
        say(out_, "\n");
        for (uint32_t ii = 0; ii < cl->num_children; ++ii) {
            MV_REQUIRE(cl->children_offsets[ii] > 0 || coff == mh->list_offset);
            MV_REQUIRE(cl->children_offsets[ii] < mh->fselem_size);
        }
        pos = coff + list_size;
        MV_REQUIRE(coff < mh->list_offset + mh->list_size - sizeof(*cl));
    }
    say(out_, "END Child Lists Section\n");
    return true;
}

}  // namespace

int check_header(const orvane_be_header_t& header, std::FILE* out, std::FILE* err)
{
    const orvane_be_header_t* mh = &header;
    say(out, "mapname               : %.*s\n", static_cast<int>(sizeof mh->mapname), mh->mapname);
    say(out, "version               : %.*s\n", static_cast<int>(sizeof mh->version), mh->version);
    say(out, "nextmap               : %.*s\n", static_cast<int>(sizeof mh->nextmap), mh->nextmap);
    say(out, "generationnum         : %u\n", mh->generationnum);
    say(out, "timestmap             : %llu\n", static_cast<unsigned long long>(mh->timestamp));
    const struct {
        const char* label;
        uint32_t value;
    } fields[] = {
        {"total_fselems", mh->total_fselems},         {"total_aces", mh->total_aces},
        {"total_lists", mh->total_lists},             {"fselem_offset", mh->fselem_offset},
        {"fselem_size", mh->fselem_size},             {"next_free_fselem", mh->next_free_fselem},
        {"nameelem_offset", mh->nameelem_offset},     {"nameelem_size", mh->nameelem_size},
        {"next_free_nameelem", mh->next_free_nameelem}, {"acl_offset", mh->acl_offset},
        {"acl_size", mh->acl_size},                   {"next_free_acl", mh->next_free_acl},
        {"list_offset", mh->list_offset},             {"list_size", mh->list_size},
        {"next_free_list", mh->next_free_list},
    };
    for (const auto& field : fields)
        say(out, "%-22s: %u\n", field.label, field.value);

    auto fail = [&](const char* condition) { return report_failure(out, err, condition); };
    auto header_holds = [&]() {
        MV_REQUIRE(mh->signature == ORVANE_BE_HEADER_SIGNATURE);
        MV_REQUIRE(mh->next_free_nameelem <= mh->nameelem_size);
        MV_REQUIRE(mh->next_free_acl <= mh->acl_size);
        MV_REQUIRE(mh->next_free_list <= mh->list_size);
        return true;
    };
    return header_holds() ? 0 : kCheckFailed;
}

uint64_t described_size(const orvane_be_header_t& mh)
{
    return uint64_t{mh.fselem_size} + mh.nameelem_size + mh.acl_size + mh.list_size + ORVANE_BE_HEADER_SIZE;
}

int check_described_size(const orvane_be_header_t& mh, uint64_t limit, std::FILE* out, std::FILE* err)
{
    if (described_size(mh) <= limit)
        return 0;
    char condition[96];
    std::snprintf(condition, sizeof condition, "header describes more than %" PRIu64 " bytes", limit);
    report_failure(out, err, condition);
    return kCheckFailed;
}

int check_sections(const unsigned char* image, size_t size, const Options& options, std::FILE* out,
                   std::FILE* err)
{
    if (size < ORVANE_BE_HEADER_SIZE) {
        report_failure(out, err, "image is shorter than its header");
        return kCheckFailed;
    }
    Verifier verifier(image, size, options.verbose, out, err);
    if (options.fselems && !verifier.fs_elements())
        return kCheckFailed;
    if (options.names && !verifier.names())
        return kCheckFailed;
    if (options.acls && !verifier.acls())
        return kCheckFailed;
    if (options.lists && !verifier.lists())
        return kCheckFailed;
    return 0;
}

int verify_bytes(const unsigned char* data, size_t size, const Options& options, uint64_t limit,
                 std::FILE* out, std::FILE* err)
{
    orvane_be_header_t header;
    std::memset(&header, 0, sizeof header);
    if (size > 0)
        std::memcpy(&header, data, std::min<size_t>(size, sizeof header));
    if (options.header && check_header(header, out, err) != 0)
        return kCheckFailed;
    if (check_described_size(header, limit, out, err) != 0)
        return kCheckFailed;

    const uint64_t image_size = described_size(header);
    std::unique_ptr<unsigned char, decltype(&std::free)> image(
        static_cast<unsigned char*>(std::calloc(image_size, 1)), &std::free);
    if (!image) {
        const int error = errno != 0 ? errno : ENOMEM;
        say(out, "malloc(%u) failed\n", static_cast<uint32_t>(image_size));
        return error;
    }
    if (size > 0)
        std::memcpy(image.get(), data, std::min<uint64_t>(size, image_size));
    return check_sections(image.get(), image_size, options, out, err);
}

std::string verify_image(const unsigned char* image, size_t size)
{
    char* text = nullptr;
    size_t length = 0;
    std::FILE* err = open_memstream(&text, &length);
    if (err == nullptr)
        return "the checks could not run: " + std::string(std::strerror(errno));
    orvane_be_header_t header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(&header, image, std::min<size_t>(size, sizeof header));
    const Options all{.header = true, .fselems = true, .names = true, .acls = true, .lists = true};
    const bool sound = size >= sizeof header && check_header(header, nullptr, err) == 0 &&
                       check_described_size(header, size, nullptr, err) == 0 &&
                       check_sections(image, size, all, nullptr, err) == 0;
    std::fclose(err);
    std::string failure = sound ? std::string() : std::string(text != nullptr ? text : "");
    std::free(text);
    while (!failure.empty() && failure.back() == '\n')
        failure.pop_back();
    if (!sound && failure.empty())
        failure = "the image is shorter than its header";
    return failure;
}

}  // namespace orvane::mapverify
