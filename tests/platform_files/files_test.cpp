/*
 * Checks the platform file helpers against what actually lands on disk, with each test working
 * inside its own temporary folder. The writers are checked for their modes, their old content
 * after a failure and leftover temporary files. The openers must refuse symbolic links, FIFOs and
 * sockets without touching or waiting on them. Folder::open and take_data_folder walk and create
 * folders. Results are read back with slurp and names_in, which go through the standard library
 * and not through the module under test.
 */
#include "platform/files/files.h"

#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::files::AppendFile;
using platform::files::read_all;
using platform::files::replace;

// Reads in binary mode so embedded NUL bytes and line endings come back unchanged. A file that
// cannot be opened gives an empty string.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// directory_iterator gives entries in no fixed order. The callers only compare against a single
// name or a count, so the order never matters.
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
    // The first call has no existing file to replace, so it must create one.
    ASSERT_TRUE(replace(path, "first").ok());
    EXPECT_EQ(slurp(path), "first");

    ::chmod(path.c_str(), 0640);
    // The length is passed explicitly because the literal holds a NUL. Built from the C string
    // alone it would stop after "se", so this checks that replace writes by length.
    ASSERT_TRUE(replace(path, std::string("se\0cond", 7)).ok());
    EXPECT_EQ(slurp(path), std::string("se\0cond", 7));
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // Only the final name may remain; a temporary file left beside it would be a second entry.
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("a.json"));
}

// A write that the system cuts short (here the file-size limit) must leave the old content under
// the final name and no temporary file behind.
TEST(Replace, FailedWriteKeepsOldContentAndRemovesTemporaryFile)
{
    test_support::TempDir dir;
    auto path = dir.path() / "secrets.json";
    ASSERT_TRUE(replace(path, "old").ok());

    // EXPECT_EXIT runs this in a child process, so the lowered file-size limit and the ignored
    // signal never reach the rest of the test program. With SIGXFSZ ignored, going past the limit
    // makes the write fail with an error instead of killing the process. The 65536 bytes are far
    // over the 2048-byte limit. The child exits 0 only when replace reports failure, and it prints
    // the error text for the regex below to match.
    auto replace_over_limit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{2048, 2048}; // room for the death test's own capture of stderr
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = replace(path, std::string(65536, 'x'));
        std::fprintf(stderr, "%s\n", result.ok() ? "succeeded" : result.error().c_str());
        std::exit(result.ok() ? 1 : 0);
    };
    // The regex expects the error to start with "cannot write" and to carry the system's text for
    // a file that is too large.
    EXPECT_EXIT(replace_over_limit(), testing::ExitedWithCode(0), "cannot write .*File too large");
    // Checked in the parent after the child has exited, so this is what the failed replace left
    // behind.
    EXPECT_EQ(slurp(path), "old");
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("secrets.json"));
}

TEST(OwnerOnly, WhatThisModuleCreatesIsOwnerOnlyEvenWithNoUmask)
{
    test_support::TempDir dir;
    // With the umask at 0 nothing masks group or other bits, so any owner-only mode seen below
    // must have been set by the module itself.
    const mode_t umask_before = ::umask(0);
    std::error_code error;
    // Creates both levels; each one is checked for 0700 below.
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
    // Folders are expected at 0700 and files at 0600, whichever call made them.
    for (const auto& c : {Case{"a", 0700}, Case{"a/b", 0700}, Case{"a/replaced", 0600}, Case{"a/appended", 0600}, Case{"a/created", 0600}}) {
        struct stat info {};
        ::stat((dir.path() / c.path).c_str(), &info);
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path;
    }
    // An existing file is left as it is.
    ASSERT_TRUE(replace(dir.path() / "a" / "created", "kept").ok());
    // create_private_file succeeds on an existing file without truncating it, so the "kept"
    // written just before survives.
    EXPECT_TRUE(platform::files::create_private_file(dir.path() / "a" / "created").ok());
    EXPECT_EQ(slurp(dir.path() / "a" / "created"), "kept");
}

