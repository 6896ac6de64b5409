/*
 * Copies a source folder onto an empty FAT32 volume, taking clusters in ascending order from 3
 * with no gaps. The walk is depth first: each folder is listed, checked and sorted, then its
 * entries are built in memory while file data goes straight to the volume. A subfolder's directory
 * is written once everything below it is done. The root directory, the FATs and FSInfo follow
 * after the whole walk, so a refusal during the walk leaves these as they were. The table fat_ and
 * the counter next_ are shared by all steps and hold the allocation until then.
 */
#include "fat/tree_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/byte_order.h"
#include "platform/folder_handle.h"

namespace fat {

namespace {

// A FAT directory holds at most 65536 entries of 32 bytes, which is 2 MiB.
constexpr std::size_t kMaxDirectoryBytes = 65536 * 32;
constexpr std::size_t kCopyBuffer = 1024 * 1024;
// The two marks by which writeFsInfo recognises an FSInfo sector before it changes anything there.
constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;

// Returns false so that callers can refuse in one return statement. `why` may be null when nobody
// wants the reason.
bool refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

// One entry of a source folder with all that its directory entry needs. For a link, name and path
// are the link's own, while type, size, time and access come from its target.
struct Fat32TreeWriter::Child {
    std::string name;  // in its folder
    std::filesystem::path path;
    std::u16string longName;
    ShortName shortName{};
    bool directory = false;
    // Stays 0 for a folder, as FAT records no size for directories.
    std::uint64_t size = 0;
    std::time_t modified = 0;
    bool readOnly = false;
};

// Tries the name directly in the open folder first and takes the path only for what may be a link.
// lookAtSource reads errno after a failure here to tell a non-folder from other errors, so errno
// has to survive until the return.
platform::FolderHandle openSourceFolder(const platform::FolderHandle& in, const std::string& name, std::string* why) {
    if (platform::FolderHandle sub = in.child(name)) return sub;
    // A link there is refused as ENOTDIR or ELOOP: the walk tells whether it may be followed.
    if (errno != ELOOP && errno != ENOTDIR) {
        if (why) *why = in.refusal(name, errno);
        return {};
    }
    return platform::FolderHandle::open(in.pathOf(name), why);
}

// ELOOP means that the name is a link. Its target is then looked up as a folder and a name, and
// opened inside that folder.
platform::Descriptor openSourceFile(const platform::FolderHandle& in, const std::string& name, std::string* why) {
    if (platform::Descriptor fd = in.openFile(name, O_RDONLY)) return fd;
    if (errno != ELOOP) {
        if (why) *why = in.refusal(name, errno);
        return {};
    }
    const platform::FileAt at = platform::locateFile(in.pathOf(name), why, true);
    if (!at) return {};
    platform::Descriptor fd = at.folder.openFile(at.name, O_RDONLY);
    if (!fd && why) *why = at.folder.refusal(at.name, errno);
    return fd;
}

// Fills `st` with the facts about the item, or about the target if the name is a link. The target
// is tried as a folder first; only ENOTDIR leads on to trying it as a file.
bool lookAtSource(const platform::FolderHandle& in, const std::string& name, struct stat& st, std::string* why) {
    const auto there = in.stat(name);
    if (!there) return refuse(why, "cannot read " + quoted(in.pathOf(name)) + ": " + std::strerror(errno));
    st = *there;
    if (!S_ISLNK(st.st_mode)) return true;
    // Taken from the opened handle, so the facts belong to the folder that was reached.
    if (const platform::FolderHandle sub = openSourceFolder(in, name, why)) return ::fstat(sub.fd(), &st) == 0;
    if (errno != ENOTDIR) return false;
    const platform::FileAt at = platform::locateFile(in.pathOf(name), why, true);
    if (!at) return false;
    const auto target = at.folder.stat(at.name);
    if (!target) return refuse(why, "cannot read " + quoted(at.path()) + ": " + std::strerror(errno));
    st = *target;
    return true;
}

Fat32TreeWriter::Fat32TreeWriter(SectorDevice& volume, const Fat32Volume& geometry)
    : volume_(volume), geometry_(geometry) {}

// Counters, buffer and cluster table are set up anew, so nothing carries over from an earlier
// call. The steps in the final return are chained with &&: the first failure stops the rest and
// its reason stays in `why`.
bool Fat32TreeWriter::copyFolder(const std::filesystem::path& folder, std::string* why) {
    files_ = folders_ = 0;
    bytes_ = 0;
    // At least one cluster long, because copyFileData pads the end of a file to a full cluster
    // inside this buffer.
    buffer_.assign(std::max<std::size_t>(kCopyBuffer, geometry_.clusterBytes()), 0);
    if (!start(why)) return false;

    Directory root;
    // Formatting has already given the root its first cluster, so it is not taken from next_.
    root.clusters.push_back(geometry_.rootCluster);
    root.bytes.resize(geometry_.clusterBytes());
    if (!volume_.readSectors(geometry_.clusterSector(geometry_.rootCluster), geometry_.sectorsPerCluster,
                             root.bytes.data()))
        return refuse(why, "cannot read the root directory");
    // A label in the first slot is kept and the new entries start behind it.
    root.used = isVolumeLabelEntry(root.bytes.data()) ? 32 : 0;
    // Any byte other than 0 counts as content, so entries marked as deleted lead to a refusal too.
    if (!std::all_of(root.bytes.begin() + std::ptrdiff_t(root.used), root.bytes.end(),
                     [](std::uint8_t b) { return b == 0; }))
        return refuse(why, "the volume is not empty: its root directory holds entries");

    std::string problem;
    const platform::FolderHandle source = platform::FolderHandle::open(folder, &problem);
    struct stat st {};
    if (!source || ::fstat(source.fd(), &st) != 0)
        return refuse(why, "the source " + quoted(folder) + " is no folder" + (problem.empty() ? "" : ": " + problem));
    // Device and inode of each folder from the source down to the one being copied. copyEntries
    // uses them to notice a link that leads back up.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> path{{st.st_dev, st.st_ino}};
    return copyEntries(source, 0, root, 0, 0, path, why) && writeDirectory(root, why) && writeFats(why) &&
           writeFsInfo(why);
}

// Checks in the FAT that the volume is empty and prepares fat_ and next_. From here on fat_ has
// exactly next_ entries, and next_ is the lowest cluster not yet taken.
bool Fat32TreeWriter::start(std::string* why) {
    // The code below depends on this: entry 2 is taken for the root's, and everything from 3 on is
    // handed out.
    if (geometry_.rootCluster != 2) return refuse(why, "the root directory does not start at cluster 2");
    std::uint8_t sector[kSectorSize];
    if (!volume_.readSectors(geometry_.fatStart(0), 1, sector)) return refuse(why, "cannot read the FAT");
    // A very small volume may have fewer than the 128 entries of one sector; what lies behind its
    // last cluster is not looked at.
    const std::uint32_t inSector = std::min<std::uint32_t>(kSectorSize / 4, geometry_.lastCluster() + 1);
    fat_.assign(3, 0);
    // Entries 0 to 2 are kept as read, reserved bits included, because writeFats writes them back.
    for (std::uint32_t i = 0; i < 3; ++i) fat_[i] = platform::le32(&sector[i * 4]);
    // An end mark is any value from 0x0FFFFFF8 up in the low 28 bits. Anything else means that the
    // root's chain goes on.
    if ((fat_[2] & 0x0FFFFFFF) < 0x0FFFFFF8)
        return refuse(why, "the volume is not empty: the root directory has more than one cluster");
    // Looks at the first FAT sector. A tree of empty files takes no cluster and passes here, but
    // copyFolder then finds its entries in the root directory.
    for (std::uint32_t i = 3; i < inSector; ++i)
        if (platform::le32(&sector[i * 4]) != 0) return refuse(why, "the volume is not empty: clusters are in use");
    next_ = 3;
    return true;
}

// Collects and checks a whole folder before any of its entries is placed, so one bad name or type
// refuses it at the start.
bool Fat32TreeWriter::listFolder(const platform::FolderHandle& folder, std::vector<Child>& children,
                                 std::string* why) {
    const auto entries = folder.list();
    if (!entries) return refuse(why, "cannot list " + quoted(folder.path()) + ": " + std::strerror(errno));
    for (const platform::FolderHandle::Entry& entry : *entries) {
        Child child;
        child.name = entry.name;
        child.path = folder.pathOf(entry.name);
        struct stat st {};
        if (!lookAtSource(folder, entry.name, st, why)) return false;
        if (S_ISDIR(st.st_mode)) {
            child.directory = true;
        } else if (!S_ISREG(st.st_mode)) {
            return refuse(why, quoted(child.path) + " is neither a file nor a folder");
        }
        child.size = child.directory ? 0 : std::uint64_t(st.st_size);
        // The size field has 32 bits, so 4294967295 bytes is the largest file that fits.
        if (child.size > 0xFFFFFFFFull)
            return refuse(why, quoted(child.path) + " is 4 GiB or larger: FAT32 cannot hold it");
        child.modified = st.st_mtime;
        // Only the owner's write bit decides; those of group and others are not considered.
        child.readOnly = (st.st_mode & S_IWUSR) == 0;
        std::string problem;
        if (!utf8ToUtf16(child.name, child.longName))
            return refuse(why, "the name of " + quoted(child.path) + " is not UTF-8");
        if (!checkLongName(child.longName, &problem))
            return refuse(why, quoted(child.path) + ": " + problem + " cannot be stored on FAT");
        children.push_back(std::move(child));
    }

    // Name order, letter case aside, as the production PC's listing gives it.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
        // Names that are equal when folded are ordered by their exact spelling. They end up side
        // by side, which the duplicate check below needs, as it compares neighbours only.
        const std::u16string fa = foldLongName(a.longName), fb = foldLongName(b.longName);
        return fa != fb ? fa < fb : a.longName < b.longName;
    });
    for (std::size_t i = 1; i < children.size(); ++i)
        if (foldLongName(children[i - 1].longName) == foldLongName(children[i].longName))
            return refuse(why, quoted(children[i - 1].path) + " and " + quoted(children[i].path) +
                                   " differ only in letter case: FAT holds one of them");
    // 65536 entries less "." and "..". This is the outer limit with one entry per child; makeRoom
    // refuses earlier when long names use up the space.
    if (children.size() > 65534) return refuse(why, quoted(folder.path()) + " holds more entries than a FAT folder");

