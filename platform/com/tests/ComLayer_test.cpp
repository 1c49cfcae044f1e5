// The component layer's own parts: identities as text, counted strings,
// class registration in the settings store and the loader's failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/Registry.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Com.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Loader.h"
#include "platform/testing/TestSandbox.h"

using namespace com;
using platform::Hive;
using platform::Registry;

namespace {

const CLSID kClass{0x08E41C89, 0x8BC6, 0x4BD1, {0x87, 0xAD, 0x87, 0xE4, 0x48, 0x07, 0x04, 0x69}};
const GUID kApp{0xE2C326B4, 0xCCB5, 0x4F69, {0xB1, 0xF5, 0x61, 0x65, 0x09, 0xD8, 0x4F, 0xBF}};

ClassRegistration Sample(const std::filesystem::path& module) {
    return {kClass, "Sample Object",        "Lib.Sample.1", "Lib.Sample", "apartment", kApp, "Lib",
            kApp,   "Lib 1.0 Type Library", "1.0",          module};
}

}  // namespace

TEST(ComGuid, TextRoundTripsInEitherCaseAndOddFormsAreRefused) {
    EXPECT_EQ(GuidText(kClass), "{08E41C89-8BC6-4BD1-87AD-87E448070469}");
    // The second argument picks lowercase digits, the form the class keys in the registration test
    // below are written in.
    EXPECT_EQ(GuidText(kClass, true), "{08e41c89-8bc6-4bd1-87ad-87e448070469}");
    GUID read;
    ASSERT_TRUE(ParseGuid("{08e41c89-8BC6-4bd1-87AD-87e448070469}", read));
    EXPECT_EQ(read, kClass);
    // In order: nothing at all, no braces, a last group of eleven digits instead of twelve, a plus
    // where a dash belongs, and a G among the hex digits.
    for (const char* bad :
         {"", "08E41C89-8BC6-4BD1-87AD-87E448070469", "{08E41C89-8BC6-4BD1-87AD-87E44807046}",
          "{08E41C89+8BC6-4BD1-87AD-87E448070469}", "{08E41C8G-8BC6-4BD1-87AD-87E448070469}"}) {
        EXPECT_FALSE(ParseGuid(bad, read)) << bad;
    }
}

TEST(ComStrings, CountedStringsKeepTheirLengthAndNullIsEmpty) {
    // The explicit length 3 carries the embedded null along; built from the bare literal, the text
    // would end after the first letter.
    const std::wstring text(L"a\0b", 3);
    BSTR s = SysAllocString(text);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(BstrView(s), text);
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = s;
    EXPECT_EQ(VariantClear(&v), S_OK);  // frees the string
    // The type is reset along with the free, so a second clear would find no string left to free.
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_TRUE(BstrView(nullptr).empty());
}

TEST(ComDispatch, NamesAreFoundWithoutRegardToCase) {
    const DispatchMember members[] = {{1, L"GetSerialNumber", 0}, {2, L"Other", 0}};
    OLECHAR name[] = L"getserialNUMBER";
    OLECHAR* names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(IdsOfNames(members, names, 1, &id), S_OK);
    EXPECT_EQ(id, 1);
    OLECHAR unknown[] = L"Nope";
    names[0] = unknown;
    EXPECT_EQ(IdsOfNames(members, names, 1, &id), DISP_E_UNKNOWNNAME);
    // The id still held 1 from the lookup before, so this shows that a failed lookup overwrites
    // it.
    EXPECT_EQ(id, DISPID_UNKNOWN);
}

// GoogleTest builds a new fixture, and with it a new sandbox_, for each test. The loader test
// relies on that: its first case needs Lib.Sample to be unregistered.
class ComRegistryTest : public ::testing::Test {
protected:
    platform::testing::TestSandbox sandbox_{"kelm-com",
                                            platform::testing::TestSandbox::UserFolders::Inside};
};

