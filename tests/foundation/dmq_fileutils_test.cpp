/*
 * Tests the file utility layer in several areas. The EFileException message builders are checked,
 * and so is text-file I/O through TTextFile with a caller's buffer and chosen line ends. The
 * read-open guards refuse non-regular files, files over ReadFileSizeCap, and files that grow past
 * their size at the open. Binary copies, directory creation, attributes, rename and erase are
 * covered, along with recursive copy and removal that must not follow links. The pure path-string
 * routines, the executable path, temp-dir lookup and unique names are tested too. The
 * FileUtilsTest fixture builds on test::TempDirTest, whose Path, Put, Get and dir_ work inside a
 * per-test temporary directory.
 */
#include "foundation/dmq_fileutils.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zel {
namespace {

class FileUtilsTest : public test::TempDirTest {
protected:
    // Uses lstat so that a symlink counts as existing in its own right, even when its target is
    // gone, and is never followed.
    static bool Exists(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }
};

TEST(FileErrors, MessagesNameCodeOperationFileAndSystemText) {
    // The system text for the code is the expected tail of every message built below.
    const std::string text2 = SysErrorText(ENOENT);
    EXPECT_FALSE(text2.empty());
    try {
        RaiseRenameError(ENOENT, "a", "b");
        FAIL();
    } catch (const EFileException& e) {
        EXPECT_EQ(e.Message(), "error [2] of renaming file/dir \"a\" to \"b\": " + text2);
        EXPECT_STREQ(e.ClassName(), "EFileException");
    }
    struct Row {
        void (*raise)(int, AnsiView);
        const char* text;
    };
    const Row rows[] = {
        {RaiseWriteFileError, "writing file"},
        {RaiseReadFileError, "reading file"},
        {RaiseCreateFileError, "creating file"},
        {RaiseOpenOrCreateFileError, "opening or creating file"},
        {RaiseCreateDirError, "creating directory"},
        {RaiseDeleteFileError, "deleting file"},
        {RaiseGetAttrError, "getting attributes of file"},
    };
    for (const Row& r : rows) {
        r.raise(0, "x");  // code 0 raises nothing
        try {
            r.raise(EACCES, "f");
            ADD_FAILURE() << r.text;
        } catch (const EFileException& e) {
            // Each raiser builds "error [code] of <operation> \"file\": <system text>", with only
            // the operation words differing between rows.
            EXPECT_EQ(e.Message(), FormatA("error [%d] of %s \"f\": %s", EACCES, r.text, SysErrorText(EACCES).c_str()));
        }
    }
    EXPECT_THROW(RaiseOpenFileError(ENOENT, "f"), EFileExceptionOpenError);
    EXPECT_EQ(FormatOpenFileError(ENOENT, "f"), "error [2] of opening file \"f\": " + text2);
    EXPECT_EQ(FormatExecuteError(ENOENT, "/bin/x"), "error [2] of execute \"/bin/x\": " + text2);
}

TEST_F(FileUtilsTest, EmptyNamesGiveNotFoundAndTouchNothing) {
    TTextFile t;
    TBinaryFile b;
    uint32_t attr = 0;
    // Every Try routine reports an empty name as ENOENT rather than passing it to the system.
    EXPECT_EQ(TryRewriteTextName(t, ""), ENOENT);
    EXPECT_EQ(TryResetTextName(t, ""), ENOENT);
    EXPECT_EQ(TryAppendOrRewriteTextName(t, ""), ENOENT);
    EXPECT_EQ(TryRewriteFileName(b, ""), ENOENT);
    EXPECT_EQ(TryResetFileName(b, "", fm_OpenRead), ENOENT);
    EXPECT_EQ(TryEraseFileName(""), ENOENT);
    EXPECT_EQ(TryGetFileAttr("", attr), ENOENT);
    EXPECT_EQ(TryMakeDir(""), ENOENT);
    EXPECT_EQ(TryForceDirs(""), ENOENT);
    EXPECT_THROW(ResetTextName(t, ""), EFileExceptionOpenError);
    EXPECT_EQ(t.Mode(), TTextFileMode::tfm_Closed);
}

TEST_F(FileUtilsTest, TextWriteThenReadLines) {
    const std::string name = Path("t.txt");
    TTextFile f;
    char small[4];  // caller's buffer: forces flushes in the middle of a write
    ASSERT_EQ(TryRewriteTextNameBuf(f, name, small, sizeof small), 0);
    // Text files are opened with close-on-exec set on the descriptor.
    EXPECT_EQ(fcntl(f.Handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    WriteLnText(f, "first line");
    // 13 bytes: "second", CR LF, LF, "last"; they are written unchanged, with no line-end
    // translation.
    WriteTextBuf(f, "second\r\n\nlast", 13);
    ASSERT_EQ(TryCloseText(f), 0);
    EXPECT_EQ(Get(name), "first line\nsecond\r\n\nlast");

    ASSERT_EQ(TryResetTextName(f, name, small, sizeof small), 0);
    std::vector<std::string> lines;
    for (int i = 0; i < 10 && !EofText(f); ++i) {
        AnsiString s;
        ReadLnText(f, s);
        lines.push_back(s);
    }
    // With the default line ends, the CR of the CR LF does not appear in "second", and the bare LF
    // gives one empty line.
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second", "", "last"}));
    EXPECT_EQ(TryCloseText(f), 0);
    // A second close, and a write after the close, both report EBADF instead of touching a stale
    // descriptor.
    EXPECT_EQ(TryCloseText(f), EBADF);
    EXPECT_EQ(TryWriteTextBuf(f, "x", 1), EBADF);
}


// tle_Any: a LF, a CR and a CR LF each end one line, with every buffer size (a CR LF parted by a
// fill is still one line end); tle_LF keeps a CR inside the line. Whole lines through ReadLnText,
// and EofText is true right after the last line, a LF parted from its CR included.
TEST_F(FileUtilsTest, LineEndsAnyTakeCrLfAndCrLf) {
    using L = std::vector<std::string>;
    const struct {
        std::string Data;
        L Any, Lf;
    } rows[] = {
        {"a\rb\rc\r", L{"a", "b", "c"}, L{"a\rb\rc"}},
        {"a\rb\rc\r\n", L{"a", "b", "c"}, L{"a\rb\rc"}},
        {"a\r\nb\nc\r\rd", L{"a", "b", "c", "", "d"}, L{"a", "b", "c\r\rd"}},
        {"x|\ry|\n\r\n", L{"x|", "y|", ""}, L{"x|\ry|", ""}},
        {"\r\r\n\n", L{"", "", ""}, L{"\r", ""}},
        {"last", L{"last"}, L{"last"}},
        {"", L{}, L{}},
    };
    const std::string name = Path("ends.txt");
    for (const auto& r : rows) {
        Put(name, r.Data);
        for (const TTextLineEnds ends : {TTextLineEnds::tle_Any, TTextLineEnds::tle_LF}) {
            // Buffer sizes run from 1 to one past the data length, so every split point of a CR LF
            // across two fills is tried, and one size also holds the whole file.
            for (size_t size = 1; size <= r.Data.size() + 1; ++size) {
                SCOPED_TRACE(::testing::Message() << r.Data << " buffer " << size << " any "
                                                  << (ends == TTextLineEnds::tle_Any));
                std::vector<char> buf(size);
                TTextFile f;
                SetTextLineEnds(f, ends);
                ASSERT_EQ(TryResetTextName(f, name, buf.data(), buf.size()), 0);
                L lines;
                // The cap of 20 reads stops the loop if EofText never turns true.
                for (int i = 0; i < 20 && !EofText(f); ++i) {
                    AnsiString s;
                    ReadLnText(f, s);
                    lines.push_back(s);
                }
                EXPECT_EQ(lines, ends == TTextLineEnds::tle_Any ? r.Any : r.Lf);
                EXPECT_EQ(TryCloseText(f), 0);
            }
        }
    }
}
TEST_F(FileUtilsTest, AppendOrRewriteCreatesThenAppends) {
    const std::string name = Path("log");
    for (const char* text : {"a", "b"}) {
        TTextFile f;
        // The first pass creates the file and the second appends to it, giving "a\nb\n".
        AppendOrRewriteTextName(f, name);
        WriteLnText(f, text);
        ASSERT_EQ(TryCloseText(f), 0);
    }
    EXPECT_EQ(Get(name), "a\nb\n");
    TTextFile f;
    // A missing parent directory makes both opening routines throw instead of creating it.
    EXPECT_THROW(RewriteTextName(f, Path("missing/x")), EFileException);
    EXPECT_THROW(AppendOrRewriteTextName(f, Path("missing/x")), EFileException);
}

// A FIFO without a writer, a device that never ends, a directory and a file past the cap are
// refused at once, each with a text that says why; a regular file reads as before.
TEST_F(FileUtilsTest, OpenToReadRefusesWhatIsNoRegularFileOrTooLarge) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    {
        const int fd = ::open(Path("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // A size of one byte over the cap must be refused, while the file of exactly
        // ReadFileSizeCap below must open, so the cap includes its own value.
        ASSERT_EQ(ftruncate(fd, ReadFileSizeCap + 1), 0);  // sparse: costs no disk
        ::close(fd);
    }
    {
        const int fd = ::open(Path("at-cap").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, ReadFileSizeCap), 0);
        ::close(fd);
    }
    Put(Path("plain"), "a\nb\n");
    struct Row {
        std::string Name;
        int Code;
        const char* Text;  // in the open error's message
    };
    const Row rows[] = {
        {"/dev/zero", ErrNotRegularFile, "not a regular file"},
        {Path("fifo"), ErrNotRegularFile, "not a regular file"},
        {Path("dir"), EISDIR, nullptr},
        {Path("big"), EFBIG, "larger than 67108864 bytes"},
        {Path("missing"), ENOENT, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        // The descriptor is preset to 7 to prove that a failed open writes -1 back.
        int fd = 7;
        EXPECT_EQ(TryOpenReadFile(r.Name, fd), r.Code);
        EXPECT_EQ(fd, -1);
        TTextFile f;
        EXPECT_EQ(TryResetTextName(f, r.Name), r.Code);
        EXPECT_EQ(f.Mode(), TTextFileMode::tfm_Closed);
        try {
            ResetTextName(f, r.Name);
            ADD_FAILURE();
        } catch (const EFileExceptionOpenError& e) {
            // Rows with no text of their own expect the system's text for the error code.
            const std::string want = r.Text != nullptr ? std::string(r.Text) : SysErrorText(r.Code);
            EXPECT_NE(e.Message().find(want), std::string::npos) << e.Message();
        }
    }
    int fd = -1;
    ASSERT_EQ(TryOpenReadFile(Path("at-cap"), fd), 0);
    // The descriptor that was accepted is blocking and close-on-exec.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    TTextFile f;
    ASSERT_EQ(TryResetTextName(f, Path("plain")), 0);
    AnsiString line;
    ReadLnText(f, line);
    EXPECT_EQ(line, "a");
}

// A file that gives more than its size at the open (it grows while read, or lies about its size as
// a /proc file of size 0 does) is refused once the reader passes that size: no reader runs on
// without end. What the file held at the open reads as before.
TEST_F(FileUtilsTest, ReadingPastTheSizeAtTheOpenFails) {
    Put(Path("grows"), "a\nb\n");
    char buf[2];
    TTextFile f;
    // The 2-byte buffer makes the reader fill several times, so the growth after the open is seen
    // during the reads; the size at the open is 4 bytes.
    ASSERT_EQ(TryResetTextName(f, Path("grows"), buf, sizeof buf), 0);
    {
        std::ofstream more(Path("grows"), std::ios::app);
        more << "c\n";
    }
    AnsiString line;
    ReadLnText(f, line);
    EXPECT_EQ(line, "a");
    ReadLnText(f, line);
    EXPECT_EQ(line, "b");
    // The failure repeats on each further fill, so a caller that retries cannot read on past the
    // open size.
    EXPECT_EQ(TryFillTextBuf(f), ErrFileReadPastSize);
    EXPECT_EQ(TryFillTextBuf(f), ErrFileReadPastSize);
    try {
        // EofText needs a fill here, and it raises the failure as EFileException instead of
        // returning a code.
        EofText(f);
        ADD_FAILURE();
    } catch (const EFileException& e) {
        EXPECT_NE(e.Message().find("more than its size when opened"), std::string::npos) << e.Message();
    }

    TTextFile pagemap;
    ASSERT_EQ(TryResetTextName(pagemap, "/proc/self/pagemap"), 0);
    // The very first fill already fails, since this file reported a size of 0 at the open.
    EXPECT_EQ(TryFillTextBuf(pagemap), ErrFileReadPastSize);

    // Read to its end at its size: the end, not a failure.
    char buf3[3];
    TTextFile whole;
    // The reopened file now has "a\nb\nc\n" as its open size, so reading all three lines ends
    // cleanly.
    ASSERT_EQ(TryResetTextName(whole, Path("grows"), buf3, sizeof buf3), 0);
    for (const char* want : {"a", "b", "c"}) {
        ReadLnText(whole, line);
        EXPECT_EQ(line, want);
    }
    EXPECT_TRUE(EofText(whole));
}

TEST_F(FileUtilsTest, CopyFileDataStopsAtMaximum) {
    const std::string src = Path("src"), dst = Path("dst");
    Put(src, "0123456789abcdefghij");
    TBinaryFile in, out;
    ASSERT_EQ(TryResetFileName(in, src, fm_OpenRead), 0);
    ASSERT_EQ(TryRewriteFileName(out, dst), 0);
    char buf[4];
    EXPECT_EQ(TryCopyFileData(in, out, 10, buf, 4), 0);
    EXPECT_EQ(lseek(in.Handle, 0, SEEK_CUR), 10);  // 4 + 4 + 2, nothing read beyond the maximum
    // A maximum of 0 copies nothing and succeeds.
    EXPECT_EQ(TryCopyFileData(in, out, 0, buf, 4), 0);
    // A zero-sized or null buffer throws, instead of returning an error code.
    EXPECT_THROW(TryCopyFileData(in, out, 10, buf, 0), EFileException);
    EXPECT_THROW(TryCopyFileData(in, out, 10, nullptr, 4), EFileException);
    EXPECT_EQ(TryCloseFile(out), 0);
    EXPECT_EQ(Get(dst), "0123456789");

    char big[64];
    EXPECT_EQ(TryCopyFile(src, Path("copy"), big, sizeof big), 0);
    EXPECT_EQ(Get(Path("copy")), "0123456789abcdefghij");
    // A copy from a missing source reports ENOENT and leaves no destination file behind.
    EXPECT_EQ(TryCopyFile(Path("none"), Path("copy2"), big, sizeof big), ENOENT);
    EXPECT_FALSE(Exists(Path("copy2")));
}

TEST_F(FileUtilsTest, DirectoriesAttributesRenameErase) {
    // A trailing slash is accepted, and forcing directories that already exist succeeds again.
    EXPECT_EQ(TryForceDirs(Path("a/b/c/")), 0);
    EXPECT_EQ(TryForceDirs(Path("a/b/c")), 0);
    // MakeDir creates one level only: an existing directory gives EEXIST, and a missing parent
    // gives ENOENT.
    EXPECT_EQ(TryMakeDir(Path("a/b/c/")), EEXIST);
    EXPECT_EQ(TryMakeDir(Path("x/y")), ENOENT);
    EXPECT_THROW(MakeDir(Path("x/y")), EFileException);
    Put(Path("a/file"), "z");
    // A path component that is a regular file stops the walk with ENOTDIR.
    EXPECT_EQ(TryForceDirs(Path("a/file/sub")), ENOTDIR);

    uint32_t attr = 0;
    ASSERT_EQ(TryGetFileAttr(Path("a/b"), attr), 0);
    EXPECT_TRUE(IsDirAttr(attr));
    ASSERT_EQ(TryGetFileAttr(Path("a/file"), attr), 0);
    EXPECT_FALSE(IsDirAttr(attr));
    // The attribute word carries the Unix permission bits in its upper 16 bits; owner-read-only
    // 0400 also raises fa_ReadOnly.
    EXPECT_EQ(TrySetFileAttr(Path("a/file"), 0400u << 16), 0);
    ASSERT_EQ(TryGetFileAttr(Path("a/file"), attr), 0);
    EXPECT_EQ((attr >> 16) & 0777u, 0400u);
    EXPECT_NE(attr & fa_ReadOnly, 0u);
    EXPECT_EQ(TryGetFileAttr(Path("nothing"), attr), ENOENT);
    EXPECT_THROW(GetFileAttr(Path("nothing")), EFileException);

    RenameFileOrDir(Path("a/file"), Path("a/moved"));
    EXPECT_TRUE(Exists(Path("a/moved")));
    // The source has already moved, so a second rename throws.
    EXPECT_THROW(RenameFileOrDir(Path("a/file"), Path("a/moved")), EFileException);
    EraseFileName(Path("a/moved"));
    EXPECT_EQ(TryEraseFileName(Path("a/moved")), ENOENT);
}

TEST_F(FileUtilsTest, CopyDirTreeKeepsPermissionsAndLinks) {
    ASSERT_EQ(TryForceDirs(Path("src/sub/deep")), 0);
    Put(Path("src/f1"), "one");
    Put(Path("src/sub/deep/f2"), "two");
    chmod(Path("src/f1").c_str(), 0640);
    ASSERT_EQ(symlink("f1", Path("src/link").c_str()), 0);
    ASSERT_EQ(TryMakeDir(Path("dst")), 0);
    // The source directory itself is copied into dst, so its files land under dst/src.
    ASSERT_EQ(TryCopyDir(Path("src"), Path("dst")), 0);
    EXPECT_EQ(Get(Path("dst/src/f1")), "one");
    EXPECT_EQ(Get(Path("dst/src/sub/deep/f2")), "two");
    struct stat st {};
    ASSERT_EQ(stat(Path("dst/src/f1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The link is recreated as a link, not copied as the file it points to.
    ASSERT_EQ(lstat(Path("dst/src/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(TryCopyDir(Path("none"), Path("dst")), ENOENT);
}

TEST_F(FileUtilsTest, RemoveTreeNeverFollowsLinksOutOfTheTree) {
    ASSERT_EQ(TryForceDirs(Path("outside/keep")), 0);
    Put(Path("outside/keep/precious"), "p");
    ASSERT_EQ(TryForceDirs(Path("tree/sub/.hidden")), 0);
    Put(Path("tree/sub/.hidden/f"), "x");
    Put(Path("tree/f"), "y");
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/sub/link").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("toplink").c_str()), 0);

    // The link inside the tree is removed without its target, so outside/keep/precious survives.
    EXPECT_EQ(TryRemoveDirTree(Path("tree")), 0);
    EXPECT_FALSE(Exists(Path("tree")));
    // When the path given is itself a link, the link is removed and the directory it names stays.
    EXPECT_EQ(TryRemoveDirTree(Path("toplink")), 0);  // the link goes, its target stays
    EXPECT_FALSE(Exists(Path("toplink")));
    EXPECT_EQ(Get(Path("outside/keep/precious")), "p");

    EXPECT_EQ(TryDeleteDirContents(Path("outside")), 0);
    EXPECT_TRUE(Exists(Path("outside")));
    EXPECT_FALSE(Exists(Path("outside/keep")));
    // Emptying a missing directory counts as done, while removing a missing tree reports ENOENT.
    EXPECT_EQ(TryDeleteDirContents(Path("gone")), 0);
    EXPECT_EQ(TryRemoveDirTree(Path("gone")), ENOENT);
}

// A deep tree goes with only a few descriptors free: the walk does not hold one per level.
TEST_F(FileUtilsTest, RemoveDeepTreeWithFewDescriptors) {
    std::string deep = Path("tree");
    ASSERT_EQ(TryMakeDir(deep), 0);
    // 60 nested levels, each holding a file, plus 300 files at the top level.
    for (int i = 0; i < 60; ++i) {
        deep += "/d";
        ASSERT_EQ(TryMakeDir(deep), 0);
        Put(deep + "/f", "x");
    }
    for (int i = 0; i < 300; ++i) Put(Path("tree/many" + std::to_string(i)), "y");
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // open returns the lowest free descriptor, so a limit of that value plus 6 leaves only about
    // six more for the removal; a walk holding one descriptor per level would need some 60.
    int highest = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
    ASSERT_GE(highest, 0);
    close(highest);
    struct rlimit few = old;
    few.rlim_cur = static_cast<rlim_t>(highest + 6);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const int rc = TryRemoveDirTree(Path("tree"));
    // The old limit comes back before any assertion, so a failed check cannot leave the process
    // short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(Exists(Path("tree")));
}

TEST_F(FileUtilsTest, CopyDirLeavesOutFifos) {
    ASSERT_EQ(TryForceDirs(Path("src/sub")), 0);
    Put(Path("src/sub/f"), "data");
    ASSERT_EQ(mkfifo(Path("src/sub/pipe").c_str(), 0600), 0);  // opening it would block the copy
    ASSERT_EQ(TryMakeDir(Path("dst")), 0);
    EXPECT_EQ(TryCopyDir(Path("src"), Path("dst")), 0);
    EXPECT_EQ(Get(Path("dst/src/sub/f")), "data");
    EXPECT_FALSE(Exists(Path("dst/src/sub/pipe")));
}

TEST(PathRoutines, SplitAndExpand) {
    struct {
        const char* path;
        const char* dir;
        const char* name;
    } const split[] = {{"/a/b/c", "/a/b/", "c"}, {"c", "", "c"}, {"/c", "/", "c"}, {"a/b/", "a/b/", ""}, {"", "", ""}};
    for (const auto& c : split) {
        EXPECT_EQ(ExtractFilePathA(c.path), c.dir) << c.path;
        EXPECT_EQ(ExtractFileNameA(c.path), c.name) << c.path;
    }
    struct {
        const char* path;
        const char* full;
    } const full[] = {{"/a/./b//c/../d", "/a/b/d"}, {"/../x", "/x"}, {"/a/b/", "/a/b/"}, {"/", "/"}, {"/a/..", "/"}};
    for (const auto& c : full) {
        EXPECT_EQ(ExpandToFullPathA(c.path), c.full) << c.path;
        EXPECT_EQ(ExpandToFullPathU(WidenStrU(c.path)), WidenStrU(c.full)) << c.path;
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A relative path is resolved against the current directory before "x/.." is folded away.
    EXPECT_EQ(ExpandToFullPathA("x/../y"), ExpandToFullPathA(std::string(cwd) + "/y"));
}

TEST(PathRoutines, Table) {
    // An empty path becomes "/", while ExcludeTrailingSlashA strips every trailing slash, so "/"
    // becomes empty.
    EXPECT_EQ(IncludeTrailingSlashA(""), "/");
    EXPECT_EQ(IncludeTrailingSlashA("a"), "a/");
    EXPECT_EQ(IncludeTrailingSlashA("a/"), "a/");
    EXPECT_EQ(IncludeTrailingSlashU(u"a"), u"a/");
    EXPECT_EQ(ExcludeTrailingSlashA("/"), "");
    EXPECT_EQ(ExcludeTrailingSlashA("a//"), "a");
    EXPECT_EQ(ExcludeTrailingSlashU(u"/x/"), u"/x");
    struct {
        const char* path;
        bool clean;
    } const clean[] = {{"/a/b", true},  {"/a/..", false}, {"/a/../b", false}, {"/a/./b", false},
                       {"/a/.", false}, {"/a/.../b", true}, {"/a/.b", true},   {"a..b", true}};
    for (const auto& c : clean) EXPECT_EQ(IsCleanPath(c.path), c.clean) << c.path;
    EXPECT_TRUE(IsDotDir("."));
    EXPECT_TRUE(IsDotDir(".."));
    EXPECT_FALSE(IsDotDir("..."));
    // PathKindU gives 2 for a path starting with a slash and 0 for the empty and relative ones
    // shown.
    EXPECT_EQ(PathKindU(u""), 0);
    EXPECT_EQ(PathKindU(u"/x"), 2);
    EXPECT_EQ(PathKindU(u"x/"), 0);
}

TEST(PathRoutines, ExePathComesFromTheKernelNotTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/"), 0);  // a path resolved against the current directory would now be wrong
    const AnsiString exe = GetExeFileNameA();
    const AnsiString dir = GetExeDirA();
    // The directory is restored before any ASSERT can return early, so later tests run in the
    // right place.
    EXPECT_EQ(chdir(cwd), 0);
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    EXPECT_EQ(access(exe.c_str(), X_OK), 0) << exe;
    // The executable's name ends with the test binary's name, and GetExeDirA is that path without
    // its last slash and name.
    EXPECT_EQ(exe.rfind("dmq_fileutils_test"), exe.size() - std::strlen("dmq_fileutils_test"));
    EXPECT_EQ(dir + "/dmq_fileutils_test", exe);
}

TEST_F(FileUtilsTest, TempDirTakesOnlyTheFirstSetVariable) {
    // The four variables are saved and unset first, so the host environment cannot change the
    // result, and they are restored at the end.
    const char* vars[] = {"TEMP", "TMP", "TMPDIR", "TEMPDIR"};
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* v : vars) {
        const char* old = getenv(v);
        saved.emplace_back(old ? old : "", old != nullptr);
        unsetenv(v);
    }
    const AnsiString exeDir = IncludeTrailingSlashA(GetExeDirA());
    // With none set, the executable's directory, with a trailing slash, is the fallback.
    EXPECT_EQ(GetTempDirA(), exeDir);
    setenv("TMP", dir_.c_str(), 1);
    EXPECT_EQ(GetTempDirA(), dir_ + "/");
    setenv("TEMP", "", 1);  // empty counts as not set
    EXPECT_EQ(GetTempDirA(), dir_ + "/");
    // TEMP is checked first; because it names a missing directory, the fallback is the
    // executable's directory, not TMP's valid one.
    setenv("TEMP", Path("missing").c_str(), 1);
    EXPECT_EQ(GetTempDirA(), exeDir);
    for (size_t i = 0; i < 4; ++i) {
        if (saved[i].second)
            setenv(vars[i], saved[i].first.c_str(), 1);
        else
            unsetenv(vars[i]);
    }
}

TEST(UniqueName, TenDigitsOrCapitalsAndDependsOnInputs) {
    // The name is always ten characters long, whatever the inputs.
    const AnsiString a = MakeUniqueNameA(1, 2, "x", "y");
    ASSERT_EQ(a.size(), 10u);
    for (int i = 0; i < 200; ++i) {
        const AnsiString n = MakeUniqueNameA(static_cast<uint32_t>(i), 0xFFFFFFFFu, "dir", std::to_string(i));
        ASSERT_EQ(n.size(), 10u);
        for (char c : n) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << n;
    }
    // Changing only the second number gives a different name.
    EXPECT_NE(MakeUniqueNameA(1, 2, "x", "y"), MakeUniqueNameA(1, 3, "x", "y"));
}

}  // namespace
}  // namespace zel
