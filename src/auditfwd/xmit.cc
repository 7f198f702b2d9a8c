/*
 * Drives audit files from a pending heap to the cloud. run() repeats a cycle of update_settings(),
 * take_files() and process_audit_files(); the last reads files into cache_ and calls send_data()
 * when the cache fills or the files are read. send_data() only reports the outcome: its caller
 * resets the cache, deletes files or queues them again. Files taken from the heap are known only
 * to the running cycle, so each way out must delete them, requeue them or leave them on disk for
 * the next start.
 */
#include "auditfwd/xmit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auditfwd/audit_file.h"
#include "auditfwd/filters.h"
#include "cloud/agent_log.h"
#include "cloud/appliance_db.h"
#include "cloud/http.h"
#include "cloud/node_name.h"
#include "cloud/request.h"
#include "cloud/token.h"
#include "common/fixed_paths.h"

namespace orvane::auditfwd {
namespace {

// The result is ignored on purpose of the callers: process_audit_files() may name a file here that
// a mid-cycle upload already removed.
void delete_file(const std::string& path) { unlink(path.c_str()); }

// "12 events from 2 audit files", for the status file.
std::string batch_text(size_t events, size_t files)
{
    return std::to_string(events) + (events == 1 ? " event" : " events") + " from " + std::to_string(files) +
           (files == 1 ? " audit file" : " audit files");
}

}  // namespace

// The token is read and deciphered anew at each call, so a token replaced in config.db is used by
// the next request without a restart. The first step that fails gives the error.
cloud::Result<std::string> access_token(const std::string& config_dir)
{
    auto stored = cloud::read_stored_token(config_dir);
    if (!stored)
        return stored.error();
    auto settings = cloud::load_token_settings();
    if (!settings)
        return settings.error();
    return cloud::decipher_token(stored.value(), settings.value());
}

// Members are initialized in the order the class declares them. config_dir_ copies the parameter
// before records_ takes it by move, and settings_ is filled before cache_ reads its limits from
// it; reordering the declarations would break both.
Xmit::Xmit(std::string config_dir, std::unique_ptr<AuditSettings> settings, const StopSignal& stop)
    : config_dir_(config_dir),
      settings_(std::move(settings)),
      stop_(stop),
      cache_(settings_->skip_duplicates_interval_sec(), settings_->skip_event_cache_max_size()),
      records_(std::move(config_dir)),
      status_("auditfwd", paths::fixed(paths::Fixed::auditfwd_status)),
      node_name_(cloud::node_name())
{
    cache_.reset();
}

// Also the way back for files of a failed cycle, so it takes mutex_ itself and must not be called
// with it held. The file is examined before locking, and one that is gone is not queued.
void Xmit::add_file(const std::string& path, size_t delivered)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        agent::warning("error getting stat information: " + path);
        return;
    }
    std::lock_guard lock(mutex_);
    const int64_t limit = settings_->max_pending_files();
    // Makes room for one more: with a limit of 3 and 3 files queued, one is deleted and the new
    // one becomes the third. With a limit of 0 or less the queue is emptied, the second condition
    // ends the loop, and the new file is still queued.
    while (static_cast<int64_t>(pending_files_.size()) >= limit && !pending_files_.empty()) {
        const FileItem oldest = pending_files_.pop();
        agent::info("Max number of pending files detected, removing " + oldest.file);
        if (unlink(oldest.file.c_str()) != 0)
            agent::warning("Failed to remove file " + oldest.file + ": " + std::strerror(errno));
    }
    if (agent::enabled(agent::Level::debug))
        agent::debug(agent::format("Pushing %s, %lld into the pending heap, size %zu", path.c_str(),
                                   static_cast<long long>(st.st_mtim.tv_sec), pending_files_.size()));
    pending_files_.push({path, st.st_mtim.tv_sec, delivered});
}

size_t Xmit::pending() const
{
    std::lock_guard lock(mutex_);
    return pending_files_.size();
}

std::vector<FileItem> Xmit::take_files()
{
    std::vector<FileItem> files;
    size_t before = 0;
    {
        std::lock_guard lock(mutex_);
        before = pending_files_.size();
        // From here the files are no longer in the heap, so pending() does not count them and
        // add_file() cannot delete them for space.
        while (!pending_files_.empty() && files.size() < kFilesPerCycle)
            files.push_back(pending_files_.pop());
    }
    if (agent::enabled(agent::Level::trace))
        agent::trace(agent::format("pending files %zu, files consumed %zu", before, files.size()));
    return files;
}