    // 8.3 names keep their own short name; aliases are made around them.
    ShortNameTable table;
    // Two passes, so that an alias made for an early child cannot take the 8.3 name of a later
    // one.
    std::vector<bool> exact(children.size(), false);
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (auto name = exactShortName(children[i].name)) {
            children[i].shortName = *name;
            // If the table does not accept the name, the flag stays false and the second pass
            // replaces it with an alias.
            exact[i] = table.add(*name);
        }
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (exact[i]) continue;
        const auto alias = table.addAlias(children[i].longName);
        if (!alias) return refuse(why, "no free short name for " + quoted(children[i].path));
        children[i].shortName = *alias;
    }
    return true;
}

// Takes `count` clusters in one unbroken run and chains them. With next_ at 3 and a count of 4,
// entries 3 to 5 become 4, 5 and 6, entry 6 gets the end mark and next_ becomes 7. copyFileData
// relies on the run being unbroken. A refusal changes nothing.
bool Fat32TreeWriter::takeClusters(std::uint32_t count, std::uint32_t& first, std::string* why) {
    if (count == 0) {
        // 0 is what FAT records as the first cluster of an empty file.
        first = 0;
        return true;
    }
    // Compared in 64 bits, since next_ + count could overflow 32 bits for a very large file.
    if (std::uint64_t(next_) + count - 1 > geometry_.lastCluster())
        return refuse(why, "the volume is full: the tree needs more than its " +
                               std::to_string(geometry_.clusterCount) + " clusters");
    first = next_;
    fat_.resize(std::size_t(next_) + count);
    for (std::uint32_t i = 0; i + 1 < count; ++i) fat_[first + i] = first + i + 1;
    fat_[first + count - 1] = kChainEnd;
    next_ += count;
    return true;
}

