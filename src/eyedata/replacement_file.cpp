// Files replaced whole: the offsets file and the export's table.
#include "eyedata/eyedata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

std::string replacementTarget(const char *name) {
    // Write through a symbolic link to the file it names, as opening it would.
    std::string target = name;
    if (char *resolved = realpath(name, nullptr)) {
        target = resolved;
        free(resolved);
    }
    return target;
}

bool writeWhole(int fd, const void *data, size_t size) {
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t count = write(fd, bytes, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = EIO;
            return false;
        }
        bytes += count;
        size -= (size_t)count;
    }
    return true;
}

int openReplacementFile(const char *name, ReplacementFile *file) {
    file->target = replacementTarget(name);
    struct stat existing;
    bool existed = stat(file->target.c_str(), &existing) == 0;
    // Renaming ignores the file's own permission; a file we may not write stays as it is.
    if (existed && access(file->target.c_str(), W_OK) != 0) return errno;

    // A file of an earlier process with our number (killed before its rename) is left
    // for the clean-up that knows whose it is; the next free name is taken instead.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        file->temporary = file->target + ".tmp." + std::to_string(getpid());
        if (attempt > 0) file->temporary += "." + std::to_string(attempt);
        fd = open(file->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        file->temporary.clear();
        return errno;
    }
    // Keep the mode of the file being replaced; a new file gets 0666 less the umask.
    if (existed && S_ISREG(existing.st_mode)) fchmod(fd, existing.st_mode & 07777);
    file->fd = fd;
    return 0;
}

void abandonReplacementFile(ReplacementFile *file) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    if (!file->temporary.empty()) unlink(file->temporary.c_str());
    file->temporary.clear();
}

int commitReplacementFile(ReplacementFile *file) {
    int error = 0;
    if (fsync(file->fd) != 0) error = errno;
    if (close(file->fd) != 0 && error == 0) error = errno;
    file->fd = -1;
    if (error == 0 && rename(file->temporary.c_str(), file->target.c_str()) != 0) error = errno;
    if (error != 0) {
        abandonReplacementFile(file);
        return error;
    }
    file->temporary.clear();
    // Make the rename itself durable; the data is safe either way.
    std::string directory = file->target.substr(0, file->target.find_last_of('/') + 1);
    int directoryFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
    return 0;
}

int replaceFile(const char *name, const std::string &text) {
    ReplacementFile file;
    if (int error = openReplacementFile(name, &file); error != 0) return error;
    if (!writeWhole(file.fd, text.data(), text.size())) {
        int error = errno;
        abandonReplacementFile(&file);
        return error;
    }
    return commitReplacementFile(&file);
}
