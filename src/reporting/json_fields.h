// Reading the fields of JSON objects that other components write (the
// update status file, dropped event files): a key names a field in any
// case ("Status" is "status"), a null leaves the field empty, and a value of
// the wrong kind is an error that names the field.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <strings.h>

#include "cloud/result.h"

namespace orvane::reporting::json_fields {

using Json = nlohmann::ordered_json;

inline bool same_name(const std::string& key, const char* field) { return strcasecmp(key.c_str(), field) == 0; }

inline cloud::Status read_text(const Json& value, const char* field, std::string& out)
{
    if (value.is_null())
        return cloud::done();
    if (!value.is_string())
        return cloud::Error{std::string("cannot read a JSON ") + value.type_name() + " as the text \"" + field + "\""};
    out = value.get<std::string>();
    return cloud::done();
}

// A whole number from 0 to 2^64-1, written without fraction or exponent.
inline cloud::Status read_seconds(const Json& value, const char* field, uint64_t& out)
{
    if (value.is_null())
        return cloud::done();
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
        return cloud::Error{std::string("cannot read a JSON ") +
                            (value.is_number() ? "number that is not a whole number of seconds" : value.type_name()) +
                            " as \"" + field + "\""};
    out = value.get<uint64_t>();
    return cloud::done();
}

inline cloud::Status read_texts(const Json& value, const char* field, std::map<std::string, std::string>& out)
{
    if (value.is_null())
        return cloud::done();
    if (!value.is_object())
        return cloud::Error{std::string("cannot read a JSON ") + value.type_name() + " as the object \"" + field + "\""};
    for (const auto& [key, item] : value.items()) {
        if (item.is_null()) {
            out[key] = "";
            continue;
        }
        if (!item.is_string())
            return cloud::Error{std::string("\"") + field + "\" holds a JSON " + item.type_name() + " under \"" + key +
                                "\", not a text"};
        out[key] = item.get<std::string>();
    }
    return cloud::done();
}

}  // namespace orvane::reporting::json_fields
