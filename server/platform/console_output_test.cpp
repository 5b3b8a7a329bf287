// Console texts as a console shows them: on Windows a real console (a pseudo
// console that this test attaches to) must show the UTF-8 text as written,
// whatever its code page; UTF-8 bytes written to it as they are would show as
// code page 866 characters there.
#include "server/platform/console_output.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <thread>

#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#endif

namespace vessor::platform {
namespace {

#ifdef _WIN32

#ifndef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
#define PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE 0x00020016
#endif

using TCreatePseudoConsole = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
using TClosePseudoConsole = void(WINAPI*)(void*);

// A pseudo console with a child process (the test child, asleep) on it, which
// this process attaches to and makes its standard output for its lifetime.
// What the console puts out is read on a thread of its own until Close.
class TAttachedPseudoConsole {
 public:
  TAttachedPseudoConsole() {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    Create = reinterpret_cast<TCreatePseudoConsole>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "CreatePseudoConsole")));
    Destroy = reinterpret_cast<TClosePseudoConsole>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "ClosePseudoConsole")));
    if (!Create || !Destroy) return;
    HANDLE inWrite = nullptr;
    HANDLE outWrite = nullptr;
    if (!::CreatePipe(&InRead, &inWrite, nullptr, 0) ||
        !::CreatePipe(&OutRead, &outWrite, nullptr, 0))
      return;
    ::CloseHandle(inWrite);  // the console's input stays at its end
    const HRESULT hr = Create(COORD{120, 25}, InRead, outWrite, 0, &Console);
    ::CloseHandle(outWrite);
    if (FAILED(hr)) {
      Console = nullptr;
      return;
    }
    Reader = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      while (::ReadFile(OutRead, buffer, sizeof buffer, &n, nullptr) && n > 0)
        Shown.append(buffer, n);
    });
    if (!StartChild()) return;
    ::FreeConsole();
    for (int i = 0; i < 200 && !Attached; ++i) {
      Attached = ::AttachConsole(Child.dwProcessId) != 0;
      if (!Attached) ::Sleep(25);
    }
    if (!Attached) return;
    Output = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    SavedOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, Output);
  }
  ~TAttachedPseudoConsole() { Close(); }

  bool Ready() const { return Attached && Output != INVALID_HANDLE_VALUE; }

  // Detaches, ends the console and returns everything it put out (UTF-8, with
  // the console's escape sequences).
  std::string Close() {
    if (Attached) {
      ::SetStdHandle(STD_OUTPUT_HANDLE, SavedOutput);
      if (Output != INVALID_HANDLE_VALUE) ::CloseHandle(Output);
      Output = INVALID_HANDLE_VALUE;
      ::FreeConsole();
      Attached = false;
    }
    if (Child.hProcess) {
      ::TerminateProcess(Child.hProcess, 0);
      ::WaitForSingleObject(Child.hProcess, 10000);
      ::CloseHandle(Child.hProcess);
      ::CloseHandle(Child.hThread);
      Child = {};
    }
    if (Console) Destroy(Console);
    Console = nullptr;
    if (Reader.joinable()) Reader.join();
    for (HANDLE* h : {&InRead, &OutRead})
      if (*h) ::CloseHandle(*h), *h = nullptr;
    return Shown;
  }

 private:
  bool StartChild() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string storage(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    const bool set = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                                 Console, sizeof(Console), nullptr, nullptr) != 0;
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    info.lpAttributeList = list;
    std::wstring command =
        L"\"" + Utf8ToWide(PathToUtf8(Utf8Path(ExecutableDir()) / VESSOR_TEST_CHILD_NAME)) +
        L"\" sleep 60000";
    const bool started = set && ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                                 EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                 &info.StartupInfo, &Child) != 0;
    ::DeleteProcThreadAttributeList(list);
    return started;
  }

  TCreatePseudoConsole Create = nullptr;
  TClosePseudoConsole Destroy = nullptr;
  HANDLE InRead = nullptr;
  HANDLE OutRead = nullptr;
  void* Console = nullptr;
  PROCESS_INFORMATION Child{};
  bool Attached = false;
  HANDLE Output = INVALID_HANDLE_VALUE;
  HANDLE SavedOutput = nullptr;
  std::thread Reader;
  std::string Shown;
};

TEST(ConsoleOutputTest, AConsoleShowsTheTextAsWritten) {
  TAttachedPseudoConsole console;
  // Wine attaches no usable console to a process whose own output is a pipe
  // (as under CTest); with its output in a file it does.
  if (!console.Ready() || !StandardOutputIsConsole()) {
    console.Close();
    GTEST_SKIP() << "no console can be attached to this process here";
  }
  WriteStandardOutput("Журнал: Ёё №1\n");
  ConsoleOutput() << "Служба \"vessor64\"\r\nDescription: JSON-RPC сервер для управления ККТ\n";
  ConsoleOutput().flush();
  const std::string shown = console.Close();
  for (const char* line : {"Журнал: Ёё №1\r\n", "Служба \"vessor64\"\r\n",
                           "Description: JSON-RPC сервер для управления ККТ\r\n"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
  // Back on the test's own output, a pipe or a file.
  EXPECT_FALSE(StandardOutputIsConsole());
}

#else

TEST(ConsoleOutputTest, AConsoleShowsTheTextAsWritten) {
  GTEST_SKIP() << "a terminal here reads the UTF-8 bytes as they are";
}

#endif

}  // namespace
}  // namespace vessor::platform
