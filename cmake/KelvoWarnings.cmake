# Warnings for the project's own code. Never fast-math: NaN handling is part of the engine's behaviour.
set(KELVO_WARNING_OPTIONS -Wall -Wextra)
if(KELVO_WERROR)
    list(APPEND KELVO_WARNING_OPTIONS -Werror)
endif()

# On a target made only of our own sources.
function(kelvo_warnings target)
    target_compile_options(${target} PRIVATE ${KELVO_WARNING_OPTIONS})
endfunction()

# On single files of a target that also compiles JUCE's module sources, which are not ours to keep warning-free.
# Source properties belong to the directory that calls this.
function(kelvo_source_warnings)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${KELVO_WARNING_OPTIONS}")
endfunction()
