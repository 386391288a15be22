// The plug-in as the audio server meets it: the bundle on disk, the library
// loaded with dlopen, its one factory and the driver interface it hands out.
#include <sys/stat.h>

#include <thread>

#include "kx_test/files.hpp"
#include "support.hpp"

using namespace cables_test;

namespace {

AudioServerPlugInDriverRef factory_ref(CFUUIDRef type = nullptr) {
    Library& lib = Library::get();
    EXPECT_NE(lib.factory, nullptr) << ::dlerror();
    return lib.factory ? static_cast<AudioServerPlugInDriverRef>(lib.factory(nullptr, type)) : nullptr;
}

}  // namespace

TEST(Bundle, StagesInfoPlistWithVersionAndFactoryBesideTheLibrary) {
    std::string plist = kx_test::slurp(std::string(LUMENTARIS_CABLES_BUNDLE) + "/Contents/Info.plist");
    // The engine reads the text between the first "<string>" after the key
    // and the next "</string>".
    auto key = plist.find("CFBundleShortVersionString");
    ASSERT_NE(key, std::string::npos);
    auto open = plist.find("<string>", key);
    auto close = plist.find("</string>", open);
    EXPECT_EQ(plist.substr(open + 8, close - open - 8), "0.3.2");
    EXPECT_NE(plist.find("<string>dev.pellmor.lumentaris.cables</string>"), std::string::npos);
    EXPECT_NE(plist.find("<string>LumentarisCablesFactory</string>"), std::string::npos);
    EXPECT_NE(plist.find("443ABAB8-E7B3-491A-B985-BEB9187030DB"), std::string::npos);
    EXPECT_NE(std::string(LUMENTARIS_CABLES_LIBRARY).find("LumentarisCables.driver/Contents/MacOS/"),
              std::string::npos);
}

TEST(Bundle, ExportsOnlyTheFactory) {
    Library& lib = Library::get();
    ASSERT_NE(lib.handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib.handle, "LumentarisCablesFactory"), nullptr);
    // Internal names stay inside: C++ functions of the plug-in and the C
    // names of its interface slots.
    for (const char* hidden : {"_ZN17lumentaris_cables6Driver7processEv", "_ZN17lumentaris_cables6plugin7add_refEPv",
                               "_ZN17lumentaris_cables18scan_configurationESt17basic_string_viewIcSt11char_traitsIcEE"}) {
        EXPECT_EQ(::dlsym(lib.handle, hidden), nullptr) << hidden;
    }
}

TEST(Factory, EveryCallFromAnyThreadReturnsTheSameReference) {
    AudioServerPlugInDriverRef first = factory_ref();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(*first, nullptr);
    std::vector<AudioServerPlugInDriverRef> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&seen, i] {
            // The requested type is not compared: any value gives the reference.
            seen[std::size_t(i)] = factory_ref(reinterpret_cast<CFUUIDRef>(std::uintptr_t(i * 16)));
        });
    }
    for (auto& t : threads) t.join();
    for (auto r : seen) EXPECT_EQ(r, first);

    const AudioServerPlugInDriverInterface& t = **first;
    EXPECT_EQ(t._reserved, nullptr);
    EXPECT_EQ(t.AddRef(first), 1u);
    EXPECT_EQ(t.Release(first), 1u);
    EXPECT_EQ(t.Release(first), 1u);  // no counting: nothing is freed
    EXPECT_EQ(factory_ref(), first);
}

TEST(Factory, QueryInterfaceAnswersForTheDriverAndUnknownInterfacesOnly) {
    AudioServerPlugInDriverRef ref = factory_ref();
    ASSERT_NE(ref, nullptr);
    const AudioServerPlugInDriverInterface& t = **ref;
    for (CFUUIDBytes uuid : {IUnknownUUIDBytes, kAudioServerPlugInDriverInterfaceUUIDBytes}) {
        void* out = nullptr;
        EXPECT_EQ(t.QueryInterface(ref, uuid, &out), S_OK);
        EXPECT_EQ(out, ref);
    }
    void* out = &out;
    EXPECT_EQ(t.QueryInterface(ref, kAudioServerPlugInTypeUUIDBytes, &out), E_NOINTERFACE);
    EXPECT_EQ(out, &out);  // untouched
    EXPECT_EQ(t.QueryInterface(ref, kAudioServerPlugInDriverInterfaceUUIDBytes, nullptr),
              kAudioHardwareBadObjectError);
}

TEST(Factory, DevicesComeOnlyFromTheCableFile) {
    AudioServerPlugInDriverRef ref = factory_ref();
    ASSERT_NE(ref, nullptr);
    const AudioServerPlugInDriverInterface& t = **ref;
    AudioObjectID dev = 0;
    EXPECT_EQ(t.CreateDevice(ref, nullptr, nullptr, &dev), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(t.DestroyDevice(ref, 16), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(t.AddDeviceClient(ref, 16, nullptr), 0);
    EXPECT_EQ(t.RemoveDeviceClient(ref, 16, nullptr), 0);
    EXPECT_EQ(t.PerformDeviceConfigurationChange(ref, 16, 0, nullptr), 0);
    EXPECT_EQ(t.AbortDeviceConfigurationChange(ref, 16, 0, nullptr), 0);
    EXPECT_EQ(t.BeginIOOperation(ref, 16, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(t.EndIOOperation(ref, 16, 0, 0, 0, nullptr), 0);
}

TEST(Factory, InitializeWithoutACableFilePublishesTwoDefaultCables) {
    struct stat st {};
    if (::stat("/Library/Application Support/Lumentaris/cables.json", &st) == 0)
        GTEST_SKIP() << "this machine has a real cable file";
    AudioServerPlugInDriverRef ref = factory_ref();
    ASSERT_NE(ref, nullptr);
    // The loaded plug-in keeps the host for the rest of the process, so this
    // one must outlive the test.
    static RecordingHost* kept = new RecordingHost;
    EXPECT_EQ((*ref)->Initialize(ref, kept->ref()), 0);
    Api api{ref};
    EXPECT_EQ(api.ids(kAudioObjectPlugInObject, fourcc("dev#")), (std::vector<AudioObjectID>{16, 20}));
    EXPECT_EQ(api.string(16, fourcc("lnam")), "Lumentaris Cable 1");
    EXPECT_EQ(api.string(20, fourcc("lnam")), "Lumentaris Cable 2");
    EXPECT_EQ(api.translate(fourcc("uidd"), "dev.pellmor.lumentaris.cable.2"), 20u);
    // A second Initialize starts no second watcher and reads the file again.
    EXPECT_EQ((*ref)->Initialize(ref, kept->ref()), 0);
    EXPECT_TRUE(kept->taken().empty());
}
