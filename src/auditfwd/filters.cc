// The tests are tried in a fixed order on the lower-cased last element of
// the path: whole names, prefixes, suffixes, four patterns (compiled once,
// and tried only on names they could match), then the suffixes of names
// beginning with "~" and with "~$". The lists are data.
#include "auditfwd/filters.h"

#include <algorithm>
#include <regex>
#include <string>

namespace orvane::auditfwd {
namespace {

constexpr std::string_view FILTERED_FILES[] = {".ds_store", ".metadata_never_index", "thumbs.db",
                                               "powerpoint temp", "desktop.ini", "icon"};

constexpr std::string_view PREFIX_FILTERED_FILES[] = {"._", ".~", "word work file", "_ovn_.", ".smbdeleteaaa", ".dat"};

constexpr std::string_view SUFFIX_FILTERED_FILES[] = {"._ovn_.", "._attribs_", "._rights_", ".tmp",  "-spotlight", "_ovnmeta",
                                                      "_dwl",    "_dwl1",      "_dwl2",     ".ac$", ".sv$"};

constexpr std::string_view TILDE_SUFFIX_FILTERED_FILES[] = {".idlk", ".xlsx", ".xlsx (deleted)", ".pptx",
                                                            ".pptx (deleted)"};

constexpr std::string_view TILDE_DOLLAR_SUFFIX_FILTERED_FILES[] = {
    ".doc",  ".docx",  ".docx (deleted)", ".pot",  ".pot (deleted)", ".potm",  ".potm (deleted)", ".potx",
    ".potx (deleted)", ".pps",  ".pps (deleted)",  ".ppsm", ".ppsm (deleted)", ".ppsx",  ".ppsx (deleted)", ".ppt",
    ".ppt (deleted)", ".pptm",  ".pptm (deleted)", ".pptx", ".pptx (deleted)", ".thmx",  ".thmx (deleted)", ".vsd",
    ".~vsd", ".vsd (deleted)", ".vsdx", ".~vsdx", ".vsdx (deleted)", ".vsdm", ".~vsdm", ".vsdm (deleted)", ".vss",
    ".~vss", ".vss (deleted)", ".vssx", ".~vssx", ".vssx (deleted)", ".vssm", ".~vssm", ".vssm (deleted)", ".vsx",
    ".~vsx", ".vsx (deleted)", ".vst", ".~vst", ".vst (deleted)", ".vstx", ".~vstx", ".vstx (deleted)",
    "vstm",  // the one entry without a leading dot
    ".~vstm", ".vstm (deleted)", ".vsw", ".~vsw", ".vsw (deleted)", ".vdx", ".~vdx", ".vdx (deleted)", ".vtx",
    ".~vtx", ".vtx (deleted)", ".vsl", ".~vsl", ".vsl (deleted)", ".xlsm", ".xlsm (deleted)", ".sldprt", ".sldasm",
    ".sldlfp", ".slddrw"};
static_assert(std::size(TILDE_DOLLAR_SUFFIX_FILTERED_FILES) == 71);

// The cheap byte first: nearly every name fails on it.
inline bool starts_with(std::string_view s, std::string_view p)
{
    return s.size() >= p.size() && s.front() == p.front() && s.compare(0, p.size(), p) == 0;
}
inline bool ends_with(std::string_view s, std::string_view p)
{
    return s.size() >= p.size() && s.back() == p.back() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <size_t N>
bool equals_any(std::string_view name, const std::string_view (&list)[N])
{
    for (std::string_view entry : list)
        if (name == entry)
            return true;
    return false;
}

template <size_t N>
bool starts_with_any(std::string_view name, const std::string_view (&list)[N])
{
    for (std::string_view entry : list)
        if (starts_with(name, entry))
            return true;
    return false;
}

template <size_t N>
bool ends_with_any(std::string_view name, const std::string_view (&list)[N])
{
    for (std::string_view entry : list)
        if (ends_with(name, entry))
            return true;
    return false;
}

const std::regex& pattern(int which)
{
    static const std::regex patterns[] = {
        std::regex("^atmp[0-9]{4}$"),          // AUTOCAD_ATMP_PATTERN
        std::regex("^atmp[[:xdigit:]]{8}$"),   // AUTOCAD_NEW_ATMP_PATTERN
        std::regex(".*\\.sas\\.b[0-9]{2}$"),   // SAS_TMP_PATTERN
        std::regex("aa[a-z]{1}[0-9]{5}$"),     // PDF_TMP_PATTERN, anchored at the end only
    };
    return patterns[which];
}

}  // namespace

bool is_temp_file(std::string_view path)
{
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Lower-cased on the stack: names are short (a longer one takes the heap).
    char small[256];
    std::string large;
    char* lowered = small;
    if (last.size() > sizeof small) {
        large.resize(last.size());
        lowered = large.data();
    }
    std::transform(last.begin(), last.end(), lowered, ascii_lower);
    const std::string_view n(lowered, last.size());
    if (n.empty())
        return false;

    if (equals_any(n, FILTERED_FILES) || starts_with_any(n, PREFIX_FILTERED_FILES) ||
        ends_with_any(n, SUFFIX_FILTERED_FILES))
        return true;
    // Every pattern either begins with "atmp" or ends in a digit: other names
    // (nearly all) are not run through them.
    const bool may_match = starts_with(n, "atmp") || (n.back() >= '0' && n.back() <= '9');
    for (int i = 0; may_match && i < 4; ++i)
        if (std::regex_search(n.begin(), n.end(), pattern(i)))
            return true;
    if (starts_with(n, "~") && ends_with_any(n, TILDE_SUFFIX_FILTERED_FILES))
        return true;
    return starts_with(n, "~$") && ends_with_any(n, TILDE_DOLLAR_SUFFIX_FILTERED_FILES);
}

}  // namespace orvane::auditfwd
