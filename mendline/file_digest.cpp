/*
 * Turns file contents into SHA-256 text and pushes files and folders out to disk. Each function
 * opens what it works on through the platform's folder handles and then uses the descriptor it
 * got. Failure comes back as nullopt or false, with the reason in `error` when the caller gave
 * one.
 */
#include "mendline/file_digest.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/folder_handle.h"

namespace mendline {

namespace {

// Reads errno when called, so nothing that could change errno may run between the failing call and
// this one.
std::string errnoText(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> fileSha256(const std::filesystem::path& path, std::string* error, bool dropCache) {
    // A saved file's folder may be one other members write: a link there leads nowhere, a FIFO
    // is no file to wait on.
    std::string why;
    const platform::Descriptor in = platform::openFileAt(path, O_RDONLY, 0, &why);
    if (!in) {
        if (error) *error = "cannot open " + why;
        return std::nullopt;
    }
    // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so they have to be written out before
    // the advice is given.
    if (dropCache) {
        ::fdatasync(in.get());
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        if (error) *error = "SHA-256 is not available";
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A signal that interrupts read before any byte arrives loses nothing, so the read is
        // simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = errnoText("cannot read", path);
            return std::nullopt;
        }
        if (n == 0) break;
        // A read may fill only part of the buffer, so just the `n` bytes it delivered are hashed.
        EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: byte 175 gives 175 >> 4 = 10 and 175 & 15 = 15, written "af". The 32
        // bytes of a digest become 64 characters.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

bool syncFileAndFolder(const std::filesystem::path& path, std::string* error) {
    const platform::FileAt at = platform::locateFile(path, error);
    if (!at) return false;
    const platform::Descriptor file = at.folder.openFile(at.name, O_RDONLY);
    if (!file || ::fsync(file.get()) != 0) {
        if (error) *error = errnoText("cannot write out", path);
        return false;
    }
    if (!at.folder.sync()) {
        if (error) *error = errnoText("cannot write out", at.folder.path());
        return false;
    }
    return true;
}

bool syncFolders(const std::filesystem::path& root, std::string* error) {
    const platform::FolderHandle top = platform::FolderHandle::open(root, error);
    if (!top) return false;
    std::filesystem::path failed;
    int failure = 0;
    const bool listed = top.forEachFolder([&](const platform::FolderHandle& folder, const auto&) {
        // After the first failure the walk goes on but syncs no further folder. errno is saved at
        // once, since the rest of the walk may overwrite it.
        if (failed.empty() && !folder.sync()) {
            failure = errno;
            failed = folder.path();
        }
    });
    if (!listed) {
        if (error) *error = "cannot list " + root.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!failed.empty()) {
        // errnoText reads errno, so the value saved at the failed folder is put back first.
        errno = failure;
        if (error) *error = errnoText("cannot write out", failed);
        return false;
    }
    return true;
}

}  // namespace mendline
