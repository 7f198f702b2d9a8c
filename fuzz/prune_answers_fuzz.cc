// Arbitrary bytes as the sync service's answers to the remover: read as the
// selection, either the answer is refused with a Failure or every folder in
// it is valid, and a folder always matches itself in its canonical form;
// read as the status, it is refused or tells manual from automatic. The
// canonical form takes any bytes (disk names need not be UTF-8) and is
// stable: the canonical form of a canonical form is itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/prune_selection.h"

using namespace orvane::prune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string form = canonical(bytes);
    if (canonical(form) != form)
        std::abort();

    try {
        (void)manual_sync_from_answer(bytes);
    } catch (const Failure&) {
    }

    try {
        const Selection selection(selected_folders_from_answer(bytes));
        for (const std::string& folder : selection.folders()) {
            if (selection.match(folder) != Match::selected)
                std::abort();
            selection.match(folder + "/x");
            selection.match(folder.substr(0, folder.rfind('/')));
        }
        selection.match(form);
    } catch (const Failure&) {
    }
    return 0;
}