// Adds clusters until `bytes` more fit behind dir.used, which itself stays the same. With 480 of
// 512 bytes used, a set of 64 needs one more cluster. Calling it again for the same set does
// nothing, which lets copyEntries reserve the room before place does.
bool Fat32TreeWriter::makeRoom(Directory& dir, std::size_t bytes, std::string* why) {
    while (dir.used + bytes > dir.bytes.size()) {
        if (dir.bytes.size() + geometry_.clusterBytes() > kMaxDirectoryBytes)
            return refuse(why, "a folder holds more entries than a FAT folder can");
        std::uint32_t cluster = 0;
        if (!takeClusters(1, cluster, why)) return false;
        // takeClusters has already put an end mark on the new cluster, so only the old last one
        // has to be linked to it.
        fat_[dir.clusters.back()] = cluster;
        dir.clusters.push_back(cluster);
        dir.bytes.resize(dir.bytes.size() + geometry_.clusterBytes(), 0);
    }
    return true;
}

// Works in memory only, so a set may cross a cluster boundary; writeDirectory cuts the bytes into
// clusters later.
bool Fat32TreeWriter::place(Directory& dir, const std::vector<std::uint8_t>& set, std::string* why) {
    if (!makeRoom(dir, set.size(), why)) return false;
    std::copy(set.begin(), set.end(), dir.bytes.begin() + std::ptrdiff_t(dir.used));
    dir.used += set.size();
    return true;
}

