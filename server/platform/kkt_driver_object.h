// The outside KKT driver object, reached by member name.
//
// A driver object is one device connection's instance of the outside driver. The
// server writes and reads its properties and calls its methods by name, exactly as
// a late-bound automation client would. Values are Boolean, 32-bit integer, UTF-8
// text or an automation date (days since 1899-12-30, local time).
//
// Threads: an object belongs to the thread that created it. Every Put/Get/Call must
// run on that thread after InitializeDriverApartment() was called there; the
// emulated object refuses calls from other threads (EKktDriverCallError). The
// destructor may run on another thread.
// Blocking: Put and Get return at once; Call may block for as long as the driver
// talks to the device (bounded by the driver's own time-outs).
// Failure: every failing call throws EKktDriverCallError whose message is the
// driver's own error text (or the system's text for the failure status).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor::platform {

// An automation date: days since 1899-12-30 00:00, time of day as the fraction.
struct TKktDriverDate {
  double Value = 0;
  bool operator==(const TKktDriverDate&) const = default;
};

using TKktDriverValue = std::variant<bool, std::int32_t, std::string, TKktDriverDate>;

class EKktDriverCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Coercions as automation does them (Boolean <-> integer, numbers <-> text);
// throw EKktDriverCallError("Type mismatch") when a value does not convert.
bool DriverValueToBool(const TKktDriverValue& Value);
std::int32_t DriverValueToInt32(const TKktDriverValue& Value);
std::string DriverValueToText(const TKktDriverValue& Value);
// The same; a text value is moved out rather than copied.
std::string DriverValueToText(TKktDriverValue&& Value);
TKktDriverDate DriverValueToDate(const TKktDriverValue& Value);
// "true", "12", "\"COM3\"" or "date:45000.5": how the recorder writes values.
std::string DescribeDriverValue(const TKktDriverValue& Value);

class IKktDriverObject {
 public:
  virtual ~IKktDriverObject() = default;
  virtual void Put(const std::string& Member, const TKktDriverValue& Value) = 0;
  virtual TKktDriverValue Get(const std::string& Member) = 0;
  // Calls a method without arguments; returns its result as an integer.
  virtual std::int32_t Call(const std::string& Method) = 0;
};

// The class name of the built-in emulated driver (the default on every platform).
// Its methods are exchanges with an emulated device (emulator/) over loopback TCP:
// the device is at IpAddress:TcpPort (ConnectionType 6), at the host and port of
// PellitonUrl (UsePelliton), or, for COM ports (ConnectionType 0), at the port that
// the environment variable KKTEMU_COM_PORTS ("COM3=17003,COM4=17004") gives for
// "COM<ComNumber>". Only literal loopback addresses are dialled; anything else is
// -1 "No connection". A lost link or an answer later than TimeoutMs is -1 too.
// Each request carries a number that its answer repeats: an answer to another
// request (sent twice, or late) is dropped and reported once per link through the
// warning function; a link that sends more than a few such lines (or bytes) while
// one answer is awaited is closed: -1, as a lost link. An answer without the number
// is a malformed answer (-1): the emulator this driver ships with always sends it.
// DiscoverDevices asks the emulator named by KKTEMU_DISCOVERY ("port" or
// "127.0.0.1:port"); without it nothing is found.
inline constexpr const char* kEmulatedKktDriverClass = "emulator";

// Sets up the calling thread's apartment for driver objects (COM single-threaded
// apartment on Windows, nothing elsewhere). Never fails; the status is not examined.
void InitializeDriverApartment();
// Undoes one InitializeDriverApartment on the same thread.
void UninitializeDriverApartment();

// What a driver object reports for the log and no call's result carries (the
// emulated driver: a device that answers requests it was not asked). Called on the
// object's thread during a Call; a throwing one is ignored.
using TKktDriverWarningFn = std::function<void(const std::string& Text)>;

// Creates a driver object on the calling thread. ClassName "emulator" (or empty)
// gives the emulated driver, which reports through Warn (may be empty); on Windows
// any other name is a COM ProgID or a braced CLSID, bound late through IDispatch
// (an outside driver keeps its own log). An unknown or unavailable class throws
// EKktDriverCallError. May block while the driver loads.
std::unique_ptr<IKktDriverObject> CreateKktDriverObject(const std::string& ClassName,
                                                        TKktDriverWarningFn Warn = {});

// The emulated driver alone, whatever the platform (used by the backend above).
std::unique_ptr<IKktDriverObject> CreateEmulatedKktDriverObject(TKktDriverWarningFn Warn = {});

// The emulated driver's wire lines, open to the tests that pin its own writer and
// reader to the JSON library's compact dump (with replacement) and parse.
using TKktDriverWireProps = std::vector<std::pair<std::string, TKktDriverValue>>;

// An answer as the emulated driver takes it: Problem empty and the result code,
// description and the values of known properties (in the order they are taken), or
// the reason the answer is refused, or Stale with the number of the other request
// it answers (nothing else of it read).
struct TKktDriverWireAnswer {
  std::string Problem;
  bool Stale = false;
  std::uint64_t Seq = 0;
  std::int32_t Rc = 0;
  std::string Description;
  TKktDriverWireProps Props;
};

// The request line for Op numbered Seq, with Props in the given order and its line
// end.
std::string WriteEmulatedDriverRequestLine(const std::string& Op, std::uint64_t Seq,
                                           const TKktDriverWireProps& Props);
// Reads an answer line (without its line end) awaited for request ExpectedSeq;
// through the JSON library alone when ViaJsonLibrary, which is what the driver's own
// reader falls back to.
TKktDriverWireAnswer ReadEmulatedDriverAnswerLine(const std::string& Line,
                                                  std::uint64_t ExpectedSeq,
                                                  bool ViaJsonLibrary = false);

// One member access seen by the recording decorator.
struct TKktDriverCallRecord {
  enum class TKind { Put, Get, Call };
  TKind Kind = TKind::Put;
  std::string Member;
  TKktDriverValue Value;  // the written value of a Put; unused otherwise
  // "put ComNumber=12", "get ResultDescription", "call Connect".
  std::string Text() const;
};

// Shared by a test and the decorator it hands to the code under test. Safe from any
// thread.
class TKktDriverCallLog {
 public:
  void Add(TKktDriverCallRecord Record);
  std::vector<TKktDriverCallRecord> Records() const;
  // The Text() of every record, optionally without the reads.
  std::vector<std::string> Lines(bool IncludeGets = false) const;
  void Clear();

 private:
  mutable TMutex Mutex;
  std::vector<TKktDriverCallRecord> Entries GUARDED_BY(Mutex);
};

// Passes every access on to Inner and records it first, in order. A call that
// fails in Inner is still recorded.
class TRecordingKktDriverObject : public IKktDriverObject {
 public:
  TRecordingKktDriverObject(std::unique_ptr<IKktDriverObject> Inner,
                            std::shared_ptr<TKktDriverCallLog> Log);
  void Put(const std::string& Member, const TKktDriverValue& Value) override;
  TKktDriverValue Get(const std::string& Member) override;
  std::int32_t Call(const std::string& Method) override;

 private:
  std::unique_ptr<IKktDriverObject> Inner;
  std::shared_ptr<TKktDriverCallLog> Log;
};

}  // namespace vessor::platform
