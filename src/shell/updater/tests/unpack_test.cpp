/*
 * Feeds archives held in memory to unpack_package and checks both its result and what it leaves on
 * disk. Well-formed packages are compared through test::snapshot, which puts modes, contents and
 * link targets into one text. Refused ones are checked by error kind, and where it matters by what
 * was written in or outside the target folder. Most crafted input comes from make_archive, which
 * can hold entries that tar would not normally produce, while make_tar_gz supplies real tar output
 * and sparse files. Tests that loop over cases unpack each into a new temporary folder, so no case
 * sees another's files.
 */
#include "updater/package_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "update_fixture.h"

namespace zelk::updater {
namespace {

using test::dir;
using test::Entry;
using test::file;
using test::make_archive;
using test::symlink;

// The span only points into the string, so the string must outlive the unpacking. A temporary
// passed within the same call expression does, since it lives until the full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(into_);
    std::filesystem::create_directories(outside_);
  }
  // Must stay declared ahead of the two paths: members are initialised in declaration order, and
  // both paths are built from it.
  zelk::test::TempDir root_;
  std::filesystem::path into_ = root_ / "stage";
  std::filesystem::path outside_ = root_ / "outside";
};

// The input has an entry with a leading "./" and a doubled slash, and no entries for the folders
// under share, so the unpacker has to normalise paths and create missing parents. The top folder's
// own name does not appear in the result.
TEST_F(Unpack, WritesTheTopFoldersContentsWithOnlyExecutableBitsKept) {
  const std::string archive = make_archive({
      dir("zelkora-0.3.0/"),
      dir("zelkora-0.3.0/bin"),
      file("zelkora-0.3.0/bin/zelkora", "#!/bin/sh\n", 04775),  // setuid and group write dropped
      file("./zelkora-0.3.0/share//icons/hicolor/32x32/apps/zelkora.png", "PNG", 0666),
      symlink("zelkora-0.3.0/share/icon.png", "icons/hicolor/32x32/apps/zelkora.png"),
      file("zelkora-0.3.0/empty", ""),
  });
  const auto r = unpack_package(bytes_of(archive), into_);
  ASSERT_TRUE(r) << r.error().text();
  // Modes are st_mode in decimal: 16877 is octal 040755 (folder), 33188 is 0100644 and 33261 is
  // 0100755 (files), 41471 is 0120777 (link). So 04775 came out as 0755 and 0666 as 0644. Lines
  // are sorted as text, mode first, which puts bin/zelkora after the share files. Its content ends
  // in a line break of its own, hence the two.
  EXPECT_EQ(test::snapshot(into_),
            "16877 bin\n"
            "16877 share\n"
            "16877 share/icons\n"
            "16877 share/icons/hicolor\n"
            "16877 share/icons/hicolor/32x32\n"
            "16877 share/icons/hicolor/32x32/apps\n"
            "33188 empty = \n"
            "33188 share/icons/hicolor/32x32/apps/zelkora.png = PNG\n"
            "33261 bin/zelkora = #!/bin/sh\n\n"
            "41471 share/icon.png -> icons/hicolor/32x32/apps/zelkora.png\n");
}

// Checks against tar's own output, not only libarchive's. The snapshots hold modes as well as
// contents, so the unpacked tree must match the source folder in both, including the marker file
// whose name starts with a dot.
TEST_F(Unpack, ReadsTheArchivesThatTarMakes) {
  test::make_program_folder(root_ / "zelkora-0.3.0", "new");
  const std::string archive = test::make_tar_gz(root_ / "zelkora-0.3.0");
  ASSERT_TRUE(unpack_package(bytes_of(archive), into_));
  EXPECT_EQ(test::snapshot(into_), test::snapshot(root_ / "zelkora-0.3.0"));
}

// A sparse file's holes take no room in the archive; they count all the same, at the size the
// file declares.
TEST_F(Unpack, CountsSparseFilesAtTheSizeTheyDeclare) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> sizes;  // one sparse file each, a byte of data at its end
    bool refused;
  };
  const std::vector<Case> cases{
      {"a file of 4 TiB", {4096 * kGiB}, true},
      {"three files of 1 GiB", {kGiB, kGiB, kGiB}, true},
      {"a file one byte over the cap", {kUnpackedCap + 1}, true},
      {"two files of 1 MiB", {1 << 20, 1 << 20}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number gives each case its own parent folder; the packed folder is called z every time,
    // and make_tar_gz writes z.tar.gz beside it.
    const auto top = root_ / ("sparse-" + std::to_string(++n)) / "z";
    std::filesystem::create_directories(top);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto f = top / ("hole-" + std::to_string(i));
      // The file is grown to one byte less than its size without writing data, then one byte is
      // appended. For 1 MiB that is a hole of 1048575 bytes and an 'x' at offset 1048575.
      test::write_file(f, "");
      std::filesystem::resize_file(f, c.sizes[i] - 1);
      std::ofstream(f, std::ios::app) << 'x';
    }
    const std::string archive = test::make_tar_gz(top);
    // Shows that the holes stayed holes: even the 4 TiB file packs into less than 4 KiB, so a
    // refusal cannot stem from the size of the archive itself.
    ASSERT_LT(archive.size(), 4096u);
    zelk::test::TempDir stage;
    const auto r = unpack_package(bytes_of(archive), stage.path());
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().text();
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const auto f = stage / ("hole-" + std::to_string(i));
        EXPECT_EQ(std::filesystem::file_size(f), c.sizes[i]);
        // The byte before the 'x' belongs to the hole and must read as zero. It is built as a
        // string of length one because a literal would end at the zero byte.
        EXPECT_TRUE(test::read_file(f).ends_with(std::string(1, '\0') + "x"));
      }
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              (UpdateError{UpdateErrorKind::PackageInvalid, "the unpacked files are too large"}));
    struct stat st {};
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // A refused archive may leave files behind or none, so a missing file is skipped; one that
      // exists must not have grown past the cap, not even as a sparse file.
      if (::stat((stage / ("hole-" + std::to_string(i))).c_str(), &st) == 0) {
        EXPECT_LE(static_cast<std::uint64_t>(st.st_size), kUnpackedCap);
      }
    }
  }
}

