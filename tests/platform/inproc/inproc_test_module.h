#pragma once
// Interfaces and ids shared by the COM tests and the small in-process server
// module they load.
#include "platform/com.h"

struct ITestValue : IUnknown {
    virtual int STDMETHODCALLTYPE Value() = 0;
    virtual void STDMETHODCALLTYPE SetValue(int v) = 0;
};
SV_INTERFACE_ID(ITestValue, "6C0F1E52-3A9B-4D07-8E21-5B4C9F70A1D3");

struct ITestName : IUnknown {
    virtual int STDMETHODCALLTYPE NameLength() = 0;
};
SV_INTERFACE_ID(ITestName, "0A7D3B94-16E2-4F58-9C03-E1B2A4D5C6F7");

// The module's class and one it knows nothing about.
constexpr CLSID CLSID_TestInprocValue = sv::guidLiteral("{A3E5C7B9-1D2F-4E60-8A4C-6B8D0F2E4A61}");
constexpr CLSID CLSID_TestInprocOther = sv::guidLiteral("{A3E5C7B9-1D2F-4E60-8A4C-6B8D0F2E4A62}");

// Extra exports of the test module, for the tests to watch its state.
extern "C" {
using TestObjectsAliveFn = int (*)();
}
