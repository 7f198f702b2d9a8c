// The pending queue: audit files by their modification time, oldest first
// (a binary min-heap; files of the same second come out in no defined
// order). Its owner guards it with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>
#include <vector>

namespace orvane::auditfwd {

struct FileItem {
    std::string file;
    int64_t time_stamp = 0;  // modification time, whole seconds
    // Bytes at the start of the file whose events were already delivered by
    // a forced upload of an earlier cycle; they are not read again.
    size_t delivered = 0;
};

class FileHeap {
public:
    void push(FileItem item) { heap_.push(std::move(item)); }
    FileItem pop()
    {
        FileItem top = heap_.top();
        heap_.pop();
        return top;
    }
    size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }

private:
    struct Later {
        bool operator()(const FileItem& a, const FileItem& b) const { return a.time_stamp > b.time_stamp; }
    };
    std::priority_queue<FileItem, std::vector<FileItem>, Later> heap_;
};

}  // namespace orvane::auditfwd
