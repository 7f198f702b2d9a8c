/*
 * Appends formatted log lines to one file and moves it aside, compressed, when the next line would
 * not fit. sink_it_ decides on rotation from size_, which open takes from the file and each write
 * advances; rotate then closes, renames, compresses, prunes and opens anew, in that order.
 * base_sink calls sink_it_ and flush_ with its mutex held, which guards file_ and size_, so other
 * threads' lines wait while a file is compressed.
 */
#include "cloud/rotating_log.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace orvane::cloud {
namespace {

// Compresses `from` into `to` (written beside and renamed); true on success.
bool gzip_file(const std::string& from, const std::string& to)
{
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr)
        return false;
    // The final name appears only once the archive is complete, and prune does not match a
    // leftover ".tmp".
    const std::string tmp = to + ".tmp";
    gzFile out = gzopen(tmp.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[64 * 1024];
    for (size_t n; ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        ok = gzwrite(out, buf, static_cast<unsigned>(n)) == static_cast<int>(n);
    ok = ok && !std::ferror(in);
    std::fclose(in);
    // Closing writes the last compressed data, so a full disk may show only here.
    if (out != nullptr && gzclose(out) != Z_OK)
        ok = false;
    if (ok && std::rename(tmp.c_str(), to.c_str()) == 0)
        return true;
    std::remove(tmp.c_str());
    return false;
}

}  // namespace

RotatingGzipSink::RotatingGzipSink(std::string dir, std::string base, std::string ext, RotationRules rules)
    : dir_(std::move(dir)), base_(std::move(base)), ext_(std::move(ext)), rules_(rules)
{
    open();
}

RotatingGzipSink::~RotatingGzipSink()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

std::string RotatingGzipSink::rotated_name(const std::string& base, const std::string& ext,
                                           std::chrono::system_clock::time_point when)
{
    // The milliseconds within the second; 89 is printed as ".089", and the fixed width keeps names
    // in time order.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    const std::time_t secs = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms));
    return base + "-" + stamp + millis + ext;
}

void RotatingGzipSink::open()
{
    std::error_code ignored;
    fs::create_directories(dir_, ignored);
    const std::string path = dir_ + "/" + base_ + ext_;
    // Appending continues the file of an earlier run, whose size is then counted towards the
    // limit.
    file_ = std::fopen(path.c_str(), "ae");
    struct stat st {};
    size_ = file_ != nullptr && stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void RotatingGzipSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a limit of 100 and 90 bytes written, a line of 10 still fits and one of 11 rotates. A
    // line longer than the limit goes whole into an empty file.
    if (size_ > 0 && size_ + line.size() > rules_.max_bytes)
        rotate();
    if (file_ == nullptr)
        return;
    std::fwrite(line.data(), 1, line.size(), file_);  // the logger flushes after each line
    size_ += line.size();
}

void RotatingGzipSink::flush_()
{
    if (file_ != nullptr)
        std::fflush(file_);
}

void RotatingGzipSink::rotate()
{
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
    const std::string current = dir_ + "/" + base_ + ext_;
    const std::string rotated = dir_ + "/" + rotated_name(base_, ext_, std::chrono::system_clock::now());
    // The plain file is removed only after its archive is in place, so failed compression loses no
    // lines. If the rename fails, open goes on with the same file.
    if (std::rename(current.c_str(), rotated.c_str()) == 0 && gzip_file(rotated, rotated + ".gz"))
        std::remove(rotated.c_str());
    prune();
    open();
}

// Rotated files sort by their names, which hold the time of rotation.
void RotatingGzipSink::prune() const
{
    std::vector<fs::path> rotated;
    std::error_code ec;
    const std::string prefix = base_ + "-";
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        // The 3 is the length of ".gz". Checking the size first keeps the subtraction from
        // wrapping round on short names.
        if (name.rfind(prefix, 0) == 0 && name.size() > ext_.size() + 3 &&
            name.compare(name.size() - ext_.size() - 3, std::string::npos, ext_ + ".gz") == 0)
            rotated.push_back(entry.path());
    }
    // Newest first, so the indexes from keep onwards are the oldest files.
    std::sort(rotated.begin(), rotated.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
    const auto oldest = fs::file_time_type::clock::now() - rules_.max_age;
    for (size_t i = 0; i < rotated.size(); ++i) {
        const auto written = fs::last_write_time(rotated[i], ec);
        // When the time cannot be read, only the count decides.
        if (i >= rules_.keep || (!ec && written < oldest))
            fs::remove(rotated[i], ec);
    }
}

}  // namespace orvane::cloud
