// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "server/platform/clock.h"
#include "server/platform/fs_path.h"
#include "server/platform/http_download.h"
#include "server/platform/mutex.h"
#include "server/platform/utf16.h"

namespace vessor::platform {

namespace {

struct THandle {
  explicit THandle(HINTERNET H) : H(H) {}
  ~THandle() {
    if (H) ::WinHttpCloseHandle(H);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HINTERNET H;
};

struct TFile {
  explicit TFile(HANDLE H) : H(H) {}
  ~TFile() { Close(); }
  bool Close() {
    if (H == INVALID_HANDLE_VALUE) return true;
    const bool ok = ::CloseHandle(H) != 0;
    H = INVALID_HANDLE_VALUE;
    return ok;
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  HANDLE H;
};

std::string ErrorText(DWORD Code) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  DWORD n = 0;
  if (HMODULE m = ::GetModuleHandleW(L"winhttp.dll"))
    n = ::FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, m, Code, 0,
                         reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0)
    n = ::FormatMessageW(flags, nullptr, Code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return Utf16ToUtf8(text);
}

[[noreturn]] void FailTransport(const std::string& Step, DWORD Code) {
  throw std::runtime_error(
      FormatHttpTransportError(static_cast<std::int64_t>(Code), Step, Code, ErrorText(Code)));
}

[[noreturn]] void FailOwn(const std::string& Result) {
  throw std::runtime_error(FormatHttpTransportError(-1, Result, 0, ""));
}

std::wstring QueryHeader(HINTERNET Request, DWORD Info) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(Request, Info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::wstring();
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(Request, Info, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return std::wstring();
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The completions of the request's asynchronous calls, shared with WinHTTP's
// callback thread. WinHTTP owns it once the callback is set: it is freed when the
// request handle reports closing, so a stop or the time limit can close the
// request (on the download thread, once) and return while WinHTTP winds down; the
// pending read's buffer lives here for the same reason.
struct TAsyncState {
  TMutex Lock;
  std::condition_variable_any Changed;
  bool Done GUARDED_BY(Lock) = false;  // the pending call has completed
  DWORD Error GUARDED_BY(Lock) = 0;    // its error; 0: success
  DWORD Bytes GUARDED_BY(Lock) = 0;    // what a read gave
  std::vector<char> Buffer = std::vector<char>(64 * 1024);
};

void CALLBACK OnRequestStatus(HINTERNET, DWORD_PTR Context, DWORD Status, LPVOID Info,
                              DWORD Length) {
  auto* s = reinterpret_cast<TAsyncState*>(Context);
  if (!s) return;
  if (Status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete s;
    return;
  }
  TMutexLock lock(s->Lock);
  switch (Status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      s->Bytes = Length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      s->Error =
          Info ? static_cast<WINHTTP_ASYNC_RESULT*>(Info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      if (s->Error == 0) s->Error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  s->Done = true;
  s->Changed.notify_all();
}

// The request handle and its state: the download thread alone closes the handle,
// once, and touches neither afterwards.
class TRequest {
 public:
  explicit TRequest(HINTERNET H) : H(H), State(new TAsyncState) {}
  ~TRequest() {
    if (H) ::WinHttpCloseHandle(H);
    if (!Owned) delete State;
  }
  TRequest(const TRequest&) = delete;
  TRequest& operator=(const TRequest&) = delete;

  // Hands the state to WinHTTP's callback; false when WinHTTP refused it.
  bool Attach() {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(State);
    if (!::WinHttpSetOption(H, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
      return false;
    const DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
    if (::WinHttpSetStatusCallback(H, &OnRequestStatus, flags, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      return false;
    Owned = true;
    return true;
  }

  HINTERNET H;
  TAsyncState* State;

 private:
  bool Owned = false;
};

}  // namespace

void HttpGetToFile(const std::string& Url, const std::string& File, std::int32_t ConnectTimeoutMs,
                   std::int32_t SocketTimeoutMs, const std::string& UserAgent,
                   const THttpGetLimits& Limits) {
  // WinHTTP cannot be told to trust one file's roots alone; trusting more than
  // asked would be worse than refusing.
  if (!Limits.CaFile.empty()) FailOwn("A CA file is not supported by this platform's HTTP client");
  const std::uint64_t start = MonotonicMs();
  auto timeLeft = [&] {
    return Limits.TotalTimeoutMs <= 0 ||
           static_cast<std::int64_t>(MonotonicMs() - start) < Limits.TotalTimeoutMs;
  };
  auto checkGoOn = [&] {
    if (Limits.Cancelled && Limits.Cancelled()) FailOwn("Download cancelled");
    if (!timeLeft()) FailOwn("Download time limit reached");
  };

  const std::filesystem::path path = Utf8Path(File);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  TFile file(::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.H == INVALID_HANDLE_VALUE)
    throw std::runtime_error("Cannot create download file: " + File + ": error " +
                             std::to_string(::GetLastError()));

  std::wstring url = Utf8ToUtf16(Url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    FailTransport("Invalid URL", ::GetLastError());
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment names a place inside the answer: it is never sent.
  object = object.substr(0, object.find(L'#'));
  if (object.empty()) object = L"/";

  // Asynchronous: the download thread waits for each call in slices, and a stop or
  // the total limit closes the request on this thread, which ends the call.
  THandle session(::WinHttpOpen(Utf8ToUtf16(UserAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC));
  if (!session.H) FailTransport("WinHttpOpen", ::GetLastError());
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  ::WinHttpSetOption(session.H, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(session.H, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  ::WinHttpSetTimeouts(session.H, ConnectTimeoutMs, ConnectTimeoutMs, SocketTimeoutMs,
                       SocketTimeoutMs);

  THandle connection(::WinHttpConnect(session.H, host.c_str(), parts.nPort, 0));
  if (!connection.H) FailTransport("WinHttpConnect", ::GetLastError());
  TRequest request(::WinHttpOpenRequest(connection.H, L"GET", object.c_str(), L"HTTP/1.1",
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.H) FailTransport("WinHttpOpenRequest", ::GetLastError());
  const HINTERNET req = request.H;
  DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive, sizeof noKeepAlive);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  if (!request.Attach()) FailTransport("WinHttpSetStatusCallback", ::GetLastError());
  TAsyncState& state = *request.State;

  // Starts one call and waits for its completion, checking the stop and the limit
  // in between; a failure raises, and the request's owner closes it on the way out.
  // Returns what a read gave.
  auto run = [&](const char* Step, const std::function<BOOL()>& Call) -> DWORD {
    {
      TMutexLock lock(state.Lock);
      state.Done = false;
      state.Error = 0;
      state.Bytes = 0;
    }
    if (!Call()) {
      // A call can fail at once, or (Wine) after blocking: a stop or the limit
      // that came meanwhile is the reason, as for a failure reported later.
      const DWORD error = ::GetLastError();
      checkGoOn();
      FailTransport(Step, error);
    }
    for (;;) {
      TMutexLock lock(state.Lock);
      if (state.Changed.wait_for(state.Lock, std::chrono::milliseconds(200), [&] {
            state.Lock.AssertHeld();
            return state.Done;
          })) {
        const DWORD error = state.Error;
        const DWORD bytes = state.Bytes;
        lock.Unlock();
        if (error != 0) {
          checkGoOn();
          FailTransport(Step, error);
        }
        return bytes;
      }
      lock.Unlock();
      checkGoOn();
    }
  };

  checkGoOn();
  run("WinHttpSendRequest", [&] {
    return ::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                0, reinterpret_cast<DWORD_PTR>(&state));
  });
  run("WinHttpReceiveResponse", [&] { return ::WinHttpReceiveResponse(req, nullptr); });

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    FailTransport("WinHttpQueryHeaders", ::GetLastError());
  if (status < 200 || status > 299)
    throw std::runtime_error("HTTP status " + std::to_string(status) + " " +
                             Utf16ToUtf8(QueryHeader(req, WINHTTP_QUERY_STATUS_TEXT)));

  std::int64_t expected = -1;
  const std::wstring length = QueryHeader(req, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length.empty()) expected = std::wcstoll(length.c_str(), nullptr, 10);
  if (Limits.MaxBytes > 0 && expected > Limits.MaxBytes)
    FailOwn("Response body is larger than " + std::to_string(Limits.MaxBytes) + " bytes");

  std::int64_t count = 0;
  for (;;) {
    checkGoOn();
    const DWORD read = run("WinHttpReadData", [&] {
      return ::WinHttpReadData(req, state.Buffer.data(), static_cast<DWORD>(state.Buffer.size()),
                               nullptr);
    });
    if (read == 0) break;
    count += read;
    if (Limits.MaxBytes > 0 && count > Limits.MaxBytes)
      FailOwn("Response body is larger than " + std::to_string(Limits.MaxBytes) + " bytes");
    DWORD written = 0;
    if (!::WriteFile(file.H, state.Buffer.data(), read, &written, nullptr) || written != read)
      throw std::runtime_error("Cannot write download file: " + File);
  }
  if (expected >= 0 && count < expected)
    FailOwn("Response body is shorter than its Content-Length (" + std::to_string(count) + " of " +
            std::to_string(expected) + " bytes)");
  if (!file.Close()) throw std::runtime_error("Cannot write download file: " + File);
}

}  // namespace vessor::platform
