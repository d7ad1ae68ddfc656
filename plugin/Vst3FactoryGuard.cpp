// The VST 3 module's factory, as hosts see it: JUCE's own factory behind a thin layer that checks what the host
// passes in. JUCE 7.0.5 reads its class table at whatever index it is asked for (a host asking for class 2 of 2, or
// for class -1, reads past the table) and copies from the interface ID before checking it for null. This layer
// answers such calls with kInvalidArgument and forwards everything else unchanged.
//
// The build compiles JUCE's VST 3 client with its entry point renamed to JuceGetPluginFactory; the module exports
// this file's GetPluginFactory instead.

#include <pluginterfaces/base/ipluginbase.h>

#include <atomic>

extern "C" Steinberg::IPluginFactory* PLUGIN_API JuceGetPluginFactory();

namespace
{

using Steinberg::int32;
using Steinberg::kInvalidArgument;
using Steinberg::kNoInterface;
using Steinberg::kResultOk;
using Steinberg::tresult;
using Steinberg::uint32;

class GuardedFactory final : public Steinberg::IPluginFactory3
{
public:
    explicit GuardedFactory (Steinberg::IPluginFactory3& juceFactory)
        : inner (juceFactory)
    {
    }

    GuardedFactory (const GuardedFactory&) = delete;
    GuardedFactory& operator= (const GuardedFactory&) = delete;

    // The factory interfaces JUCE's factory offers (IPluginFactory3 and what it derives from) are offered as this
    // object, so that a host never holds the unguarded one.
    tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        if (iid == nullptr)
            return kNoInterface;

        void* answer = nullptr;
        if (inner.queryInterface (iid, &answer) != kResultOk || answer == nullptr)
            return kNoInterface;
        static_cast<Steinberg::FUnknown*> (answer)->release();

        addRef();
        *obj = static_cast<Steinberg::IPluginFactory3*> (this);
        return kResultOk;
    }

    uint32 PLUGIN_API addRef() override { return ++references; }

    uint32 PLUGIN_API release() override;

    tresult PLUGIN_API getFactoryInfo (Steinberg::PFactoryInfo* info) override { return inner.getFactoryInfo (info); }

    int32 PLUGIN_API countClasses() override { return inner.countClasses(); }

    tresult PLUGIN_API getClassInfo (int32 index, Steinberg::PClassInfo* info) override
    {
        return isClass (index) && info != nullptr ? inner.getClassInfo (index, info) : kInvalidArgument;
    }

    tresult PLUGIN_API getClassInfo2 (int32 index, Steinberg::PClassInfo2* info) override
    {
        return isClass (index) && info != nullptr ? inner.getClassInfo2 (index, info) : kInvalidArgument;
    }

    tresult PLUGIN_API getClassInfoUnicode (int32 index, Steinberg::PClassInfoW* info) override
    {
        return isClass (index) && info != nullptr ? inner.getClassInfoUnicode (index, info) : kInvalidArgument;
    }

    tresult PLUGIN_API createInstance (Steinberg::FIDString cid, Steinberg::FIDString iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        if (cid == nullptr || iid == nullptr)
            return kInvalidArgument;
        return inner.createInstance (cid, iid, obj);
    }

    tresult PLUGIN_API setHostContext (Steinberg::FUnknown* context) override { return inner.setHostContext (context); }

private:
    bool isClass (int32 index) { return index >= 0 && index < inner.countClasses(); }

    Steinberg::IPluginFactory3& inner;
    std::atomic<uint32> references{ 1 };
};

// One factory per loaded module, like JUCE's: created on the first call, shared (one more reference) by later
// calls, gone with the last release.
GuardedFactory* moduleFactory = nullptr;

uint32 PLUGIN_API GuardedFactory::release()
{
    const auto left = --references;
    if (left == 0)
    {
        if (moduleFactory == this)
            moduleFactory = nullptr;
        inner.release();
        delete this;
    }
    return left;
}

} // namespace

extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    if (moduleFactory != nullptr)
    {
        moduleFactory->addRef();
        return moduleFactory;
    }

    auto* juceFactory = JuceGetPluginFactory();
    if (juceFactory == nullptr)
        return nullptr;

    Steinberg::IPluginFactory3* juceFactory3 = nullptr;
    const auto found =
        juceFactory->queryInterface (Steinberg::IPluginFactory3_iid, reinterpret_cast<void**> (&juceFactory3));
    juceFactory->release();
    if (found != kResultOk || juceFactory3 == nullptr)
        return nullptr;

    moduleFactory = new GuardedFactory (*juceFactory3);
    return moduleFactory;
}
