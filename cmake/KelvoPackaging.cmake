# What `cmake --install` and the Debian package put where: the VST 3 bundle in lib/vst3, the LV2 bundle in lib/lv2,
# the Standalone (as
# kelvo-amp-one-knob) and kelvo-render in bin, the Standalone's desktop entry and icon, kelvo-render's man page and
# the package's copyright and changelog. `bash tools/package.sh` builds the .deb with CPack.

set(KELVO_PACKAGE_EMAIL "packages@orlend.example" CACHE STRING "The package maintainer's e-mail address")
set(kelvoPackaging "${PROJECT_SOURCE_DIR}/packaging")
set(kelvoDocDir "share/doc/kelvo-amp-one-knob")

# JUCE puts each format's artefact under <build>/plugin/<target>_artefacts/<config>/<format>/.
set(kelvoArtefacts "${PROJECT_BINARY_DIR}/plugin/KelvoAmpOneKnob_artefacts/$<CONFIG>")
install(DIRECTORY "${kelvoArtefacts}/VST3/Kelvo Amp One Knob.vst3" DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS
        COMPONENT plugins)
install(PROGRAMS "$<TARGET_FILE:KelvoAmpOneKnob_Standalone>" DESTINATION bin RENAME kelvo-amp-one-knob
        COMPONENT plugins)
install(FILES "${kelvoPackaging}/kelvo-amp-one-knob.desktop" DESTINATION share/applications COMPONENT plugins)
install(FILES "${kelvoPackaging}/kelvo-amp-one-knob.svg" DESTINATION share/icons/hicolor/scalable/apps
        COMPONENT plugins)
if(TARGET kelvo-render)
    install(TARGETS kelvo-render RUNTIME DESTINATION bin COMPONENT plugins)
endif()
if(TARGET kelvo_lv2)
    get_target_property(kelvoLv2Bundle kelvo_lv2 LIBRARY_OUTPUT_DIRECTORY) # the module sits in its bundle
    install(DIRECTORY "${kelvoLv2Bundle}" DESTINATION lib/lv2 COMPONENT plugins)
endif()

# Debian wants the changelog and man pages compressed, without time stamps (gzip -n).
configure_file("${kelvoPackaging}/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)
set(kelvoChangelog "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${kelvoChangelog}"
    COMMAND gzip -9n -c "${PROJECT_BINARY_DIR}/packaging/changelog" > "${kelvoChangelog}"
    DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog" VERBATIM)
set(kelvoPackageFiles "${kelvoChangelog}")

set(kelvoStandaloneManPage "${PROJECT_BINARY_DIR}/packaging/kelvo-amp-one-knob.1.gz")
add_custom_command(OUTPUT "${kelvoStandaloneManPage}"
    COMMAND gzip -9n -c "${kelvoPackaging}/kelvo-amp-one-knob.1" > "${kelvoStandaloneManPage}"
    DEPENDS "${kelvoPackaging}/kelvo-amp-one-knob.1" VERBATIM)
list(APPEND kelvoPackageFiles "${kelvoStandaloneManPage}")
install(FILES "${kelvoStandaloneManPage}" DESTINATION share/man/man1 COMPONENT plugins)

# kelvo-render's man page is written from its own --help, so the two cannot disagree.
find_program(KELVO_HELP2MAN help2man)
if(TARGET kelvo-render AND KELVO_HELP2MAN)
    set(kelvoManPage "${PROJECT_BINARY_DIR}/packaging/kelvo-render.1.gz")
    add_custom_command(OUTPUT "${kelvoManPage}"
        COMMAND "${KELVO_HELP2MAN}" --no-info --no-discard-stderr --section=1 --source=Orlend
                "--version-string=${PROJECT_VERSION}"
                "--name=re-amp audio files through the Kelvo Amp One Knob plug-in"
                --output=${PROJECT_BINARY_DIR}/packaging/kelvo-render.1 $<TARGET_FILE:kelvo-render>
        COMMAND gzip -9n -f "${PROJECT_BINARY_DIR}/packaging/kelvo-render.1"
        DEPENDS kelvo-render VERBATIM)
    list(APPEND kelvoPackageFiles "${kelvoManPage}")
    install(FILES "${kelvoManPage}" DESTINATION share/man/man1 COMPONENT plugins)
endif()
add_custom_target(kelvo_package_files ALL DEPENDS ${kelvoPackageFiles})
install(FILES "${kelvoChangelog}" "${kelvoPackaging}/copyright" DESTINATION "${kelvoDocDir}" COMPONENT plugins)

# The bundle and the Standalone are copied rather than installed as targets, so they are stripped here, as Debian's
# own tools strip binaries (kelvo-render is stripped by CPACK_STRIP_FILES).
install(CODE "
    foreach(file \"lib/vst3/Kelvo Amp One Knob.vst3/Contents/x86_64-linux/Kelvo Amp One Knob.so\"
                 lib/lv2/kelvo-amp-one-knob.lv2/kelvo-amp-one-knob.so bin/kelvo-amp-one-knob)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
    endforeach()" COMPONENT plugins)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo-amp-one-knob)
set(CPACK_PACKAGE_VENDOR Orlend)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "guitar amplifier plug-in played with one knob (VST 3, LV2)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelvo Amp One Knob models a guitar amplifier sample by sample in double
precision. One Gain knob walks a path of nine amplifier voicings, from a clean
solid-state platform to a saturated high-gain amp; Character, Focus, Feel,
Bass, Mid, Treble, Boost, Gate, Input and Volume shape it. Twelve factory
programs.

This package holds the VST 3 and LV2 plug-ins, a Standalone application with
ALSA and JACK audio, and kelvo-render, which re-amps recorded DI tracks.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orlend <${KELVO_PACKAGE_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens the X11 libraries (windows, the editor) and JACK at run time, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libxrender1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2, ardour")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