namespace {

// The short entry of an item; its creation and access fields stay 0.
DirEntry shortEntry(const ShortName& name, std::uint8_t attributes, std::time_t modified, std::uint32_t cluster,
                    std::uint32_t size) {
    DirEntry e;
    e.name = name;
    e.attributes = attributes;
    const FatStamp stamp = localFatStamp(modified);
    e.writeTime = stamp.time;
    e.writeDate = stamp.date;
    e.firstCluster = cluster;
    e.size = size;
    return e;
}

void append(std::vector<std::uint8_t>& set, const EntryBytes& entry) { set.insert(set.end(), entry.begin(), entry.end()); }

}  // namespace

// Copies one folder into `dir` and calls itself for each subfolder. The caller writes `dir`
// afterwards. A selfCluster of 0 stands for the root, and `path` is the same on return as on
// entry.
bool Fat32TreeWriter::copyEntries(const platform::FolderHandle& folder, std::time_t parentModified, Directory& dir,
                                  std::uint32_t selfCluster, std::uint32_t parentCluster,
                                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& path, std::string* why) {
    std::vector<Child> children;
    if (!listFolder(folder, children, why)) return false;

    // The folder's own time goes on its "." entry here and on the ".." entry of each subfolder.
    struct stat self {};
    ::fstat(folder.fd(), &self);
    // These two must be the first entries of a subfolder; the root directory has none. Directly
    // below the root parentCluster is 0, as FAT wants it.
    if (selfCluster != 0) {
        std::vector<std::uint8_t> set;
        append(set, shortEntry(dotName(), kAttrDirectory, self.st_mtime, selfCluster, 0).encode());
        append(set, shortEntry(dotDotName(), kAttrDirectory, parentModified, parentCluster, 0).encode());
        if (!place(dir, set, why)) return false;
    }

    for (const Child& child : children) {
        const std::uint8_t attributes =
            std::uint8_t((child.directory ? kAttrDirectory : kAttrArchive) | (child.readOnly ? kAttrReadOnly : 0));
        std::vector<std::uint8_t> set;
        // The long-name pieces go before the short entry and carry a checksum of the short name,
        // which ties them to it.
        for (const EntryBytes& piece : longNameEntries(child.longName, shortNameChecksum(child.shortName)))
            append(set, piece);
        // The first cluster is not known until the directory has grown, so the entry is built with
        // 0 and patched at this offset.
        const std::size_t shortAt = set.size();
        append(set, shortEntry(child.shortName, attributes, child.modified, 0, std::uint32_t(child.size)).encode());

        // The directory grows first; the item's own clusters come after.
        if (!makeRoom(dir, set.size(), why)) return false;
        // A folder starts with one cluster and grows as needed. A file's size is rounded up: with
        // 512-byte clusters 4097 bytes take 9, and an empty file takes none.
        const std::uint32_t clusters =
            child.directory ? 1
                            : std::uint32_t((child.size + geometry_.clusterBytes() - 1) / geometry_.clusterBytes());
        std::uint32_t first = 0;
        if (!takeClusters(clusters, first, why)) return false;
        // Cluster 0x00012345 is stored as 0x0001 at byte 20 and 0x2345 at byte 26.
        platform::putLe16(&set[shortAt + 20], std::uint16_t(first >> 16));
        platform::putLe16(&set[shortAt + 26], std::uint16_t(first));
        if (!place(dir, set, why)) return false;

        if (child.directory) {
            const platform::FolderHandle below = openSourceFolder(folder, child.name, why);
            struct stat opened {};
            if (!below || ::fstat(below.fd(), &opened) != 0) return false;
            // Read from the handle that is about to be walked, not from the earlier listing, so
            // the check applies to the folder actually entered.
            const std::pair<std::uint64_t, std::uint64_t> id{opened.st_dev, opened.st_ino};
            // Only folders above this one are on the path. A folder linked twice side by side is
            // therefore copied twice, while a link to one of its parents is refused, since it
            // would never end.
            if (std::find(path.begin(), path.end(), id) != path.end())
                return refuse(why, quoted(child.path) + " contains itself through a link");
            Directory sub;
            sub.clusters.push_back(first);
            sub.bytes.assign(geometry_.clusterBytes(), 0);
            path.push_back(id);
            // The subfolder is written only after its entire content, because its bytes and its
            // chain can grow until then.
            const bool ok =
                copyEntries(below, self.st_mtime, sub, first, selfCluster, path, why) && writeDirectory(sub, why);
            // Done before looking at `ok`, so the path is balanced on failure as well.
            path.pop_back();
            if (!ok) return false;
            ++folders_;
        } else {
            if (!copyFileData(folder, child, first, why)) return false;
            ++files_;
            bytes_ += child.size;
        }
    }
    return true;
}

