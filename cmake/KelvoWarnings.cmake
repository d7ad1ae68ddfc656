# Warnings for the project's own targets. Never fast-math: NaN handling is part of the engine's behaviour.
function(kelvo_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(KELVO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