// The wait follows each cycle even when more files are queued, so at most kFilesPerCycle files are
// taken per interval. The interval is asked for again each time, and a stop raised during the wait
// ends the loop at once.
void Xmit::run()
{
    agent::info("Starting up Audit event reader");
    while (!stop_.raised()) {
        update_settings();
        process_audit_files(take_files());
        if (stop_.wait_for(std::chrono::seconds(settings_->wait_interval_seconds())))
            break;
    }
}

// A failure at any step is logged and returns before cache_ gets new limits; the cycle then goes
// on with those it had. An unreadable config.db does not return by itself but leaves empty values
// for the steps below.
void Xmit::update_settings()
{
    auto config = cloud::read_config_data(config_dir_);
    const cloud::ApplianceConfig values = config ? config.value() : cloud::ApplianceConfig{};
    if (auto url = join_url_path(values.url, ""); !url) {
        agent::error("Error while parsing domain from config data: " + url.error().text);
        return;
    }
    auto token = access_token(config_dir_);
    if (!token) {
        agent::error("Error getting access token while updating settings: " + token.error().text);
        return;
    }
    if (auto fetched = settings_->fetch(token.value(), values.client_id, values.url); !fetched) {
        agent::error("Error while fetching sync settings: " + fetched.error().text);
        return;
    }
    cache_.update_settings(settings_->skip_duplicates_interval_sec(), settings_->skip_event_cache_max_size());
}

// Throughout the loop, files before j are delivered and deleted, j_delivered is the delivered part
// of files[j], and files after j keep the offset they came with. Only a successful upload moves j,
// so after a failure requeue() knows exactly where each file has to be resumed.
void Xmit::process_audit_files(const std::vector<FileItem>& files)
{
    bool xmit_status = true;
    std::string failure;  // of the upload that failed
    size_t j = 0;  // the first file not yet wholly delivered
    size_t j_delivered = files.empty() ? 0 : files[0].delivered;  // and how much of it was
    bool stopped = false;
    // The files from j on go back to the queue, each with what of it was delivered.
    auto requeue = [&](bool logged) {
        for (size_t k = j; k < files.size(); ++k) {
            if (logged && agent::enabled(agent::Level::debug))
                agent::debug("re-adding file " + files[k].file);
            add_file(files[k].file, k == j ? j_delivered : files[k].delivered);
        }
    };
    for (size_t i = 0; i < files.size() && xmit_status && !stopped; ++i) {
        agent::info("Processing file " + files[i].file);
        // The callback answers true to read on and false to end the reading of this file. Reading
        // starts at the offset already delivered, so a requeued file does not repeat its first
        // part.
        auto read = read_audit_file(
            files[i].file,
            [&](DecodedEvent&& event, size_t next_frame) {
                if (is_temp_file(event.path)) {
                    if (agent::enabled(agent::Level::debug))
                        agent::debug("skipping temp file " + event.path);
                    return true;
                }
                if (cache_.process_event(std::move(event)))
                    return true;
                agent::info("Event cache is full, sending events");
                const SendResult sent = send_data();
                // The cache is left filled here: the non-zero length is what leads to the
                // requeueing branch after the loop, instead of the one that deletes files.
                if (!sent.delivered()) {
                    xmit_status = false;
                    failure = sent.failure();
                    return false;
                }
                cache_.reset();
                // Counted before j moves. With three files and the cache full in the second (i =
                // 1, j = 0), the batch covers 2 files; the first is deleted, j becomes 1, and 3 -
                // 1 = 2 files are added to the queue length, as the second may hold more events.
                const size_t batch_files = i - j + 1;
                // Every event of the files before this one, and of this one
                // up to here, is delivered.
                for (; j < i; ++j)
                    delete_file(files[j].file);
                // next_frame lies past the current event, so this counts that event as delivered.
                // It relies on process_event() having stored the event even when it answers false.
                j_delivered = next_frame;
                status_.delivered(batch_text(sent.events, batch_files), pending() + (files.size() - i));
                if (stop_.wait_for(std::chrono::seconds(5))) {
                    stopped = true;
                    return false;
                }
                return true;
            },
            files[i].delivered);
        if (!read)
            agent::warning("Error reading file:" + read.error().text);
        // Also catches a stop raised while the last file was read, so the final upload is skipped
        // as well.
        stopped = stopped || stop_.raised();
    }
    if (stopped) {
        // What was not delivered is still on disk and is read at the next start.
        cache_.reset();
        return;
    }

    const size_t held = cache_.cache_len();
    if (held > 0 && xmit_status) {
        const SendResult sent = send_data();
        if (sent.delivered()) {
            cache_.reset();
            // Runs over all files, also those before j that are already gone, while the status
            // text counts only files from j on.
            for (const FileItem& file : files)
                delete_file(file.file);
            status_.delivered(batch_text(sent.events, files.size() - j), pending());
        } else {
            cache_.reset();  // read again from the files
            // Requeue before reporting, so that pending() includes the files put back.
            requeue(false);
            status_.failed(sent.failure(), pending());
        }
    } else if (held == 0) {
        // Nothing is left to send, for example when the files held only temporary-file events or
        // the last event went out with a full cache. With no files at all this does nothing, and
        // the status file is not touched.
        for (const FileItem& file : files) {
            if (agent::enabled(agent::Level::debug))
                agent::debug("removing empty event file " + file.file);
            delete_file(file.file);
        }
    } else {
        cache_.reset();  // read again from the files
        requeue(true);
        status_.failed(failure, pending());
    }
}

