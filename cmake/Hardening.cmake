# Built as Debian hardens its daemons: what dpkg-buildflags gives with hardening=+all, and the stack clash and
# control flow protection that Debian 12's dpkg-buildflags leaves out. Not with a sanitizer or libFuzzer,
# whose runtimes replace the checked libc functions and do such checks their own way. Each is added only where
# the caller's flags (CXXFLAGS and LDFLAGS, or CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS, as a distribution's
# build passes its own) set none of its kind: theirs stand, and nothing is defined twice. Included by the top
# CMakeLists.txt once the sanitizer and fuzzer options are set, before any target.
option(MDNSSERVER_HARDEN "Build with Debian's hardening flags" ON)
if(MDNSSERVER_HARDEN AND NOT MDNSSERVER_SANITIZE AND NOT MDNSSERVER_FUZZ)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(callers_cxx " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ")
  set(callers_ld " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${config}} ")
  set(added "")
  set(kept "")
  # Each flag, and what in the caller's flags is of its kind. Stack clash probes and control flow marking exist
  # only for some targets (the latter for x86), so the compiler is asked for those.
  include(CheckCXXCompilerFlag)
  set(flags -fstack-protector-strong -Werror=format-security -fstack-clash-protection -fcf-protection)
  set(kinds "-f(no-)?stack-protector" "-W(no-)?(error=)?format-security" "-f(no-)?stack-clash-protection"
    "-fcf-protection")
  foreach(flag kind IN ZIP_LISTS flags kinds)
    if(callers_cxx MATCHES "[ ]${kind}")
      list(APPEND kept ${flag})
      continue()
    endif()
    set(have ON)
    if(flag MATCHES "clash|cf-")
      string(MAKE_C_IDENTIFIER "MDNSSERVER_HAVE${flag}" have)
      check_cxx_compiler_flag(${flag} ${have})
    endif()
    if(${have})
      add_compile_options(${flag})
      list(APPEND added ${flag})
    endif()
  endforeach()
  # The checked libc functions need the optimiser's object sizes; without it glibc warns and checks nothing.
  # Whether the caller's flags define _FORTIFY_SOURCE (-D, -Wp,-D, or the compiler's own default) is asked of the
  # compiler, keyed by those flags, as a second definition of another value warns.
  string(MD5 key "${callers_cxx}")
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${config}}")
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#ifndef _FORTIFY_SOURCE
#error none
#endif
int main() { return 0; }" MDNSSERVER_CALLER_FORTIFIES_${key})
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_QUIET)
  if(MDNSSERVER_CALLER_FORTIFIES_${key} OR callers_cxx MATCHES "_FORTIFY_SOURCE")
    list(APPEND kept _FORTIFY_SOURCE)
  else()
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    list(APPEND added -D_FORTIFY_SOURCE=2)
  endif()
  set(flags -z,relro -z,now)
  set(kinds "-z,?(no)?relro" "-z,?(now|lazy)")
  foreach(flag kind IN ZIP_LISTS flags kinds)
    if(callers_ld MATCHES "[ ,]${kind}")
      list(APPEND kept -Wl,${flag})
    else()
      add_link_options(LINKER:${flag})
      list(APPEND added -Wl,${flag})
    endif()
  endforeach()
  foreach(list added kept)
    list(JOIN ${list} " " ${list})
    if(NOT ${list})
      set(${list} none)
    endif()
  endforeach()
  message(STATUS "Hardening: added ${added}; the caller's own kept for ${kept}")
  set(MDNSSERVER_HARDENED ON)  # for the test that checks it
endif()
