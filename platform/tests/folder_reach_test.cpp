// The folder on the way to a path that a user may not search, found and named with what to do,
// as another user meets it (a group's 2770 folder, another user's 0700 folder, one reached
// through a symbolic link).
#include "platform/folder_reach.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "as_other_user.h"

namespace fs = std::filesystem;
using platform::test_support::OtherUser;
using platform::test_support::runAs;

namespace {

constexpr gid_t kGroup = 60110;
const OtherUser kUser{60111, 60111};

// A folder of the test's own right under /tmp, which every user may search (a private TMPDIR
// would stop the other user before any folder the test makes).
class ReachableFolder {
public:
    ReachableFolder() {
        std::string pattern = "/tmp/folder-reach-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        if (!path_.empty()) ::chmod(path_.c_str(), 0711);
    }
    ~ReachableFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

fs::path makeFolder(const fs::path& at, uid_t owner, gid_t group, mode_t mode) {
    fs::create_directories(at);
    EXPECT_EQ(::chown(at.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(at.c_str(), mode), 0);
    return at;
}

}  // namespace

TEST(FolderReach, TheFirstFolderOnTheWayThatTheUserMayNotSearchIsNamedWithWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ReachableFolder base;
    ASSERT_FALSE(base.path().empty());
    const fs::path open = makeFolder(base.path() / "open" / "inner", 0, 0, 0755).parent_path();
    const fs::path group = makeFolder(base.path() / "group", 0, kGroup, 02770);
    makeFolder(group / "line", 0, kGroup, 02770);
    const fs::path own = makeFolder(base.path() / "own", 0, 0, 0700);
    fs::create_directory_symlink("../group/line", open / "link");

    const struct {
        const char* what;
        fs::path path;
        std::optional<fs::path> stops;  // the folder named
        const char* toDo;
    } cases[] = {
        {"every folder searchable", open / "inner" / "file", std::nullopt, ""},
        {"a missing folder below a searchable one", open / "missing" / "file", std::nullopt, ""},
        {"a file in a folder inside a group's folder", group / "line" / "CorvanePressline.lock", group,
         "ask root for access to it (to be made a member of the group 60110, then log in again)"},
        {"the group's folder itself", group, group, "ask root for access to it"},
        {"through a link into the group's folder", open / "link" / "file", group, "ask root for access to it"},
        {"another user's private folder", own / "x", own, "ask its owner (user root (uid 0)) or root for access to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int found = runAs(kUser, [&] {
            if (platform::unsearchableFolder(c.path) != c.stops) return 1;
            const std::string text = platform::unreachableText(c.path);
            if (!c.stops) return text.empty() ? 0 : 2;
            const std::string named = "this user may not search the folder " + c.stops->string() + " (user ";
            return text.rfind(named, 0) == 0 && text.find(c.toDo) != std::string::npos ? 0 : 3;
        });
        EXPECT_EQ(found, 0);
        // Root searches every folder.
        EXPECT_EQ(platform::unsearchableFolder(c.path), std::nullopt);
    }
}