TEST_F(ComRegistryTest, RegistrationWritesTheLookupRoadAndUnregistrationKeepsTheParents) {
    // A neighbour under the same CLSID parent; it must still be there after the sample class is
    // unregistered.
    Registry::WriteString(Hive::ClassesRoot, "CLSID\\{00000000-0000-0000-0000-000000000001}", "",
                          "another class");
    // A stale value from an older registration goes with the replaced class key.
    Registry::WriteString(Hive::ClassesRoot, "CLSID\\" + GuidText(kClass, true), "Stale", "x");
    ASSERT_TRUE(RegisterClassObject(Sample("/opt/lib/libSample.so")));

    const std::string classKey = "CLSID\\{08e41c89-8bc6-4bd1-87ad-87e448070469}";
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, classKey, ""), "Sample Object");
    EXPECT_FALSE(Registry::ReadString(Hive::ClassesRoot, classKey, "Stale"));
    EXPECT_EQ(
        Registry::ReadString(Hive::ClassesRoot, classKey + "\\InprocServer32", "ThreadingModel"),
        "apartment");
    // The key is the library's file name without its folder: libSample.so out of
    // /opt/lib/libSample.so.
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, "AppID\\libSample.so", "AppID"),
              GuidText(kApp));
    // CurVer leads from the ProgID without a version to the one with it. The lookup below starts
    // from the former, and the one after unregistration from the latter.
    EXPECT_EQ(Registry::ReadString(Hive::ClassesRoot, "Lib.Sample\\CurVer", ""), "Lib.Sample.1");
    EXPECT_TRUE(Registry::KeyExists(Hive::ClassesRoot, classKey + "\\Programmable"));

    CLSID found;
    ASSERT_EQ(ClassIdFromProgId("Lib.Sample", found), S_OK);
    EXPECT_EQ(found, kClass);
    EXPECT_EQ(InprocServerPath(kClass), "/opt/lib/libSample.so");

    ASSERT_TRUE(UnregisterClassObject(Sample("/opt/lib/libSample.so")));
    EXPECT_EQ(ClassIdFromProgId("Lib.Sample.1", found), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, classKey));
    EXPECT_FALSE(Registry::KeyExists(Hive::ClassesRoot, "TypeLib\\" + GuidText(kApp)));
    EXPECT_TRUE(
        Registry::KeyExists(Hive::ClassesRoot, "CLSID\\{00000000-0000-0000-0000-000000000001}"));
    EXPECT_TRUE(Registry::KeyExists(Hive::ClassesRoot, "AppID"));
}

