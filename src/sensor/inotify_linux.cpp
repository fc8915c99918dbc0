// File changes from inotify: one watch per folder below the watch roots,
// kept up to date as folders appear, move and go.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "applog/applog.h"
#include "core/fd.h"
#include "core/files.h"
#include "sensor/native.h"
#include "sensor/watch.h"

namespace bw::sensor {
namespace {

// What a folder's watch reports: files written, appearing, renamed in or out
// or changing their details, and folders appearing or moving.
constexpr std::uint32_t kFolderEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK;
// A watch root that is a file: its own changes.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// A watch root itself going away: nothing would tell when it comes back.
constexpr std::uint32_t kRootEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// One read takes at most this much of the kernel's queue.
constexpr std::size_t kReadBuffer = 64 * 1024;

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path.append(name);
  return path;
}

// A root without its trailing separators ("/" stays).
std::string trimmedRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  return root;
}

class InotifyWatcher final : public ChangeWatcher {
 public:
  InotifyWatcher(int fd, int wake, InotifyOptions options)
      : fd_(fd), wake_(wake), options_(options) {}

  // Watches every folder below `roots`.
  Result<void> watchRoots(const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
      roots_.push_back(trimmedRoot(root));
    }
    std::unordered_set<int> visited;
    for (const std::string& root : roots_) {
      if (auto watched = watchTree(root, 0, nullptr, visited); !watched) {
        return watched;
      }
    }
    return {};
  }

  Result<void> run(std::stop_token stop, const ChangeSink& sink) override {
    const std::stop_callback wake(stop, [this] {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    });
    // What changed shortly before the watch began counts as a polling pass
    // at start would count it.
    if (auto walked = walkRoots(sink); !walked) {
      return walked;
    }
    std::vector<char> buffer(kReadBuffer);
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail("wait for inotify events: " + errnoText(errno));
      }
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
        return fail("wait for inotify events: the descriptor failed");
      }
      if ((fds[0].revents & POLLIN) == 0) {
        continue;
      }
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return fail("read inotify events: " + errnoText(errno));
      }
      if (auto handled = handle(std::string_view(buffer.data(), static_cast<std::size_t>(n)), sink); !handled) {
        return handled;
      }
    }
    return {};
  }

 private:
  struct Watched {
    std::string path;
    int depth = 0;
    bool file = false;  // a watch root that is a file
  };
  // A rename's first half, waiting for its second in the same read.
  struct MovedAway {
    std::uint32_t cookie;
    std::string path;
  };

  [[nodiscard]] std::unexpected<Error> limitReached(const std::string& path) const {
    return failf("the inotify watch limit is reached at {} ({} folders watched; fs.inotify.max_user_watches)", path,
                 watched_.size());
  }

  // Adds (or finds) the watch of `path`: its descriptor, or -1 for a path
  // that cannot be watched (gone, not readable, not a folder below a root).
  Result<int> addWatch(const std::string& path, int depth) {
    const bool root = depth == 0;
    int wd = ::inotify_add_watch(fd_.get(), path.c_str(),
                                 kFolderEvents | IN_ONLYDIR | (root ? kRootEvents : IN_DONT_FOLLOW));
    bool file = false;
    if (wd < 0 && errno == ENOTDIR && root) {
      wd = ::inotify_add_watch(fd_.get(), path.c_str(), kFileEvents | kRootEvents);
      file = true;
    }
    if (wd < 0) {
      if (errno == ENOSPC) {
        return limitReached(path);
      }
      if (errno == ENOMEM) {
        return failf("watch {}: {}", path, errnoText(ENOMEM));
      }
      return -1;
    }
    const auto [it, added] = watched_.try_emplace(wd, Watched{path, depth, file});
    if (!added) {
      // The same folder seen again (a rescan, a rename the queue dropped):
      // its path is the one found now.
      it->second.path = path;
      return wd;
    }
    if (options_.maxWatches != 0 && watched_.size() > options_.maxWatches) {
      ::inotify_rm_watch(fd_.get(), wd);
      watched_.erase(wd);
      return limitReached(path);
    }
    return wd;
  }

  // Watches `path` and every folder below it (down to kMaxWalkDepth, never
  // through a link, each folder once per walk). With `sink`, the files found
  // are reported too: they may have been written before the watch existed.
  Result<void> watchTree(const std::string& path, int depth, const ChangeSink* sink,
                         std::unordered_set<int>& visited) {
    auto wd = addWatch(path, depth);
    if (!wd) {
      return std::unexpected(wd.error());
    }
    if (*wd < 0 || !visited.insert(*wd).second) {
      return {};
    }
    if (watched_[*wd].file) {
      if (sink != nullptr) {
        report(*sink, FileChange{path, false, {}});
      }
      return {};
    }
    std::vector<std::string> folders;
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW));
      if (fd < 0) {
        return {};
      }
      DIR* dir = ::fdopendir(fd);
      if (dir == nullptr) {
        ::close(fd);
        return {};
      }
      std::size_t entries = 0;
      while (entries++ < kMaxFolderEntries) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
          break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
          continue;
        }
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          folder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) {
          folders.push_back(joinPath(path, name));
        } else if (sink != nullptr) {
          report(*sink, FileChange{joinPath(path, name), false, {}});
        }
      }
      ::closedir(dir);
    }
    if (depth + 1 > kMaxWalkDepth) {
      return {};
    }
    for (const std::string& folder : folders) {
      if (auto watched = watchTree(folder, depth + 1, sink, visited); !watched) {
        return watched;
      }
    }
    return {};
  }

  // Hands a change on while the walk's budget lasts (a rescan looks at
  // rescanCap files at most).
  void report(const ChangeSink& sink, const FileChange& change) {
    if (reportBudget_ == 0) {
      return;
    }
    --reportBudget_;
    sink(change);
  }

  // Every watch whose path is `path` or below it.
  template <class Visit>
  void eachBelow(const std::string& path, Visit visit) {
    const std::string prefix = path + "/";
    for (auto it = watched_.begin(); it != watched_.end();) {
      const bool below = it->second.path == path || it->second.path.starts_with(prefix);
      it = below ? visit(it) : std::next(it);
    }
  }

  void folderRenamed(const std::string& from, const std::string& to) {
    eachBelow(from, [&](auto it) {
      it->second.path = to + it->second.path.substr(from.size());
      return std::next(it);
    });
  }

  // A folder moved out of the watched tree: its watches would report paths
  // that are no longer below a root.
  void folderLeft(const std::string& path) {
    eachBelow(path, [&](auto it) {
      ::inotify_rm_watch(fd_.get(), it->first);
      return watched_.erase(it);
    });
  }

  // The kernel's queue overflowed and changes were dropped: every folder is
  // walked again, watching what is new and reporting the files found (the
  // counter keeps those modified inside its window, each once).
  Result<void> rescan(const ChangeSink& sink) {
    if (overflowLog_.allow("overflow", std::chrono::steady_clock::now())) {
      applog::info("sensor: inotify queue overflowed; walking the watch folders again");
    }
    return walkRoots(sink);
  }

  // Walks every root, watching the folders not watched yet and reporting the
  // files found (at most rescanCap).
  Result<void> walkRoots(const ChangeSink& sink) {
    reportBudget_ = options_.rescanCap;
    std::unordered_set<int> visited;
    for (const std::string& root : roots_) {
      if (auto watched = watchTree(root, 0, &sink, visited); !watched) {
        return watched;
      }
    }
    return {};
  }

  Result<void> handle(std::string_view batch, const ChangeSink& sink) {
    std::vector<MovedAway> movedFolders;
    std::vector<MovedAway> movedFiles;
    bool overflowed = false;
    std::size_t offset = 0;
    while (batch.size() - offset >= sizeof(inotify_event)) {
      inotify_event event{};
      std::memcpy(&event, batch.data() + offset, sizeof event);
      const std::size_t nameAt = offset + sizeof event;
      if (event.len > batch.size() - nameAt) {
        break;
      }
      const std::string_view field(batch.data() + nameAt, event.len);
      const std::string_view name = field.substr(0, std::min(field.find('\0'), field.size()));
      offset = nameAt + event.len;

      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        overflowed = true;
        continue;
      }
      const auto it = watched_.find(event.wd);
      if (it == watched_.end()) {
        continue;
      }
      const Watched folder = it->second;
      if (folder.depth == 0 && (event.mask & (IN_IGNORED | kRootEvents)) != 0) {
        // Removed or moved away: the polling passes see it if it comes back.
        return failf("the watch folder {} was removed or moved", folder.path);
      }
      if ((event.mask & IN_IGNORED) != 0) {
        watched_.erase(it);
        continue;
      }
      if (name.empty()) {
        if (folder.file && (event.mask & kFileEvents) != 0) {
          sink(FileChange{folder.path, (event.mask & IN_MODIFY) != 0, {}});
        }
        continue;
      }
      const std::string path = joinPath(folder.path, name);
      const auto pairedWith = [cookie = event.cookie](std::vector<MovedAway>& moved) -> std::optional<std::string> {
        for (auto m = moved.begin(); m != moved.end(); ++m) {
          if (m->cookie == cookie) {
            std::string from = std::move(m->path);
            moved.erase(m);
            return from;
          }
        }
        return std::nullopt;
      };
      if ((event.mask & IN_ISDIR) != 0) {
        if ((event.mask & IN_MOVED_FROM) != 0) {
          movedFolders.push_back({event.cookie, path});
          continue;
        }
        if ((event.mask & IN_MOVED_TO) != 0) {
          if (const auto from = pairedWith(movedFolders)) {
            folderRenamed(*from, path);
            continue;
          }
        }
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && folder.depth + 1 <= kMaxWalkDepth) {
          reportBudget_ = options_.rescanCap;
          std::unordered_set<int> visited;
          if (auto watched = watchTree(path, folder.depth + 1, &sink, visited); !watched) {
            return watched;
          }
        }
        continue;
      }
      if ((event.mask & IN_MOVED_FROM) != 0) {
        movedFiles.push_back({event.cookie, path});
        continue;
      }
      FileChange change{path, (event.mask & IN_MODIFY) != 0, {}};
      if ((event.mask & IN_MOVED_TO) != 0) {
        change.renamedFrom = pairedWith(movedFiles).value_or(std::string());
      }
      sink(change);
    }
    for (const MovedAway& left : movedFolders) {
      folderLeft(left.path);
    }
    if (overflowed) {
      return rescan(sink);
    }
    return {};
  }

  const UniqueFd fd_;
  const UniqueFd wake_;
  const InotifyOptions options_;
  std::vector<std::string> roots_;
  std::unordered_map<int, Watched> watched_;  // by watch descriptor
  std::size_t reportBudget_ = 0;
  applog::Throttle overflowLog_;
};

}  // namespace

FileSource inotifySource(InotifyOptions options) {
  return FileSource{
      .name = "inotify",
      .open = [options](const std::vector<std::string>& roots) -> Result<std::unique_ptr<ChangeWatcher>> {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
          return fail("inotify_init1: " + errnoText(errno));
        }
        const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
          const int err = errno;
          ::close(fd);
          return fail("eventfd: " + errnoText(err));
        }
        auto watcher = std::make_unique<InotifyWatcher>(fd, wake, options);
        if (auto watched = watcher->watchRoots(roots); !watched) {
          return std::unexpected(watched.error());
        }
        return watcher;
      }};
}

}  // namespace bw::sensor
