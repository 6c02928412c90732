# The hardening that distributions build their packages with, for a plain
# optimized build (cmake -DCMAKE_BUILD_TYPE=Release and the CPack packages
# made from it): fortified functions, stack protection, read-only
# relocations bound at start, and a position-independent program. A caller
# that sets flags of its own (CXXFLAGS, LDFLAGS, as dpkg-buildflags and
# rpm's %optflags do) gets none of these: the distribution's flags win.
# Sanitizer and fuzzer builds, and Windows, are left as they are.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(MEASCONV_HARDENING "Add the distributions' hardening flags where the caller set no flags" ON)

string(TOUPPER "${CMAKE_BUILD_TYPE}" measconv_build_type)
if(NOT MEASCONV_HARDENING OR WIN32 OR MEASCONV_SANITIZE OR MEASCONV_TSAN OR MEASCONV_FUZZ
    OR NOT measconv_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$"
    OR NOT "${CMAKE_CXX_FLAGS}${CMAKE_EXE_LINKER_FLAGS}" STREQUAL "")
  return()
endif()

# A compiler that fortifies by default (Ubuntu's, at level 3) keeps its
# own level: defining it again would only warn.
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_source_compiles("#include <cstdio>
#ifdef _FORTIFY_SOURCE
#error fortified already
#endif
int main() { return 0; }" MEASCONV_FORTIFY_UNSET)
unset(CMAKE_REQUIRED_FLAGS)
if(MEASCONV_FORTIFY_UNSET)
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

foreach(flag -fstack-protector-strong -fstack-clash-protection)
  string(MAKE_C_IDENTIFIER "MEASCONV_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    add_compile_options(${flag})
  endif()
endforeach()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" MEASCONV_HAS_RELRO_NOW)
if(MEASCONV_HAS_RELRO_NOW)
  add_link_options("LINKER:-z,relro,-z,now")
endif()

check_pie_supported(LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
