// The COM late-binding backend against a small automation object of our own,
// registered in-process with CoRegisterClassObject (Windows builds only).
#ifdef _WIN32

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "server/platform/kkt_driver_object.h"

namespace vessor::platform {
namespace {

// {6A1D5C70-2B1E-4C7A-9E51-3F0B7A6D2C11}
const CLSID kTestClsid = {
    0x6a1d5c70, 0x2b1e, 0x4c7a, {0x9e, 0x51, 0x3f, 0x0b, 0x7a, 0x6d, 0x2c, 0x11}};
// The same GUID as kTestClsid, in the text form CreateKktDriverObject takes. Change the two
// together: SetUp registers the struct, while the tests ask for the text.
const char* kTestClsidText = "{6A1D5C70-2B1E-4C7A-9E51-3F0B7A6D2C11}";

// Numbering starts at 1 because COM reserves DISPID 0 for an object's default member.
enum : DISPID { kName = 1, kCount, kFlag, kWhen, kAnswer, kFail };

// Properties Name (text), Count (integer), Flag (Boolean), When (date); methods
// Answer (returns Count + 1) and Fail (raises with a description).
class TTestAutomation : public IDispatch {
 public:
  virtual ~TTestAutomation() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++Refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local, since Refs is gone once the object has deleted itself.
    ULONG n = --Refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    static const std::map<std::wstring, DISPID> table = {{L"Name", kName},     {L"Count", kCount},
                                                         {L"Flag", kFlag},     {L"When", kWhen},
                                                         {L"Answer", kAnswer}, {L"Fail", kFail}};
    // Takes one name per request, so a call with named arguments, which asks for several ids at
    // once, is refused.
    if (count != 1) return E_INVALIDARG;
    auto it = table.find(names[0]);
    if (it == table.end()) {
      ids[0] = DISPID_UNKNOWN;
      return DISP_E_UNKNOWNNAME;
    }
    ids[0] = it->second;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* info, UINT*) override {
    // A put is handled first and returns from within its switch, so it never reaches the check for
    // a result pointer, which a put has no need of.
    if (flags & DISPATCH_PROPERTYPUT) {
      if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT& v = params->rgvarg[0];
      switch (id) {
        case kName:
          // Each put insists on the exact variant type and converts nothing, so a client that
          // packs a value under another type gets an error instead of a silent conversion.
          if (v.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          // The length comes from the BSTR itself, so text with embedded zeros is kept whole.
          Name.assign(v.bstrVal, SysStringLen(v.bstrVal));
          return S_OK;
        case kCount:
          if (v.vt != VT_I4) return DISP_E_TYPEMISMATCH;
          Count = v.lVal;
          return S_OK;
        case kFlag:
          if (v.vt != VT_BOOL) return DISP_E_TYPEMISMATCH;
          Flag = v.boolVal != VARIANT_FALSE;
          return S_OK;
        case kWhen:
          if (v.vt != VT_DATE) return DISP_E_TYPEMISMATCH;
          When = v.date;
          return S_OK;
        default:
          return DISP_E_MEMBERNOTFOUND;
      }
    }
    // Property reads and method calls both arrive here and are told apart by id alone.
    if (result == nullptr) return E_POINTER;
    VariantInit(result);
    switch (id) {
      case kName:
        result->vt = VT_BSTR;
        // The caller owns this string and frees it when it clears the variant.
        result->bstrVal = SysAllocStringLen(Name.data(), static_cast<UINT>(Name.size()));
        return S_OK;
      case kCount:
        result->vt = VT_I4;
        result->lVal = Count;
        return S_OK;
      case kFlag:
        result->vt = VT_BOOL;
        result->boolVal = Flag ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case kWhen:
        result->vt = VT_DATE;
        result->date = When;
        return S_OK;
      case kAnswer:
        result->vt = VT_I2;  // the client converts any integer type
        // With Count at 41 this returns 42, as a 16-bit value where Count itself is read as
        // 32-bit.
        result->iVal = static_cast<SHORT>(Count + 1);
        return S_OK;
      case kFail:
        // A caller may pass no EXCEPINFO; it then gets the same return code without the text.
        // Otherwise the description passes to the caller, who frees it.
        if (info != nullptr) {
          *info = EXCEPINFO{};
          info->bstrDescription = SysAllocString(L"Устройство отказало");
          info->scode = E_FAIL;
        }
        return DISP_E_EXCEPTION;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  // Starts at 1 for the creator's own reference, which CreateInstance gives up.
  std::atomic<ULONG> Refs{1};
  std::wstring Name;
  LONG Count = 0;
  bool Flag = false;
  DATE When = 0;
};

// Lives as a member of the fixture, not on the heap, so its reference counts are constants and it
// never deletes itself. It has to outlive its registration.
class TTestFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* obj = new TTestAutomation();
    // On success the count goes 1, 2, then 1 after the Release, leaving the caller's reference. On
    // an unsupported interface it goes from 1 to 0 and the object is deleted here.
    HRESULT hr = obj->QueryInterface(riid, out);
    obj->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

class ComKktDriverObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM must be initialised on this thread before a class can be registered; TearDown undoes the
    // two steps in reverse order.
    InitializeDriverApartment();
    ASSERT_EQ(CoRegisterClassObject(kTestClsid, &Factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &Cookie),
              S_OK);
  }
  void TearDown() override {
    CoRevokeClassObject(Cookie);
    UninitializeDriverApartment();
  }
  TTestFactory Factory;
  DWORD Cookie = 0;
};

TEST_F(ComKktDriverObjectTest, PutsGetsAndCallsByName) {
  auto obj = CreateKktDriverObject(kTestClsidText);
  // Non-ASCII text checks the conversion both ways, as the object stores wide strings.
  obj->Put("Name", std::string("ККТ №5"));
  obj->Put("Count", std::int32_t{41});
  obj->Put("Flag", true);
  // The half day is noon. The number is exact in binary, so it can be compared for equality after
  // the round trip.
  obj->Put("When", TKktDriverDate{45292.5});
  EXPECT_EQ(DriverValueToText(obj->Get("Name")), "ККТ №5");
  EXPECT_EQ(DriverValueToInt32(obj->Get("Count")), 41);
  EXPECT_TRUE(DriverValueToBool(obj->Get("Flag")));
  EXPECT_EQ(DriverValueToDate(obj->Get("When")).Value, 45292.5);
  EXPECT_EQ(obj->Call("Answer"), 42);
}

TEST_F(ComKktDriverObjectTest, FailuresRaiseWithTheDriversText) {
  auto obj = CreateKktDriverObject(kTestClsidText);
  try {
    obj->Call("Fail");
    FAIL() << "no exception";
  } catch (const EKktDriverCallError& e) {
    EXPECT_EQ(std::string(e.what()), "Устройство отказало");
  }
  // The text is refused by the object itself, in Invoke, whereas the unknown name below already
  // fails in GetIDsOfNames.
  EXPECT_THROW(obj->Put("Count", std::string("x")), EKktDriverCallError);
  EXPECT_THROW(obj->Call("NoSuchMember"), EKktDriverCallError);
}

TEST_F(ComKktDriverObjectTest, UnknownClassesFailCleanly) {
  // Well formed, but its last digit differs from the registered class. The next two cases are an
  // unregistered program name and braces around something that is no GUID.
  EXPECT_THROW(CreateKktDriverObject("{6A1D5C70-2B1E-4C7A-9E51-3F0B7A6D2C12}"),
               EKktDriverCallError);
  EXPECT_THROW(CreateKktDriverObject("Vessor.NoSuchDriver.1"), EKktDriverCallError);
  EXPECT_THROW(CreateKktDriverObject("{not a clsid}"), EKktDriverCallError);
  EXPECT_NE(CreateKktDriverObject("emulator"), nullptr);
}

}  // namespace
}  // namespace vessor::platform

#endif  // _WIN32
