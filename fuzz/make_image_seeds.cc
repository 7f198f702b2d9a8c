// Writes seed images for the image reader fuzz target: well-formed images of
// a few shapes, built by the same primitives as every real map.
#include <cstdio>
#include <string>

#include "tree_image.h"

using orvane::test::Folder;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::pair<const char*, Folder> seeds[] = {
        {"sample_share", orvane::test::sample_share_tree()},
        {"root_only", Folder{"/", {}, {}}},
        {"wide", Folder{"/", {orvane::test::user(1, 7)},
                        {Folder{"a", {}, {}}, Folder{"b", {}, {}}, Folder{"c", {orvane::test::group(2, 1)}, {}}}}},
    };
    for (const auto& [name, tree] : seeds) {
        orvane::test::TreeImage image(tree);
        std::string path = std::string(argv[1]) + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
