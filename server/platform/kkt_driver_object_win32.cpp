// The outside driver as a COM automation object, bound late through IDispatch:
// members are looked up by name (GetIDsOfNames) and reached through Invoke.
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <map>

#include "server/platform/kkt_driver_object.h"
#include "server/platform/utf16.h"

namespace vessor::platform {
namespace {

// A null BSTR is a legal way to write an empty string, so it becomes empty text. The length comes
// from the BSTR's own prefix, not from a terminator, so embedded zero characters survive.
std::string BstrToUtf8(BSTR Text) {
  return Text == nullptr ? std::string() : Utf16ToUtf8(std::wstring_view(Text, SysStringLen(Text)));
}

// Asks Windows for the message first and falls back to the hexadecimal code, so the result is
// never empty.
std::string StatusText(HRESULT Hr) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast; LocalFree below must release it. IGNORE_INSERTS keeps %1-style placeholders from reading
  // arguments that were not passed.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(Hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Utf16ToUtf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  // System messages usually end in a line break, which would split texts that append to this one,
  // such as the member name added in Id.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) {
    char code[32];
    std::snprintf(code, sizeof(code), "COM error 0x%08lX", static_cast<unsigned long>(Hr));
    text = code;
  }
  return text;
}

// The driver's own error description when it gave one, else the status text.
[[noreturn]] void RaiseInvokeError(HRESULT Hr, EXCEPINFO& Info) {
  std::string text;
  if (Hr == DISP_E_EXCEPTION) {
    // A driver may postpone filling in its error details; until this callback has run, the
    // description and scode may be blank.
    if (Info.pfnDeferredFillIn != nullptr) Info.pfnDeferredFillIn(&Info);
    text = BstrToUtf8(Info.bstrDescription);
    if (text.empty()) text = StatusText(Info.scode != 0 ? Info.scode : Hr);
  } else {
    text = StatusText(Hr);
  }
  // The caller of Invoke owns these three strings. They are freed before the throw, after the
  // description was copied, and freeing null is harmless, which is why callers zero the EXCEPINFO.
  SysFreeString(Info.bstrSource);
  SysFreeString(Info.bstrDescription);
  SysFreeString(Info.bstrHelpFile);
  throw EKktDriverCallError(text);
}

// A VARIANT that clears itself.
struct TVariant {
  VARIANT V;
  TVariant() { VariantInit(&V); }
  ~TVariant() { VariantClear(&V); }
  TVariant(const TVariant&) = delete;
  TVariant& operator=(const TVariant&) = delete;
};

