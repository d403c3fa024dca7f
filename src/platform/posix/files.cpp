/*
 * Writes, flushes, renames and re-owns files, turning a failed system call into a Status with its
 * error text in nearly every function. write_file overwrites in place, while write_new_file makes
 * a fresh file, sets its owner and mode, fills and syncs it, and removes it again if one of these
 * steps fails. To replace a file so that the change survives a crash, a caller writes the new one
 * beside it, then calls rename_replacing and then flush_folder, since a rename is durable only
 * once its folder is synced.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace tarvik::platform {
namespace {

// A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is repeated. On a failure the part already written stays in the file.
Status write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_error_text());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

class PosixAppendFile : public AppendFile {
  public:
    explicit PosixAppendFile(int fd) : fd_(fd) {}
    ~PosixAppendFile() override { ::close(fd_); }
    // The interface returns nothing, so a failed append does not reach the caller.
    void append(const std::string& bytes) override { (void)write_all(fd_, bytes); }

  private:
    int fd_;
};

Status fsync_path(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return fail(last_error_text());
    }
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    if (rc != 0) {
        return fail(os_error_text(saved));
    }
    return {};
}

} // namespace

std::unique_ptr<AppendFile> open_append_shared(const fs::path& path) {
    // With O_APPEND the system moves to the end of the file for each write, so several writers do
    // not overwrite each other's bytes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<PosixAppendFile>(fd);
}

Status write_file(const fs::path& path, const std::string& content, FileAccess access) {
    const bool owner_only = access != FileAccess::Inherited;
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) {
        return fail(last_error_text());
    }
    // The mode given to open counts only for a file it creates; one that already existed has to be
    // narrowed here, before the content goes in.
    if (owner_only && ::fchmod(fd, 0600) != 0) {
        int saved = errno;
        ::close(fd);
        return fail(os_error_text(saved));
    }
    auto written = write_all(fd, content);
    // The close stands first in the condition so that it runs in either case; an earlier write
    // error is the one returned.
    if (::close(fd) != 0 && written) {
        return fail(last_error_text());
    }
    return written;
}

Status write_new_file(const fs::path& path, const std::string& content, FileAccess access,
                      const fs::path& like) {
    const bool owner_only = access != FileAccess::Inherited;
    // Removes the name itself, so an old link's target or a file's other hard links are not
    // touched. O_EXCL below then fails if something new appears at the path.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(last_error_text());
    }
    // Created private, widened below only when it is not meant to stay private.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(last_error_text());
    }
    // Takes the error number as an argument, so errno is read before close and unlink can change
    // it.
    auto give_up = [&](int error) {
        ::close(fd);
        ::unlink(path.c_str());
        return fail(os_error_text(error));
    };
    struct stat old {};
    if (owner_only) {
        if (::fchmod(fd, 0600) != 0) {
            return give_up(errno);
        }
    } else if (::stat(like.c_str(), &old) == 0) {
        // Only root may hand a file to another owner; anyone else keeps it as their own.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
            return give_up(errno);
        }
        // Comes after fchown, which may clear the set-user-ID and set-group-ID bits. The mask
        // drops the file type: 0100640 becomes 0640.
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            return give_up(errno);
        }
    } else if (::fchmod(fd, 0644) != 0) {
        return give_up(errno);
    }
    if (auto written = write_all(fd, content); !written) {
        ::close(fd);
        ::unlink(path.c_str());
        return written;
    }
    if (::fsync(fd) != 0) {
        return give_up(errno);
    }
    // The descriptor is not closed again after a failed close, so this case does not go through
    // give_up.
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(path.c_str());
        return fail(os_error_text(saved));
    }
    return {};
}

Status give_owner_of(const fs::path& folder, const fs::path& like) {
    struct stat owner {};
    if (::stat(like.c_str(), &owner) != 0) {
        return fail(like.string() + ": " + last_error_text());
    }
    // A link is never given away, nor what it points to (the walk below follows none).
    struct stat self {};
    if (::lstat(folder.c_str(), &self) != 0) {
        return fail(folder.string() + ": " + last_error_text());
    }
    if (S_ISLNK(self.st_mode)) {
        return fail(folder.string() + " is a link to another place; its owner stays as it is");
    }
    // Anyone but root skips the change of owner and only has the mode set below.
    if (::geteuid() == 0) {
        auto give = [&](const fs::path& p) -> Status {
            if (::lchown(p.c_str(), owner.st_uid, owner.st_gid) != 0) {
                return fail(p.string() + ": " + last_error_text());
            }
            return {};
        };
        if (auto given = give(folder); !given) {
            return given;
        }
        std::error_code ec;
        // The iterator does not enter linked folders by default, and lchown changes a link itself.
        // The first failure ends the walk, leaving the entries before it already changed.
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (auto given = give(it->path()); !given) {
                return given;
            }
        }
        if (ec) {
            return fail(folder.string() + ": " + error_text(ec));
        }
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return fail(folder.string() + ": " + last_error_text());
    }
    return {};
}

Status flush_file(const fs::path& path) {
    return fsync_path(path, O_RDONLY);
}

Status rename_replacing(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(last_error_text());
    }
    return {};
}

Status flush_folder(const fs::path& folder) {
    // An empty path, as the parent of a bare file name is, stands for the current folder.
    return fsync_path(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

} // namespace tarvik::platform

namespace tarvik::platform {

std::optional<fs::path> resolve_folder(const fs::path& folder) {
    std::error_code ec;
    // canonical resolves every link and needs the folder to exist, so a missing one gives nullopt.
    fs::path resolved = fs::canonical(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    return resolved;
}

} // namespace tarvik::platform
