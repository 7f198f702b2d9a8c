/*
 * Turns YAML settings into a Config and back, and lets a caller go on when the file is missing or
 * broken. Reading leads from the file's text through the YAML parser to a decoder that checks the
 * kind of what it looks up; one bad value refuses the whole document. When no Config comes out,
 * built-in defaults pass through the same decoder and are written to the path by way of a
 * temporary file and a rename. Limits on the intervals are not applied on that path:
 * effective_intervals has to be called on the result separately.
 */
#include "reporting/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cloud/agent_log.h"
#include "common/fixed_paths.h"
#include "reporting/file_text.h"
#include "reporting/system_error.h"

namespace orvane::reporting {
namespace {

constexpr mode_t kMode = 0751;

using cloud::Error;

// A scalar as text; null is the empty text.
cloud::Result<std::string> text_of(const YAML::Node& node, const char* key)
{
    // An absent key can come as an invalid node, whose type queries throw, so validity is tested
    // before IsNull.
    if (!node || node.IsNull())
        return std::string();
    if (!node.IsScalar())
        return Error{std::string("\"") + key + "\" is not a text"};
    return node.Scalar();
}

// A scalar as an unsigned 64-bit number; null is 0.
cloud::Result<uint64_t> number_of(const YAML::Node& node, const char* key)
{
    if (!node || node.IsNull())
        return uint64_t{0};
    const auto refuse = [&] { return Error{std::string("\"") + key + "\" is not an unsigned number: " + node.Scalar()}; };
    // The minus sign is refused before the conversion because reading an unsigned number from a
    // C++ stream accepts it and wraps, turning -1 into 18446744073709551615.
    if (!node.IsScalar() || node.Scalar().empty() || node.Scalar()[0] == '-')
        return refuse();
    // The conversion throws on text such as "10s" or a number beyond 64 bits; catching it here
    // lets the error name the key.
    try {
        return node.as<uint64_t>();
    } catch (const YAML::Exception&) {
        return refuse();
    }
}

// A section: absent or null is empty; anything but a map is refused.
cloud::Result<YAML::Node> section(const YAML::Node& root, const char* key)
{
    YAML::Node node = root[key];
    // The empty map lets decode search a missing section like a present one: its lookups find
    // nothing and yield an empty text or 0.
    if (!node || node.IsNull())
        return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap())
        return Error{std::string("\"") + key + "\" is not a mapping"};
    return node;
}

// Fills the Config only after the four sections and their scalars have passed, with the service
// list last. Keys it does not look up are ignored, so a misspelt key acts like an absent one.
cloud::Result<Config> decode(const YAML::Node& root)
{
    Config config;
    // An empty document is valid: read_config then succeeds, and get_config does not replace the
    // file with the defaults.
    if (!root || root.IsNull())
        return config;
    if (!root.IsMap())
        return Error{"the document is not a mapping"};
    auto db = section(root, "db");
    auto report = section(root, "report");
    auto poll = section(root, "poll");
    auto log = section(root, "log");
    // The lookups below need a value from all four sections; if several are wrong, the first in
    // this order is reported.
    for (const auto* s : {&db, &report, &poll, &log})
        if (!*s)
            return s->error();

    auto events = text_of(db.value()["events"], "events");
    auto report_interval = number_of(report.value()["interval"], "interval");
    auto poll_interval = number_of(poll.value()["interval"], "interval");
    auto threshold = number_of(poll.value()["ntp_threshold"], "ntp_threshold");
    auto level = text_of(log.value()["level"], "level");
    if (!events)
        return events.error();
    if (!report_interval)
        return report_interval.error();
    if (!poll_interval)
        return poll_interval.error();
    if (!threshold)
        return threshold.error();
    if (!level)
        return level.error();
    config.db.events = events.value();
    config.report.interval = report_interval.value();
    config.poll.interval = poll_interval.value();
    config.poll.ntp_threshold = threshold.value();
    config.log.level = level.value();

    const YAML::Node services = poll.value()["services"];
    if (services && !services.IsNull()) {
        if (!services.IsSequence())
            return Error{"\"services\" is not a list"};
        for (const YAML::Node& unit : services) {
            auto name = text_of(unit, "services");
            if (!name)
                return name.error();
            config.poll.services.push_back(name.value());
        }
    }
    return config;
}

// Writes `text` to `path` with mode 0751 through a file beside it, so
// that the path holds either the old or the new content.
cloud::Status write_file(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    // O_TRUNC reuses a temporary file left by an interrupted write, and O_NOFOLLOW makes the open
    // fail if a symbolic link has that name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kMode);
    if (fd < 0)
        return Error{"open " + temporary + ": " + errno_text(errno)};
    // The mode passed to open is cut by the umask (0751 under 027 becomes 0750) and has no effect
    // on an existing file, so it is set again here.
    bool ok = fchmod(fd, kMode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the text: if 200 of 300 bytes go out, done becomes 200 and
        // the next round offers the last 100.
        ok = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // close may change errno, so the value left by a failed fchmod or write is put aside first.
    const int saved = errno;
    if (::close(fd) != 0 && ok)
        ok = false;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // If ok is still true here, it was the rename that failed and errno is its own.
        const std::string reason = errno_text(ok ? errno : saved);
        ::unlink(temporary.c_str());
        return Error{"write " + path + ": " + reason};
    }
    return cloud::done();
}

std::string default_document()
{
    // The emitter quotes the path where YAML requires it, so special characters in it cannot
    // change the structure of the document.
    YAML::Emitter path;
    path << paths::fixed(paths::Fixed::reporting_db);
    return std::string("db:\n  events: ") + path.c_str() +
           "\n"
           "report:\n"
           "  interval: 900\n"
           "poll:\n"
           "  services: [orvane.service, orchestrator.service]\n"
           "  interval: 10\n"
           "  ntp_threshold: 60\n"
           "log:\n"
           "  level: Info\n";
}

}  // namespace

