#pragma once

/** Marks a function that must never block: no allocation, lock or system call. Clang checks such functions at
    run time when built with -fsanitize=realtime; other compilers see nothing. */
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define KELVO_NONBLOCKING [[clang::nonblocking]]
#endif
#endif

#ifndef KELVO_NONBLOCKING
#define KELVO_NONBLOCKING
#endif
