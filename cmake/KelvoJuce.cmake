# JUCE module settings shared by every target that compiles JUCE (the plug-in, its test host and the re-amp tool):
# no web view and nothing that touches the network, no Ogg Vorbis (Debian's JUCE carries no bundled codecs), no
# splash screen. Each user adds what is its own (the plug-in's VST 2 and FLAC settings, the tool's hosting).
include_guard(GLOBAL)

add_library(kelvo_juce_common INTERFACE)
target_compile_definitions(kelvo_juce_common INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_OGGVORBIS=0
    JUCE_DISPLAY_SPLASH_SCREEN=0)
add_library(kelvo::juce_common ALIAS kelvo_juce_common)
