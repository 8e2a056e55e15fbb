// The built zelkora.exe run as the user starts it: a setup that fails ends the program with
// status 101 and the shell's text for a failed setup, the same text the Linux program gives.
// The program reads no command line or environment of its own, so the failure is the one every
// test machine has: no relay settings in the user's own data folder (a machine where the program
// is set up skips the test).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types these use.
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

struct Ended {
  DWORD status = 0;
  std::string error_output;
};

// Runs the program with its standard output and error on one pipe, read to the end.
Ended run_program(const fs::path& program) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherited, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION started{};
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &started);
  CloseHandle(write_end);
  Ended ended;
  if (!created) {
    ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
    CloseHandle(read_end);
    return ended;
  }
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    ended.error_output.append(buffer, got);
  }
  CloseHandle(read_end);
  WaitForSingleObject(started.hProcess, INFINITE);
  GetExitCodeProcess(started.hProcess, &ended.status);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return ended;
}

fs::path data_folder() {
  PWSTR folder = nullptr;
  EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder)));
  fs::path out = folder != nullptr ? fs::path(folder) / "com.zelkora.app" : fs::path();
  CoTaskMemFree(folder);
  return out;
}

TEST(Program, AFailedSetupEndsWithTheShellsTextForAFailedSetup) {
  const fs::path folder = data_folder();
  ASSERT_FALSE(folder.empty());
  if (fs::exists(folder / "relay.json")) GTEST_SKIP() << "the program is set up on this machine";

  const Ended ended = run_program(zelk::test::self_executable().parent_path() / "zelkora.exe");
  EXPECT_EQ(ended.status, 101u);
  const std::string expected_start = "failed to set up Zelkora: setup hook failed: relay: ";
  EXPECT_TRUE(ended.error_output.starts_with(expected_start)) << ended.error_output;
  // One line, and nothing of a shell that could not be built.
  EXPECT_TRUE(ended.error_output.ends_with("\n")) << ended.error_output;
  EXPECT_EQ(ended.error_output.find('\n'), ended.error_output.size() - 1) << ended.error_output;
  EXPECT_EQ(ended.error_output.find("error while running"), std::string::npos);
}

}  // namespace
