// The built VST 3 module read through the raw VST 3 factory interface, without JUCE on the host side: what any host
// reads before it creates anything. The class IDs are how hosts find the plug-in again in saved projects.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <limits>
#include <string>

#ifndef KELVO_VST3_BINARY
#error "KELVO_VST3_BINARY must name the built plug-in binary inside the .vst3 bundle"
#endif

namespace
{

using ModuleEntryFunction = bool (*) (void*);
using ModuleExitFunction = bool (*)();
using GetFactoryFunction = Steinberg::IPluginFactory* (*) ();

// Turns a 16-byte class ID into 32 uppercase hex digits, two per byte in array order, so it can be
// compared with the strings in expectedClasses; a first byte of 0xAB gives "AB…".
std::string hex (const Steinberg::TUID id)
{
    std::string text;
    for (int i = 0; i < 16; ++i)
    {
        char digits[3];
        // The cast through unsigned char is needed because TUID holds plain chars: a byte such as
        // 0xAB read as a negative char would widen to 0xFFFFFFAB, and the three-byte buffer would
        // then keep only "FF".
        std::snprintf (digits, sizeof (digits), "%02X", static_cast<unsigned> (static_cast<unsigned char> (id[i])));
        text += digits;
    }
    return text;
}

/** The module, opened and entered for the whole test suite, as a host does once per module. */
class Vst3Module : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather
        // than partway through a test; RTLD_LOCAL keeps the module's symbols out of the global
        // namespace.
        handle = dlopen (KELVO_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
        // An ASSERT in this static function only returns from it, leaving factory2 null; SetUp
        // then skips every test instead of letting each one dereference null pointers.
        ASSERT_NE (handle, nullptr) << dlerror();

        auto moduleEntry = reinterpret_cast<ModuleEntryFunction> (dlsym (handle, "ModuleEntry"));
        auto getFactory = reinterpret_cast<GetFactoryFunction> (dlsym (handle, "GetPluginFactory"));
        ASSERT_NE (moduleEntry, nullptr);
        ASSERT_NE (getFactory, nullptr);
        // ModuleEntry runs before GetPluginFactory, the order a host uses, and gets the dlopen
        // handle as its argument.
        ASSERT_TRUE (moduleEntry (handle));

        factory = getFactory();
        ASSERT_NE (factory, nullptr);
        // A successful queryInterface adds a reference to factory2, which TearDownTestSuite
        // releases.
        ASSERT_EQ (factory->queryInterface (Steinberg::IPluginFactory2_iid, reinterpret_cast<void**> (&factory2)),
                   Steinberg::kResultOk);
    }

    static void TearDownTestSuite()
    {
        // Both references are released before ModuleExit and dlclose, because a release after
        // unloading would call into unmapped code.
        if (factory2 != nullptr)
            factory2->release();
        if (factory != nullptr)
            factory->release();
        factory2 = nullptr;
        factory = nullptr;

        if (handle != nullptr)
        {
            // ModuleExit is called only if the symbol resolves, so teardown still unloads the
            // module when it is missing.
            if (auto moduleExit = reinterpret_cast<ModuleExitFunction> (dlsym (handle, "ModuleExit")))
                moduleExit();
            dlclose (handle);
            handle = nullptr;
        }
    }

    void SetUp() override
    {
        if (factory2 == nullptr)
            GTEST_SKIP() << "the module did not load";
    }

    // Static members shared by every test in the suite: the module is opened and entered once, not
    // once per test.
    static inline void* handle = nullptr;
    static inline Steinberg::IPluginFactory* factory = nullptr;
    static inline Steinberg::IPluginFactory2* factory2 = nullptr;
};