// Writes the data to consecutive sectors from cluster `first` on. The size from the listing is
// already in the directory entry and has fixed the number of clusters, so a file that has since
// changed length is refused.
bool Fat32TreeWriter::copyFileData(const platform::FolderHandle& folder, const Child& child, std::uint32_t first,
                                   std::string* why) {
    const std::uint64_t size = child.size;
    const std::filesystem::path& file = child.path;
    // An empty file has no cluster, and `first` is 0, which must not be turned into a sector.
    if (size == 0) return true;
    std::string refused;
    platform::Descriptor opened = openSourceFile(folder, child.name, &refused);
    if (!opened) return refuse(why, "cannot open " + quoted(file) + ": " + refused);
    const int fd = opened.get();
    const std::size_t clusterBytes = geometry_.clusterBytes();
    std::uint64_t done = 0;
    std::uint64_t sector = geometry_.clusterSector(first);
    bool ok = true;
    std::string problem;
    while (ok && done < size) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer_.size(), size - done));
        std::size_t got = 0;
        // read may return less than asked for, so it is repeated until the block is full. An
        // interrupted call is tried again; end of file or another error leaves `got` below `want`.
        while (got < want) {
            const ssize_t n = ::read(fd, buffer_.data() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::size_t(n);
        }
        if (got < want) {
            ok = false;
            problem = quoted(file) + " became shorter while it was copied";
            break;
        }
        // Rounds up to whole clusters: with 512-byte clusters, the 300001 bytes of a file end up
        // as 300032. Clearing the 31 bytes in between keeps remains of earlier reads in the buffer
        // off the volume.
        const std::size_t padded = (got + clusterBytes - 1) / clusterBytes * clusterBytes;
        std::memset(buffer_.data() + got, 0, padded - got);
        if (!volume_.writeSectors(sector, std::uint32_t(padded / kSectorSize), buffer_.data())) {
            ok = false;
            problem = "cannot write the data of " + quoted(file);
            break;
        }
        sector += padded / kSectorSize;
        done += got;
    }
    if (ok) {
        char extra;
        // All expected bytes are read by now, so one more means that the file has grown.
        if (::read(fd, &extra, 1) > 0) {
            ok = false;
            problem = quoted(file) + " grew while it was copied";
        }
    }
    return ok || refuse(why, problem);
}