std::string config_path() { return paths::fixed(paths::Fixed::reporting_conf); }

cloud::Result<Config> parse_config(const std::string& text)
{
    try {
        return decode(YAML::Load(text));
    } catch (const YAML::Exception& e) {
        return Error{e.what()};
    }
}

std::optional<Config> read_config(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        agent::error("Failed to read config file: stat " + path + ": " + errno_text(errno));
        return std::nullopt;
    }
    auto text = read_file(path);
    if (!text) {
        agent::error("Failed to read config file: " + text.error().text);
        return std::nullopt;
    }
    auto config = parse_config(text.value());
    if (!config) {
        agent::error("Failed to parse config file: " + config.error().text);
        // get_config goes on to save the defaults over this path, so the copy preserves the text
        // that was refused. Each new refusal overwrites the previous copy.
        const std::string kept = path + ".invalid";
        std::error_code ec;
        std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec)
            agent::warning("The config file that does not parse is kept as " + kept);
        return std::nullopt;
    }
    return config.value();
}

cloud::Result<Config> default_config()
{
    auto config = parse_config(default_document());
    if (!config) {
        agent::error("Failed to get default config: " + config.error().text);
        return config.error();
    }
    return config;
}

// The keys and nesting must match what decode looks up, or a saved setting would read back as
// empty or 0. Flow style puts the services on one line, as in [a, b].
std::string encode_config(const Config& config)
{
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "db" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "events" << YAML::Value << config.db.events;
    out << YAML::EndMap;
    out << YAML::Key << "report" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "interval" << YAML::Value << config.report.interval;
    out << YAML::EndMap;
    out << YAML::Key << "poll" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "services" << YAML::Value << YAML::Flow << config.poll.services;
    out << YAML::Key << "interval" << YAML::Value << config.poll.interval;
    out << YAML::Key << "ntp_threshold" << YAML::Value << config.poll.ntp_threshold;
    out << YAML::EndMap;
    out << YAML::Key << "log" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "level" << YAML::Value << config.log.level;
    out << YAML::EndMap;
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

cloud::Status save_config(const Config& config, const std::string& path)
{
    const std::string text = encode_config(config);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        // Building the message can change errno, so it is copied first. EACCES ends the save at
        // once; after another error, such as a missing directory, creating it is tried.
        const int error = errno;
        if (error == EACCES) {
            const std::string reason = "stat " + dir + ": " + errno_text(error);
            agent::error("Failed to save config: " + reason);
            return Error{reason};
        }
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return Error{"mkdir " + dir + ": " + errno_text(ec.value())};
        ::chmod(dir.c_str(), kMode);
    }
    return write_file(path, text);
}

cloud::Result<Config> get_config(const std::string& path)
{
    if (auto config = read_config(path))
        return *config;
    auto defaults = default_config();
    if (!defaults) {
        agent::error("Failed to get config, " + defaults.error().text);
        return defaults.error();
    }
    // A failed save costs only a warning: the caller still gets the defaults, and a later call
    // that cannot read the file tries to save again.
    if (auto saved = save_config(defaults.value(), path); !saved)
        agent::warning("Unable to save config: " + saved.error().text);
    return defaults;
}

// Adjusts the intervals in place, first capping long ones, then replacing 0. An interval missing
// from the file was decoded as 0, so this is also where it gets its default. ntp_threshold is left
// as it is, even at 0.
void effective_intervals(Config& config)
{
    // Longer periods than this would overflow the clocks the timers use.
    for (uint64_t* interval : {&config.report.interval, &config.poll.interval}) {
        if (*interval > kLongestInterval) {
            agent::warning(agent::format("An interval of %llu seconds is longer than the timers allow; using %llu",
                                         static_cast<unsigned long long>(*interval),
                                         static_cast<unsigned long long>(kLongestInterval)));
            *interval = kLongestInterval;
        }
    }
    if (config.report.interval == 0) {
        agent::warning(agent::format("The report interval is 0; reporting every %llu seconds",
                                     static_cast<unsigned long long>(kDefaultReportInterval)));
        config.report.interval = kDefaultReportInterval;
    }
    if (config.poll.interval == 0) {
        agent::warning(agent::format("The poll interval is 0; polling every %llu seconds",
                                     static_cast<unsigned long long>(kDefaultPollInterval)));
        config.poll.interval = kDefaultPollInterval;
    }
}

}  // namespace orvane::reporting