TEST_F(ComRegistryTest, TheLoaderSaysWhyNoObjectWasMade) {
    // LoadModule refuses the relative path before it reaches dlopen, while the absolute one fails
    // in dlopen itself; GetClassObject answers CO_E_DLLNOTFOUND to both.
    const struct {
        const char* library;  // null: no registration at all
        HRESULT expected;
    } cases[] = {
        {nullptr, REGDB_E_CLASSNOTREG},
        {"relative/libSample.so", CO_E_DLLNOTFOUND},
        {"/nonexistent/libSample.so", CO_E_DLLNOTFOUND},
    };
    // The order matters: the case without a registration must come first, because the later ones
    // register the class and do not take it back.
    for (const auto& c : cases) {
        if (c.library) RegisterClassObject(Sample(c.library));
        // Starts as a non-null value that is never dereferenced, so the null check below proves
        // that CreateInstance cleared it, even when the ProgID lookup fails.
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        std::string error;
        EXPECT_EQ(
            CreateInstance("Lib.Sample", IID_IUnknown, reinterpret_cast<void**>(&object), error),
            c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_FALSE(error.empty());
    }
    // A library that exports no class objects.
    const std::filesystem::path notAServer = "/lib/x86_64-linux-gnu/libz.so.1";
    // Where this file does not exist the check is skipped. Where it does, the load succeeds and
    // the missing entry point is what fails.
    if (std::filesystem::exists(notAServer)) {
        RegisterClassObject(Sample(notAServer));
        void* object = nullptr;
        std::string error;
        EXPECT_EQ(CreateInstance(kClass, IID_IUnknown, &object, error), CO_E_ERRORINDLL);
        EXPECT_NE(error.find("DllGetClassObject"), std::string::npos);
    }
}

namespace {

// A container that is not counted: the connection point's owner in these tests.
struct PlainContainer final : IConnectionPointContainer {
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    // The counts are fixed and nothing is ever deleted through them. ConnectionPoint forwards its
    // own AddRef and Release here and keeps a reference to the container, so the container is
    // declared before the point and outlives it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID&, IConnectionPoint**) override { return E_NOTIMPL; }
};

}  // namespace

TEST(ComConnectionPoint, EverySinkHearsTheEventAndAFailingOneStopsNobody) {
    PlainContainer container;
    const IID events{1, 2, 3, {4}};
    ConnectionPoint point(container, events);
    std::vector<std::wstring> heard;
    // Makes a sink that notes the event as "id:text" and then returns the given answer. It reads
    // the first argument as a string without looking at the count, so each Fire in this test must
    // pass one BSTR.
    auto sink = [&](HRESULT answer) {
        return DispatchSink::Create(events, [&heard, answer](DISPID id, const DISPPARAMS& p) {
            heard.push_back(std::to_wstring(id) + L":" +
                            std::wstring(BstrView(p.rgvarg[0].bstrVal)));
            return answer;
        });
    };
    DispatchSink* failing = sink(E_FAIL);
    DispatchSink* good = sink(S_OK);
    DWORD first = 0, second = 0;
    ASSERT_EQ(point.Advise(failing, &first), S_OK);
    ASSERT_EQ(point.Advise(good, &second), S_OK);
    // Create gave the test one reference to each sink. From here on the references taken by Advise
    // keep them alive.
    failing->Release();
    good->Release();

    VARIANT argument;
    argument.vt = VT_BSTR;
    argument.bstrVal = SysAllocString(L"X-001-00000002");
    point.Fire(1, {&argument, 1});
    // One entry from each sink: the E_FAIL of the one advised first did not keep the second from
    // being called.
    EXPECT_EQ(heard, (std::vector<std::wstring>{L"1:X-001-00000002", L"1:X-001-00000002"}));

    EXPECT_EQ(point.Unadvise(first), S_OK);
    EXPECT_EQ(point.Unadvise(first), CONNECT_E_NOCONNECTION);
    point.Fire(1, {&argument, 1});
    // Two entries from the first event and one from the second, which reached just the remaining
    // sink.
    EXPECT_EQ(heard.size(), 3u);
    // Fire leaves the arguments to its caller, which is why the same string could be sent twice
    // and is freed here.
    VariantClear(&argument);
}

// A container unadvises and then frees what its sink's handler uses; an event
// fired on another thread must not reach the handler after that.
TEST(ComConnectionPoint, UnadviseWaitsForAnEventUnderWayOnAnotherThreadButNotForItsOwn) {
    PlainContainer container;
    const IID events{1, 2, 3, {5}};
    ConnectionPoint point(container, events);
    std::mutex mutex;
    std::condition_variable changed;
    // All three are guarded by `mutex`: the handler sets `entered` and `finished`, the test sets
    // `release`.
    bool entered = false, release = false, finished = false;
    DispatchSink* sink = DispatchSink::Create(events, [&](DISPID, const DISPPARAMS&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the other threads can read and set the flags while the
        // handler is held here. The time limit lets the test end with a failure instead of hanging
        // if `release` never comes.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        finished = true;
        return S_OK;
    });
    DWORD cookie = 0;
    ASSERT_EQ(point.Advise(sink, &cookie), S_OK);
    sink->Release();

    std::thread firing([&] { point.Fire(1, {}); });
    {
        std::unique_lock lock(mutex);
        // Unadvise may start only when the handler is known to be inside. Earlier, it could remove
        // the sink before the event got there, and there would be nothing to wait for.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
    }
    std::promise<bool> finishedWhenUnadvised;
    auto unadvised = finishedWhenUnadvised.get_future();
    std::thread unadvising([&] {
        EXPECT_EQ(point.Unadvise(cookie), S_OK);
        std::lock_guard lock(mutex);
        // Taken right after Unadvise returns: true means the handler had run to its end by then,
        // false that Unadvise came back too early.
        finishedWhenUnadvised.set_value(finished);
    });
    // Without the wait the answer is there at once, with the handler still inside.
    unadvised.wait_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // Blocks until the unadvising thread has given its answer, which needs the release above.
    EXPECT_TRUE(unadvised.get());
    // Both threads use the locals of this test by reference, so they must end before it does.
    firing.join();
    unadvising.join();

    // A handler that unadvises its own sink is not kept waiting for itself.
    DWORD own = 0;
    int heard = 0;
    // Takes `own` by reference because the cookie is not known until Advise, further down, has
    // filled it in.
    DispatchSink* selfRemoving = DispatchSink::Create(events, [&](DISPID, const DISPPARAMS&) {
        ++heard;
        // Runs inside Fire on the same thread, so waiting for the call under way to end would
        // never finish.
        EXPECT_EQ(point.Unadvise(own), S_OK);
        return S_OK;
    });
    ASSERT_EQ(point.Advise(selfRemoving, &own), S_OK);
    selfRemoving->Release();
    point.Fire(1, {});
    // The sink removed itself during the first event, so this one finds nobody to call and the
    // count stays at 1.
    point.Fire(1, {});
    EXPECT_EQ(heard, 1);
}
