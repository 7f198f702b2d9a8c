// A whole file as text, for tests that read what a program wrote; empty
// when the file cannot be read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace orvane::test {

inline std::string read_text_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orvane::test
