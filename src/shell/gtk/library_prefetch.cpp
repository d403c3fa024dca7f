#include "shell/gtk/library_prefetch.hpp"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvik::gtk {
namespace {

int collect(dl_phdr_info* info, size_t /*size*/, void* data) {
    // The program itself and the vDSO come without a path.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
        static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
    }
    return 0;
}

} // namespace

void prefetch_loaded_libraries() {
    // In load order: the web engine's library comes first among them.
    std::vector<std::string> files;
    dl_iterate_phdr(collect, &files);
    std::thread([files = std::move(files)] {
        for (const std::string& file : files) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Only a hint: the kernel reads what is not in memory yet and returns.
            (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
            ::close(fd);
        }
    }).detach();
}

} // namespace tarvik::gtk