TEST(Replace, MissingFolderIsAnError)
{
    test_support::TempDir dir;
    // replace does not create the missing parent folder; the error carries the system's text for a
    // missing entry.
    auto result = replace(dir.path() / "absent" / "x.txt", "x");
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), testing::HasSubstr("No such file or directory"));
}

TEST(AppendFile, AppendsAfterEarlierContentAcrossOpens)
{
    test_support::TempDir dir;
    auto path = dir.path() / "log";
    // Each line goes through a separate open, so the second open must neither truncate nor
    // overwrite what the first one wrote.
    for (std::string_view line : {"one\n", "two\n"}) {
        auto file = AppendFile::open(path);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->append(line).ok());
    }
    EXPECT_EQ(slurp(path), "one\ntwo\n");
    // read_all must return exactly the bytes that slurp sees.
    EXPECT_EQ(read_all(path).value(), "one\ntwo\n");
}

TEST(AppendFile, FolderInPlaceOfTheFileFailsToOpen)
{
    test_support::TempDir dir;
    fs::create_directory(dir.path() / "log");
    auto file = AppendFile::open(dir.path() / "log");
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(file.error(), testing::HasSubstr("Is a directory"));
    // read_all of a path that does not exist is an error, not an empty string.
    EXPECT_FALSE(read_all(dir.path() / "missing").ok());
}

