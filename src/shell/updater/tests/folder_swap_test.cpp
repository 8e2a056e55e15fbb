/*
 * These tests run replace_folder and make_sibling_folder on real folders under a temporary root.
 * The two swap tests repeat for each SwapMethod and build a fresh root every time, so no method
 * sees what an earlier one left. Folder contents are compared through snapshots, which shows that
 * whole trees moved and not just their names.
 */
#include "updater/folder_swap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "update_fixture.h"

namespace zelk::updater {
namespace {

TEST(FolderSwap, PutsTheNewFolderInPlaceAndKeepsTheOldOneAside) {
  for (SwapMethod method : {SwapMethod::Exchange, SwapMethod::TwoRenames, SwapMethod::Best}) {
    SCOPED_TRACE(static_cast<int>(method));
    zelk::test::TempDir root;
    test::make_program_folder(root / "zelkora", "old");
    test::make_program_folder(root / "incoming", "new");
    // Both snapshots must be taken before the swap, because afterwards the path zelkora holds the
    // new tree and incoming is gone.
    const std::string old_tree = test::snapshot(root / "zelkora");
    const std::string new_tree = test::snapshot(root / "incoming");

    const auto aside = replace_folder(root / "zelkora", root / "incoming", method);
    ASSERT_TRUE(aside) << aside.error().text();
    EXPECT_EQ(test::snapshot(root / "zelkora"), new_tree);
    EXPECT_EQ(test::snapshot(*aside), old_tree);
    EXPECT_EQ(aside->parent_path(), root.path());
    // The two entries are zelkora and the folder set aside. A third would be a leftover of the
    // swap.
    EXPECT_EQ(test::entry_names(root.path()).size(), 2u);
  }
}

TEST(FolderSwap, AFailedSwapMovesNothing) {
  for (SwapMethod method : {SwapMethod::Exchange, SwapMethod::TwoRenames, SwapMethod::Best}) {
    SCOPED_TRACE(static_cast<int>(method));
    zelk::test::TempDir root;
    test::make_program_folder(root / "zelkora", "old");
    const std::string old_tree = test::snapshot(root / "zelkora");
    // The incoming folder does not exist, so whatever a method has moved before it fails must be
    // back in place when it returns.
    const auto aside = replace_folder(root / "zelkora", root / "missing", method);
    ASSERT_FALSE(aside);
    EXPECT_EQ(aside.error().kind, UpdateErrorKind::InstallFailed);
    EXPECT_EQ(test::snapshot(root / "zelkora"), old_tree);
    EXPECT_EQ(test::entry_names(root.path()), std::vector<std::string>{"zelkora"});
  }
}

TEST(FolderSwap, SiblingFoldersAreNewAndPrivateToTheirName) {
  zelk::test::TempDir root;
  const auto a = make_sibling_folder(root.path(), ".zelkora-update-");
  const auto b = make_sibling_folder(root.path(), ".zelkora-update-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().string().starts_with(".zelkora-update-"));
  const auto missing = make_sibling_folder(root / "no-such-folder", ".x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateErrorKind::InstallFailed);
}

}  // namespace
}  // namespace zelk::updater
