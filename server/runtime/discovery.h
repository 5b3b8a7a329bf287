// Device discovery in a short-lived helper child.
//
// A driver search that hangs or crashes must cost only a throw-away process, so
// the server never searches in its own process: it starts a copy of its own
// executable with "--discover-helper", "--discover-timeout-ms" and the time-out,
// and reads one JSON envelope from the child's standard output. The child makes
// its own driver on its main thread, searches, writes the envelope and exits 0.
//
// The child learns which outside driver to use the way the server did: from the
// configuration (ini file and environment) it inherits. A "--kkt-driver" given on
// the server's command line reaches it only when the server published it with
// PublishKktDriverForDiscoveryHelper at start-up.
//
// Parent side: RunDiscoveryInHelperProcess blocks its calling thread for at most
// the wait time-out plus one 20 ms polling step. At most one helper child runs
// at a time in the process: a call made while one runs waits for it (within its
// own wait time-out) and shares its outcome. Child side: run only by the program's main routine
// before anything else. The text helpers are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vessor {

inline constexpr const char* kDiscoverHelperSwitch = "--discover-helper";
inline constexpr const char* kDiscoverTimeoutOption = "--discover-timeout-ms";
inline constexpr std::int32_t kDiscoveryDefaultTimeoutMs = 15000;
inline constexpr std::int32_t kDiscoveryMinTimeoutMs = 1000;
inline constexpr std::int32_t kDiscoveryMaxTimeoutMs = 120000;
inline constexpr std::int32_t kDiscoveryMinWaitMs = 3000;
inline constexpr std::int32_t kDiscoveryWaitMarginMs = 2000;

// ---- Time-outs ---------------------------------------------------------------------------

// 0 or less gives 15000; anything else is held to 1000..120000 ms. Takes 64 bits
// so that a client's value cannot wrap on the way in.
std::int32_t ClampDiscoveryTimeoutMs(std::int64_t TimeoutMs);
// The parent's wait for a child searching with the (clamped) TimeoutMs: a wait of
// 0 or less gives TimeoutMs + 2000; the result is at least 3000.
std::int32_t DiscoveryWaitTimeoutMs(std::int32_t TimeoutMs, std::int32_t WaitTimeoutMs);

// ---- Child side --------------------------------------------------------------------------

// Args are the arguments after the program name.
// True when any argument equals Name without regard to ASCII letter case.
bool HasCommandLineSwitch(const std::vector<std::string>& Args, const std::string& Name);
// The argument after the first one (not the last) that equals Name ignoring case,
// as a 32-bit decimal integer; Default when it does not convert or Name is absent.
std::int32_t GetCommandLineIntValue(const std::vector<std::string>& Args, const std::string& Name,
                                    std::int32_t Default);

// The program's first step: when Args hold "--discover-helper" it runs the child
// mode and returns the process exit code (always 0); otherwise nothing, and the
// program goes on.
std::optional<int> HandleDiscoveryHelperMode(const std::vector<std::string>& Args);
// The child mode: switches the server log off, searches with a driver made on
// this thread and writes the envelope to standard output. Never raises; 0.
std::int32_t RunDiscoveryHelperMode(const std::vector<std::string>& Args);
// The envelope's one line, without the line end.
std::string BuildDiscoveryEnvelope(std::int32_t ResultCode, const std::string& Json,
                                   const std::string& ErrorMessage);
// Writes BuildDiscoveryEnvelope and a line end to standard output and flushes it.
void WriteDiscoveryEnvelope(std::int32_t ResultCode, const std::string& Json,
                            const std::string& ErrorMessage);

// ---- Parent side -------------------------------------------------------------------------

// Runs one search in a helper child: HelperExecutable (the program's own
// executable when empty) with "--discover-helper", "--discover-timeout-ms" and the
// clamped time-out. True when an envelope was read and parsed; ResultCode, Json
// and ErrorMessage are then the child's. False, with ResultCode -1, Json empty and
// ErrorMessage saying why, when the child could not be started ("Failed to start
// discovery helper: ..."), was still running at the deadline ("Discovery helper
// timeout after <wait> ms"; it is then killed) or wrote no envelope. A call made
// while another call's child runs starts none: it gets that child's outcome when
// the child ends within this call's wait, else the time-out failure above.
bool RunDiscoveryInHelperProcess(std::int32_t TimeoutMs, std::int32_t WaitTimeoutMs,
                                 std::int32_t& ResultCode, std::string& Json,
                                 std::string& ErrorMessage,
                                 const std::string& HelperExecutable = std::string());

// Calls of RunDiscoveryInHelperProcess waiting now for another call's child.
std::size_t DiscoveryCallsWaiting();

// Reads the envelope out of a child's whole output (lines around it are
// ignored). False with ErrorMessage set when there is none or it does not parse.
bool ParseDiscoveryEnvelope(const std::string& Output, std::int32_t& ResultCode, std::string& Json,
                            std::string& ErrorMessage);

// Makes the server's effective "kkt_driver" setting part of the environment that
// every later helper child inherits. Call at start-up, while no other thread
// reads the environment. False when the system refuses.
bool PublishKktDriverForDiscoveryHelper(const std::string& KktDriver);

// ---- Text helpers ------------------------------------------------------------------------

// The trimmed text from its first "{" to its last "}" inclusive; the trimmed text
// itself when there is no such pair.
std::string ExtractJsonObjectText(const std::string& Text);
// Base64 of the text repaired to UTF-8 (NormalizeJsonTextToUtf8).
std::string EncodeUtf8Base64(const std::string& Text);
// Base64 of the text's bytes.
std::string EncodeBase64Text(const std::string& Text);
// The decoded bytes; characters outside the Base64 alphabet are skipped.
std::string DecodeBase64Text(const std::string& Text);

}  // namespace vessor
