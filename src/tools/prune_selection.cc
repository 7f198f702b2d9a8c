// The selection and its canonical comparison. See prune_selection.h.
#include "tools/prune_selection.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvane::prune {
namespace {

struct FreeUtf8 {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Inside one of the two areas, or one of the areas itself (canonical form).
bool inside_an_area(std::string_view canonical_path)
{
    for (std::string_view area : {std::string_view("/shared"), std::string_view("/private")}) {
        if (canonical_path == area)
            return true;
        if (starts_with(canonical_path, area) && canonical_path.size() > area.size() &&
            canonical_path[area.size()] == '/')
            return true;
    }
    return false;
}

// "/" followed by the non-empty components joined by "/"; empty when the
// path does not begin with "/" or has a "." or ".." component.
std::string tidy(std::string_view path)
{
    if (!starts_with(path, "/"))
        return {};
    std::string out;
    while (!path.empty()) {
        path.remove_prefix(1);  // the slash
        const size_t end = path.find('/');
        const std::string_view component = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end);
        if (component.empty())
            continue;
        if (component == "." || component == "..")
            return {};
        out += '/';
        out += component;
    }
    return out;
}

// Unicode normalisation form NFC; nothing when `text` is not UTF-8.
std::optional<std::string> nfc(std::string_view text)
{
    utf8proc_uint8_t* composed = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    const std::unique_ptr<utf8proc_uint8_t, FreeUtf8> owner(composed);
    if (length < 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(composed), static_cast<size_t>(length));
}

// Every code point of valid UTF-8 through the Unicode lower-case mapping.
std::string lower_case(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t code_point = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(at, left, &code_point);
        if (used <= 0)  // not after nfc(); keep the rest as it is
            return out.append(reinterpret_cast<const char*>(at), static_cast<size_t>(left));
        utf8proc_uint8_t encoded[4];
        const utf8proc_ssize_t size = utf8proc_encode_char(utf8proc_tolower(code_point), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(size));
        at += used;
        left -= used;
    }
    return out;
}

const char* json_type(const nlohmann::json& value) { return value.type_name(); }

nlohmann::json parse_answer(std::string_view body, const char* call)
{
    nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        throw Failure(std::string("The sync service's answer to \"") + call + "\" is not JSON");
    return value;
}

}  // namespace

std::string canonical(std::string_view text)
{
    std::optional<std::string> composed = nfc(text);
    if (!composed)
        return ascii_lower(text);
    // Lower case can undo a composition ("J" with a caron has no composed
    // form, "j" with a caron has), so the result is composed once more:
    // every spelling of a name then has one canonical form.
    return nfc(lower_case(*composed)).value_or(std::string());
}

Selection::Selection(const std::vector<std::string>& folders)
{
    canonical_.reserve(folders.size());
    for (const std::string& folder : folders) {
        std::string form = canonical(tidy(folder));
        if (!inside_an_area(form))
            throw Failure("Invalid selected folder path: " + folder);
        canonical_.push_back(std::move(form));
    }
}

Match Selection::match(std::string_view path) const
{
    const std::string form = canonical(path);
    // Equality first, over every selected folder: a folder that is selected
    // is never entered, so nothing inside it can be listed, whatever order
    // the service names the folders in.
    for (const std::string& selected : canonical_)
        if (selected == form)
            return Match::selected;
    for (const std::string& selected : canonical_)
        if (selected.size() > form.size() && starts_with(selected, form) && selected[form.size()] == '/')
            return Match::leads_to;
    return Match::deselected;
}

std::vector<std::string> selected_folders_from_answer(std::string_view body)
{
    const nlohmann::json value = parse_answer(body, "/get_sync_folders");
    if (!value.is_array())
        throw Failure(std::string("The sync service's answer to \"/get_sync_folders\" is a JSON ") + json_type(value) +
                      ", not an array of folders");
    std::vector<std::string> folders;
    folders.reserve(value.size());
    for (const nlohmann::json& item : value) {
        if (!item.is_string())
            throw Failure(std::string("The sync service's answer to \"/get_sync_folders\" holds a JSON ") +
                          json_type(item) + " where a folder path belongs");
        folders.push_back(item.get<std::string>());
    }
    return folders;
}

bool manual_sync_from_answer(std::string_view body)
{
    const nlohmann::json value = parse_answer(body, "/do_get_sync_status");
    if (!value.is_object())
        throw Failure(std::string("The sync service's answer to \"/do_get_sync_status\" is a JSON ") +
                      json_type(value) + ", not an object");
    const auto member = value.find("sync_type");
    if (member == value.end() || member->is_null())
        return true;
    if (!member->is_string())
        throw Failure(std::string("The sync service's answer to \"/do_get_sync_status\" holds a JSON ") +
                      json_type(*member) + " as \"sync_type\"");
    return member->get_ref<const std::string&>() == "off";
}

}  // namespace orvane::prune
