/*
 * Turns load and commit requests into raw bytes and writes them to a local stream socket, and
 * reads from a size file which map it describes. The two message builders only return a buffer,
 * which the caller then hands to send_to_messenger. Integers go out in host byte order. No state
 * is kept between calls.
 */
#include "sweeper/messenger_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "orvane/messenger.h"

namespace orvane::sweeper {

MapId announced(const std::string& size_file)
{
    std::ifstream in(size_file);
    // With exceptions off, a missing, empty or malformed file gives a discarded value, which is
    // not an object, so the default id is returned.
    const nlohmann::json size = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    MapId id;
    if (!size.is_object())
        return id;
    if (size.contains("MAPNAME") && size["MAPNAME"].is_string())
        id.name = size["MAPNAME"].get<std::string>();
    // A negative or fractional number leaves -1. Larger values keep their low 32 bits: 4294967297
    // becomes 1.
    if (size.contains("GENERATIONNUM") && size["GENERATIONNUM"].is_number_unsigned())
        id.generation = static_cast<uint32_t>(size["GENERATIONNUM"].get<uint64_t>());
    return id;
}

std::vector<unsigned char> load_message(const std::string& size_path, const std::string& data_path, uint32_t flags)
{
    // The second value counts the header too: paths of 10 and 12 bytes give
    // ORVANE_LOAD_MSG_HEADER_SIZE + 22.
    const uint32_t header[4] = {MSG_CMD_LOAD | flags,
                                static_cast<uint32_t>(ORVANE_LOAD_MSG_HEADER_SIZE + size_path.size() + data_path.size()),
                                static_cast<uint32_t>(size_path.size()), static_cast<uint32_t>(data_path.size())};
    std::vector<unsigned char> out(reinterpret_cast<const unsigned char*>(header),
                                   reinterpret_cast<const unsigned char*>(header) + sizeof header);
    out.insert(out.end(), size_path.begin(), size_path.end());
    out.insert(out.end(), data_path.begin(), data_path.end());
    return out;
}

std::vector<unsigned char> commit_message(uint32_t generation, uint32_t flags)
{
    const sweeper_commit_msg_t commit{MSG_CMD_COMMIT | flags, ORVANE_COMMIT_MSG_SIZE, generation};
    const auto* bytes = reinterpret_cast<const unsigned char*>(&commit);
    return {bytes, bytes + sizeof commit};
}

bool send_to_messenger(const std::string& socket_path, const std::vector<unsigned char>& bytes)
{
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Stopping one byte short keeps the zeroed last byte as terminator.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    // Each step runs only if the one before succeeded. A partial write counts as failure.
    return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace orvane::sweeper
