/*
 * Keeps an agent's last delivery, queue length and last error in memory and rewrites them as one
 * JSON file at each report. The constructor takes over the last delivery from an existing file;
 * delivered() and failed() then change the fields under mutex_ and call write(), which replaces
 * the file through a temporary one. Trouble with the file is not passed to the caller.
 */
#include "cloud/agent_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cloud/agent_log.h"

namespace orvane::cloud {
namespace {

std::string local_time_text(time_t t)
{
    char text[64];
    tm local{};
    localtime_r(&t, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Creates `dir` and its missing parents with mode 0755; an error text, or
// empty.
std::string make_folder(const std::string& dir)
{
    // Empty when the path has no slash, or only the leading one: the current folder or the root
    // needs no creating.
    if (dir.empty())
        return "";
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? "" : dir + " is not a folder";
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Parents come first. For /a/b/c with only /a present, the call for /a/b finds /a, creates
        // b, and then c is created here.
        if (std::string err = make_folder(dir.substr(0, slash)); !err.empty())
            return err;
    }
    // Another process may create the folder after the stat above; that counts as success.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot create " + dir + ": " + std::strerror(errno);
    return "";
}

// Writes `text` to `path` through a temporary file beside it; an error
// text, or empty.
std::string replace_file(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    if (std::string err = make_folder(slash == std::string::npos ? "" : path.substr(0, slash)); !err.empty())
        return err;
    // It has to be in the target's folder, since rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    std::string err;
    // mkstemp creates the file for its owner alone; other users could not read the status without
    // this.
    if (fchmod(fd, 0644) != 0)
        err = std::strerror(errno);
    // write may take only part of the text, so the loop goes on from what was taken and repeats an
    // interrupted call. The first error ends it, and the later steps keep that error.
    for (size_t done = 0; err.empty() && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? std::strerror(errno) : "nothing written";
        else
            done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 && err.empty())
        err = std::strerror(errno);
    if (err.empty() && rename(temp.c_str(), path.c_str()) != 0)
        err = std::strerror(errno);
    if (err.empty())
        return "";
    // The file at path still has its earlier content; only the temporary one is removed.
    unlink(temp.c_str());
    return "cannot write " + path + ": " + err;
}

}  // namespace

AgentStatus::AgentStatus(std::string agent, std::string path) : agent_(std::move(agent)), path_(std::move(path))
{
    // The last delivery of an earlier run stays the last one until this
    // run delivers; a file that does not say is ignored.
    std::ifstream in(path_);
    // Parsing without exceptions turns a missing, empty or damaged file into a discarded value,
    // which is not an object.
    const nlohmann::json old = nlohmann::json::parse(in, nullptr, false);
    if (!old.is_object())
        return;
    const auto text = old.find("last_delivered");
    const auto epoch = old.find("last_delivered_epoch");
    // Both fields or neither, so the text and the epoch always speak of the same delivery.
    if (text != old.end() && text->is_string() && epoch != old.end() && epoch->is_number_integer()) {
        last_delivered_ = text->get<std::string>();
        last_delivered_epoch_ = epoch->get<time_t>();
    }
}

void AgentStatus::delivered(const std::string& batch, size_t queue_length)
{
    std::lock_guard lock(mutex_);
    // One reading of the clock serves all four time fields, so they agree after a delivery.
    const time_t now = time(nullptr);
    last_delivered_ = local_time_text(now) + ", " + batch;
    last_delivered_epoch_ = now;
    queue_length_ = queue_length;
    last_error_.clear();
    write(now);
}

void AgentStatus::failed(const std::string& error, size_t queue_length)
{
    std::lock_guard lock(mutex_);
    queue_length_ = queue_length;
    // An empty text would read as "no failure" in the file.
    last_error_ = error.empty() ? "unknown error" : error;
    write(time(nullptr));
}

// The caller must hold mutex_; locking it here again would deadlock.
void AgentStatus::write(time_t now)
{
    nlohmann::ordered_json j;
    j["agent"] = agent_;
    j["updated"] = local_time_text(now);
    j["updated_epoch"] = static_cast<long long>(now);
    j["last_delivered"] = last_delivered_;
    j["last_delivered_epoch"] = static_cast<long long>(last_delivered_epoch_);
    j["queue_length"] = queue_length_;
    j["last_error"] = last_error_;
    const std::string err =
        replace_file(path_, j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    if (err.empty() || failure_logged_)
        return;
    // Never cleared, so a later failure stays out of the log even if writes succeeded in between.
    failure_logged_ = true;
    agent::warning("Failed to write the status file (not retried in the log): " + err);
}

}  // namespace orvane::cloud
