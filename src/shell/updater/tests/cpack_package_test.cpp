// The tar.gz that the build's `cpack` makes is what the updater installs. Run by the
// packages.updater_unpacks_tar_gz test, which names the package in ZELK_PACKAGE_TAR_GZ.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "update_fixture.h"
#include "updater/package_unpack.h"
#include "updater/updater.h"

namespace zelk::updater {
namespace {

TEST(CpackPackage, UnpacksIntoASelfUpdatingInstallFolder) {
  const char* package = std::getenv("ZELK_PACKAGE_TAR_GZ");
  if (package == nullptr) GTEST_SKIP() << "run by the packages.updater_unpacks_tar_gz test";
  const std::string bytes = test::read_file(package);
  zelk::test::TempDir stage;
  const auto r = unpack_package({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                stage.path());
  ASSERT_TRUE(r) << r.error().text();

  struct stat st {};
  ASSERT_EQ(::lstat((stage / kProgramPath).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((stage / kSelfUpdateMarker).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The packaged program passes the check the updater runs before it swaps a new one in.
  EXPECT_TRUE(
      zelk::test::run_process({(stage / kProgramPath).string(), std::string(kStartCheckArgument)})
          .exited_with(0));
  for (const char* f :
       {"share/applications/zelkora.desktop", "share/icons/hicolor/32x32/apps/zelkora.png",
        "share/icons/hicolor/128x128/apps/zelkora.png",
        "share/icons/hicolor/128x128@2/apps/zelkora.png"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(std::filesystem::is_regular_file(stage / f));
  }
}

}  // namespace
}  // namespace zelk::updater
