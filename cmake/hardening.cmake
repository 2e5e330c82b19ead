# Debian's hardening flags, as dpkg-buildflags gives them with every
# hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all): the stack
# protector, stack clash and control-flow protection, format checks, and
# read-only relocations bound at start (relro, BIND_NOW). _FORTIFY_SOURCE
# needs the optimiser, so only the optimised builds (Release, RelWithDebInfo,
# MinSizeRel: the package's) take it. The optimisation level and debugging
# information stay the build type's. Without dpkg-buildflags (dpkg-dev),
# nothing is added. The fuzz build is instrumented otherwise and takes none.
option(VELMORA_HARDENING "Build with dpkg-buildflags' hardening flags" ON)

find_program(VELMORA_DPKG_BUILDFLAGS dpkg-buildflags)
if(VELMORA_HARDENING AND NOT VELMORA_BUILD_FUZZ AND VELMORA_DPKG_BUILDFLAGS)
  set(velmora_optimised OFF)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(velmora_optimised ON)
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${VELMORA_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag IN LISTS flags)
      if(kind STREQUAL LDFLAGS AND flag MATCHES "^-Wl,-z,")
        add_link_options(${flag})
      elseif(flag MATCHES "^-D_FORTIFY_SOURCE=")
        if(velmora_optimised)
          add_compile_options(${flag})
        endif()
      elseif(flag MATCHES "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-Werror=format-security$)")
        add_compile_options(${flag})
      endif()
    endforeach()
  endforeach()
endif()
