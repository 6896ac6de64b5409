#pragma once
// Copies a folder of this machine into an empty FAT32 volume, laying out the directory
// entries, long names and cluster chains itself (the volume is never mounted).
//
// Clusters are taken strictly ascending from the first free one, depth first in name order:
// a folder's cluster when its entry is made, a file's clusters right after its entry, and a
// directory that needs one more cluster takes the next free one at that moment (before the
// entry that needed it). Every file and folder gets its long name (linked to its short entry)
// and a short name: the name itself when it is an 8.3 name, else an alias with a numeric tail.
// Short entries carry the write time (local), the attributes and the size; their creation
// and access fields (bytes 12..19) are 0. Chains end with 0xFFFFFFFF.
//
// Refused, with the reason: names a FAT reader cannot open (see checkLongName) or that are not
// UTF-8, two names in one folder that differ only in letter case, files of 4 GiB or more,
// anything that is neither a file nor a folder, a folder that contains itself through a link,
// a folder of more than 65536 entries, a volume too small for the tree, a volume that is not
// empty. A file that changes size while it is copied fails the copy.
//
// The folder is read through descriptors, folder by folder: a symbolic link in it is followed
// only as platform::FolderHandle follows one on a path's way (where no other user could have put
// it, or made by this user or root), so a link another user put in a folder a group shares is
// refused, never copied from; a FIFO is neither a file nor a folder and is never opened.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fat/dir_entry.h"
#include "fat/fat32_volume.h"

#include <sys/stat.h>

#include "platform/folder_handle.h"

namespace fat {

inline constexpr std::uint32_t kChainEnd = 0xFFFFFFFF;

// A source tree's entries as the writer reaches them. The folder `name` of `in`: a link there is
// followed as a path's way is (by the folder's path, walked again from /), else refused; `why`
// says what stands there.
platform::FolderHandle openSourceFolder(const platform::FolderHandle& in, const std::string& name, std::string* why);
// The file `name` of `in` for reading, a link there followed as openSourceFolder follows one.
platform::Descriptor openSourceFile(const platform::FolderHandle& in, const std::string& name, std::string* why);
// What `name` of `in` is (a link there looked through as openSourceFolder follows one); a FIFO
// or anything else is described, never opened. False, with `why`, when it cannot be told.
bool lookAtSource(const platform::FolderHandle& in, const std::string& name, struct stat& st, std::string* why);

class Fat32TreeWriter {
public:
    // `volume`: sector 0 is the boot sector described by `geometry`.
    Fat32TreeWriter(SectorDevice& volume, const Fat32Volume& geometry);

    // Copies the contents of `folder` into the root directory; then writes the FATs and the
    // FSInfo free count and next free cluster (and their copy beside the backup boot sector).
    bool copyFolder(const std::filesystem::path& folder, std::string* why);

    // After copyFolder: the first cluster never taken, and what was copied.
    std::uint32_t nextFreeCluster() const { return next_; }
    std::uint32_t freeClusters() const { return geometry_.clusterCount - (next_ - 2); }
    std::uint32_t filesCopied() const { return files_; }
    std::uint32_t foldersCopied() const { return folders_; }
    std::uint64_t bytesCopied() const { return bytes_; }

private:
    struct Directory {
        std::vector<std::uint32_t> clusters;
        std::vector<std::uint8_t> bytes;
        std::size_t used = 0;
    };
    struct Child;

    bool start(std::string* why);
    bool copyEntries(const platform::FolderHandle& folder, std::time_t parentModified, Directory& dir,
                     std::uint32_t selfCluster, std::uint32_t parentCluster,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& path, std::string* why);
    bool listFolder(const platform::FolderHandle& folder, std::vector<Child>& children, std::string* why);
    bool makeRoom(Directory& dir, std::size_t bytes, std::string* why);
    bool place(Directory& dir, const std::vector<std::uint8_t>& set, std::string* why);
    bool takeClusters(std::uint32_t count, std::uint32_t& first, std::string* why);
    bool copyFileData(const platform::FolderHandle& folder, const Child& file, std::uint32_t first, std::string* why);
    bool writeDirectory(const Directory& dir, std::string* why);
    bool writeFats(std::string* why);
    bool writeFsInfo(std::string* why);

    SectorDevice& volume_;
    Fat32Volume geometry_;
    std::vector<std::uint32_t> fat_;  // entries 0 .. next_ - 1
    std::uint32_t next_ = 0;
    std::uint32_t files_ = 0;
    std::uint32_t folders_ = 0;
    std::uint64_t bytes_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace fat
