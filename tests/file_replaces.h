// Counts how often a file is replaced (a copy renamed over it) while it is watched: a change that must
// reach the file all at once shows as exactly one replace.
#pragma once

#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

class file_replaces
{
  public:
    explicit file_replaces(const std::string &path)
    {
        const size_t slash = path.rfind('/');
        name_ = path.substr(slash + 1);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The copy's move away is watched too: the kernel merges an event with an identical one queued
        // right before it, so two replaces in a row would show as one move onto the name.
        if (fd_ >= 0) inotify_add_watch(fd_, path.substr(0, slash).c_str(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~file_replaces()
    {
        if (fd_ >= 0) close(fd_);
    }
    file_replaces(const file_replaces &) = delete;
    file_replaces &operator=(const file_replaces &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Replaces seen since the last call. A writer's rename is done before its answer is sent, so its
    // event is queued by the time the answer has arrived.
    int take()
    {
        int count = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0)
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if ((e->mask & IN_MOVED_TO) && e->len && name_ == e->name) count++;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        return count;
    }

  private:
    int fd_ = -1;
    std::string name_;
};
