/*
 * Downloads one URL into a file with a blocking curl transfer. HttpGetToFile opens the target,
 * sets up a curl handle and runs it; curl then calls OnHeader, OnBody and OnProgress on the same
 * thread, and they share one TTransfer on the caller's stack. A callback stops the transfer by
 * returning a value that curl takes as a failure, after setting a flag in TTransfer that says why.
 * Once curl returns, those flags take precedence over its own result, so the error names the real
 * cause.
 */
#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "server/platform/fs_path.h"
#include "server/platform/http_download.h"

namespace vessor::platform {

namespace {

// Lives for one transfer. Curl, File and Limits are borrowed and must outlive it; the flags start
// false and are never reset.
struct TTransfer {
  CURL* Curl = nullptr;
  FILE* File = nullptr;
  const THttpGetLimits* Limits = nullptr;
  long Status = 0;
  std::string Reason;
  std::int64_t Count = 0;
  bool OverCap = false;
  bool WriteFailed = false;
  bool Cancelled = false;
  // The final answer is a refusal: its status is the failure, whatever it announces.
  bool Refused = false;

  bool StatusOk() const { return Status >= 200 && Status <= 299; }
};

// The status line of every answer (an interim 1xx one included: the last counts).
// At the end of the final answer's headers the status comes first, then the size:
// a refusal ends the transfer as its status, an accepted body announced over the
// cap ends it before a byte is read.
std::size_t OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  std::string line(Data, Size * Count);
  // A blank line closes a header block. The bound of 200 skips the one after an interim answer
  // such as 100, because the final status line is still to come.
  if ((line == "\r\n" || line == "\n") && t->Status >= 200) {
    if (!t->StatusOk()) {
      t->Refused = true;
      return 0;
    }
    // Stays negative when no length was announced, so the body is let through and OnBody's running
    // count enforces the cap.
    curl_off_t length = -1;
    if (t->Limits->MaxBytes > 0 &&
        curl_easy_getinfo(t->Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > t->Limits->MaxBytes) {
      t->OverCap = true;
      return 0;
    }
  }
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which gives status 404 and reason
    // "Not Found". Without a second space the reason is empty.
    const std::size_t s1 = line.find(' ');
    if (s1 != std::string::npos) {
      const std::size_t s2 = line.find(' ', s1 + 1);
      t->Status = std::strtol(line.c_str() + s1 + 1, nullptr, 10);
      t->Reason = s2 == std::string::npos ? std::string() : line.substr(s2 + 1);
    }
  }
  return Size * Count;
}

std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User) {
  auto* t = static_cast<TTransfer*>(User);
  const std::size_t n = Size * Count;
  // A refusal's body is not the file asked for.
  if (!t->StatusOk()) return n;
  // Counted before the write, so the block that passes the cap never reaches the file. With a cap
  // of 100000, a count of 100000 goes on and 100001 stops.
  t->Count += static_cast<std::int64_t>(n);
  if (t->Limits->MaxBytes > 0 && t->Count > t->Limits->MaxBytes) {
    t->OverCap = true;
    return 0;
  }
  if (std::fwrite(Data, 1, n, t->File) != n) {
    t->WriteFailed = true;
    return 0;
  }
  return n;
}

// curl calls this while no data arrives too, so a stalled transfer can be stopped. A nonzero
// return aborts it.
int OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(User);
  if (t->Limits->Cancelled && t->Limits->Cancelled()) {
    t->Cancelled = true;
    return 1;
  }
  return 0;
}

void GlobalInit() {
  // curl's global set-up is not thread-safe in every release, so concurrent first downloads wait
  // here for a single one.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void HttpGetToFile(const std::string& Url, const std::string& File, std::int32_t ConnectTimeoutMs,
                   std::int32_t SocketTimeoutMs, const std::string& UserAgent,
                   const THttpGetLimits& Limits) {
  GlobalInit();
  const std::filesystem::path path = Utf8Path(File);
  if (path.has_parent_path()) {
    // The error is dropped: if the folder is still missing, fopen below fails and reports it.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(File.c_str(), "wb"), &std::fclose);
  if (!file)
    throw std::runtime_error("Cannot create download file: " + File + ": " + std::strerror(errno));

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("HTTP client cannot be created");
  // curl does not copy the list, so its owner has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Connection: close"), &curl_slist_free_all);

  TTransfer t;
  t.File = file.get();
  t.Limits = &Limits;
  CURL* c = curl.get();
  t.Curl = c;
  curl_easy_setopt(c, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, UserAgent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // An empty proxy turns off the proxy variables of the environment too.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      c, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Limits.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, Limits.CaFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeoutMs));
  // No byte for the socket time-out ends the transfer.
  const long stallSec = SocketTimeoutMs <= 1000 ? 1L : static_cast<long>(SocketTimeoutMs / 1000);
  // curl counts whole seconds here: 30000 ms gives 30 and 1999 ms gives 1. Shorter values are
  // raised to 1, since 0 would turn the check off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSec);
  if (Limits.TotalTimeoutMs > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(Limits.TotalTimeoutMs));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // OnProgress is called only while progress reporting is on, so cancelling depends on this
  // option.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  const CURLcode code = curl_easy_perform(c);
  // Buffered bytes may reach the file only here, so a full disk can first show now. release()
  // keeps the owner from closing the file a second time.
  const bool closed = std::fclose(file.release()) == 0;

  // OnHeader's abort makes code an error as well, so the refusal has to be tested first.
  if (t.Refused)
    throw std::runtime_error("HTTP status " + std::to_string(t.Status) + " " + t.Reason);
  if (code != CURLE_OK) {
    long osError = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osError);
    std::string result = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    if (t.OverCap)
      result = "Response body is larger than " + std::to_string(Limits.MaxBytes) + " bytes";
    else if (t.Cancelled)
      result = "Download cancelled";
    else if (t.WriteFailed)
      result = "Cannot write download file";
    throw std::runtime_error(FormatHttpTransportError(
        code, result, osError, osError ? std::strerror(static_cast<int>(osError)) : ""));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // The reason is used only when it came with the status that curl reports.
    std::string reason = t.Status == status ? t.Reason : std::string();
    throw std::runtime_error("HTTP status " + std::to_string(status) + " " + reason);
  }
  if (!closed) throw std::runtime_error("Cannot write download file: " + File);
}

}  // namespace vessor::platform
