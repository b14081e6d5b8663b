#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ipc/RuntimeDirectory.h"

namespace {

// Runs isolated: XDG_RUNTIME_DIR is a private directory of this binary.
// What a test makes lives in a folder of its own, removed after it.
class RuntimeDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(runtime, nullptr);
        root_ = runtime;
        std::string work = root_ + "/case.XXXXXX";
        ASSERT_NE(mkdtemp(work.data()), nullptr);
        work_ = work;
        fallback_ = work_ + "/tmp";
        ASSERT_EQ(mkdir(fallback_.c_str(), 01777), 0);
        chmod(fallback_.c_str(), 01777);
    }
    void TearDown() override
    {
        if (!work_.empty())
            std::filesystem::remove_all(work_);
    }

    std::string Uid() const { return std::to_string(getuid()); }

    std::string root_;
    std::string work_;
    std::string fallback_;
};

int Mode(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(RuntimeDirectoryTest, UsesThePrivateRuntimeDirectory)
{
    std::string path;
    ASSERT_EQ(RuntimeDirectory::Get(&path), 0u);
    EXPECT_EQ(path, root_ + "/varnex");
    EXPECT_EQ(Mode(path), 0700);
    // Created 0700 whatever the file-creation mask.
    rmdir(path.c_str());
    mode_t old = umask(0777);
    EXPECT_EQ(RuntimeDirectory::Get(&path), 0u);
    umask(old);
    EXPECT_EQ(Mode(path), 0700);
}

TEST_F(RuntimeDirectoryTest, FallsBackWhenTheRuntimeDirectoryIsNotPrivate)
{
    std::string open = work_ + "/shared";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    chmod(open.c_str(), 0755);
    std::string path;
    ASSERT_EQ(RuntimeDirectory::Resolve(open.c_str(), fallback_, &path), 0u);
    EXPECT_EQ(path, fallback_ + "/varnex-" + Uid());
    EXPECT_EQ(Mode(path), 0700);
    ASSERT_EQ(RuntimeDirectory::Resolve(nullptr, fallback_, &path), 0u);
    EXPECT_EQ(path, fallback_ + "/varnex-" + Uid());
    ASSERT_EQ(RuntimeDirectory::Resolve("relative/dir", fallback_, &path), 0u);
    EXPECT_EQ(path, fallback_ + "/varnex-" + Uid());
}

TEST_F(RuntimeDirectoryTest, RefusesAFallbackThatIsALinkOrOpenToOthers)
{
    std::string target = work_ + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::string fallbackDir = fallback_ + "/varnex-" + Uid();
    ASSERT_EQ(symlink(target.c_str(), fallbackDir.c_str()), 0);
    std::string path;
    EXPECT_EQ(RuntimeDirectory::Resolve(nullptr, fallback_, &path), 5u);

    ASSERT_EQ(unlink(fallbackDir.c_str()), 0);
    ASSERT_EQ(mkdir(fallbackDir.c_str(), 0700), 0);
    chmod(fallbackDir.c_str(), 0777);
    EXPECT_EQ(RuntimeDirectory::Resolve(nullptr, fallback_, &path), 5u);
    chmod(fallbackDir.c_str(), 0700);
    EXPECT_EQ(RuntimeDirectory::Resolve(nullptr, fallback_, &path), 0u);
}

} // namespace
