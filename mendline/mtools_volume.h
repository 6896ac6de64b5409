#pragma once
// A FAT volume inside an image file, read and written with mtools.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "mendline/fat_tree.h"
#include "mendline/volume.h"

namespace mendline {

class MtoolsVolume : public IVolume {
public:
    // The volume starts `offsetBytes` into `image`.
    MtoolsVolume(std::filesystem::path image, std::uint64_t offsetBytes);

    // True when mtools reads a FAT boot sector there.
    bool readable(std::string* error);

    bool list(std::vector<VolumeEntry>& out, std::string* error) override;
    bool readFile(const std::string& path, const std::filesystem::path& to, FileFacts* facts,
                  std::string* error) override;
    bool makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) override;
    bool writeFile(const std::string& path, const std::filesystem::path& from, std::int64_t time,
                   std::uint8_t attributes, std::string* error) override;
    std::optional<VolumeSpace> space(std::string* error) override;
    std::optional<VolumeName> name(std::string* error) override;
    bool sync(std::string* error) override;

    const std::filesystem::path& image() const { return m_image; }

protected:
    // The modification times of the files written since, put into their entries (mcopy is not
    // asked to keep the source's: that would mean changing a kept copy); before the tree is
    // read again and before the image goes anywhere.
    bool applyTimes(std::string* error);

    // "::/<path>" with the characters mtools would take as a pattern escaped.
    static std::string pattern(const std::string& path);
    // The same for a name to be made: its folders escaped, its own name as it is.
    static std::string target(const std::string& path);

private:
    std::string imageArgument() const;
    bool setAttributes(const std::string& path, std::uint8_t attributes, std::string* error);
    // The volume's tree as the image holds it now (read again after every change).
    const FatTree* tree(std::string* error);
    // The pattern by which mtools reaches an entry that exists: its own names, or its 8.3
    // names where mtools shows another name.
    std::optional<std::string> address(const std::string& path, std::string* error);
    // The mtools target for a new entry `path`, and the name it is made under when mtools
    // cannot write the drive's own (*stand-in; empty when it can).
    std::optional<std::string> newEntry(const std::string& path, std::string* standIn, std::string* error);
    // Gives the entry made under `standIn` its own name.
    bool nameEntry(const std::string& path, const std::string& standIn, std::string* error);
    // Whether the entry `path` is there (*there); false when it is of the other kind.
    bool entryThere(const std::string& path, bool folder, bool* there, std::string* error);
    // Removes the file `path` where it is there, read-only or not (*removed).
    bool removeFile(const std::string& path, bool* removed, std::string* error);

    std::filesystem::path m_image;
    std::uint64_t m_offset;
    std::set<std::string> m_folders;  // known to exist
    std::map<std::string, std::int64_t> m_times;  // files written whose entries await their time
    std::optional<FatTree> m_tree;
};

}  // namespace mendline