std::string Xmit::SendResult::failure() const
{
    // An error means no answer was obtained and status is still 0, so it goes first. Otherwise the
    // status is the reason: 503 gives "upload refused: the cloud answered 503".
    if (error)
        return "upload failed: " + error->text;
    return "upload refused: the cloud answered " + std::to_string(status);
}

// Sends what the cache holds as one request and leaves the cache unchanged, so the caller can
// decide by the result. Failures before an answer come back with status 0 and no events.
Xmit::SendResult Xmit::send_data()
{
    auto config = cloud::read_config_data(config_dir_);
    const cloud::ApplianceConfig values = config ? config.value() : cloud::ApplianceConfig{};
    const std::string endpoint = values.url + "/v5/logLocalEvents";
    auto token = access_token(config_dir_);
    if (!token) {
        agent::error("error getting access token" + token.error().text);
        return {token.error(), 0};
    }
    const int64_t skipped = cache_.count_skipped();
    // These are pointers to the cache's entries, so the cache must not be changed or reset until
    // the body is built.
    const auto entries = cache_.content();
    // File names on disk need not be valid UTF-8. The replace handler puts a substitute character
    // for bad bytes, where the default would throw and end the loop.
    const std::string body =
        records_.batch(entries).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    agent::info(agent::format("Sending %zu events out of total of %lld events (%lld events were skipped)",
                              entries.size(), static_cast<long long>(entries.size()) + static_cast<long long>(skipped),
                              static_cast<long long>(skipped)));
    agent::trace("URL:>" + endpoint);

    cloud::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.body = body;
    request.headers = {{"Content-Type", "application/json"},
                       {"Orvane-Client-Id", values.client_id},
                       {"X-Orvane-Request-Id", cloud::new_request_id()},
                       {"Orvane-Client-Revision", cloud::kClientRevision},
                       {"Orvane-Action-Source", cloud::kActionSource},
                       {"Authorization", cloud::authorization(token.value())},
                       {"User-Agent", cloud::user_agent()}};
    // The nodes of a cluster share the client id; the cloud ignores headers
    // it does not know, and a single appliance sends none.
    if (node_name_)
        request.headers.emplace_back("Orvane-Node-Name", *node_name_);
    if (agent::enabled(agent::Level::trace))
        agent::trace("request Headers:" + cloud::headers_for_log(request.headers));
    auto response = cloud::http_send(request);
    if (!response) {
        agent::error("error " + response.error().text);
        return {response.error(), 0};
    }
    agent::debug("response Status:" + response->status_text);
    agent::info("response Headers:" + cloud::headers_for_log(response->headers));
    agent::trace("response Body:" + response->body);
    // An answer of whatever status is no error here; delivered() judges it.
    return {std::nullopt, response->status, entries.size()};
}

}  // namespace orvane::auditfwd