TEST_F (Vst3Module, ExportsTheLinuxEntryPoints)
{
    for (const char* name : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_NE (dlsym (handle, name), nullptr) << name;

    // The engine's and JUCE's symbols stay inside the module.
    EXPECT_EQ (dlsym (handle, "createPluginFilter"), nullptr);
}

TEST_F (Vst3Module, FactoryNamesTheVendorWithEmptyUrlAndEmail)
{
    Steinberg::PFactoryInfo info{};
    ASSERT_EQ (factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "Orlend");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    // The flag is checked by name, and on the next line by its value 16, so a change to either one
    // shows up.
    EXPECT_EQ (info.flags, Steinberg::PFactoryInfo::kUnicode);
    EXPECT_EQ (info.flags, 16);
}

struct ExpectedClass
{
    const char* category;
    const char* subCategories;
    const char* classId;
};

// The component and the controller. The SDK of Debian's JUCE 7.0.5 is 3.7.2, and its client registers these two
// classes only; JUCE 8's client adds a third, the compatibility class (ABCDEF01 C0DEF00D + codes).
constexpr ExpectedClass expectedClasses[] = {
    { "Audio Module Class", "Fx", "ABCDEF019182FAEB4F726C6E4B6C7631" },
    { "Component Controller Class", "Fx", "ABCDEF011234ABCD4F726C6E4B6C7631" },
};

TEST_F (Vst3Module, RegistersTheComponentThenTheController)
{
    // The loop below reads exactly two entries of expectedClasses, so the class count is asserted
    // first.
    ASSERT_EQ (factory->countClasses(), 2);

    for (int index = 0; index < 2; ++index)
    {
        SCOPED_TRACE (index);
        const auto& expected = expectedClasses[index];

        Steinberg::PClassInfo2 info{};
        ASSERT_EQ (factory2->getClassInfo2 (index, &info), Steinberg::kResultOk);
        // Comparing hex strings makes a failure print readable IDs instead of raw bytes.
        EXPECT_EQ (hex (info.cid), expected.classId);
        EXPECT_STREQ (info.category, expected.category);
        EXPECT_STREQ (info.subCategories, expected.subCategories);
        EXPECT_STREQ (info.name, "Kelvo Amp One Knob");
        EXPECT_STREQ (info.vendor, "Orlend");
        EXPECT_STREQ (info.version, "0.1.0");
        EXPECT_STREQ (info.sdkVersion, "VST 3.7.2");
        EXPECT_EQ (info.cardinality, Steinberg::PClassInfo::kManyInstances);
        EXPECT_EQ (info.cardinality, 0x7FFFFFFF);
        EXPECT_EQ (info.classFlags, 0u);

        // The older getClassInfo must report the same class ID for the same index as
        // getClassInfo2.
        Steinberg::PClassInfo plain{};
        ASSERT_EQ (factory->getClassInfo (index, &plain), Steinberg::kResultOk);
        EXPECT_EQ (hex (plain.cid), expected.classId);
    }
}

// A host may ask for classes that are not there or pass null pointers; the factory says no without reading past its
// class table or through the pointer.
TEST_F (Vst3Module, RefusesClassesOutsideItsTableAndNullArguments)
{
    Steinberg::IPluginFactory3* factory3 = nullptr;
    ASSERT_EQ (factory->queryInterface (Steinberg::IPluginFactory3_iid, reinterpret_cast<void**> (&factory3)),
               Steinberg::kResultOk);
    ASSERT_NE (factory3, nullptr);

    Steinberg::PClassInfoW unicode{};
    // Index 1 is the controller, so the Unicode query must give the controller's ID.
    ASSERT_EQ (factory3->getClassInfoUnicode (1, &unicode), Steinberg::kResultOk);
    EXPECT_EQ (hex (unicode.cid), expectedClasses[1].classId);

    // Negative indices, the first index past the table (2), and both int32 extremes must all be
    // refused, with no wrap-around or sign trick that reaches a real entry.
    for (const Steinberg::int32 index : { -1, 2, 3, 1000000, std::numeric_limits<Steinberg::int32>::min(),
                                          std::numeric_limits<Steinberg::int32>::max() })
    {
        SCOPED_TRACE (index);
        Steinberg::PClassInfo plain{};
        Steinberg::PClassInfo2 info2{};
        EXPECT_EQ (factory->getClassInfo (index, &plain), Steinberg::kInvalidArgument);
        EXPECT_EQ (factory2->getClassInfo2 (index, &info2), Steinberg::kInvalidArgument);
        EXPECT_EQ (factory3->getClassInfoUnicode (index, &unicode), Steinberg::kInvalidArgument);
    }
    EXPECT_EQ (factory->getClassInfo (0, nullptr), Steinberg::kInvalidArgument);
    EXPECT_EQ (factory2->getClassInfo2 (0, nullptr), Steinberg::kInvalidArgument);
    EXPECT_EQ (factory3->getClassInfoUnicode (0, nullptr), Steinberg::kInvalidArgument);
    EXPECT_EQ (factory->getFactoryInfo (nullptr), Steinberg::kInvalidArgument);

    Steinberg::PClassInfo2 component{};
    ASSERT_EQ (factory2->getClassInfo2 (0, &component), Steinberg::kResultOk);
    // The out pointer starts non-null so the test can tell that a refused createInstance writes
    // nullptr into it rather than leaving it untouched.
    void* object = &component;
    EXPECT_EQ (factory->createInstance (nullptr, Steinberg::Vst::IComponent_iid, &object), Steinberg::kInvalidArgument);
    EXPECT_EQ (object, nullptr);
    object = &component;
    EXPECT_EQ (factory->createInstance (component.cid, nullptr, &object), Steinberg::kInvalidArgument);
    EXPECT_EQ (object, nullptr);
    EXPECT_EQ (factory->createInstance (component.cid, Steinberg::Vst::IComponent_iid, nullptr),
               Steinberg::kInvalidArgument);

    const Steinberg::TUID unknownClass{};
    object = &component;
    // Any result other than kResultOk passes here; the one requirement is that the out pointer is
    // cleared.
    EXPECT_NE (factory->createInstance (unknownClass, Steinberg::Vst::IComponent_iid, &object), Steinberg::kResultOk);
    EXPECT_EQ (object, nullptr);

    // The factory hands out itself for every factory interface, and another GetPluginFactory call shares it.
    auto getFactory = reinterpret_cast<GetFactoryFunction> (dlsym (handle, "GetPluginFactory"));
    // A second GetPluginFactory call must return the same object, and it adds a reference that is
    // released below.
    auto* again = getFactory();
    EXPECT_EQ (again, factory);
    // Both pointers are cast to FUnknown* so that the factory reached through IPluginFactory3 and
    // the first factory are compared as the same object.
    EXPECT_EQ (static_cast<Steinberg::FUnknown*> (factory3), static_cast<Steinberg::FUnknown*> (factory));
    again->release();
    // factory3 holds its own reference from queryInterface; releasing it and again here leaves the
    // suite's references balanced for TearDownTestSuite.
    factory3->release();
}

TEST_F (Vst3Module, CreatesTheComponentWhichNamesTheController)
{
    Steinberg::PClassInfo2 info{};
    // Index 0 is the component class, the first row of expectedClasses.
    ASSERT_EQ (factory2->getClassInfo2 (0, &info), Steinberg::kResultOk);

    Steinberg::Vst::IComponent* component = nullptr;
    ASSERT_EQ (
        factory->createInstance (info.cid, Steinberg::Vst::IComponent_iid, reinterpret_cast<void**> (&component)),
        Steinberg::kResultOk);
    ASSERT_NE (component, nullptr);

    Steinberg::TUID controllerId{};
    // The component must name the controller registered at index 1, which is how a host pairs the
    // two classes.
    EXPECT_EQ (component->getControllerClassId (controllerId), Steinberg::kResultOk);
    EXPECT_EQ (hex (controllerId), expectedClasses[1].classId);
    // The component was created with one reference held by this test, and this release gives it
    // back.
    component->release();
}

} // namespace
