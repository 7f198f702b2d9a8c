// The IP address poller: the first IPv4 address of eth0, compared at every
// poll with the last one seen (kept in the database under "ip", so that a
// restart compares with what was last reported).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "cloud/agent_log.h"
#include "reporting/pollers.h"
#include "reporting/system_error.h"

namespace orvane::reporting {

std::string watched_interface()
{
    const char* name = std::getenv("ORVANE_NET_INTERFACE");
    // A variable set to the empty string counts as unset and gives "eth0" too.
    return name != nullptr && *name != '\0' ? name : "eth0";
}

// The first ten empty readings end here and use up retries_; the eleventh reaches the comparison.
// If last_ still holds an address then, "" is returned as the change, and the same address coming
// back later is a change again.
std::optional<std::string> IpChangeRule::on_reading(const std::string& current)
{
    if (current.empty() && retries_ >= 1) {
        --retries_;
        return std::nullopt;
    }
    if (current == last_)
        return std::nullopt;
    last_ = current;
    return current;
}

cloud::Result<std::string> current_ip_address(const std::string& interface)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return cloud::Error{"route ip+net: " + errno_text(errno)};
    // Frees the list on every return; the entries read below belong to it.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    bool found = false;
    bool up = false;
    std::string address;
    // An interface has an entry for each of its addresses, so the name can match several times;
    // the first IPv4 address is kept.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || interface != entry->ifa_name)
            continue;
        found = true;
        up = (entry->ifa_flags & IFF_UP) != 0;
        // ifa_addr is null for an entry that has no address.
        if (address.empty() && entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
                address = text;
        }
    }
    // An interface that is down can still have an address configured. Clearing it makes the
    // reading empty, so the second warning follows as well.
    if (found && !up) {
        agent::warning("Interface " + interface + " is down");
        address.clear();
    }
    if (address.empty())
        agent::warning("No IP address found for " + interface);
    return address;
}

void poll_ip_address_change(EventQueue& queue, const std::string& interface, EventDB& db, uint64_t interval,
                            const cloud::StopSignal& stop)
{
    auto stored = db.read_device_info("ip");
    if (!stored)
        agent::error("Failed to get last IP address: " + stored.error().text +
                     ". Assuming no IP address was assigned before");
    // After a failed read the rule starts from "", so the first address found counts as a change.
    IpChangeRule rule(stored ? stored.value() : std::string());
    agent::info("Start polling IP address change with interval " + std::to_string(interval) + " seconds");
    while (!stop.wait_for(std::chrono::seconds(interval))) {
        auto current = current_ip_address(interface);
        // A failed listing never reaches the rule, so it does not use up an empty reading.
        if (!current) {
            agent::error("Failed to get network interfcaces: " + current.error().text);
            continue;
        }
        const auto changed = rule.on_reading(current.value());
        if (!changed)
            continue;
        // A failed store does not hold back the event; last_ in the rule still prevents a repeat
        // during this run.
        if (auto saved = db.store_device_info("ip", *changed); !saved)
            agent::error("Failed to store IP address: " + saved.error().text);
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        if (!queue.send({"system", "ip_address_changed", now, {{"ip", *changed}}}))
            return;
    }
}

}  // namespace orvane::reporting