// PackageUnsafe stands for entries that could reach outside the folder or are of a kind never
// unpacked, such as devices and hard links; PackageInvalid for a wrong layout or a repeated path.
// Paths are followed step by step: from z/a/b, three parent steps end beside z. A link target
// counts from the folder holding the link, so "a/../../x" in z also ends beside z.
TEST_F(Unpack, RefusesEntriesThatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    UpdateErrorKind kind;
  };
  const Entry top = dir("z/");
  const std::vector<Case> cases{
      {"absolute path", {top, file("/tmp/evil", "x")}, UpdateErrorKind::PackageUnsafe},
      {"parent step", {top, file("z/../evil", "x")}, UpdateErrorKind::PackageUnsafe},
      {"parent step at the top", {file("../evil", "x")}, UpdateErrorKind::PackageUnsafe},
      {"parent step deep inside",
       {top, file("z/a/b/../../../evil", "x")},
       UpdateErrorKind::PackageUnsafe},
      {"absolute link", {top, symlink("z/l", "/etc")}, UpdateErrorKind::PackageUnsafe},
      {"climbing link", {top, symlink("z/l", "../outside")}, UpdateErrorKind::PackageUnsafe},
      {"climbing link inside its path",
       {top, symlink("z/l", "a/../../x")},
       UpdateErrorKind::PackageUnsafe},
      {"writing through a link",
       {top, dir("z/a"), symlink("z/l", "a"), file("z/l/f", "x")},
       UpdateErrorKind::PackageUnsafe},
      {"writing through a file",
       {top, file("z/f", "x"), file("z/f/g", "y")},
       UpdateErrorKind::PackageUnsafe},
      {"hard link",
       {top, file("z/f", "x"), Entry{"z/h", AE_IFREG, 0644, "", "z/f"}},
       UpdateErrorKind::PackageUnsafe},
      {"character device",
       {top, Entry{"z/null", AE_IFCHR, 0666, "", ""}},
       UpdateErrorKind::PackageUnsafe},
      {"block device",
       {top, Entry{"z/disk", AE_IFBLK, 0666, "", ""}},
       UpdateErrorKind::PackageUnsafe},
      {"FIFO", {top, Entry{"z/fifo", AE_IFIFO, 0666, "", ""}}, UpdateErrorKind::PackageUnsafe},
      {"an entry twice",
       {top, file("z/f", "x"), file("z/f", "y")},
       UpdateErrorKind::PackageInvalid},
      {"a link over a file",
       {top, file("z/f", "x"), symlink("z/f", "g")},
       UpdateErrorKind::PackageInvalid},
      {"two top folders",
       {top, file("z/f", "x"), file("y/f", "x")},
       UpdateErrorKind::PackageInvalid},
      {"a file at the top", {file("f", "x")}, UpdateErrorKind::PackageInvalid},
      {"empty archive", {}, UpdateErrorKind::PackageInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::test::TempDir stage;
    const auto r = unpack_package(bytes_of(make_archive(c.entries)), stage.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    EXPECT_TRUE(test::entry_names(outside_).empty());
    // This looks at the real /tmp, so a file of that name already there would fail every case.
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
  }
}

// The two cut archives start out as a proper gzip stream, so they fail only once the data runs
// out, unlike the empty and plain text inputs. The trace shows the size because the bytes
// themselves are not printable.
TEST_F(Unpack, RefusesWhatIsNoArchive) {
  const std::string good = make_archive({dir("z/"), file("z/f", std::string(100000, 'q'))});
  for (const std::string& bytes : {std::string(), std::string("plain text, not an archive"),
                                   good.substr(0, good.size() / 2), good.substr(0, 30)}) {
    SCOPED_TRACE(bytes.size());
    zelk::test::TempDir stage;
    const auto r = unpack_package(bytes_of(bytes), stage.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::PackageInvalid) << r.error().text();
  }
}

}  // namespace
}  // namespace zelk::updater