// One write per cluster, because a directory that grew during the walk has clusters far apart.
// Cluster i of the chain holds the bytes from i * clusterBytes() on, so `clusters` and `bytes`
// have to grow together, as in makeRoom.
bool Fat32TreeWriter::writeDirectory(const Directory& dir, std::string* why) {
    for (std::size_t i = 0; i < dir.clusters.size(); ++i)
        if (!volume_.writeSectors(geometry_.clusterSector(dir.clusters[i]), geometry_.sectorsPerCluster,
                                  dir.bytes.data() + i * geometry_.clusterBytes()))
            return refuse(why, "cannot write a directory cluster");
    return true;
}

bool Fat32TreeWriter::writeFats(std::string* why) {
    const std::uint32_t perSector = kSectorSize / 4;
    // Only the sectors that hold taken entries are touched: a next_ of 128 needs one sector, 129
    // needs two.
    const std::uint32_t sectors = (next_ + perSector - 1) / perSector;
    std::vector<std::uint8_t> table(std::size_t(sectors) * kSectorSize);
    // Entries past the last one taken keep what the volume holds.
    if (!volume_.readSectors(geometry_.fatStart(0), sectors, table.data()))
        return refuse(why, "cannot read the FAT");
    for (std::uint32_t i = 0; i < next_; ++i) platform::putLe32(&table[std::size_t(i) * 4], fat_[i]);
    // Every copy gets the same table, as the copies of a FAT have to match.
    for (unsigned copy = 0; copy < geometry_.fatCount; ++copy)
        if (!volume_.writeSectors(geometry_.fatStart(copy), sectors, table.data()))
            return refuse(why, "cannot write the FAT");
    return true;
}

bool Fat32TreeWriter::writeFsInfo(std::string* why) {
    if (!geometry_.hasFsInfo()) return true;
    // Once the last cluster is taken there is no next one; 0xFFFFFFFF is FSInfo's value for
    // unknown.
    const std::uint32_t nextFree = next_ <= geometry_.lastCluster() ? next_ : 0xFFFFFFFF;
    for (const std::uint32_t at : {std::uint32_t(geometry_.fsInfoSector), geometry_.backupFsInfoSector()}) {
        // 0 means that there is no such sector; writing there would hit the boot sector.
        if (at == 0) continue;
        std::uint8_t sector[kSectorSize];
        if (!volume_.readSectors(at, 1, sector)) return refuse(why, "cannot read the FSInfo sector");
        // A sector without both marks is left as it is, and this does not fail the copy.
        if (platform::le32(&sector[0]) != kFsInfoLead || platform::le32(&sector[484]) != kFsInfoStruct) continue;
        platform::putLe32(&sector[488], freeClusters());
        platform::putLe32(&sector[492], nextFree);
        if (!volume_.writeSectors(at, 1, sector)) return refuse(why, "cannot write the FSInfo sector");
    }
    return true;
}

}  // namespace fat
