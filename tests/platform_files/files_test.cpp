#include "platform/files/files.h"

#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using platform::files::AppendFile;
using platform::files::read_all;
using platform::files::replace;

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(Replace, CreatesThenReplacesKeepingModeAndLeavesNoTemporaryFile)
{
    test_support::TempDir dir;
    auto path = dir.path() / "a.json";
    ASSERT_TRUE(replace(path, "first").ok());
    EXPECT_EQ(slurp(path), "first");

    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(replace(path, std::string("se\0cond", 7)).ok());
    EXPECT_EQ(slurp(path), std::string("se\0cond", 7));
    struct stat info {};
    ::stat(path.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("a.json"));
}

// A write that the system cuts short (here the file-size limit) must leave the old content under
// the final name and no temporary file behind.
TEST(Replace, FailedWriteKeepsOldContentAndRemovesTemporaryFile)
{
    test_support::TempDir dir;
    auto path = dir.path() / "secrets.json";
    ASSERT_TRUE(replace(path, "old").ok());

    auto replace_over_limit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{2048, 2048}; // room for the death test's own capture of stderr
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = replace(path, std::string(65536, 'x'));
        std::fprintf(stderr, "%s\n", result.ok() ? "succeeded" : result.error().c_str());
        std::exit(result.ok() ? 1 : 0);
    };
    EXPECT_EXIT(replace_over_limit(), testing::ExitedWithCode(0), "cannot write .*File too large");
    EXPECT_EQ(slurp(path), "old");
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("secrets.json"));
}

TEST(OwnerOnly, WhatThisModuleCreatesIsOwnerOnlyEvenWithNoUmask)
{
    test_support::TempDir dir;
    const mode_t umask_before = ::umask(0);
    std::error_code error;
    platform::files::create_private_folders(dir.path() / "a" / "b", error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(replace(dir.path() / "a" / "replaced", "x").ok());
    EXPECT_TRUE(AppendFile::open(dir.path() / "a" / "appended").ok());
    EXPECT_TRUE(platform::files::create_private_file(dir.path() / "a" / "created").ok());
    ::umask(umask_before);
    struct Case {
        const char* path;
        unsigned mode;
    };
    for (const auto& c : {Case{"a", 0700}, Case{"a/b", 0700}, Case{"a/replaced", 0600}, Case{"a/appended", 0600}, Case{"a/created", 0600}}) {
        struct stat info {};
        ::stat((dir.path() / c.path).c_str(), &info);
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path;
    }
    // An existing file is left as it is.
    ASSERT_TRUE(replace(dir.path() / "a" / "created", "kept").ok());
    EXPECT_TRUE(platform::files::create_private_file(dir.path() / "a" / "created").ok());
    EXPECT_EQ(slurp(dir.path() / "a" / "created"), "kept");
}

TEST(Replace, MissingFolderIsAnError)
{
    test_support::TempDir dir;
    auto result = replace(dir.path() / "absent" / "x.txt", "x");
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), testing::HasSubstr("No such file or directory"));
}

TEST(AppendFile, AppendsAfterEarlierContentAcrossOpens)
{
    test_support::TempDir dir;
    auto path = dir.path() / "log";
    for (std::string_view line : {"one\n", "two\n"}) {
        auto file = AppendFile::open(path);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->append(line).ok());
    }
    EXPECT_EQ(slurp(path), "one\ntwo\n");
    EXPECT_EQ(read_all(path).value(), "one\ntwo\n");
}

TEST(AppendFile, FolderInPlaceOfTheFileFailsToOpen)
{
    test_support::TempDir dir;
    fs::create_directory(dir.path() / "log");
    auto file = AppendFile::open(dir.path() / "log");
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(file.error(), testing::HasSubstr("Is a directory"));
    EXPECT_FALSE(read_all(dir.path() / "missing").ok());
}

} // namespace
