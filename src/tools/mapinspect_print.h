// The map inspector's prints, on standard output.
#pragma once

#include <vector>

namespace orvane::tools {

inline constexpr int kInspectFailed = 1;

// Prints the header summary and the folder tree; 0, or kInspectFailed when
// the map is damaged.
int print_map_tree(const std::vector<unsigned char>& bytes);

// Prints the effective ACL of `path` as the enforcement code would compute
// it; 0, or kInspectFailed when it cannot be found.
int print_path_acl(const std::vector<unsigned char>& bytes, const char* path);

}  // namespace orvane::tools
