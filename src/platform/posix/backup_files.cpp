// The backup folders' files and trees, never through a link: every look is lstat's.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "platform/tree_walk.hpp"

namespace tarvik::platform {
namespace {

// Expects a mode from a look that does not follow links, so a link to a folder comes out as
// FileLink and not as Folder. Sockets, pipes and devices count as File, since unlink removes them
// in the same way.
EntryKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) {
        return EntryKind::FileLink; // unlink removes the link, whatever it points to
    }
    return S_ISDIR(mode) ? EntryKind::Folder : EntryKind::File;
}

class PosixTreeSide final : public TreeSide {
  public:
    Result<EntryKind> kind_of(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return EntryKind::Missing;
            }
            return fail(last_error_text());
        }
        return kind_of_mode(st.st_mode);
    }

    Result<std::vector<TreeEntry>> entries(const fs::path& folder) override {
        // O_NOFOLLOW matters when the folder is swapped for a link after kind_of has looked at it:
        // the open then fails instead of listing the link's target.
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return fail(last_error_text());
        }
        // On success the stream owns fd and closedir closes it; only when fdopendir fails must it
        // be closed by hand.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            int saved = errno;
            ::close(fd);
            return fail(os_error_text(saved));
        }
        std::vector<TreeEntry> out;
        int failed = 0;
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It is cleared on every turn because an entry that vanished leaves ENOENT
            // behind.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                failed = errno;
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat st {};
            // Looked up relative to the open folder, so the answer is about the folder being
            // listed even if its path is renamed meanwhile.
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue; // gone meanwhile
                }
                // Leaves the loop rather than the method, so that the stream is still closed; the
                // entries gathered so far are dropped and the error is returned.
                failed = errno;
                break;
            }
            out.push_back({folder / entry->d_name, kind_of_mode(st.st_mode)});
        }
        ::closedir(dir);
        if (failed != 0) {
            return fail(os_error_text(failed));
        }
        return out;
    }

    // unlink serves files and links alike, so the kind is not needed. An entry that is already
    // gone counts as removed.
    Status remove_entry(const fs::path& path, EntryKind) override {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(last_error_text());
        }
        return {};
    }

    Status remove_folder(const fs::path& folder) override {
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
            return fail(last_error_text());
        }
        return {};
    }
};

class PosixNewFile final : public NewFile {
  public:
    explicit PosixNewFile(int fd) : fd_(fd) {}
    ~PosixNewFile() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    Status write(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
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

    Status finish() override {
        // Both error numbers are saved at once, since a later call may overwrite errno. The
        // descriptor is closed even when fsync failed, then set to -1 so that the destructor does
        // not close it again.
        int rc = ::fsync(fd_);
        int saved = errno;
        int closed = ::close(fd_);
        int close_error = errno;
        fd_ = -1;
        if (rc != 0) {
            return fail(os_error_text(saved));
        }
        if (closed != 0) {
            return fail(os_error_text(close_error));
        }
        return {};
    }

    bool kept_private() const override { return true; }

  private:
    int fd_;
};

} // namespace

Status remove_tree(const fs::path& path) {
    PosixTreeSide side;
    return remove_tree_with(side, path);
}

Status refuse_links_below(const fs::path& top, const fs::path& folder) {
    for (const auto& at : folders_below(top, folder)) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            return fail(path_text(at) + ": " + last_error_text());
        }
        // Tested before the folder check, which a link would fail too, so that a link gets its own
        // message.
        if (S_ISLNK(st.st_mode)) {
            return fail(link_refused_text(at));
        }
        if (!S_ISDIR(st.st_mode)) {
            return fail(path_text(at) + ": " + os_error_text(ENOTDIR));
        }
    }
    return {};
}

Result<std::unique_ptr<NewFile>> create_new_file(const fs::path& path, FolderAccess /*access*/) {
    // O_EXCL fails on anything already at the path, even a dangling link. The file is therefore
    // new and takes the 0600 mode, where an existing one would have kept its own.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(last_error_text());
    }
    // A umask takes bits away, never adds them: 0600 holds as made.
    return std::unique_ptr<NewFile>(std::make_unique<PosixNewFile>(fd));
}

} // namespace tarvik::platform