// Overwrites Out without clearing it, so Out must hold nothing that needs freeing. Afterwards the
// caller owns the content and must call VariantClear.
void ValueToVariant(const TKktDriverValue& Value, VARIANT& Out) {
  VariantInit(&Out);
  if (auto* b = std::get_if<bool>(&Value)) {
    Out.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so the bool cannot be assigned directly.
    Out.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (auto* i = std::get_if<std::int32_t>(&Value)) {
    Out.vt = VT_I4;
    Out.lVal = *i;
  } else if (auto* d = std::get_if<TKktDriverDate>(&Value)) {
    Out.vt = VT_DATE;
    Out.date = d->Value;
  } else {
    std::wstring w = Utf8ToUtf16(std::get<std::string>(Value));
    Out.vt = VT_BSTR;
    Out.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    if (Out.bstrVal == nullptr) throw EKktDriverCallError(StatusText(E_OUTOFMEMORY));
  }
}

// The driver's own type decides which alternative comes back, so a caller cannot assume that a
// property always arrives as, say, a string.
TKktDriverValue VariantToValue(VARIANT& In) {
  switch (In.vt) {
    case VT_BOOL:
      return In.boolVal != VARIANT_FALSE;
    case VT_BSTR:
      return BstrToUtf8(In.bstrVal);
    case VT_DATE:
      return TKktDriverDate{In.date};
    // A property without a value reads as integer 0, whatever type it would otherwise have.
    case VT_EMPTY:
    case VT_NULL:
      return std::int32_t{0};
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    // All numeric types are narrowed to 32 bits. A VT_UI4 of 3000000000 exceeds 2147483647, so the
    // conversion fails and throws rather than wrapping.
    case VT_DECIMAL: {
      TVariant converted;
      HRESULT hr = VariantChangeType(&converted.V, &In, 0, VT_I4);
      if (FAILED(hr)) throw EKktDriverCallError(StatusText(hr));
      return static_cast<std::int32_t>(converted.V.lVal);
    }
    default: {
      TVariant converted;
      HRESULT hr = VariantChangeType(&converted.V, &In, 0, VT_BSTR);
      if (FAILED(hr)) throw EKktDriverCallError(StatusText(hr));
      return BstrToUtf8(converted.V.bstrVal);
    }
  }
}

class TComKktDriverObject : public IKktDriverObject {
 public:
  // Takes over the caller's reference without AddRef; the destructor gives it back.
  explicit TComKktDriverObject(IDispatch* Dispatch) : Dispatch(Dispatch) {}
  ~TComKktDriverObject() override {
    if (Dispatch != nullptr) Dispatch->Release();
  }
  TComKktDriverObject(const TComKktDriverObject&) = delete;
  TComKktDriverObject& operator=(const TComKktDriverObject&) = delete;

  void Put(const std::string& Member, const TKktDriverValue& Value) override {
    DISPID id = Id(Member);
    VARIANT arg;
    ValueToVariant(Value, arg);
    // A property put must pass its new value as an argument named DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    EXCEPINFO info{};
    UINT argError = 0;
    HRESULT hr = Dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params,
                                  nullptr, &info, &argError);
    // Must come before the error check, since RaiseInvokeError never returns and arg has no
    // destructor to free its string.
    VariantClear(&arg);
    if (FAILED(hr)) RaiseInvokeError(hr, info);
  }

  TKktDriverValue Get(const std::string& Member) override {
    TVariant result;
    Invoke(Member, DISPATCH_PROPERTYGET, result.V);
    return VariantToValue(result.V);
  }

  std::int32_t Call(const std::string& Method) override {
    TVariant result;
    Invoke(Method, DISPATCH_METHOD, result.V);
    // A method that returns nothing counts as 0. VT_NULL is not covered here: it goes to the
    // conversion, fails and throws, whereas Get reads it as 0.
    if (result.V.vt == VT_EMPTY) return 0;
    TVariant converted;
    HRESULT hr = VariantChangeType(&converted.V, &result.V, 0, VT_I4);
    if (FAILED(hr)) throw EKktDriverCallError(StatusText(hr));
    return static_cast<std::int32_t>(converted.V.lVal);
  }

 private:
  DISPID Id(const std::string& Member) {
    // Ids stay fixed for the object's lifetime, so each spelling is resolved once. Failed lookups
    // are not stored and are asked again next time.
    auto it = Ids.find(Member);
    if (it != Ids.end()) return it->second;
    std::wstring w = Utf8ToUtf16(Member);
    LPOLESTR names[1] = {w.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = Dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) throw EKktDriverCallError(StatusText(hr) + ": " + Member);
    Ids.emplace(Member, id);
    return id;
  }

  // Shared by Get and Call, which pass no arguments; inputs reach the driver beforehand through
  // Put.
  void Invoke(const std::string& Member, WORD Flags, VARIANT& Result) {
    DISPID id = Id(Member);
    DISPPARAMS params{nullptr, nullptr, 0, 0};
    EXCEPINFO info{};
    UINT argError = 0;
    HRESULT hr = Dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, Flags, &params, &Result, &info,
                                  &argError);
    if (FAILED(hr)) RaiseInvokeError(hr, info);
  }

  IDispatch* Dispatch;
  std::map<std::string, DISPID> Ids;
};

}  // namespace

// COM is set up per thread, so this runs on the thread that will create and use the driver object.
void InitializeDriverApartment() {
  (void)CoInitialize(nullptr);
}

// Driver objects of this thread must be destroyed first, because their destructor still calls
// Release.
void UninitializeDriverApartment() {
  CoUninitialize();
}

// An empty name selects the emulated driver, and only that one receives Warn.
std::unique_ptr<IKktDriverObject> CreateKktDriverObject(const std::string& ClassName,
                                                        TKktDriverWarningFn Warn) {
  if (ClassName.empty() || ClassName == kEmulatedKktDriverClass)
    return CreateEmulatedKktDriverObject(std::move(Warn));
  std::wstring name = Utf8ToUtf16(ClassName);
  CLSID clsid{};
  // A leading brace marks a literal CLSID; anything else is looked up in the registry as a ProgID.
  HRESULT hr = name.front() == L'{' ? CLSIDFromString(name.data(), &clsid)
                                    : CLSIDFromProgID(name.c_str(), &clsid);
  if (FAILED(hr))
    throw EKktDriverCallError("KKT driver class \"" + ClassName +
                              "\" is not registered: " + StatusText(hr));
  IDispatch* dispatch = nullptr;
  // Accepts drivers built as a DLL or as a separate executable.
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                        reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr) || dispatch == nullptr)
    throw EKktDriverCallError("KKT driver object \"" + ClassName +
                              "\" cannot be created: " + StatusText(hr));
  return std::make_unique<TComKktDriverObject>(dispatch);
}

}  // namespace vessor::platform