// Each way of opening a file meets a link where the file belongs: refused, naming it, and what the
// link stands for is neither read, written, replaced nor truncated.
TEST(Links, EveryOpenRefusesALinkAndLeavesItsTargetAlone)
{
    struct Case {
        std::string name;
        // The error texts are compared with HasSubstr, so a success mapped to "" fails the check.
        std::function<std::string(const fs::path&)> open; // the error, or "" when it succeeded
    };
    // A generic lambda, so one helper serves every Result type the four openers return.
    auto error_of = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
    const std::vector<Case> cases = {
        {"read_all", [&](const fs::path& path) { return error_of(read_all(path)); }},
        {"AppendFile::open", [&](const fs::path& path) { return error_of(AppendFile::open(path)); }},
        {"replace", [&](const fs::path& path) { return error_of(replace(path, "new")); }},
        {"create_private_file", [&](const fs::path& path) { return error_of(platform::files::create_private_file(path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so an entry left by one opener cannot change the next case.
        test_support::TempDir dir;
        const fs::path target = dir.path() / "target";
        std::ofstream(target) << "theirs";
        // The link sits where the file belongs and points at target, which holds "theirs".
        fs::create_symlink(target, dir.path() / "file");
        // The error must name the link's own path, not the path it points to.
        EXPECT_THAT(c.open(dir.path() / "file"),
                    testing::HasSubstr((dir.path() / "file").string() + " is a symbolic link"));
        EXPECT_EQ(slurp(target), "theirs");
        EXPECT_TRUE(fs::is_symlink(dir.path() / "file"));
        // Only target and the link may remain: replace must leave no temporary file, and
        // create_private_file must not create anything.
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
    }
}

// Each way of opening a file meets a FIFO or a socket where the file belongs: refused at once,
// naming it, never waited on (a FIFO without a writer, or a reader, blocks a blocking open).
TEST(NotRegular, EveryOpenRefusesAFifoOrASocketWithoutWaiting)
{
    // As in the links test, a success maps to "", so it fails the exact comparison below.
    auto error_of = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
    const std::vector<std::pair<std::string, std::function<std::string(const fs::path&)>>> opens = {
        {"read_all", [&](const fs::path& path) { return error_of(read_all(path)); }},
        {"AppendFile::open", [&](const fs::path& path) { return error_of(AppendFile::open(path)); }},
        {"replace", [&](const fs::path& path) { return error_of(replace(path, "new")); }},
        {"create_private_file", [&](const fs::path& path) { return error_of(platform::files::create_private_file(path)); }},
        {"no_link_or_special_file", [&](const fs::path& path) { return error_of(platform::files::no_link_or_special_file(path)); }},
    };
    for (const auto& [name, open] : opens) {
        SCOPED_TRACE(name);
        test_support::TempDir dir;
        const fs::path fifo = dir.path() / "fifo";
        // The FIFO has no reader and no writer, so a blocking open of either end would wait for
        // ever and hang the test instead of failing it.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(open(fifo), fifo.string() + " is a FIFO, not a regular file, and only regular files in the data "
                                              "folder are opened");

        const fs::path socket_path = dir.path() / "socket";
        // Binding an AF_UNIX socket to a path creates a socket entry there; it never needs to
        // listen for the opens to meet it.
        int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Only the start of the message is fixed here; the FIFO case above checks the full
        // wording.
        EXPECT_THAT(open(socket_path), testing::StartsWith(socket_path.string() + " is a socket, not a regular file"));
        ::close(listening);
    }
}

// Folders inside a folder are entered without following a link, and created 0700 when asked to.
TEST(Folder, EntersWithoutFollowingALinkAndCreatesWhatIsMissing)
{
    test_support::TempDir dir;
    // Folder::open takes a base, a relative path and whether to create missing folders. Without
    // creation a missing folder is success holding no Folder, and nothing is made on disk.
    auto missing = platform::files::Folder::open(dir.path(), "a/b", false);
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "a"));

    // With creation both a and a/b are made, and the result holds the open Folder.
    auto created = platform::files::Folder::open(dir.path(), "a/b", true);
    ASSERT_TRUE(created.ok() && created->has_value()) << created.error();
    EXPECT_EQ((*created)->path(), dir.path() / "a" / "b");
    // owner_all is rwx for the owner only, that is 0700.
    EXPECT_EQ(fs::status(dir.path() / "a" / "b").permissions(), fs::perms::owner_all);
    // These overloads of replace and read_all take a name relative to an open Folder rather than a
    // full path.
    ASSERT_TRUE(replace(**created, "file", "inside").ok());
    EXPECT_EQ(read_all(**created, "file").value(), "inside");
    EXPECT_EQ(slurp(dir.path() / "a" / "b" / "file"), "inside");

    fs::create_directory(dir.path() / "target");
    // The link a/link points at a folder outside the walked path.
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "a" / "link");
    // Both modes must refuse, and the error names the linked component a/link rather than the full
    // requested path.
    for (bool create : {false, true}) {
        auto linked = platform::files::Folder::open(dir.path(), "a/link/c", create);
        ASSERT_FALSE(linked.ok());
        EXPECT_EQ(linked.error(), (dir.path() / "a" / "link").string() +
                                      " is a symbolic link, and no link in the data folder is followed");
    }
    // target stays empty, so the create=true pass did not make c through the link.
    EXPECT_TRUE(fs::is_empty(dir.path() / "target"));
}

TEST(DataFolder, IsCreatedOwnerOnlyAndGivenWithEveryLinkResolved)
{
    test_support::TempDir dir;
    // The parent a does not exist yet, so take_data_folder must create it too.
    auto created = platform::files::take_data_folder(dir.path() / "a" / "data");
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created->path, dir.path() / "a" / "data");
    EXPECT_EQ(fs::status(created->path).permissions(), fs::perms::owner_all);

    fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    auto linked = platform::files::take_data_folder(dir.path() / "link" / "data");
    ASSERT_TRUE(linked.ok()) << linked.error();
    // The returned path has the link replaced by the folder it points to.
    EXPECT_EQ(linked->path, dir.path() / "a" / "data");

    std::ofstream(dir.path() / "file") << "x";
    // A regular file where the data folder belongs.
    auto file = platform::files::take_data_folder(dir.path() / "file");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "cannot create the data folder " + (dir.path() / "file").string() + ": Not a directory");
}

} // namespace
